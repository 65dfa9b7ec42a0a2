// Tail-dependence covariances for serially dependent rows (block maxima of a
// series with persistence), by the Bartlett kernel with lag L applied to the
// per-row influences of every pair.
//
// The kernel's weights 1 - |t - u| / (L + 1) form an n x n Toeplitz matrix K
// that factors as B B', B the n x (n + L) 0/1 matrix whose column s marks
// the rows of window s, t in [s - L, s] (windows at the ends are partial),
// scaled by 1 / sqrt(L + 1): a pair of rows t, u lies in L + 1 - |t - u| of
// the windows. So the kernel-weighted covariance (1/n) Z' K Z of the
// influences is the plain mean cross product, over n, of the window sums
// y_s = sum of z_t over window s, times 1 / sqrt(L + 1): one moving sum per
// pair turns the independent route's influences into the serial ones, and
// the same kernel (crossProducts) or the same sum of squares finishes. With
// L = 0 the windows are the rows and every double is the independent
// route's. Rows are taken in the order given; a gap is a zero influence at
// its row. A pair is done by one thread from start to end, so no value
// depends on the number of threads.
#include "trellisk.h"
#include "influence.h"

#include <cmath>
#include <vector>

namespace trellisk {
namespace {

// The lag as the windows use it: a negative (or NA) lag is 0, and beyond
// n - 1 every pair of rows is already in a common window.
int windowLag(int lag, R_xlen_t n) {
  if (lag < 0) return 0;
  if (n < 1) return 0;
  return static_cast<R_xlen_t>(lag) > n - 1 ? static_cast<int>(n - 1) : lag;
}

// The window sums of z[0 .. n - 1] into y[0 .. n + lag - 1]. The sum moves
// by dropping the row that leaves before adding the one that enters, so
// that with lag 0 each window sum is its row's value exactly.
void windowSums(const double* z, R_xlen_t n, int lag, double* y) {
  const double scale = 1.0 / std::sqrt(static_cast<double>(lag) + 1.0);
  double run = 0.0;
  for (R_xlen_t s = 0; s < n + lag; ++s) {
    if (s - lag - 1 >= 0) run -= z[s - lag - 1];
    if (s < n) run += z[s];
    y[s] = lag == 0 ? run : run * scale;
  }
}

// The sum of the squared window sums: the kernel-weighted sum of squares of
// z, by the operations of windowSums() and of the covariance's diagonal
// cell, so that the variances are that diagonal to the bit.
double windowSquares(const double* z, R_xlen_t n, int lag) {
  const double scale = 1.0 / std::sqrt(static_cast<double>(lag) + 1.0);
  double run = 0.0, total = 0.0;
  for (R_xlen_t s = 0; s < n + lag; ++s) {
    if (s - lag - 1 >= 0) run -= z[s - lag - 1];
    if (s < n) run += z[s];
    const double y = lag == 0 ? run : run * scale;
    total += y * y;
  }
  return total;
}

// Each column's pseudo-observations (average ranks over n + 1), as the
// estimate ranks complete records.
std::vector<double> rankColumns(const double* x, R_xlen_t n, int d) {
  std::vector<double> u(static_cast<std::size_t>(n) * d);
  std::vector<Keyed> keyed;
  const double scale = static_cast<double>(n) + 1.0;
  for (int j = 0; j < d; ++j) {
    R_xlen_t numbers = 0;
    sortKeyed(x + n * j, n, false, keyed, numbers);
    double* col = u.data() + n * j;
    R_xlen_t i = 0;
    while (i < n) {
      R_xlen_t e = i + 1;
      while (e < n && keyed[e].value == keyed[i].value) ++e;
      const double share = averageRank(i, e, scale);
      for (R_xlen_t t = i; t < e; ++t) col[keyed[t].index] = share;
      i = e;
    }
  }
  return u;
}

bool constantColumn(const double* x, R_xlen_t n) {
  for (R_xlen_t t = 1; t < n; ++t) {
    if (x[t] != x[0]) return false;
  }
  return true;
}

// Complete records: the columns (ranked first with ranks), their sorts and
// which columns are constant, shared by every pair.
struct Complete {
  R_xlen_t n;
  int d;
  bool ranks;
  std::vector<double> u;
  const double* x;
  std::vector<Scratch> scratch;
  SortedColumns sorted;
  std::vector<unsigned char> constant;
  Complete(const double* data, R_xlen_t n_, int d_, bool ranks_, int threads)
      : n(n_), d(d_), ranks(ranks_), x(data), scratch(threads, Scratch(n_)), constant(d_) {
    if (ranks) {
      u = rankColumns(data, n, d);
      x = u.data();
      sorted = sortColumns(x, n, d, threads, scratch);
    }
    for (int j = 0; j < d; ++j) constant[j] = constantColumn(data + n * j, n);
  }
  // Pair (a, b)'s influences into z; its status, and its mean maximum in m.
  int pair(int a, int b, int minRows, int thread, double* z, double& m) {
    if (n < (minRows < 1 ? 1 : minRows)) return PAIR_FEW_ROWS;
    if (constant[a]) return PAIR_CONSTANT_A;
    if (constant[b]) return PAIR_CONSTANT_B;
    m = ranks ? influence(x, sorted, a, b, scratch[thread], z) : uniformInfluence(x, n, a, b, z);
    return PAIR_OK;
  }
};

// Records with gaps: each pair on its own rows, its influences put on all n
// rows (times n / k, zero off its rows), as the pairwise covariance has them.
struct Gapped {
  R_xlen_t n;
  bool ranks;
  const double* x;
  ObservedColumns cols;
  std::vector<PairScratch> scratch;
  Gapped(const double* data, R_xlen_t n_, int d, bool ranks_, int threads)
      : n(n_), ranks(ranks_), x(data), cols(observedColumns(data, n_, d, threads)),
        scratch(threads, PairScratch(n_)) {}
  int pair(int a, int b, int minRows, int thread, double* z, double& m, int& rows) {
    PairScratch& s = scratch[thread];
    const PairResult r = gappedPair(x, cols, ranks, a, b, minRows, s);
    rows = r.rows;
    if (r.status != PAIR_OK) return r.status;
    m = r.m;
    const double scale = static_cast<double>(n) / static_cast<double>(r.rows);
    for (R_xlen_t t = 0; t < n; ++t) z[t] = 0.0;
    for (int t = 0; t < r.rows; ++t) z[s.rows[t]] = scale * s.y[t];
    return PAIR_OK;
  }
};

// body(q, status, m, rows, z) for every pair q, with z its influences on all
// n rows (a thread's buffer, valid during the call), m its mean maximum and
// rows the rows it rests on; complete records and records with gaps alike.
template <typename Body>
void forEachPairInfluence(const double* data, R_xlen_t n, int d, bool ranks, int minRows,
                          int threads, Body body) {
  const int p = ((d - 1) * d) / 2;
  const Pairs pairs(d);
  const std::size_t stride = padded<double>(n);
  std::vector<double> z(stride * threads);
  if (hasGaps(data, n * d)) {
    Gapped g(data, n, d, ranks, threads);
    forEachPair(p, n, threads, [&](int q, int thread) {
      double* zt = z.data() + stride * thread;
      double m = NA_REAL;
      int rows = 0;
      const int status = g.pair(pairs.first[q], pairs.second[q], minRows, thread, zt, m, rows);
      body(q, status, m, rows, zt);
    });
  } else {
    Complete c(data, n, d, ranks, threads);
    forEachPair(p, n, threads, [&](int q, int thread) {
      double* zt = z.data() + stride * thread;
      double m = NA_REAL;
      const int status = c.pair(pairs.first[q], pairs.second[q], minRows, thread, zt, m);
      body(q, status, m, static_cast<int>(n), zt);
    });
  }
}

}  // namespace
}  // namespace trellisk

