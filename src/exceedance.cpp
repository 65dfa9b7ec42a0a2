// The number of columns that exceed their levels in one block, under the
// model's extreme-value limit.
//
// With z_j = -log of column j's non-exceedance probability and c_j = f_j'(1),
// the limit's exponent is sum_j c_j z_j + the integral over t >= 0 of
// 1 - prod_{j: z_j >= t} c_j. So column j exceeds through a Poisson clock of
// its own (rate c_j z_j) or through common shocks arriving at unit rate on
// t >= 0, each reaching column j (if z_j >= t) independently with
// probability 1 - c_j. Given the shocks the columns are independent: with
// K_j the shocks below z_j, column j exceeds with probability
//   q_j(K_j) = 1 - exp(-c_j z_j) c_j^K_j,
// and the count N is a Poisson-binomial variable. The levels, sorted, cut
// t >= 0 into stretches whose shock counts are independent Poisson
// variables; the cumulative count S_i at level i is a Markov chain, and the
// joint law of (S_i, N) is carried from level to level. The counts are cut
// where the Poisson tail of the highest level falls below 1e-16.
//
// The derivative of P(N = .) in c_j: with D(s, .) the law of N jointly with
// S_i = s at the level of column j, D is E * Bernoulli(q_j(s)) for E the
// law without column j, so dP/dq_j given s is E(k - 1) - E(k), and E comes
// from D by undoing that one convolution (from below when q_j <= 1/2, from
// above otherwise, so that no error grows).
//
// The joint probability that every column exceeds is the count's top value,
// P(N = d), but needs only the law of S_i jointly with all columns so far
// exceeding: a vector of shock counts carried from level to level, of the
// order of d operations per shock count. Its derivative in c_j is the
// forward law at j's level times the backward law of the levels above,
// times the product of the other columns of j's level (formed from those
// before and after j, so that a probability of 0 given some count leaves
// the others' derivatives right) and dq_j/dc_j.
#include "trellisk.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace trellisk {
namespace {

// The smallest s with P(Poisson(mean) > s) < kTail, bounding the tail by
// the geometric series of the terms after s.
int countLimit(double mean) {
  int s = static_cast<int>(std::ceil(mean));
  for (;; ++s) {
    const double k = static_cast<double>(s + 1);
    const double logNext = -mean + k * std::log(mean) - std::lgamma(k + 1.0);
    const double ratio = mean / (k + 1.0);
    if (ratio < 1.0 && logNext - std::log1p(-ratio) < std::log(kTail)) return s;
  }
}

double poisson(int k, double mean) {
  if (mean == 0.0) return k == 0 ? 1.0 : 0.0;
  const double kd = static_cast<double>(k);
  return std::exp(-mean + kd * std::log(mean) - std::lgamma(kd + 1.0));
}

// q(K) = 1 - exp(K log c - c z), as -expm1() so that small probabilities
// keep their digits, and its derivative in c.
double exceeds(double c, double z, int k) {
  if (k == 0) return -std::expm1(-c * z);
  if (c == 0.0) return 1.0;
  return -std::expm1(static_cast<double>(k) * std::log(c) - c * z);
}

double exceedsSlope(double c, double z, int k) {
  const double e = std::exp(-c * z);
  if (k == 0) return z * e;
  if (c == 0.0) return k == 1 ? -1.0 : 0.0;
  const double kd = static_cast<double>(k);
  return e * (z * std::pow(c, kd) - kd * std::pow(c, kd - 1.0));
}

// out = a * Bernoulli(q) for a of length len (out of length len + 1).
void addColumn(const double* a, int len, double q, double* out) {
  out[len] = 0.0;
  for (int k = len; k >= 0; --k) {
    const double keep = k < len ? a[k] * (1.0 - q) : 0.0;
    const double add = k > 0 ? a[k - 1] * q : 0.0;
    out[k] = keep + add;
  }
}

// e with d = e * Bernoulli(q), d of length len + 1, e of length len.
void removeColumn(const double* d, int len, double q, double* e) {
  if (len == 0) return;
  if (q <= 0.5) {
    e[0] = d[0] / (1.0 - q);
    for (int k = 1; k < len; ++k) e[k] = (d[k] - q * e[k - 1]) / (1.0 - q);
  } else {
    e[len - 1] = d[len] / q;
    for (int k = len - 1; k >= 1; --k) e[k - 1] = (d[k] - (1.0 - q) * e[k]) / q;
  }
}

// Refuses more coefficients than `most`, then coefficients outside [0, 1]
// and levels outside (0, kMaxLevel], column after column (the first column
// in fault decides the message).
void checkModel(Rcpp::NumericVector coefficients, Rcpp::NumericVector levels, R_xlen_t most) {
  if (coefficients.size() > most) {
    throw std::length_error("`coefficients` has " + std::to_string(coefficients.size()) +
                            " values; at most " + std::to_string(most) + " are supported");
  }
  const int d = static_cast<int>(coefficients.size());
  requireLength(levels.size(), d, "levels", "one per coefficient");
  const double* c = REAL(coefficients);
  const double* z = REAL(levels);
  for (int j = 0; j < d; ++j) {
    if (!(c[j] >= 0.0 && c[j] <= 1.0)) {
      throw std::invalid_argument("`coefficients` must lie in [0, 1], not " +
                                  std::to_string(c[j]) + " (element " + std::to_string(j + 1) +
                                  ")");
    }
    if (!(z[j] > 0.0 && z[j] <= kMaxLevel)) {
      throw std::invalid_argument("`levels` must lie in (0, 700], not " + std::to_string(z[j]) +
                                  " (element " + std::to_string(j + 1) + ")");
    }
  }
}

// The distinct levels in ascending order, the columns at each (in column
// order), the shock counts kept and each stretch's Poisson law of shocks.
struct Stretches {
  std::vector<double> level;
  std::vector<std::vector<int>> group;
  int m;
  int states;
  std::vector<double> step;  // m x states
  Stretches(const double* z, int d) : level(z, z + d) {
    std::sort(level.begin(), level.end());
    level.erase(std::unique(level.begin(), level.end()), level.end());
    m = static_cast<int>(level.size());
    group.resize(m);
    for (int j = 0; j < d; ++j) {
      group[std::lower_bound(level.begin(), level.end(), z[j]) - level.begin()].push_back(j);
    }
    states = countLimit(level[m - 1]) + 1;
    step.resize(static_cast<std::size_t>(m) * states);
    for (int i = 0; i < m; ++i) {
      const double mean = level[i] - (i > 0 ? level[i - 1] : 0.0);
      for (int k = 0; k < states; ++k) step[static_cast<std::size_t>(i) * states + k] = poisson(k, mean);
    }
  }
  double weight(int i, int k) const { return step[static_cast<std::size_t>(i) * states + k]; }
};

// The passes over the levels that give the count's law and, on request,
// its derivatives. The forward pass holds the law of (S_i, count up to
// level i) now and next; the backward pass, the law of the count above
// each level given S_i, for the derivatives.
class CountLaw {
 public:
  CountLaw(const double* c, const double* z, int d, const Stretches& st, Interrupts& interrupts)
      : c_(c), z_(z), d_(d), len_(d + 1), st_(st), below_(st.m + 1, 0),
        scratch_(len_ + 1), interrupts_(interrupts) {
    // Columns counted below each level.
    for (int i = 0; i < st.m; ++i) below_[i + 1] = below_[i] + static_cast<int>(st.group[i].size());
  }

