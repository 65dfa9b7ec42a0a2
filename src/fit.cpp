// The moments of the one-factor fit with diagonal weights, streamed pair by
// pair so that the p x p covariance of the estimates is never formed.
//
// With Y_q the scaled influences of pair q (the vectors whose mean cross
// product is the covariance) and w_q its weight, the fit needs
//   G = sum over q of w_q Y_q Y_q'          (n x n), and
//   H = sum over q of w_q Y_q J_q'          (n x d),
// where row q of the Jacobian J holds g_b in column a and g_a in column b.
// G is a symmetric rank-p update of an n x n matrix: batches of pairs are
// laid out observation by observation, sqrt(w_q) Y_q(k) at [k * B + j], and
// fed to the covariance's blocked kernel, which adds each batch's cross
// products of observations to G's upper triangle. Memory beyond the data is
// G, H and one batch. Data with gaps (NaN) take each pair on its own rows,
// with the influences on the scale of all n rows, as the covariance does.
#include "trellisk.h"
#include "influence.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace trellisk {
namespace {

// Bytes of one batch of influences: a few MB, so that many pairs share the
// kernel's pass over G while the batch stays small next to G itself.
constexpr double kBatchBytes = 32.0 * 1024 * 1024;

}  // namespace
}  // namespace trellisk

Rcpp::NumericMatrix fitMomentsCPP(Rcpp::NumericMatrix pseudoObs, int ranks,
                                  Rcpp::NumericVector weights, Rcpp::NumericVector loadings) {
  using namespace trellisk;
  const int threads = requestedThreads();
  const R_xlen_t n = pseudoObs.nrow();
  const int d = pseudoObs.ncol();
  checkColumns(d);
  const int p = ((d - 1) * d) / 2;
  requireLength(weights.size(), p, "weights", "one per pair of columns of pseudoObs");
  requireLength(loadings.size(), d, "loadings", "one per column of pseudoObs");
  Rcpp::NumericMatrix result = zeroMatrix(static_cast<int>(n), static_cast<int>(n) + d);
  if (p <= 0 || n <= 0) return result;

  const double* x = REAL(pseudoObs);
  const double* w = REAL(weights);
  const double* g = REAL(loadings);
  double* gram = REAL(result);
  double* h = gram + n * n;
  const Pairs pairs(d);

  const int batch = static_cast<int>(
      std::fmax(1.0, std::fmin(static_cast<double>(p), kBatchBytes / (8.0 * n))));
  std::vector<double> ys(static_cast<std::size_t>(batch) * n);      // pair by pair
  std::vector<double> values(static_cast<std::size_t>(batch) * n);  // observation by observation
  std::vector<Scratch> scratch;
  SortedColumns sorted;
  // With gaps each pair is ranked on its own rows (see pairwise.cpp); a pair
  // without an estimate comes with weight 0 and adds nothing.
  const bool gaps = hasGaps(x, n * d);
  ObservedColumns cols;
  std::vector<PairScratch> pairScratch;
  if (gaps) {
    cols = observedColumns(x, n, d, threads);
    pairScratch.assign(threads, PairScratch(n));
  } else if (ranks != 0) {
    scratch.assign(threads, Scratch(n));
    sorted = sortColumns(x, n, d, threads, scratch);
  }
  for (int start = 0; start < p; start += batch) {
    const int len = p - start < batch ? p - start : batch;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 16) num_threads(threads) if (threads > 1)
#endif
    for (int j = 0; j < len; ++j) {
      const int thread = threadNumber();
      const int q = start + j;
      double* y = ys.data() + n * j;
      if (gaps) {
        std::fill(y, y + n, 0.0);
        if (w[q] != 0.0) {
          PairScratch& s = pairScratch[thread];
          const PairResult r =
              gappedPair(x, cols, ranks != 0, pairs.first[q], pairs.second[q], 1, s);
          if (r.status == PAIR_OK) {
            const double scale = static_cast<double>(n) / static_cast<double>(r.rows);
            for (int t = 0; t < r.rows; ++t) y[s.rows[t]] = scale * s.y[t];
          }
        }
      } else if (ranks != 0) {
        influence(x, sorted, pairs.first[q], pairs.second[q], scratch[thread], y);
      } else {
        uniformInfluence(x, n, pairs.first[q], pairs.second[q], y);
      }
      const double root = std::sqrt(w[q]);
      for (R_xlen_t k = 0; k < n; ++k) values[k * len + j] = root * y[k];
    }
    // H pair after pair, split over threads by observations: every cell
    // takes its terms in the order of the pairs whatever the number of
    // threads.
    const int parts = static_cast<int>(std::min<R_xlen_t>(threads, n));
#ifdef _OPENMP
#pragma omp parallel for schedule(static, 1) num_threads(parts) if (parts > 1)
#endif
    for (int part = 0; part < parts; ++part) {
      const R_xlen_t k0 = n * part / parts;
      const R_xlen_t k1 = n * (part + 1) / parts;
      for (int j = 0; j < len; ++j) {
        const int q = start + j;
        const int a = pairs.first[q];
        const int b = pairs.second[q];
        const double* y = ys.data() + n * j;
        const double ca = w[q] * g[b];
        const double cb = w[q] * g[a];
        double* ha = h + n * a;
        double* hb = h + n * b;
        for (R_xlen_t k = k0; k < k1; ++k) {
          ha[k] += ca * y[k];
          hb[k] += cb * y[k];
        }
      }
    }
    crossProducts(values.data(), len, static_cast<int>(n), gram, threads);
    Rcpp::checkUserInterrupt();
  }
  for (R_xlen_t l = 0; l < n; ++l) {
    for (R_xlen_t k = 0; k < l; ++k) gram[l + n * k] = gram[k + n * l];
  }
  (void)threads;
  return result;
}
