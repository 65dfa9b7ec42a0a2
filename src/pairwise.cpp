// Pairwise-complete tail-dependence estimates for records with gaps.
//
// Pair q is estimated from its own rows R_q, those where both of its columns
// are observed, with its margins ranked on R_q alone (k_q rows): its estimate
// and influences are exactly those of its two columns after na.omit(), so
// records that cover different periods are never ranked against each other.
// Across pairs with different rows the influences are put on the common
// scale of all n rows, IF_q(i) = (n / k_q) psi_q(i) on R_q and 0 elsewhere,
// and the covariance is their mean cross product, crossprod(IF) / n: entry
// (q, r) is n times the sum over R_q and R_r's common rows of
// psi_q psi_r / (k_q k_r). For a pair observed on every row the factor is 1
// and every double is that of the complete-data estimate.
#include "trellisk.h"
#include "influence.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace trellisk {

PairScratch::PairScratch(R_xlen_t n)
    : place(padded<int>(n)), rows(padded<int>(n)), walk(padded<int>(n)),
      margins(padded<double>(2 * n)), scratch(n), y(padded<double>(n)) {
  sorted.n = n;
  sorted.order.resize(padded<int>(2 * n));
  sorted.upper.resize(padded<int>(2 * n));
  sorted.lower.resize(padded<int>(2 * n));
}

bool hasGaps(const double* x, R_xlen_t length) {
  for (R_xlen_t i = 0; i < length; ++i) {
    if (std::isnan(x[i])) return true;
  }
  return false;
}

ObservedColumns observedColumns(const double* x, R_xlen_t n, int d, int threads) {
  ObservedColumns cols;
  cols.n = n;
  cols.order.resize(static_cast<std::size_t>(n) * d);
  cols.count.resize(d);
  std::vector<std::vector<Keyed>> keyed(threads);
  [[maybe_unused]] const int team = sortingTeam(threads, n, d);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
#endif
  for (int j = 0; j < d; ++j) {
    std::vector<Keyed>& k = keyed[threadNumber()];
    R_xlen_t numbers = 0;
    sortKeyed(x + n * j, n, false, k, numbers);
    int* order = cols.order.data() + n * j;
    for (R_xlen_t t = 0; t < n; ++t) order[t] = k[t].index;
    cols.count[j] = static_cast<int>(numbers);
  }
  return cols;
}

namespace {

// Column j of the pair on its k rows, into slot `slot` of s.margins and
// s.sorted; returns whether it is constant there. Its observed rows are
// walked in ascending order of value, keeping the pair's: ties stay
// adjacent, so each run of equal values is one stretch of the walk.
bool placeColumn(const double* x, const ObservedColumns& cols, Margins margins, int j, int slot,
                 int k, PairScratch& s) {
  const R_xlen_t n = cols.n;
  const double* xj = x + n * j;
  const int* order = cols.order.data() + n * j;
  const int* place = s.place.data();
  int* walk = s.walk.data();
  int t = 0;
  for (int u = 0; u < cols.count[j]; ++u) {
    const int row = order[u];
    if (place[row] >= 0) walk[t++] = row;
  }
  double* v = s.margins.data() + static_cast<R_xlen_t>(k) * slot;
  int* sortedOrder = s.sorted.order.data() + static_cast<R_xlen_t>(k) * slot;
  int* upper = s.sorted.upper.data() + static_cast<R_xlen_t>(k) * slot;
  int* lower = s.sorted.lower.data() + static_cast<R_xlen_t>(k) * slot;
  const double scale = static_cast<double>(k) + 1.0;
  bool constant = true;
  int i = 0;
  while (i < k) {
    int e = i + 1;
    while (e < k && xj[walk[e]] == xj[walk[i]]) ++e;
    if (i > 0) constant = false;
    const double share = averageRank(i, e, scale);
    for (int u = i; u < e; ++u) {
      const int c = place[walk[u]];
      v[c] = margins.onRows(share, xj[walk[u]]);
      // Descending order, with the numbers of values >= and > this one.
      sortedOrder[k - 1 - u] = c;
      upper[c] = k - i;
      lower[c] = k - e;
    }
    i = e;
  }
  return constant;
}

}  // namespace

PairResult gappedPair(const double* x, const ObservedColumns& cols, Margins margins, int a,
                      int b, int minRows, PairScratch& s) {
  const R_xlen_t n = cols.n;
  const double* xa = x + n * a;
  const double* xb = x + n * b;
  int k = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (!std::isnan(xa[i]) && !std::isnan(xb[i])) {
      s.place[i] = k;
      s.rows[k] = static_cast<int>(i);
      ++k;
    } else {
      s.place[i] = -1;
    }
  }
  PairResult result{NA_REAL, k, PAIR_OK};
  if (k < (minRows < 1 ? 1 : minRows)) {
    result.status = PAIR_FEW_ROWS;
    return result;
  }
  const bool constantA = placeColumn(x, cols, margins, a, 0, k, s);
  const bool constantB = placeColumn(x, cols, margins, b, 1, k, s);
  if (constantA || constantB) {
    result.status = constantA ? PAIR_CONSTANT_A : PAIR_CONSTANT_B;
    return result;
  }
  s.sorted.n = k;
  result.m = margins.pairInfluence(s.margins.data(), k, s.sorted, 0, 1, &s.scratch, s.y.data());
  return result;
}

void finishPairCovariance(double* res, const unsigned char* ok, int p, double n, double divisor,
                          int threads) {
  const bool divide = divisor != 1.0;
  finishSymmetric(res, p, threads, [&](int r, int q, double s) {
    const bool both = ok == nullptr || (ok[q] && ok[r]);
    const double v = both ? s / n : NA_REAL;
    return divide ? v / divisor : v;
  });
}

}  // namespace trellisk

Rcpp::NumericMatrix pairwiseTailCPP(Rcpp::NumericMatrix x, int margins, int minRows) {
  using namespace trellisk;
  const R_xlen_t n = x.nrow();
  const double nd = static_cast<double>(n);
  return pairMoments(x, margins, minRows, [&](const double* z) {
    // The diagonal cell of the covariance below, by the same operations:
    // its zeros off the pair's rows add nothing.
    double sum = 0.0;
    for (R_xlen_t t = 0; t < n; ++t) sum += z[t] * z[t];
    return sum / nd;
  });
}

Rcpp::NumericMatrix pairwiseCovCPP(Rcpp::NumericMatrix x, int margins, int minRows,
                                   double divisor) {
  using namespace trellisk;
  // The influences on the scale of all n rows, zero off each pair's rows.
  const R_xlen_t n = x.nrow();
  return pairCovariance(x, margins, minRows, divisor, n,
                        [&](const double* z, double* row) { std::copy(z, z + n, row); });
}
