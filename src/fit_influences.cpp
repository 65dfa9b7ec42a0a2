// The per-observation influences of every pair, as one n x p matrix: what
// the fit's test needs, through the covariance, when it weighs the pairs
// with a full matrix or estimates tr(M^2) without its own noise. Column q
// holds the scaled influences Y_q of pair q (those whose mean cross product
// is the covariance, and that the fit's moments take); with gaps each pair
// is ranked on its own rows and its influences put on the scale of all n
// rows, zero off them and for a pair without an estimate (as for a
// constant column of complete records).
#include "trellisk.h"
#include "influence.h"

#include <algorithm>
#include <vector>

Rcpp::NumericMatrix fitInfluencesCPP(Rcpp::NumericMatrix pseudoObs, int margins) {
  using namespace trellisk;
  const int threads = requestedThreads();
  const R_xlen_t n = pseudoObs.nrow();
  const int d = pseudoObs.ncol();
  const int p = checkedPairs(d);
  Rcpp::NumericMatrix result = zeroMatrix(static_cast<int>(n), p);
  if (p <= 0 || n <= 0) return result;
  double* out = REAL(result);
  const Pairs pairs(d);
  PairInfluences influences(REAL(pseudoObs), n, d, Margins::of(margins), false, threads);
  // Each pair is one thread's from start to end, into its own column.
  forEachPair(p, n, threads, [&](int q, int thread) {
    double m = 0.0;
    int rows = 0;
    influences.pair(pairs.first[q], pairs.second[q], 1, thread, out + n * static_cast<R_xlen_t>(q), m, rows);
  });
  return result;
}
