// Generator families and the samplers built on them.
#include "trellisk.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace trellisk {
namespace {

// The families, with whatever depends on theta alone computed when the
// family is set up. Those are the same operations on the same operands as
// in the formulas, so a quantity comes out the same whether it is
// evaluated here once per coordinate or afresh for every cell.
// `derivative` takes the value at the same point, which the
// exponential-power family shares between the two.
// Estimates of f(u) that let a cell skip its exact evaluation (`quick`):
// they are trusted only where w lies further from them, relatively, than
// kSlack, and only in ranges where their error and that of any pow() or
// exp() is below 1e-9 of the value, so that the exact comparison could
// not come out otherwise. Everything else takes the exact path.
constexpr double kSlack = 0x1p-20;
constexpr double kLow = 1e-250, kHigh = 1e250;  // estimates inside e^-575..e^575
constexpr double kExpLimit = 600.0;             // |exponent * log(u)| bound

struct Linear {
  static constexpr bool kQuick = false;
  static constexpr bool kShare = false;  // cheaper to recompute than to share
  double theta, c;
  explicit Linear(double th) : theta(th), c(1.0 - th) {}
  double value(double t) const { return (c * t) + theta; }
  double derivative(double, double) const { return c; }
  double inverse(double t) const { return (t - theta) / c; }
};

struct Power {
  static constexpr bool kShare = true;
  static constexpr bool kQuick = true;
  double theta, c, negTheta, invC;
  explicit Power(double th) : theta(th), c(1.0 - th), negTheta(-th), invC(1.0 / c) {}
  double value(double t) const { return std::pow(t, c); }
  double derivative(double t, double) const { return std::pow(t, negTheta) * c; }
  double inverse(double t) const { return std::pow(t, invC); }

  // `ell` is log(u), 0 < u <= 1. f(u) = u^c is estimated as exp(c ell),
  // and u f'(u) = c u^c as c times that.
  bool quick(double u, double ell, double w, double& out) const {
    const double e = std::exp(c * ell);
    if (!(e >= kLow && e <= kHigh)) return false;
    const double slack = e * kSlack;
    if (w >= e + slack) {
      out = inverse(w);
      return true;
    }
    if (!(w <= e - slack)) return false;
    // Surely below f(u). Unless u f'(u) is surely at most w (the cell is
    // then u), the exact f'(u) decides.
    if (std::fabs(theta * ell) <= kExpLimit) {
      const double ud = c * e;
      if (w >= ud + std::fabs(ud) * kSlack) {
        out = u;
        return true;
      }
    }
    const double der = derivative(u, 0.0);
    out = (u * der > w) ? w / der : u;
    return true;
  }
};

struct Sine {
  static constexpr bool kShare = true;
  static constexpr bool kQuick = false;
  double theta, s;
  explicit Sine(double th) : theta(th), s(std::sin(th)) {}
  double value(double t) const { return std::sin(t * theta) / s; }
  double derivative(double t, double) const { return (std::cos(t * theta) * theta) / s; }
  double inverse(double t) const { return std::asin(t * s) / theta; }
};

struct ExpPower {
  static constexpr bool kShare = true;
  static constexpr bool kQuick = true;
  double theta, thetaM1, invTheta;
  explicit ExpPower(double th) : theta(th), thetaM1(th - 1.0), invTheta(1.0 / th) {}
  double value(double t) const { return std::exp((std::pow(t, theta) - 1.0) / theta); }
  double derivative(double t, double value) const { return value * std::pow(t, thetaM1); }
  double inverse(double t) const { return std::pow((std::log(t) * theta) + 1.0, invTheta); }

