// The one-factor fit with diagonal weights at scale: its objective and
// gradient, its start and its sandwich, over the pairs and in d x d algebra
// of order d^2 n, without forming anything p x p.
//
// The model is lambda_ab = g_a g_b, fitted to the estimates by weighted
// least squares; row j of the pairs is every pair that holds column j. Every
// sum below is taken in an order fixed by the data alone (a row's pairs in
// column order, rows in order), so the results do not depend on the number
// of threads.
#include "trellisk.h"
#include "influence.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace trellisk {
namespace {

// The index of pair (a, b), a < b, in the library's order.
inline R_xlen_t pairIndex(int a, int b, int d) {
  return static_cast<R_xlen_t>(a) * d - static_cast<R_xlen_t>(a) * (a + 1) / 2 + (b - a - 1);
}

void requireLength(R_xlen_t have, R_xlen_t need, const char* arg, const char* what) {
  if (have < need) {
    throw std::invalid_argument(std::string("`") + arg + "` has " + std::to_string(have) +
                                " values; " + std::to_string(need) + " are needed (" + what +
                                ")");
  }
}

// The pairs of more columns than this are not counted in 32-bit ints.
void checkCount(R_xlen_t d, const char* arg, const char* what) {
  if (d > kMaxColumns) {
    throw std::length_error(std::string("`") + arg + "` has " + std::to_string(d) + " " + what +
                            "; at most " + std::to_string(kMaxColumns) + " are supported");
  }
}

// Columns (rows of the pairs) between two looks at the interrupt flag.
int rowBatch(int d) {
  return static_cast<int>(std::fmax(1.0, std::fmin(static_cast<double>(d), kInterruptWork / (4.0 * d))));
}

// body(j) for every column j, in batches between which the interrupt flag
// is looked at on the main thread.
template <typename Body>
void forEachColumn(int d, int threads, Body body) {
  const int batch = rowBatch(d);
  for (int start = 0; start < d; start += batch) {
    const int end = d - start < batch ? d : start + batch;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 8) num_threads(threads) if (threads > 1)
#endif
    for (int j = start; j < end; ++j) body(j);
    Rcpp::checkUserInterrupt();
  }
  (void)threads;
}

// The lower Cholesky factor of the symmetric f x f matrix a (row-major, in
// place, lower triangle read and written), by blocks of columns: factor the
// diagonal block, solve the panel below it, update the trailing matrix.
// Each entry is computed by one thread in an order fixed by f alone.
// Returns false if a is not numerically positive definite.
constexpr int kBlock = 64;

bool cholesky(double* a, int f, int threads) {
  for (int k0 = 0; k0 < f; k0 += kBlock) {
    const int k1 = f - k0 < kBlock ? f : k0 + kBlock;
    // The diagonal block.
    for (int k = k0; k < k1; ++k) {
      double* rk = a + static_cast<R_xlen_t>(k) * f;
      double s = rk[k];
      for (int m = k0; m < k; ++m) s -= rk[m] * rk[m];
      if (!(s > 0.0)) return false;
      const double root = std::sqrt(s);
      rk[k] = root;
      for (int i = k + 1; i < k1; ++i) {
        double* ri = a + static_cast<R_xlen_t>(i) * f;
        double t = ri[k];
        for (int m = k0; m < k; ++m) t -= ri[m] * rk[m];
        ri[k] = t / root;
      }
    }
    if (k1 == f) break;
    // The panel below it and the trailing update, row by row.
    const int rows = f - k1;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 4) num_threads(threads) if (threads > 1)
#endif
    for (int r = 0; r < rows; ++r) {
      const int i = k1 + r;
      double* ri = a + static_cast<R_xlen_t>(i) * f;
      for (int k = k0; k < k1; ++k) {
        const double* rk = a + static_cast<R_xlen_t>(k) * f;
        double t = ri[k];
        for (int m = k0; m < k; ++m) t -= ri[m] * rk[m];
        ri[k] = t / rk[k];
      }
    }
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 4) num_threads(threads) if (threads > 1)
#endif
    for (int r = 0; r < rows; ++r) {
      const int i = k1 + r;
      double* ri = a + static_cast<R_xlen_t>(i) * f;
      const double* li = ri + k0;
      const int len = k1 - k0;
      int j = k1;
      // Four entries of the row at a time, each its own sum over the block.
      for (; j + 3 <= i; j += 4) {
        const double* l0 = a + static_cast<R_xlen_t>(j) * f + k0;
        const double* l1 = l0 + f;
        const double* l2 = l1 + f;
        const double* l3 = l2 + f;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int m = 0; m < len; ++m) {
          const double v = li[m];
          s0 += v * l0[m];
          s1 += v * l1[m];
          s2 += v * l2[m];
          s3 += v * l3[m];
        }
        ri[j] -= s0;
        ri[j + 1] -= s1;
        ri[j + 2] -= s2;
        ri[j + 3] -= s3;
      }
      for (; j <= i; ++j) {
        const double* lj = a + static_cast<R_xlen_t>(j) * f + k0;
        double s = 0.0;
        for (int m = 0; m < len; ++m) s += li[m] * lj[m];
        ri[j] -= s;
      }
    }
    Rcpp::checkUserInterrupt();
  }
  (void)threads;
  return true;
}

}  // namespace
}  // namespace trellisk