  // Backward: the law of the count above level i given S_i = s, for every
  // level (one level needs nothing above).
  void backward() {
    const int m = st_.m, states = st_.states, len = len_;
    above_.assign(static_cast<std::size_t>(m) * states * len, 0.0);
    std::vector<double> law, mixed(len);
    for (int s = 0; s < states; ++s) above_[(static_cast<std::size_t>(m - 1) * states + s) * len] = 1.0;
    for (int i = m - 1; i >= 1; --i) {
      // From level i - 1 with S = s to level i with S = s' >= s.
      const int upper = d_ - below_[i];
      const int restLen = upper - static_cast<int>(st_.group[i].size()) + 1;
      for (int s2 = 0; s2 < states; ++s2) {
        groupLaw(i, s2, law);
        const double* rest = above_.data() + (static_cast<std::size_t>(i) * states + s2) * len;
        std::fill(mixed.begin(), mixed.end(), 0.0);
        for (std::size_t a = 0; a < law.size(); ++a) {
          for (int b = 0; b < restLen; ++b) mixed[a + b] += law[a] * rest[b];
        }
        for (int s = 0; s <= s2; ++s) {
          const double w = st_.step[static_cast<std::size_t>(i) * states + (s2 - s)];
          if (w == 0.0) continue;
          double* target = above_.data() + (static_cast<std::size_t>(i - 1) * states + s) * len;
          for (int k = 0; k <= upper; ++k) target[k] += w * mixed[k];
        }
        interrupts_.tick(static_cast<double>(law.size()) * restLen +
                         static_cast<double>(s2 + 1) * (upper + 1));
      }
    }
  }

