// The grouped model's extreme-value limit: its exact sampler and its
// stable tail function.
//
// Common shocks arrive at unit rate on the scale W = 1 / Z (Z unit
// Frechet); each reaches group k with probability gamma_k = 1 - f'(1;
// phi_k) (given: the caller maps phi to gamma), and group k has shocks of
// its own at rate 1 - gamma_k. A shock
// that reaches a group reaches each of its columns j with probability
// g_j = 1 - c_j, c_j = f'(1; theta_j), and each column has its own clock,
// E_j / c_j. W_j is the first of them, so P(W_j > w) = exp(-w) whatever
// the parameters, and U_j = exp(-W_j) is uniform.
//
// Per row the draws are: the d exponentials of the columns' clocks; then
// the common shocks one by one, each an exponential gap followed, column by
// column, by the uniforms of the columns it can still change (a group's
// uniform drawn before its first such column, and only where gamma_k < 1);
// then each group with gamma_k < 1 in turn, its own shocks in the same way.
// With every gamma_k = 1 no group uniform and no own shock is drawn, so the
// rows are the one-factor sampler's, bit for bit.
#include "trellisk.h"

#include <algorithm>
#include <vector>

namespace {

constexpr double kRowWork = 65536.0;

struct GroupedLimit {
  int d = 0, groups = 0;
  std::vector<double> c, p, share;  // per column c_j and g_j; per group gamma_k
  std::vector<int> group;           // 0-based group of each column
  std::vector<std::vector<int>> members;
};

GroupedLimit groupedLimit(int family, const Rcpp::NumericVector& theta,
                          const Rcpp::IntegerVector& group, const Rcpp::NumericVector& groupShare) {
  using namespace trellisk;
  GroupedLimit m;
  m.d = static_cast<int>(theta.size());
  m.groups = static_cast<int>(groupShare.size());
  if (group.size() != theta.size()) {
    throw std::invalid_argument("group must have one entry per column of theta");
  }
  m.c.resize(m.d);
  m.p.resize(m.d);
  m.group.resize(m.d);
  m.members.resize(m.groups);
  for (int j = 0; j < m.d; ++j) {
    const int k = group[j];
    if (k == NA_INTEGER || k < 1 || k > m.groups) {
      throw std::invalid_argument("group must hold whole numbers from 1 to length(groupShare)");
    }
    m.group[j] = k - 1;
    m.members[k - 1].push_back(j);
    m.c[j] = generatorCPP(1.0, DERIVATIVE, theta[j], family);
    m.p[j] = 1.0 - m.c[j];
  }
  m.share.assign(groupShare.begin(), groupShare.end());
  for (double s : m.share) {
    if (!(s >= 0.0 && s <= 1.0)) throw std::invalid_argument("groupShare must lie in [0, 1]");
  }
  return m;
}

// The common shocks of one row: w holds the clocks on entry, the first
// arrivals on exit.
void commonShocks(const GroupedLimit& m, std::vector<double>& w, std::vector<char>& reached,
                  std::vector<signed char>& reaches, trellisk::Interrupts& interrupts) {
  using trellisk::uniformDraw;
  auto open = [&](int j, double gamma) {
    return !reached[j] && m.c[j] < 1.0 && m.share[m.group[j]] > 0.0 && w[j] >= gamma;
  };
  double gamma = 0.0;
  for (;;) {
    bool any = false;
    for (int j = 0; j < m.d && !any; ++j) any = open(j, gamma);
    if (!any) break;
    gamma += exp_rand();
    std::fill(reaches.begin(), reaches.end(), -1);
    for (int j = 0; j < m.d; ++j) {
      if (!open(j, gamma)) continue;
      const int k = m.group[j];
      if (reaches[k] < 0) reaches[k] = m.share[k] >= 1.0 || uniformDraw() < m.share[k];
      if (!reaches[k]) continue;
      if (uniformDraw() < m.p[j]) {
        w[j] = gamma;
        reached[j] = 1;
      }
    }
    interrupts.tick(m.d + 1.0);
  }
}

// Group k's own shocks, at rate 1 - gamma_k, lowering w where they come
// first.
void ownShocks(const GroupedLimit& m, int k, std::vector<double>& w, std::vector<char>& reached,
               trellisk::Interrupts& interrupts) {
  using trellisk::uniformDraw;
  const std::vector<int>& cols = m.members[k];
  const double rate = 1.0 - m.share[k];
  for (int j : cols) reached[j] = 0;
  auto open = [&](int j, double gamma) { return !reached[j] && m.c[j] < 1.0 && w[j] >= gamma; };
  double gamma = 0.0;
  for (;;) {
    bool any = false;
    for (std::size_t i = 0; i < cols.size() && !any; ++i) any = open(cols[i], gamma);
    if (!any) break;
    gamma += exp_rand() / rate;
    for (int j : cols) {
      if (open(j, gamma) && uniformDraw() < m.p[j]) {
        w[j] = gamma;
        reached[j] = 1;
      }
    }
    interrupts.tick(cols.size() + 1.0);
  }
}

}  // namespace