  // As for the power family, with u^theta estimated as exp(theta ell) and
  // u f'(u) = f(u) u^theta. (u^theta - 1) / theta loses accuracy for a
  // small theta, which therefore always takes the exact path.
  bool quick(double u, double ell, double w, double& out) const {
    if (!(std::fabs(theta) >= 0x1p-8 && std::fabs(theta * ell) <= kExpLimit)) return false;
    const double t = std::exp(theta * ell);
    const double e = std::exp((t - 1.0) / theta);
    if (!(e >= kLow && e <= kHigh)) return false;
    const double slack = e * kSlack;
    if (w >= e + slack) {
      out = inverse(w);
      return true;
    }
    if (!(w <= e - slack)) return false;
    if (std::fabs(thetaM1 * ell) <= kExpLimit) {
      const double ud = e * t;
      if (w >= ud + std::fabs(ud) * kSlack) {
        out = u;
        return true;
      }
    }
    const double val = value(u);
    const double der = derivative(u, val);
    out = (u * der > w) ? w / der : u;
    return true;
  }
};

// f'(t) on its own, for a caller that has not needed f(t).
template <typename G>
double derivativeAt(const G& g, double t) { return g.derivative(t, 0.0); }
double derivativeAt(const ExpPower& g, double t) { return g.derivative(t, g.value(t)); }

// Calls `body` with a default-constructed tag of the family's type, so that
// the loops are compiled once per family with the formulas inlined.
template <typename Body>
auto withFamily(int family, Body body) -> decltype(body(static_cast<Linear*>(nullptr))) {
  switch (family) {
    case LINEAR: return body(static_cast<Linear*>(nullptr));
    case POWER: return body(static_cast<Power*>(nullptr));
    case SINE: return body(static_cast<Sine*>(nullptr));
    default: return body(static_cast<ExpPower*>(nullptr));
  }
}

// The conditional rule once f(u) is known. The derivative is needed only
// below f(u); comparisons with NaN are false, so a NaN f(u) falls through
// to the second test and a NaN there to u.
template <typename G, typename Derivative>
inline double decide(const G& g, double u, double w, double val, Derivative der) {
  if (w >= val) return g.inverse(w);
  const double d = der();
  return (u * d > w) ? w / d : u;
}

// The linear family's quantities cost less than a mispredicted branch, so
// all candidates are computed and the rule only selects among them.
template <typename Derivative>
inline double decide(const Linear& g, double u, double w, double val, Derivative) {
  const double inv = g.inverse(w);
  const double below = (u * g.c > w) ? w / g.c : u;
  return (w >= val) ? inv : below;
}

// Fills one sample row: cell j from u and w[j * stride]. Coordinates whose
// theta has the same bits share f(u) and f'(u), which are evaluated once
// per row (f'(u) only if some cell needs it).
template <typename G>
class RowRule {
 public:
  RowRule(const double* theta, int d) : d_(d) {
    if (d <= 0) return;
    if (!G::kShare) {
      for (int j = 0; j < d; ++j) gen_.emplace_back(theta[j]);
      return;
    }
    std::vector<std::uint64_t> bits(d);
    for (int j = 0; j < d; ++j) std::memcpy(&bits[j], &theta[j], sizeof(double));
    std::vector<int> order(d);
    for (int j = 0; j < d; ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return bits[a] < bits[b]; });
    group_.assign(d, 0);
    int groups = 0;
    for (int r = 0; r < d; ++r) {
      if (r > 0 && bits[order[r]] == bits[order[r - 1]]) {
        group_[order[r]] = groups - 1;
      } else {
        group_[order[r]] = groups++;
      }
    }
    if (groups == d) {
      // All distinct: nothing to share, cells are computed in place.
      group_.clear();
      for (int j = 0; j < d; ++j) gen_.emplace_back(theta[j]);
    } else {
      gen_.reserve(groups);
      std::vector<char> seen(groups, 0);
      std::vector<int> first(groups, 0);
      for (int j = 0; j < d; ++j) {
        if (!seen[group_[j]]) {
          seen[group_[j]] = 1;
          first[group_[j]] = j;
        }
      }
      for (int g = 0; g < groups; ++g) gen_.emplace_back(theta[first[g]]);
      value_.assign(groups, 0.0);
      deriv_.assign(groups, 0.0);
      have_.assign(groups, 0);
    }
  }

