// The model itself: the copula's distribution function, the stable tail
// function of its extreme-value limit, and exact samples of that limit.
#include "trellisk.h"
#include "families.h"
#include "quadrature.h"

#include <cfloat>
#include <cmath>
#include <vector>

namespace trellisk {
namespace {

constexpr double kCdfTolerance = 1e-12;         // per unit length, C(x)
constexpr double kComplementTolerance = 1e-14;  // per unit length, 1 - C(x)

// log of the integral of u^(r - 1) over [a, b] less r log b, with
// delta = log b - log a >= 0: log((1 - exp(-r delta)) / r).
double logPowerIntegral(double r, double delta) {
  if (r == 0.0) return std::log(delta);
  const double t = -r * delta;
  if (r > 0.0) return std::log(-std::expm1(t)) - std::log(r);
  if (t > 30.0) return t + std::log1p(-std::exp(-t)) - std::log(-r);
  return std::log(std::expm1(t)) - std::log(-r);
}

// Work space of one row: the active coordinates (those below 1) in
// decreasing order of y = 1 - x, i.e. increasing x.
struct Row {
  std::vector<int> order;
  std::vector<double> x, y, lx, logF, suffix;
};

void sortByComplement(std::vector<int>& order, const std::vector<double>& key) {
  const int n = static_cast<int>(order.size());
  if (n <= 16) {
    for (int i = 1; i < n; ++i) {
      const int v = order[i];
      int j = i - 1;
      while (j >= 0 && key[order[j]] < key[v]) {
        order[j + 1] = order[j];
        --j;
      }
      order[j + 1] = v;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key[a] > key[b]; });
  }
}

// C(x) for a family of constant slope, with the active coordinates sorted.
template <typename M>
inline double constantSlopeCdf(const std::vector<M>& gens, Row& row, int D) {
  std::vector<double>& suffix = row.suffix;  // prod of f_(i)(x_(i)) over i >= k
  suffix.assign(D + 1, 1.0);
  for (int i = D - 1; i >= 0; --i) {
    const int j = row.order[i];
    suffix[i] = suffix[i + 1] * gens[j].value(row.x[j], row.y[j], 0.0);
  }
  double total = row.x[row.order[0]] * suffix[0];
  double prefix = 1.0;  // prod of x_(i) c_(i) over i < k
  for (int k = 1; k <= D; ++k) {
    const int j = row.order[k - 1];
    prefix *= row.x[j] * gens[j].c;
    const double a = row.x[j], ya = row.y[j];
    const double b = k < D ? row.x[row.order[k]] : 1.0;
    const double yb = k < D ? row.y[row.order[k]] : 0.0;
    const double width = a >= 0.5 ? ya - yb : b - a;
    total += width * prefix * suffix[k];
  }
  return total;
}

// Loads one point into `row`: row.order holds the coordinates below 1,
// sorted by their complements. Returns true with the value in `value`
// where the point needs no integral (a coordinate outside [0, 1], one at 0,
// or fewer than two below 1).
bool loadPoint(const double* px, R_xlen_t sx, const double* py, R_xlen_t sy, int d,
               bool complement, Row& row, double& value) {
  row.order.clear();
  row.x.assign(d, 0.0);
  row.y.assign(d, 0.0);
  for (int j = 0; j < d; ++j) {
    const double x = px[j * sx], y = py[j * sy];
    if (!(x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0)) {
      value = NAN;
      return true;
    }
    row.x[j] = x;
    row.y[j] = y;
  }
  for (int j = 0; j < d; ++j) {
    if (row.x[j] == 0.0) {
      value = complement ? 1.0 : 0.0;
      return true;
    }
    // A coordinate at 1 has G = 1 for every u and drops out.
    if (row.y[j] > 0.0) row.order.push_back(j);
  }
  const int D = static_cast<int>(row.order.size());
  if (D == 0) {
    value = complement ? 0.0 : 1.0;
    return true;
  }
  if (D == 1) {
    value = complement ? row.y[row.order[0]] : row.x[row.order[0]];
    return true;
  }
  sortByComplement(row.order, row.y);
  return false;
}

// One interval [a, b] of u (with complements ya, yb), where its first k
// sorted coordinates are below u.
struct Interval {
  int k;
  double a, ya, b, yb, width;
};

// The integral of the integrand A_k prod_{i < k} f_(i)'(u) (or of its
// complement) over one interval, with logA = log A_k and thetaBelow the
// sum of the thetas of the coordinates below u.
template <typename F, typename M>
double intervalIntegral(const std::vector<M>& gens, const Row& row, int D, const Interval& in,
                        double logA, double thetaBelow, bool complement) {
  const int k = in.k;
  if constexpr (F::kCdfRule == CdfRule::Constant) {
    double logP = logA;
    for (int i = 0; i < k; ++i) logP += gens[row.order[i]].logC;
    return complement ? in.width * -std::expm1(logP) : in.width * std::exp(logP);
  } else {
    if constexpr (F::kCdfRule == CdfRule::PowerOfU) {
      if (!complement) {
        // prod f'(u) = P u^(-S): the integral is closed.
        double logK = logA, S = 0.0;
        for (int i = 0; i < k; ++i) {
          logK += gens[row.order[i]].logC;
          S += gens[row.order[i]].theta;
        }
        const double lb = k < D ? row.lx[k] : 0.0;
        const double r = 1.0 - S;
        return std::exp(logK + r * lb + logPowerIntegral(r, lb - row.lx[k - 1]));
      }
    }
    if constexpr (F::kCdfRule == CdfRule::Quadrature) {
      if (!complement) {
        const double scale = std::exp(logA);
        const auto g = [&](double u, double v, double l) {
          double p = scale;
          for (int i = 0; i < k; ++i) p *= gens[row.order[i]].slope(u, v, l);
          return p;
        };
        return integrate(g, in.a, in.ya, in.width, kCdfTolerance);
      }
    }
    const auto g = [&](double u, double v, double l) {
      double s = logA;
      for (int i = 0; i < k; ++i) s += gens[row.order[i]].logSlope(u, v, l);
      return complement ? -std::expm1(s) : std::exp(s);
    };
    const double tolerance = complement ? kComplementTolerance : kCdfTolerance;
    if constexpr (F::kCdfRule == CdfRule::SpikeAtOne) {
      // The sum may overflow; DBL_MAX keeps the scale above 0.
      const double scale = 1.0 / std::fmin(thetaBelow, DBL_MAX);
      return integrateToTop(g, in.a, in.ya, in.b, in.yb, in.width, scale, tolerance);
    } else {
      return integrate(g, in.a, in.ya, in.width, tolerance);
    }
  }
}

// C(x) or 1 - C(x) at one point. Between consecutive sorted values of x the
// integrand of C(x) = int_0^1 prod_j G_j(u, x_j) du is
// A_k prod_{i <= k} f_(i)'(u), with A_k the product of f_(i)(x_(i)) over the
// coordinates above u and of x_(i) over those below. The family's rule
// (CdfRule) says how that is integrated; a Constant family's Cdf holds its
// slope c and logC = log c, a PowerOfU family's has f'(u) = exp(logC)
// u^-theta, and SpikeAtOne takes 1 / theta as the width of the spike.
template <typename F, typename M = typename F::Cdf>
double cdfPoint(const std::vector<M>& gens, const double* px, R_xlen_t sx, const double* py,
                R_xlen_t sy, int d, bool complement, Row& row) {
  double value;
  if (loadPoint(px, sx, py, sy, d, complement, row, value)) return value;
  const int D = static_cast<int>(row.order.size());
  if constexpr (F::kCdfRule == CdfRule::Constant) {
    // f' is constant: the integrand is constant on every interval, and C
    // is a sum of products that needs no logarithm.
    if (!complement) return constantSlopeCdf(gens, row, D);
  }
  // Sorted quantities, index 0 .. D - 1 from the smallest x.
  std::vector<double>& lx = row.lx;
  std::vector<double>& logF = row.logF;
  std::vector<double>& suffix = row.suffix;  // sum of logF over i >= k
  lx.assign(D, 0.0);
  logF.assign(D, 0.0);
  suffix.assign(D + 1, 0.0);
  for (int i = 0; i < D; ++i) {
    const int j = row.order[i];
    lx[i] = logOf(row.x[j], row.y[j]);
    logF[i] = gens[j].logValue(row.x[j], row.y[j], lx[i]);
  }
  for (int i = D - 1; i >= 0; --i) suffix[i] = suffix[i + 1] + logF[i];

  const auto xs = [&](int i) { return row.x[row.order[i]]; };
  const auto ys = [&](int i) { return row.y[row.order[i]]; };
  // Below the smallest x the integrand is the constant prod_j f_j(x_j).
  const double x0 = xs(0);
  double total = complement ? x0 * -std::expm1(suffix[0]) : x0 * std::exp(suffix[0]);
  double prefixLogX = 0.0;
  double thetaBelow = 0.0;  // the sum of the thetas of the coordinates below u
  for (int k = 1; k <= D; ++k) {
    // Interval [x_(k), x_(k+1)] (x_(D+1) = 1), coordinates 0..k-1 below u.
    prefixLogX += lx[k - 1];
    thetaBelow += gens[row.order[k - 1]].theta;
    const double a = xs(k - 1), ya = ys(k - 1);
    const double yb = k < D ? ys(k) : 0.0;
    const double b = k < D ? xs(k) : 1.0;
    const double width = a >= 0.5 ? ya - yb : b - a;
    if (!(width > 0.0)) continue;
    const Interval in{k, a, ya, b, yb, width};
    total += intervalIntegral<F>(gens, row, D, in, suffix[k] + prefixLogX, thetaBelow, complement);
  }
  return total;
}

// Work between two looks at the interrupt flag, counted as a point's
// factors or nodes of quadrature, or a sample's coordinates, and one for the
// point or the round itself.
constexpr double kPointWork = 65536.0;

}  // namespace
}  // namespace trellisk