// Q(g) = sum over pairs of w_q (lambda_q - g_a g_b)^2 and its gradient;
// pairs of weight 0 (those without an estimate) are left out.
Rcpp::NumericVector fitObjectiveCPP(Rcpp::NumericVector estimates, Rcpp::NumericVector weights,
                                    Rcpp::NumericVector loadings) {
  using namespace trellisk;
  const int threads = requestedThreads();
  checkCount(loadings.size(), "loadings", "values");
  const int d = static_cast<int>(loadings.size());
  const R_xlen_t p = (static_cast<R_xlen_t>(d) * (d - 1)) / 2;
  requireLength(estimates.size(), p, "estimates", "one per pair of loadings");
  requireLength(weights.size(), p, "weights", "one per pair of loadings");
  Rcpp::NumericVector result(static_cast<R_xlen_t>(d) + 1);
  const double* lam = REAL(estimates);
  const double* w = REAL(weights);
  const double* g = REAL(loadings);
  double* out = REAL(result);
  std::vector<double> rowSum(d, 0.0);
  forEachColumn(d, threads, [&](int j) {
    double grad = 0.0, own = 0.0;
    for (int o = 0; o < d; ++o) {
      if (o == j) continue;
      const R_xlen_t q = o < j ? pairIndex(o, j, d) : pairIndex(j, o, d);
      if (w[q] == 0.0) continue;
      const double r = lam[q] - g[j] * g[o];
      grad += (w[q] * r) * g[o];
      if (o > j) own += (w[q] * r) * r;
    }
    out[j + 1] = -2.0 * grad;
    rowSum[j] = own;
  });
  double f = 0.0;
  for (int j = 0; j < d; ++j) f += rowSum[j];
  out[0] = f;
  return result;
}

// The start of the optimiser: the leading eigenvector of the symmetric
// matrix of estimates, scaled by the root of its eigenvalue, by power
// iteration over the pairs. Its diagonal and the pairs without an estimate
// (weight 0) are unknown, so they are filled with g_a g_b from the current
// g and the iteration repeated, three times.
Rcpp::NumericVector fitStartCPP(Rcpp::NumericVector estimates, Rcpp::NumericVector weights,
                                int columns) {
  using namespace trellisk;
  const int threads = requestedThreads();
  checkCount(columns, "columns", "columns");
  const int d = columns < 0 ? 0 : columns;
  const R_xlen_t p = (static_cast<R_xlen_t>(d) * (d - 1)) / 2;
  requireLength(estimates.size(), p, "estimates", "one per pair of columns");
  requireLength(weights.size(), p, "weights", "one per pair of columns");
  Rcpp::NumericVector result(d);
  if (d == 0) return result;
  const double* lam = REAL(estimates);
  const double* w = REAL(weights);
  std::vector<double> g(d, 0.5), v(d, 1.0 / std::sqrt(static_cast<double>(d))), u(d);
  double value = 0.0;
  for (int outer = 0; outer < 3; ++outer) {
    for (int step = 0; step < 500; ++step) {
      forEachColumn(d, threads, [&](int j) {
        double s = 0.0;
        for (int o = 0; o < d; ++o) {
          double cell;
          if (o == j) {
            cell = g[j] * g[j];
          } else {
            const R_xlen_t q = o < j ? pairIndex(o, j, d) : pairIndex(j, o, d);
            cell = w[q] == 0.0 ? g[j] * g[o] : lam[q];
          }
          s += cell * v[o];
        }
        u[j] = s;
      });
      double squares = 0.0;
      for (int j = 0; j < d; ++j) squares += u[j] * u[j];
      const double size = std::sqrt(squares);
      if (!std::isfinite(size) || size == 0.0) break;
      double change = 0.0;
      for (int j = 0; j < d; ++j) {
        u[j] /= size;
        change = std::fmax(change, std::fabs(u[j] - v[j]));
      }
      v.swap(u);
      value = size;
      if (change < 1e-10) break;
    }
    double total = 0.0;
    for (int j = 0; j < d; ++j) total += v[j];
    if (total < 0.0) {
      for (int j = 0; j < d; ++j) v[j] = -v[j];
    }
    const double root = std::sqrt(value);
    for (int j = 0; j < d; ++j) g[j] = root * v[j];
  }
  std::copy(g.begin(), g.end(), REAL(result));
  return result;
}