  template <typename Sink>
  void row(double u, const double* w, R_xlen_t stride, Sink sink) {
    if constexpr (G::kQuick) {
      if (group_.empty() && u > 0.0 && u <= 1.0) {
        const double ell = std::log(u);
        for (int j = 0; j < d_; ++j) {
          const G& g = gen_[j];
          const double wj = w[j * stride];
          double x;
          if (!g.quick(u, ell, wj, x)) {
            const double val = g.value(u);
            x = decide(g, u, wj, val, [&] { return g.derivative(u, val); });
          }
          sink(j, x);
        }
        return;
      }
    }
    if (group_.empty()) {
      for (int j = 0; j < d_; ++j) {
        const G& g = gen_[j];
        const double wj = w[j * stride];
        const double val = g.value(u);
        sink(j, decide(g, u, wj, val, [&] { return g.derivative(u, val); }));
      }
      return;
    }
    const int groups = static_cast<int>(gen_.size());
    for (int g = 0; g < groups; ++g) {
      value_[g] = gen_[g].value(u);
      have_[g] = 0;
    }
    for (int j = 0; j < d_; ++j) {
      const int g = group_[j];
      const double wj = w[j * stride];
      sink(j, decide(gen_[g], u, wj, value_[g], [&] {
             if (!have_[g]) {
               deriv_[g] = gen_[g].derivative(u, value_[g]);
               have_[g] = 1;
             }
             return deriv_[g];
           }));
    }
  }

 private:
  int d_;
  std::vector<G> gen_;       // per coordinate, or per group of equal theta
  std::vector<int> group_;   // group of each coordinate; empty if all distinct
  std::vector<double> value_, deriv_;
  std::vector<char> have_;
};

// One accepted uniform, exactly as R's runif(): values of exactly 0 or 1
// (possible with user-supplied generators) are drawn again.
inline double draw() {
  double u;
  do u = unif_rand();
  while (u <= 0.0 || u >= 1.0);
  return u;
}

// Looks for a user interrupt after roughly every `kEvery` units of work;
// the check costs a call into R, so it must stay rare.
class Interrupts {
 public:
  void tick(R_xlen_t work) {
    left_ -= work + 1;
    if (left_ < 0) {
      left_ = kEvery;
      Rcpp::checkUserInterrupt();
    }
  }

 private:
  static constexpr R_xlen_t kEvery = R_xlen_t(1) << 18;
  R_xlen_t left_ = kEvery;
};

// Running block maximum of each column: the first power of a block is
// taken as it is (a NaN stays: nothing compares greater), later ones only
// when strictly greater.
//
// Most cells of a block cannot beat the maximum, and their power need not
// be computed: pow(., p) with p >= 1 increases on [0, inf), so a
// non-negative cell more than a relative 2^-20 below the cell that gave the
// maximum has a power below it by at least as much. That gap is many
// orders of magnitude wider than the error of any pow(), so the comparison
// would come out false anyway. Every other cell is powered and compared.
class BlockMax {
 public:
  BlockMax(int d, int m)
      : best_(d > 0 ? d : 0, 0.0), below_(d > 0 ? d : 0, 0.0), p_(static_cast<double>(m)) {}

  void first(int j, double s) { take(j, s, std::pow(s, p_)); }

  void next(int j, double s) {
    if (s >= 0.0 && s < below_[j]) return;
    // Once the maximum is NaN nothing replaces it, and a NaN cell (whose
    // power is NaN, p >= 1) never does.
    if (std::isnan(best_[j]) || std::isnan(s)) return;
    const double v = std::pow(s, p_);
    if (v > best_[j]) take(j, s, v);
  }

  double operator[](int j) const { return best_[j]; }

 private:
  void take(int j, double s, double v) {
    best_[j] = v;
    // Only a normal positive finite cell bounds the ones that follow.
    below_[j] = (s >= DBL_MIN && s <= DBL_MAX) ? s - s * 0x1p-20 : -HUGE_VAL;
  }

  std::vector<double> best_, below_;
  double p_;
};

