// The grouped (nested) model's distribution function at a finite block:
//   C(x) = int_0^1 prod_k H_k(u, x) du,
//   H_k(u, x) = E[prod_{j in k} G_j(V_k, x_j) | V_0 = u],
// V_k given V_0 = u having the law of the family's conditional rule with
// the group's phi: density f'(u) below u, an atom of f(u) - u f'(u) at u
// and density f'(t) above it. With P_k(t) the product of G_j(t, x_j) over
// the group's columns,
//   H_k(u) = f'(u) int_0^u P_k + (f(u) - u f'(u)) P_k(u) + int_u^1 f' P_k,
// an integral inside the integral. P_k is smooth between consecutive sorted
// coordinates (the breakpoints b_1 <= ... <= b_D of the coordinates below
// 1), so each inner integral is the sum of its whole pieces, computed once
// per point, and one piece from u to the nearest breakpoint, computed at
// each node of the outer quadrature. Below b_1 every P_k is a constant and
// H_k(u) = f(b_1) P_k + int_{b_1}^1 f' P_k does not depend on u.
//
// For 1 - C(x) (block maxima, where x rounds to 1) everything is taken
// through the complements: 1 - P_k from its log, R_k = 1 - H_k the same
// expectation of 1 - P_k (the law's masses sum to 1), and the outer
// integrand 1 - prod_k (1 - R_k) from the sum of log1p(-R_k).
//
// A group whose generator is the constant 1 (f(0) = 1) has V_k = V_0, so
// H_k(u) = P_k(u): the one-factor integrand's factor.
#include "trellisk.h"
#include "families.h"
#include "quadrature.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace trellisk {
namespace {

// Per unit length, of the outer and of every inner integral: the
// integrands are bounded by 1 (those weighted by f' by max f', which the
// first piece never meets), so the error of C is about (1 + 2 K) times
// this for K groups.
constexpr double kGroupedCdfTolerance = 1e-13;
constexpr double kGroupedComplementTolerance = 1e-15;

template <typename F>
class GroupedCdf {
  using M = typename F::Cdf;

 public:
  GroupedCdf(const Rcpp::NumericVector& theta, const Rcpp::IntegerVector& group,
             const Rcpp::NumericVector& groupTheta)
      : d_(static_cast<int>(theta.size())), groups_(static_cast<int>(groupTheta.size())) {
    if (group.size() != theta.size()) {
      throw std::invalid_argument("group must have one entry per column of theta");
    }
    group_.resize(d_);
    for (int j = 0; j < d_; ++j) {
      const int k = group[j];
      if (k == NA_INTEGER || k < 1 || k > groups_) {
        throw std::invalid_argument("group must hold whole numbers from 1 to length(groupTheta)");
      }
      group_[j] = k - 1;
    }
    gens_.reserve(d_);
    for (int j = 0; j < d_; ++j) gens_.emplace_back(theta[j]);
    phi_.reserve(groups_);
    for (int k = 0; k < groups_; ++k) {
      phi_.emplace_back(groupTheta[k]);
      identity_.push_back(typename F::Generator(groupTheta[k]).value(0.0) == 1.0);
      spike_ += identity_.back() ? 0.0 : groupTheta[k];
    }
    members_.resize(groups_);
    count_.resize(groups_);
    constant_.resize(groups_);
    x_.resize(d_);
    y_.resize(d_);
    lx_.resize(d_);
    logF_.resize(d_);
  }

  // C(x), or 1 - C(x), at one point.
  double point(const double* px, R_xlen_t sx, const double* py, R_xlen_t sy, bool complement) {
    complement_ = complement;
    order_.clear();
    for (int j = 0; j < d_; ++j) {
      const double x = px[j * sx], y = py[j * sy];
      if (!(x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0)) return NAN;
      x_[j] = x;
      y_[j] = y;
    }
    for (int j = 0; j < d_; ++j) {
      if (x_[j] == 0.0) return complement ? 1.0 : 0.0;
      // A coordinate at 1 has G = 1 for every factor and drops out.
      if (y_[j] > 0.0) order_.push_back(j);
    }
    const int D = static_cast<int>(order_.size());
    if (D == 0) return complement ? 0.0 : 1.0;
    // One coordinate: its margin, exactly (V_k is uniform).
    if (D == 1) return complement ? y_[order_[0]] : x_[order_[0]];
    std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) { return y_[a] > y_[b]; });
    prepare(D);