Rcpp::NumericMatrix serialTailCPP(Rcpp::NumericMatrix x, int ranks, int minRows, int lag) {
  using namespace trellisk;
  const int threads = requestedThreads();
  checkColumns(x.ncol());
  const int d = x.ncol();
  const R_xlen_t n = x.nrow();
  const int p = ((d - 1) * d) / 2;
  Rcpp::NumericMatrix result = zeroMatrix(p, 4);
  if (p <= 0) return result;
  const int L = windowLag(lag, n);
  const double* data = REAL(x);
  double* out = REAL(result);
  const double nd = static_cast<double>(n);
  forEachPairInfluence(data, n, d, ranks != 0, minRows, threads,
                       [&](int q, int status, double m, int rows, double* zt) {
    out[q] = status == PAIR_OK ? m : NA_REAL;
    out[q + p] = static_cast<double>(rows);
    out[q + 2 * static_cast<R_xlen_t>(p)] = static_cast<double>(status);
    out[q + 3 * static_cast<R_xlen_t>(p)] = status == PAIR_OK ? windowSquares(zt, n, L) / nd : NA_REAL;
  });
  return result;
}

Rcpp::NumericMatrix serialCovCPP(Rcpp::NumericMatrix x, int ranks, int minRows, int lag) {
  using namespace trellisk;
  const int threads = requestedThreads();
  checkColumns(x.ncol());
  const int d = x.ncol();
  const R_xlen_t n = x.nrow();
  const int p = ((d - 1) * d) / 2;
  Rcpp::NumericMatrix result = zeroMatrix(p, p);
  if (p <= 0) return result;
  const int L = windowLag(lag, n);
  const R_xlen_t windows = n + L;
  const double* data = REAL(x);
  const double nd = static_cast<double>(n);
  // The window sums of every pair's influences, pair after pair: p (n + L).
  std::vector<double> values(static_cast<std::size_t>(p) * windows, 0.0);
  std::vector<unsigned char> ok(p);
  forEachPairInfluence(data, n, d, ranks != 0, minRows, threads,
                       [&](int q, int status, double, int, double* zt) {
    ok[q] = status == PAIR_OK;
    if (ok[q]) windowSums(zt, n, L, values.data() + windows * q);
  });
  double* res = REAL(result);
  crossProducts(values.data(), windows, p, res, threads);
  finishPairCovariance(res, ok, p, nd);
  return result;
}
