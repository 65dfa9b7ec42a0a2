// The per-observation influences of every pair, as one n x p matrix: what
// the fit's test needs, through the covariance, when it weighs the pairs
// with a full matrix or estimates tr(M^2) without its own noise. Column q
// holds the scaled influences Y_q of pair q (those whose mean cross product
// is the covariance, and that the fit's moments take); with gaps each pair
// is ranked on its own rows and its influences put on the scale of all n
// rows, zero off them and for a pair without an estimate.
#include "trellisk.h"
#include "influence.h"

#include <algorithm>
#include <vector>

Rcpp::NumericMatrix fitInfluencesCPP(Rcpp::NumericMatrix pseudoObs, int ranks) {
  using namespace trellisk;
  const int threads = requestedThreads();
  const R_xlen_t n = pseudoObs.nrow();
  const int d = pseudoObs.ncol();
  checkColumns(d);
  const int p = ((d - 1) * d) / 2;
  Rcpp::NumericMatrix result = zeroMatrix(static_cast<int>(n), p);
  if (p <= 0 || n <= 0) return result;
  const double* x = REAL(pseudoObs);
  double* out = REAL(result);
  const Pairs pairs(d);
  const bool gaps = hasGaps(x, n * d);
  std::vector<Scratch> scratch;
  SortedColumns sorted;
  ObservedColumns cols;
  std::vector<PairScratch> pairScratch;
  if (gaps) {
    cols = observedColumns(x, n, d, threads);
    pairScratch.assign(threads, PairScratch(n));
  } else if (ranks != 0) {
    scratch.assign(threads, Scratch(n));
    sorted = sortColumns(x, n, d, threads, scratch);
  }
  // Each pair is one thread's from start to end, into its own column.
  forEachPair(p, n, threads, [&](int q, int thread) {
    double* y = out + n * static_cast<R_xlen_t>(q);
    if (gaps) {
      PairScratch& s = pairScratch[thread];
      const PairResult r = gappedPair(x, cols, ranks != 0, pairs.first[q], pairs.second[q], 1, s);
      if (r.status == PAIR_OK) {
        const double scale = static_cast<double>(n) / static_cast<double>(r.rows);
        for (int t = 0; t < r.rows; ++t) y[s.rows[t]] = scale * s.y[t];
      }
    } else if (ranks != 0) {
      influence(x, sorted, pairs.first[q], pairs.second[q], scratch[thread], y);
    } else {
      uniformInfluence(x, n, pairs.first[q], pairs.second[q], y);
    }
  });
  return result;
}