  // Forward: from the law of (S, count) before level i to the law after it,
  // and with `out` the derivatives of the columns of level i added to its
  // columns 1 + j.
  void forward(double* out) {
    const int states = st_.states, len = len_;
    now_.assign(static_cast<std::size_t>(states) * len, 0.0);
    next_.resize(now_.size());
    now_[0] = 1.0;  // S = 0, count 0, before any level
    joint_.resize(len);
    loo_.resize(len);
    for (int i = 0; i < st_.m; ++i) {
      forwardLevel(i);
      if (out != nullptr) levelDerivatives(i, out);
      interrupts_.tick(static_cast<double>(states));
    }
  }

  // The law of the count: the forward law summed over S.
  void total(double* out) const {
    for (int s = 0; s < st_.states; ++s) {
      const double* here = now_.data() + static_cast<std::size_t>(s) * len_;
      for (int k = 0; k < len_; ++k) out[k] += here[k];
    }
  }

 private:
  // The group of level i given s shocks below it, as a law of its count.
  void groupLaw(int i, int s, std::vector<double>& law) {
    const std::vector<int>& g = st_.group[i];
    law.assign(g.size() + 1, 0.0);
    law[0] = 1.0;
    for (std::size_t t = 0; t < g.size(); ++t) {
      addColumn(law.data(), static_cast<int>(t + 1), exceeds(c_[g[t]], z_[g[t]], s), scratch_.data());
      std::copy(scratch_.begin(), scratch_.begin() + static_cast<long>(t) + 2, law.begin());
      interrupts_.tick(static_cast<double>(t + 2));
    }
  }

  // The shocks of stretch i, then the group of level i.
  void forwardLevel(int i) {
    const int states = st_.states, len = len_;
    std::fill(next_.begin(), next_.end(), 0.0);
    const int before = below_[i];
    for (int s2 = 0; s2 < states; ++s2) {
      std::fill(joint_.begin(), joint_.end(), 0.0);
      for (int s = 0; s <= s2; ++s) {
        const double w = st_.step[static_cast<std::size_t>(i) * states + (s2 - s)];
        if (w == 0.0) continue;
        const double* from = now_.data() + static_cast<std::size_t>(s) * len;
        for (int k = 0; k <= before; ++k) joint_[k] += w * from[k];
      }
      groupLaw(i, s2, law_);
      double* to = next_.data() + static_cast<std::size_t>(s2) * len;
      for (std::size_t a = 0; a < law_.size(); ++a) {
        if (law_[a] == 0.0) continue;
        for (int k = 0; k <= before; ++k) to[a + k] += law_[a] * joint_[k];
      }
      interrupts_.tick(static_cast<double>(s2 + 1 + law_.size()) * (before + 1));
    }
    now_.swap(next_);
  }