    // Below the first breakpoint the integrand is a constant.
    double sum = 0.0, prod = 1.0;
    for (int k = 0; k < groups_; ++k) {
      if (members_[k].empty()) continue;
      const double q = q0_[k];
      const double h = identity_[k]
                           ? q
                           : phi_[k].value(bx_[1], by_[1], logOf(bx_[1], by_[1])) * q + jcum_[k][1];
      combine(h, sum, prod);
    }
    double total = bx_[1] * finish(sum, prod);
    const double outerTolerance = complement ? kGroupedComplementTolerance : kGroupedCdfTolerance;
    double thetaBelow = spike_;
    for (int i = 1; i <= D; ++i) {
      thetaBelow += gens_[order_[i - 1]].theta;
      const double a = bx_[i], ya = by_[i], b = bx_[i + 1], yb = by_[i + 1];
      const double width = a >= 0.5 ? ya - yb : b - a;
      if (!(width > 0.0)) continue;
      const auto g = [&](double u, double v, double l) { return outer(i, u, v, l); };
      total += integrateInterval(g, a, ya, b, yb, width, thetaBelow, outerTolerance);
    }
    return total;
  }

 private:
  using Cumulative = std::vector<std::vector<double>>;

  template <typename G>
  static double integrateInterval(const G& g, double a, double ya, double b, double yb,
                                  double width, double thetaBelow, double tolerance) {
    if constexpr (F::kCdfRule == CdfRule::SpikeAtOne) {
      const double scale = 1.0 / std::fmin(thetaBelow, DBL_MAX);
      return integrateToTop<true>(g, a, ya, b, yb, width, scale, tolerance);
    } else {
      return integrate<true>(g, a, ya, width, tolerance);
    }
  }

  void combine(double h, double& sum, double& prod) const {
    if (complement_) {
      sum += std::log1p(-h);
    } else {
      prod *= h;
    }
  }
  double finish(double sum, double prod) const { return complement_ ? -std::expm1(sum) : prod; }

  // The group's P_k (or 1 - P_k) at u in interval i.
  double q(int k, int i, double u, double v, double l) const {
    const std::vector<int>& mem = members_[k];
    double s = constant_[k][i];
    for (int r = 0; r < count_[k][i]; ++r) s += gens_[mem[r]].logSlope(u, v, l);
    return complement_ ? -std::expm1(s) : std::exp(s);
  }

  double tolerance() const {
    return complement_ ? kGroupedComplementTolerance : kGroupedCdfTolerance;
  }

  // The sums of log G over the group's columns that do not depend on u in
  // each interval, the cumulative integrals over whole intervals.
  void prepare(int D) {
    bx_.assign(D + 2, 0.0);
    by_.assign(D + 2, 0.0);
    bx_[0] = 0.0;
    by_[0] = 1.0;
    for (int i = 0; i < D; ++i) {
      const int j = order_[i];
      bx_[i + 1] = x_[j];
      by_[i + 1] = y_[j];
      lx_[j] = logOf(x_[j], y_[j]);
      logF_[j] = gens_[j].logValue(x_[j], y_[j], lx_[j]);
    }
    bx_[D + 1] = 1.0;
    by_[D + 1] = 0.0;
    for (int k = 0; k < groups_; ++k) members_[k].clear();
    for (int i = 0; i < D; ++i) members_[group_[order_[i]]].push_back(order_[i]);
    q0_.assign(groups_, 0.0);
    icum_.resize(groups_);
    jcum_.resize(groups_);
    for (int k = 0; k < groups_; ++k) {
      const std::vector<int>& mem = members_[k];
      if (mem.empty()) continue;
      // Interval i = [b_i, b_(i+1)]: the first i sorted coordinates are
      // below u, and of them the group's first count_[k][i].
      count_[k].assign(D + 1, 0);
      constant_[k].assign(D + 1, 0.0);
      int c = 0;
      for (int i = 0; i <= D; ++i) {
        if (i > 0 && group_[order_[i - 1]] == k) ++c;
        count_[k][i] = c;
        double s = 0.0;
        for (int r = 0; r < static_cast<int>(mem.size()); ++r) {
          s += r < c ? lx_[mem[r]] : logF_[mem[r]];
        }
        constant_[k][i] = s;
      }
      q0_[k] = complement_ ? -std::expm1(constant_[k][0]) : std::exp(constant_[k][0]);
      if (identity_[k]) continue;
      icum_[k].assign(D + 2, 0.0);
      jcum_[k].assign(D + 2, 0.0);
      icum_[k][1] = bx_[1] * q0_[k];
      double thetaBelow = 0.0;
      for (int i = 1; i <= D; ++i) {
        if (group_[order_[i - 1]] == k) thetaBelow += gens_[order_[i - 1]].theta;
        const double a = bx_[i], ya = by_[i], b = bx_[i + 1], yb = by_[i + 1];
        const double width = a >= 0.5 ? ya - yb : b - a;
        double piece = 0.0;
        if (width > 0.0) {
          piece = integrateInterval([&](double u, double v, double l) { return q(k, i, u, v, l); },
                                    a, ya, b, yb, width, thetaBelow, tolerance());
        }
        icum_[k][i + 1] = icum_[k][i] + piece;
      }
      for (int i = D; i >= 1; --i) {
        const double a = bx_[i], ya = by_[i], b = bx_[i + 1], yb = by_[i + 1];
        const double width = a >= 0.5 ? ya - yb : b - a;
        double piece = 0.0;
        if (width > 0.0) piece = weighted(k, i, a, ya, b, yb, width);
        jcum_[k][i] = jcum_[k][i + 1] + piece;
      }
    }
  }

  // The integral of f_phi' (1 - P_k or P_k) over [a, b] inside interval i.
  double weighted(int k, int i, double a, double ya, double b, double yb, double width) const {
    double thetaBelow = phi_[k].theta;
    for (int r = 0; r < count_[k][i]; ++r) thetaBelow += gens_[members_[k][r]].theta;
    const auto g = [&](double u, double v, double l) {
      return phi_[k].slope(u, v, l) * q(k, i, u, v, l);
    };
    return integrateInterval(g, a, ya, b, yb, width, thetaBelow, tolerance());
  }

  // The outer integrand at u (v = 1 - u, l = log u) in interval i.
  double outer(int i, double u, double v, double l) const {
    double sum = 0.0, prod = 1.0;
    const double a = bx_[i], ya = by_[i], b = bx_[i + 1], yb = by_[i + 1];
    for (int k = 0; k < groups_; ++k) {
      if (members_[k].empty()) continue;
      const double qu = q(k, i, u, v, l);
      double h = qu;
      if (!identity_[k]) {
        double thetaBelow = 0.0;
        for (int r = 0; r < count_[k][i]; ++r) thetaBelow += gens_[members_[k][r]].theta;
        // From the breakpoint below u up to u, and from u up to the next.
        const double lower = a >= 0.5 ? ya - v : u - a;
        const double upper = u >= 0.5 ? v - yb : b - u;
        double below = icum_[k][i], above = jcum_[k][i + 1];
        if (lower > 0.0) {
          below += integrateInterval(
              [&](double t, double tv, double tl) { return q(k, i, t, tv, tl); }, a, ya, u, v,
              lower, thetaBelow, tolerance());
        }
        if (upper > 0.0) above += weighted(k, i, u, v, b, yb, upper);
        const double slope = phi_[k].slope(u, v, l);
        const double value = phi_[k].value(u, v, l);
        h = slope * below + (value - u * slope) * qu + above;
      }
      combine(h, sum, prod);
    }
    return finish(sum, prod);
  }

  int d_, groups_;
  std::vector<M> gens_, phi_;
  std::vector<char> identity_;
  double spike_ = 0.0;  // the sum of the drawing groups' phi, for the outer spike
  std::vector<int> group_, order_;
  std::vector<std::vector<int>> members_, count_;
  Cumulative constant_, icum_, jcum_;
  std::vector<double> x_, y_, lx_, logF_, bx_, by_, q0_;
  bool complement_ = false;
};