// The sandwich and the test's traces of the streamed route. With B the
// inverse of J'WJ on the free loadings, H the n x d matrix and G the n x n
// matrix of fitMomentsCPP, and X = B H' (by one Cholesky factorisation and
// its two triangular solves):
//   V = X X' / n^2                       the loadings' covariance,
//   tr(M) = tr(G) / n - tr(X H) / n,
//   tr(M^2) = sum(G^2) / n^2 - 2 tr(X G H) / n^2 + tr((H X)^2) / n^2.
// Returns c(tr(M), tr(M^2), V) with V of the free loadings, column-major;
// all NA when J'WJ is not numerically positive definite.
Rcpp::NumericVector fitSandwichCPP(Rcpp::NumericVector weights, Rcpp::NumericVector loadings,
                                   Rcpp::NumericVector free, Rcpp::NumericMatrix moments) {
  using namespace trellisk;
  const int threads = requestedThreads();
  checkCount(loadings.size(), "loadings", "values");
  const int d = static_cast<int>(loadings.size());
  const R_xlen_t p = (static_cast<R_xlen_t>(d) * (d - 1)) / 2;
  requireLength(weights.size(), p, "weights", "one per pair of loadings");
  requireLength(free.size(), d, "free", "one per loading");
  const int n = moments.nrow();
  if (moments.ncol() < static_cast<R_xlen_t>(n) + d) {
    throw std::invalid_argument("`moments` has " + std::to_string(moments.ncol()) +
                                " columns; " + std::to_string(static_cast<R_xlen_t>(n) + d) +
                                " are needed (n + d)");
  }
  const double* w = REAL(weights);
  const double* g = REAL(loadings);
  std::vector<int> index;
  for (int j = 0; j < d; ++j) {
    if (REAL(free)[j] != 0.0) index.push_back(j);
  }
  const int f = static_cast<int>(index.size());
  Rcpp::NumericVector result(2 + static_cast<R_xlen_t>(f) * f);
  double* out = REAL(result);
  const double nd = static_cast<double>(n);
  const double* gram = REAL(moments);
  const double* h = gram + static_cast<R_xlen_t>(n) * n;

  // J'WJ on the free loadings, row-major: w_ab g_a g_b off the diagonal,
  // the sum over every other column of w g^2 on it.
  std::vector<double> a(static_cast<std::size_t>(f) * f);
  forEachColumn(f, threads, [&](int r) {
    const int j = index[r];
    double* row = a.data() + static_cast<R_xlen_t>(r) * f;
    for (int c = 0; c < f; ++c) {
      const int o = index[c];
      if (o == j) continue;
      const R_xlen_t q = o < j ? pairIndex(o, j, d) : pairIndex(j, o, d);
      row[c] = (w[q] * g[j]) * g[o];
    }
    double s = 0.0;
    for (int o = 0; o < d; ++o) {
      if (o == j) continue;
      const R_xlen_t q = o < j ? pairIndex(o, j, d) : pairIndex(j, o, d);
      s += w[q] * (g[o] * g[o]);
    }
    row[r] = s;
  });
  if (!cholesky(a.data(), f, threads)) {
    std::fill(out, out + result.size(), NA_REAL);
    return result;
  }
  // X = B H_f' (f x n, row-major) by L Y = H_f', then L' X = Y; each
  // observation's column is solved by one thread.
  std::vector<double> x(static_cast<std::size_t>(f) * n);
  forEachColumn(n, threads, [&](int k) {
    for (int r = 0; r < f; ++r) {
      const double* lr = a.data() + static_cast<R_xlen_t>(r) * f;
      double t = h[k + static_cast<R_xlen_t>(n) * index[r]];
      for (int m = 0; m < r; ++m) t -= lr[m] * x[static_cast<R_xlen_t>(m) * n + k];
      x[static_cast<R_xlen_t>(r) * n + k] = t / lr[r];
    }
    for (int r = f - 1; r >= 0; --r) {
      double t = x[static_cast<R_xlen_t>(r) * n + k] / a[static_cast<R_xlen_t>(r) * f + r];
      x[static_cast<R_xlen_t>(r) * n + k] = t;
      const double* lr = a.data() + static_cast<R_xlen_t>(r) * f;
      for (int m = 0; m < r; ++m) x[static_cast<R_xlen_t>(m) * n + k] -= lr[m] * t;
    }
  });
  // V = X X' / n^2, both triangles.
  double* v = out + 2;
  const double n2 = nd * nd;
  forEachColumn(f, threads, [&](int r) {
    const double* xr = x.data() + static_cast<R_xlen_t>(r) * n;
    for (int c = 0; c <= r; ++c) {
      const double* xc = x.data() + static_cast<R_xlen_t>(c) * n;
      double s = 0.0;
      for (int k = 0; k < n; ++k) s += xr[k] * xc[k];
      v[r + static_cast<R_xlen_t>(f) * c] = s / n2;
      v[c + static_cast<R_xlen_t>(f) * r] = s / n2;
    }
  });
  // The traces, each a sum in a fixed order.
  double traceG = 0.0, squaresG = 0.0;
  for (int k = 0; k < n; ++k) traceG += gram[k + static_cast<R_xlen_t>(n) * k];
  for (R_xlen_t c = 0; c < static_cast<R_xlen_t>(n) * n; ++c) squaresG += gram[c] * gram[c];
  // Per free loading r: (X H)_rr, (X G H)_rr; per observation k: row k of
  // H_f X, whose products with column k give tr((H X)^2).
  std::vector<double> xh(f), xgh(f), hxx(n);
  forEachColumn(f, threads, [&](int r) {
    const double* xr = x.data() + static_cast<R_xlen_t>(r) * n;
    const double* hr = h + static_cast<R_xlen_t>(n) * index[r];
    double s = 0.0, t = 0.0;
    for (int k = 0; k < n; ++k) {
      s += xr[k] * hr[k];
      double xg = 0.0;
      for (int l = 0; l < n; ++l) xg += xr[l] * gram[l + static_cast<R_xlen_t>(n) * k];
      t += xg * hr[k];
    }
    xh[r] = s;
    xgh[r] = t;
  });
  std::vector<double> hx(static_cast<std::size_t>(n) * n);
  forEachColumn(n, threads, [&](int k) {
    for (int l = 0; l < n; ++l) {
      double s = 0.0;
      for (int r = 0; r < f; ++r) {
        s += h[k + static_cast<R_xlen_t>(n) * index[r]] * x[static_cast<R_xlen_t>(r) * n + l];
      }
      hx[static_cast<R_xlen_t>(k) * n + l] = s;
    }
  });
  forEachColumn(n, threads, [&](int k) {
    double s = 0.0;
    for (int l = 0; l < n; ++l) {
      s += hx[static_cast<R_xlen_t>(k) * n + l] * hx[static_cast<R_xlen_t>(l) * n + k];
    }
    hxx[k] = s;
  });
  double trXH = 0.0, trXGH = 0.0, trHX2 = 0.0;
  for (int r = 0; r < f; ++r) {
    trXH += xh[r];
    trXGH += xgh[r];
  }
  for (int k = 0; k < n; ++k) trHX2 += hxx[k];
  out[0] = traceG / nd - trXH / nd;
  out[1] = squaresG / n2 - 2.0 * trXGH / n2 + trHX2 / n2;
  return result;
}