[[noreturn]] void tooShort(const char* argument, const char* unit, R_xlen_t have, R_xlen_t need,
                           const char* why) {
  throw std::invalid_argument("`" + std::string(argument) + "` has " + std::to_string(have) +
                              " " + unit + "; " + std::to_string(need) + " " +
                              (need == 1 ? "is" : "are") + " needed (" + why + ")");
}

// Refuses supplied uniforms that do not cover what the sampler reads:
// `rows` common-factor values and `rows` x d coordinate values.
void requireUniforms(const Rcpp::NumericVector& factorU, const Rcpp::NumericMatrix& coordW,
                     R_xlen_t rows, int d, const char* why) {
  if (factorU.size() < rows) tooShort("factorU", "values", factorU.size(), rows, why);
  if (d <= 0) return;
  if (coordW.nrow() < rows) tooShort("coordW", "rows", coordW.nrow(), rows, why);
  if (coordW.ncol() < d) tooShort("coordW", "columns", coordW.ncol(), d, "length of theta");
}

// An empty block has no maximum to start from.
void requireBlock(int nSamples, int d, int blockSize) {
  if (blockSize == 0 && nSamples > 0 && d > 0) {
    throw std::invalid_argument("`blockSize` is 0; every sample needs at least 1 draw");
  }
}

// A negative block size is refused by R itself, as for any matrix of that
// extent; the matrix is never allocated otherwise.
void refuseNegativeBlock(int blockSize, int d) {
  if (blockSize < 0) zeroMatrix(blockSize, d);
}

int lengthOf(const Rcpp::NumericVector& theta) { return static_cast<int>(theta.size()); }

}  // namespace

double conditionalQuantile(double u, double w, double theta, int family) {
  return withFamily(family, [&](auto* tag) {
    using G = std::remove_pointer_t<decltype(tag)>;
    const G g(theta);
    const double val = g.value(u);
    return decide(g, u, w, val, [&] { return g.derivative(u, val); });
  });
}

}  // namespace trellisk

double generatorCPP(double point, int quantity, double theta, int family) {
  using namespace trellisk;
  // Each quantity is pure, so only the one asked for is evaluated.
  return withFamily(family, [&](auto* tag) {
    using G = std::remove_pointer_t<decltype(tag)>;
    const G g(theta);
    if (quantity == DERIVATIVE) return derivativeAt(g, point);
    if (quantity == VALUE) return g.value(point);
    return g.inverse(point);
  });
}

Rcpp::NumericMatrix randGenCPP(int nSamples, int family, Rcpp::NumericVector theta,
                               Rcpp::NumericVector factorU, Rcpp::NumericMatrix coordW) {
  using namespace trellisk;
  const int n = nSamples;
  const int d = lengthOf(theta);
  // Nothing is read when there is no cell, so only then are sizes checked.
  if (n > 0 && d > 0) requireUniforms(factorU, coordW, n, d, "nSamples");
  Rcpp::NumericMatrix result = zeroMatrix(n, d);
  if (n <= 0 || d <= 0) return result;

  const double* u = factorU.begin();
  const double* w = coordW.begin();
  const R_xlen_t rw = coordW.nrow();
  double* out = result.begin();
  withFamily(family, [&](auto* tag) {
    using G = std::remove_pointer_t<decltype(tag)>;
    RowRule<G> rule(theta.begin(), d);
    Interrupts interrupts;
    for (int i = 0; i < n; ++i) {
      double* cell = out + i;
      rule.row(u[i], w + i, rw, [&](int j, double x) { cell[static_cast<R_xlen_t>(n) * j] = x; });
      interrupts.tick(d);
    }
  });
  return result;
}