  // The law of the whole count jointly with S_i = s, and from it each
  // column's derivative.
  void levelDerivatives(int i, double* out) {
    const int states = st_.states, len = len_, d = d_;
    const bool needAbove = st_.m > 1;
    const int counted = below_[i + 1];
    for (int s = 0; s < states; ++s) {
      const double* here = now_.data() + static_cast<std::size_t>(s) * len;
      std::fill(joint_.begin(), joint_.end(), 0.0);
      if (needAbove && i + 1 < st_.m) {
        const double* rest = above_.data() + (static_cast<std::size_t>(i) * states + s) * len;
        const int restLen = d - counted + 1;
        for (int a = 0; a <= counted; ++a) {
          if (here[a] == 0.0) continue;
          for (int b = 0; b < restLen; ++b) joint_[a + b] += here[a] * rest[b];
        }
        interrupts_.tick(static_cast<double>(counted + 1) * restLen);
      } else {
        std::copy(here, here + counted + 1, joint_.begin());
      }
      bool any = false;
      for (int k = 0; k < len; ++k) any = any || joint_[k] != 0.0;
      interrupts_.tick(static_cast<double>(len));
      if (!any) continue;
      for (int j : st_.group[i]) {
        const double q = exceeds(c_[j], z_[j], s);
        const double slope = exceedsSlope(c_[j], z_[j], s);
        if (slope == 0.0) continue;
        removeColumn(joint_.data(), d, q, loo_.data());
        double* col = out + static_cast<R_xlen_t>(len) * (1 + j);
        for (int k = 0; k < len; ++k) {
          const double lower = k > 0 ? loo_[k - 1] : 0.0;
          const double upper = k < d ? loo_[k] : 0.0;
          col[k] += slope * (lower - upper);
        }
        interrupts_.tick(2.0 * len);
      }
    }
  }

  const double* c_;
  const double* z_;
  int d_, len_;
  const Stretches& st_;
  std::vector<int> below_;
  std::vector<double> scratch_, above_, now_, next_, law_, joint_, loo_;
  Interrupts& interrupts_;
};

}  // namespace
}  // namespace trellisk

Rcpp::NumericMatrix exceedanceCountCPP(Rcpp::NumericVector coefficients,
                                       Rcpp::NumericVector levels, int gradient) {
  using namespace trellisk;
  // The result with derivatives is (d + 1) x (d + 1), indexed by an int.
  checkModel(coefficients, levels, kMaxColumns);
  const int d = static_cast<int>(coefficients.size());
  const int width = gradient != 0 ? 1 + d : 1;
  Rcpp::NumericMatrix result = zeroMatrix(d + 1, width);
  double* out = REAL(result);
  if (d == 0) {
    out[0] = 1.0;
    return result;
  }
  const Stretches stretches(REAL(levels), d);
  static_assert(kCountLaws == 2, "the forward pass holds the law now and next");
  // One group's law alone costs of the order of d^2 / 2 at one level, and
  // there are as many laws as shock counts: every inner step counts its
  // multiply-adds, so that an interrupt or a time limit is seen within
  // tens of milliseconds however the work is shaped.
  Interrupts interrupts(kInterruptWork);
  CountLaw law(REAL(coefficients), REAL(levels), d, stretches, interrupts);
  if (gradient != 0 && stretches.m > 1) law.backward();
  law.forward(gradient != 0 ? out : nullptr);
  law.total(out);
  return result;
}