Rcpp::NumericVector copulaCdfCPP(Rcpp::NumericMatrix points, Rcpp::NumericMatrix complements,
                                 Rcpp::NumericVector theta, int family, int complement) {
  using namespace trellisk;
  const int d = static_cast<int>(theta.size());
  const int n = points.nrow();
  if (points.ncol() < d) tooShort(points.ncol(), d, "points", "length of theta", "columns");
  if (complements.nrow() < n) {
    tooShort(complements.nrow(), n, "complements", "rows of points", "rows");
  }
  if (complements.ncol() < d) {
    tooShort(complements.ncol(), d, "complements", "length of theta", "columns");
  }
  Rcpp::NumericVector result(n);
  const double* px = points.begin();
  const double* py = complements.begin();
  const R_xlen_t sx = points.nrow(), sy = complements.nrow();
  withFamily(family, [&](auto* tag) {
    using F = FamilyOf<decltype(tag)>;
    using M = typename F::Cdf;
    std::vector<M> gens;
    gens.reserve(d);
    for (int j = 0; j < d; ++j) gens.emplace_back(theta[j]);
    Row row;
    Interrupts interrupts(kPointWork);
    for (int i = 0; i < n; ++i) {
      result[i] = cdfPoint<F>(gens, px + i, sx, py + i, sy, d, complement != 0, row);
      interrupts.tick(static_cast<double>(d) * d * 16.0 + 1.0);
    }
  });
  return result;
}