Rcpp::NumericMatrix randGenCPP_2(int nSamples, int family, Rcpp::NumericVector theta) {
  using namespace trellisk;
  const int n = nSamples;
  const int d = lengthOf(theta);
  Rcpp::NumericMatrix result = zeroMatrix(n, d);
  if (n <= 0) return result;

  // Opened before the first draw: Rcpp reads R's generator state whenever
  // a scope opens, so a scope opened after drawing would rewind the stream.
  Rcpp::RNGScope scope;
  double* out = result.begin();
  withFamily(family, [&](auto* tag) {
    using G = std::remove_pointer_t<decltype(tag)>;
    RowRule<G> rule(theta.begin(), d);
    std::vector<double> w(d > 0 ? d : 0);
    Interrupts interrupts;
    for (int i = 0; i < n; ++i) {
      // All uniforms of a row, factor first, before any of its cells.
      const double u = draw();
      for (int j = 0; j < d; ++j) w[j] = draw();
      double* cell = out + i;
      rule.row(u, w.data(), 1, [&](int j, double x) { cell[static_cast<R_xlen_t>(n) * j] = x; });
      interrupts.tick(d);
    }
  });
  return result;
}

Rcpp::NumericMatrix randGen_ev_CPP(int nSamples, int family, Rcpp::NumericVector theta,
                                   Rcpp::NumericVector factorU, Rcpp::NumericMatrix coordW,
                                   int blockSize) {
  using namespace trellisk;
  const int n = nSamples;
  const int m = blockSize;
  const int d = lengthOf(theta);
  refuseNegativeBlock(m, d);
  requireBlock(n, d, m);
  // factorU is part of every block even without coordinates.
  if (n > 0) requireUniforms(factorU, coordW, static_cast<R_xlen_t>(n) * m, d,
                             "nSamples * blockSize");
  Rcpp::NumericMatrix result = zeroMatrix(n, d);
  if (n <= 0 || d <= 0) return result;

  const double* u = factorU.begin();
  const double* w = coordW.begin();
  const R_xlen_t rw = coordW.nrow();
  double* out = result.begin();
  withFamily(family, [&](auto* tag) {
    using G = std::remove_pointer_t<decltype(tag)>;
    RowRule<G> rule(theta.begin(), d);
    BlockMax block(d, m);
    Interrupts interrupts;
    for (int i = 0; i < n; ++i) {
      const R_xlen_t start = static_cast<R_xlen_t>(i) * m;
      rule.row(u[start], w + start, rw, [&](int j, double s) { block.first(j, s); });
      for (int k = 1; k < m; ++k) {
        rule.row(u[start + k], w + start + k, rw, [&](int j, double s) { block.next(j, s); });
        interrupts.tick(d);
      }
      for (int j = 0; j < d; ++j) out[i + static_cast<R_xlen_t>(n) * j] = block[j];
      interrupts.tick(d);
    }
  });
  return result;
}

Rcpp::NumericMatrix randGen_ev_CPP_2(int nSamples, int family, Rcpp::NumericVector theta,
                                     int blockSize) {
  using namespace trellisk;
  const int n = nSamples;
  const int m = blockSize;
  const int d = lengthOf(theta);
  refuseNegativeBlock(m, d);
  requireBlock(n, d, m);
  Rcpp::NumericMatrix result = zeroMatrix(n, d);
  if (n <= 0 || m <= 0) return result;

  Rcpp::RNGScope scope;  // before the first draw, as in randGenCPP_2
  double* out = result.begin();
  withFamily(family, [&](auto* tag) {
    using G = std::remove_pointer_t<decltype(tag)>;
    RowRule<G> rule(theta.begin(), d);
    BlockMax block(d, m);
    std::vector<double> w(d > 0 ? d : 0);
    Interrupts interrupts;
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < m; ++k) {
        const double u = draw();
        for (int j = 0; j < d; ++j) w[j] = draw();
        if (k == 0) {
          rule.row(u, w.data(), 1, [&](int j, double s) { block.first(j, s); });
        } else {
          rule.row(u, w.data(), 1, [&](int j, double s) { block.next(j, s); });
        }
        interrupts.tick(d);
      }
      for (int j = 0; j < d; ++j) out[i + static_cast<R_xlen_t>(n) * j] = block[j];
    }
  });
  return result;
}