namespace trellisk {
namespace {

// The product of the exceedance probabilities of the columns of one level
// given s shocks below it, in column order.
double levelProduct(const std::vector<int>& g, const double* c, const double* z, int s) {
  double h = 1.0;
  for (int j : g) h *= exceeds(c[j], z[j], s);
  return h;
}

// out[s2] = sum over s <= s2 of weight(i, s2 - s) v[s], in ascending s: the
// law of the shocks carried over stretch i.
void carryForward(const Stretches& st, int i, const std::vector<double>& v, double* out) {
  for (int s2 = 0; s2 < st.states; ++s2) {
    double sum = 0.0;
    for (int s = 0; s <= s2; ++s) {
      const double w = st.weight(i, s2 - s);
      if (w == 0.0) continue;
      sum += w * v[s];
    }
    out[s2] = sum;
  }
}

// The derivatives of the columns of level i: each column's slope times the
// product of the others of its level (those before it times those after
// it), weighed by `mass`, the forward and backward laws at the level.
void levelGradient(const Stretches& st, int i, const double* c, const double* z,
                   const double* mass, std::vector<double>& before, double* grad,
                   Interrupts& interrupts) {
  const std::vector<int>& g = st.group[i];
  const std::size_t size = g.size();
  before.resize(size);
  for (int s = 0; s < st.states; ++s) {
    if (mass[s] == 0.0) continue;
    double run = 1.0;
    for (std::size_t t = 0; t < size; ++t) {
      before[t] = run;
      run *= exceeds(c[g[t]], z[g[t]], s);
    }
    double after = 1.0;
    for (std::size_t t = size; t-- > 0;) {
      const int j = g[t];
      grad[j] += mass[s] * (before[t] * after * exceedsSlope(c[j], z[j], s));
      after *= exceeds(c[j], z[j], s);
    }
    interrupts.tick(4.0 * static_cast<double>(size));
  }
}

// Forward: alpha_i, the law of the shocks below level i jointly with every
// column below it exceeding, and v_i = alpha_i h_i past the level; with
// `keep` every level's alpha and h, which the derivatives need, else the
// last level's. Returns the probability that every column exceeds.
double jointForward(const Stretches& st, const double* c, const double* z, bool keep,
                    std::vector<double>& alpha, std::vector<double>& h, Interrupts& interrupts) {
  const int states = st.states;
  std::vector<double> v(states, 0.0);
  v[0] = 1.0;
  for (int i = 0; i < st.m; ++i) {
    double* a = alpha.data() + (keep ? static_cast<std::size_t>(i) * states : 0);
    double* hi = h.data() + (keep ? static_cast<std::size_t>(i) * states : 0);
    carryForward(st, i, v, a);
    interrupts.tick(static_cast<double>(states) * states);
    for (int s = 0; s < states; ++s) {
      hi[s] = levelProduct(st.group[i], c, z, s);
      v[s] = a[s] * hi[s];
      interrupts.tick(static_cast<double>(st.group[i].size()));
    }
  }
  double probability = 0.0;
  for (int s = 0; s < states; ++s) probability += v[s];
  return probability;
}

// Backward: beta_i(s), the chance that every column above level i exceeds
// given s shocks below it, from the top level down; each level's
// derivatives into grad as soon as its beta is known.
void jointBackward(const Stretches& st, const double* c, const double* z,
                   const std::vector<double>& alpha, const std::vector<double>& h, double* grad,
                   Interrupts& interrupts) {
  const int states = st.states;
  std::vector<double> beta(states, 1.0), lower(states), mass(states), before;
  for (int i = st.m - 1; i >= 0; --i) {
    const double* a = alpha.data() + static_cast<std::size_t>(i) * states;
    for (int s = 0; s < states; ++s) mass[s] = a[s] * beta[s];
    levelGradient(st, i, c, z, mass.data(), before, grad, interrupts);
    if (i == 0) break;
    const double* hi = h.data() + static_cast<std::size_t>(i) * states;
    for (int s = 0; s < states; ++s) {
      double sum = 0.0;
      for (int s2 = s; s2 < states; ++s2) {
        const double w = st.weight(i, s2 - s);
        if (w == 0.0) continue;
        sum += w * (hi[s2] * beta[s2]);
      }
      lower[s] = sum;
    }
    beta.swap(lower);
    interrupts.tick(static_cast<double>(states) * states);
  }
}

}  // namespace
}  // namespace trellisk

Rcpp::NumericMatrix jointExceedanceCPP(Rcpp::NumericVector coefficients,
                                       Rcpp::NumericVector levels, int gradient) {
  using namespace trellisk;
  // The columns are counted in ints; the result has one more.
  checkModel(coefficients, levels, R_xlen_t{INT_MAX} - 1);
  const int d = static_cast<int>(coefficients.size());
  const double* c = REAL(coefficients);
  const double* z = REAL(levels);
  Rcpp::NumericMatrix result = zeroMatrix(1, gradient != 0 ? 1 + d : 1);
  double* out = REAL(result);
  if (d == 0) {
    out[0] = 1.0;
    return result;
  }
  const Stretches st(z, d);
  Interrupts interrupts(kInterruptWork);
  static_assert(kJointPerLevelState == 2, "the derivatives keep alpha and h at every level");
  const bool keep = gradient != 0;
  const std::size_t kept = keep ? static_cast<std::size_t>(st.m) * st.states : st.states;
  std::vector<double> alpha(kept), h(kept);
  out[0] = jointForward(st, c, z, keep, alpha, h, interrupts);
  if (keep) jointBackward(st, c, z, alpha, h, out + 1, interrupts);
  return result;
}