Rcpp::NumericMatrix randGen_evLimitGroupedCPP(int nSamples, int family, Rcpp::NumericVector theta,
                                             Rcpp::IntegerVector group,
                                             Rcpp::NumericVector groupShare) {
  using namespace trellisk;
  const GroupedLimit m = groupedLimit(family, theta, group, groupShare);
  const int n = nSamples;
  Rcpp::NumericMatrix result = zeroMatrix(n, m.d);
  if (n <= 0) return result;
  std::vector<double> w(m.d);
  std::vector<char> reached(m.d);
  std::vector<signed char> reaches(m.groups);
  double* out = result.begin();
  Interrupts interrupts(kRowWork);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m.d; ++j) {
      w[j] = exp_rand() / m.c[j];
      reached[j] = 0;
    }
    commonShocks(m, w, reached, reaches, interrupts);
    for (int k = 0; k < m.groups; ++k) {
      if (m.share[k] < 1.0) ownShocks(m, k, w, reached, interrupts);
    }
    for (int j = 0; j < m.d; ++j) out[i + static_cast<R_xlen_t>(n) * j] = std::exp(-w[j]);
  }
  return result;
}

// The grouped limit's stable tail function l(z), exp(-l(z)) its
// distribution function at exp(-z):
//   l(z) = sum_j c_j z_j + sum_k (1 - gamma_k) int (1 - P_k(t)) dt
//          + int (1 - prod_k (1 - gamma_k (1 - P_k(t)))) dt,
// P_k(t) the product of c_j over group k's columns with z_j >= t: a common
// shock at t leaves every column below its level unless it reaches a
// group and one of that group's columns at or above t, a group's own shock
// unless it reaches one of its columns there. The integrands are constant
// between consecutive z, so the integrals are sums over the columns taken
// by decreasing z.
Rcpp::NumericVector stableTailGroupedCPP(Rcpp::NumericMatrix points, Rcpp::NumericVector theta,
                                         int family, Rcpp::IntegerVector group,
                                         Rcpp::NumericVector groupShare) {
  using namespace trellisk;
  const GroupedLimit m = groupedLimit(family, theta, group, groupShare);
  const int d = m.d;
  const int n = points.nrow();
  if (points.ncol() < d) tooShort(points.ncol(), d, "points", "length of theta", "columns");
  Rcpp::NumericVector result(n);
  const double* pz = points.begin();
  const R_xlen_t stride = points.nrow();
  std::vector<double> z(d), product(m.groups);
  std::vector<int> order(d);
  Interrupts interrupts(kRowWork);
  for (int i = 0; i < n; ++i) {
    const bool nan = loadPointRow(pz, stride, i, d, z, order);
    interrupts.tick(static_cast<double>(d) * (m.groups + 2.0));
    if (nan) {
      result[i] = NAN;
      continue;
    }
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return z[a] > z[b]; });
    if (d > 0 && z[order[0]] == HUGE_VAL) {
      result[i] = HUGE_VAL;
      continue;
    }
    std::fill(product.begin(), product.end(), 1.0);
    double sum = 0.0;
    for (int j = 0; j < d; ++j) sum += m.c[j] * z[j];
    for (int r = 0; r < d; ++r) {
      const int j = order[r];
      product[m.group[j]] *= m.c[j];
      const double next = r + 1 < d ? z[order[r + 1]] : 0.0;
      const double width = z[j] - next;
      if (width == 0.0) continue;
      double own = 0.0, none = 1.0;
      for (int k = 0; k < m.groups; ++k) {
        own += (1.0 - m.share[k]) * (1.0 - product[k]);
        none *= 1.0 - m.share[k] * (1.0 - product[k]);
      }
      sum += width * (own + 1.0 - none);
    }
    result[i] = sum;
  }
  return result;
}