Rcpp::NumericVector stableTailCPP(Rcpp::NumericMatrix points, Rcpp::NumericVector theta,
                                  int family) {
  using namespace trellisk;
  const int d = static_cast<int>(theta.size());
  const int n = points.nrow();
  if (points.ncol() < d) tooShort(points.ncol(), d, "points", "length of theta", "columns");
  std::vector<double> c(d);
  for (int j = 0; j < d; ++j) c[j] = generatorCPP(1.0, DERIVATIVE, theta[j], family);
  Rcpp::NumericVector result(n);
  const double* pz = points.begin();
  const R_xlen_t stride = points.nrow();
  std::vector<double> z(d);
  std::vector<int> order(d);
  Interrupts interrupts(kPointWork);
  for (int i = 0; i < n; ++i) {
    const bool nan = loadPointRow(pz, stride, i, d, z, order);
    interrupts.tick(d + 1.0);
    if (nan) {
      result[i] = NAN;
      continue;
    }
    sortByComplement(order, z);  // decreasing z
    // l(z) = sum_k z_(k) (c_(k) + (1 - c_(k)) P_(k-1)), P_k = c_(1) ... c_(k),
    // with the weight written as 1 - (1 - c_(k)) (1 - P_(k-1)): the largest
    // coordinate's weight is exactly 1.
    double sum = 0.0, prod = 1.0;
    for (int k = 0; k < d; ++k) {
      const double zk = z[order[k]];
      const double ck = c[order[k]];
      if (k == 0 && zk == HUGE_VAL) {
        sum = HUGE_VAL;
        break;
      }
      if (zk != 0.0) sum += zk * (1.0 - (1.0 - ck) * (1.0 - prod));
      prod *= ck;
    }
    result[i] = sum;
  }
  return result;
}

Rcpp::NumericMatrix randGen_evLimit_CPP(int nSamples, int family, Rcpp::NumericVector theta) {
  using namespace trellisk;
  const int n = nSamples;
  const int d = static_cast<int>(theta.size());
  Rcpp::NumericMatrix result = zeroMatrix(n, d);
  if (n <= 0) return result;
  std::vector<double> c(d), p(d), w(d);
  std::vector<char> reached(d);
  for (int j = 0; j < d; ++j) {
    c[j] = generatorCPP(1.0, DERIVATIVE, theta[j], family);
    p[j] = 1.0 - c[j];
  }
  double* out = result.begin();
  Interrupts interrupts(kPointWork);
  // W_j = 1 / Z_j: E_j / c_j, lowered to Gamma_i by the first shock that
  // reaches j. A coordinate is open while no shock has reached it, c_j < 1
  // and W_j >= Gamma (the last arrival, 0 before the first): only an open
  // coordinate can still change, and only open ones draw a uniform.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < d; ++j) {
      w[j] = exp_rand() / c[j];
      reached[j] = 0;
    }
    double gamma = 0.0;
    for (;;) {
      bool open = false;
      for (int j = 0; j < d && !open; ++j) open = !reached[j] && c[j] < 1.0 && w[j] >= gamma;
      if (!open) break;
      gamma += exp_rand();
      for (int j = 0; j < d; ++j) {
        if (reached[j] || !(c[j] < 1.0) || !(w[j] >= gamma)) continue;
        if (uniformDraw() < p[j]) {
          w[j] = gamma;
          reached[j] = 1;
        }
      }
      interrupts.tick(d + 1.0);
    }
    for (int j = 0; j < d; ++j) out[i + static_cast<R_xlen_t>(n) * j] = std::exp(-w[j]);
  }
  return result;
}