constexpr double kPointWork = 65536.0;

}  // namespace
}  // namespace trellisk

Rcpp::NumericVector copulaCdfGroupedCPP(Rcpp::NumericMatrix points, Rcpp::NumericMatrix complements,
                                        Rcpp::NumericVector theta, int family,
                                        Rcpp::IntegerVector group, Rcpp::NumericVector groupTheta,
                                        int complement) {
  using namespace trellisk;
  const int d = static_cast<int>(theta.size());
  const int n = points.nrow();
  return withFamily(family, [&](auto* tag) {
    using F = FamilyOf<decltype(tag)>;
    GroupedCdf<F> cdf(theta, group, groupTheta);
    if (points.ncol() < d) tooShort(points.ncol(), d, "points", "length of theta", "columns");
    if (complements.nrow() < n) {
      tooShort(complements.nrow(), n, "complements", "rows of points", "rows");
    }
    if (complements.ncol() < d) {
      tooShort(complements.ncol(), d, "complements", "length of theta", "columns");
    }
    Rcpp::NumericVector result = zeroVector(n);
    const double* px = points.begin();
    const double* py = complements.begin();
    const R_xlen_t sx = points.nrow(), sy = complements.nrow();
    Interrupts interrupts(kPointWork);
    for (int i = 0; i < n; ++i) {
      result[i] = cdf.point(px + i, sx, py + i, sy, complement != 0);
      interrupts.tick(static_cast<double>(d) * d * 64.0 + 1.0);
    }
    return result;
  });
}
