// Shared declarations of the Trellisk library. Every source includes this
// header first: results are specified to the bit, so no multiply-add may be
// fused anywhere, including in the inline code of the headers that follow.
// A pragma does this without a compiler flag that R CMD check would call
// non-portable.
#ifndef TRELLISK_H
#define TRELLISK_H

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>

// The six core functions have external linkage under their own names.
double generatorCPP(double point, int quantity, double theta, int family);
Rcpp::NumericMatrix randGenCPP(int nSamples, int family, Rcpp::NumericVector theta,
                               Rcpp::NumericVector factorU, Rcpp::NumericMatrix coordW);
Rcpp::NumericMatrix randGenCPP_2(int nSamples, int family, Rcpp::NumericVector theta);
Rcpp::NumericMatrix randGen_ev_CPP(int nSamples, int family, Rcpp::NumericVector theta,
                                   Rcpp::NumericVector factorU, Rcpp::NumericMatrix coordW,
                                   int blockSize);
Rcpp::NumericMatrix randGen_ev_CPP_2(int nSamples, int family, Rcpp::NumericVector theta,
                                     int blockSize);
Rcpp::NumericMatrix estimCov_ev_CPP(Rcpp::NumericMatrix pseudoObs);

// With margins estimated by ranks: the covariance of the pairwise estimates
// (p x p) and, for either kind of margins, the variances alone (length p).
Rcpp::NumericMatrix estimCovRanks_ev_CPP(Rcpp::NumericMatrix pseudoObs);
Rcpp::NumericVector estimVar_ev_CPP(Rcpp::NumericMatrix pseudoObs, int ranks);
// The mean of each pair's maxima.
Rcpp::NumericVector meanMaximaCPP(Rcpp::NumericMatrix pseudoObs);
// Each column's average ranks divided by n + 1.
Rcpp::NumericMatrix pseudoObsCPP(Rcpp::NumericMatrix x);
// The model's distribution functions and the exact sampler of its limit.
Rcpp::NumericVector copulaCdfCPP(Rcpp::NumericMatrix points, Rcpp::NumericMatrix complements,
                                 Rcpp::NumericVector theta, int family, int complement);
Rcpp::NumericVector stableTailCPP(Rcpp::NumericMatrix points, Rcpp::NumericVector theta,
                                  int family);
Rcpp::NumericMatrix randGen_evLimit_CPP(int nSamples, int family, Rcpp::NumericVector theta);
// The streamed moments of the one-factor fit with diagonal weights: the
// n x (n + d) matrix cbind(G, H) (see fit.cpp).
Rcpp::NumericMatrix fitMomentsCPP(Rcpp::NumericMatrix pseudoObs, int ranks,
                                  Rcpp::NumericVector weights, Rcpp::NumericVector loadings);

// Records with gaps (NaN): each pair on the rows where both its columns are
// observed. The p x 4 matrix of mean maxima, rows, status and variances,
// and the p x p covariance (NA for pairs without an estimate).
Rcpp::NumericMatrix pairwiseTailCPP(Rcpp::NumericMatrix x, int ranks, int minRows);
Rcpp::NumericMatrix pairwiseCovCPP(Rcpp::NumericMatrix x, int ranks, int minRows);

// The pairs' labels set on a double result: its names, or both dimnames of
// a square matrix; in place unless the result may be shared (labels.cpp).
SEXP labelPairsCPP(SEXP result, SEXP labels);
// The labels "a-b" of every pair of the given column names, made as they
// are read; the class of such vectors is registered when the library loads.
SEXP pairLabelsCPP(SEXP names);
void registerPairLabels(DllInfo* dll);

// The one-factor fit with diagonal weights: objective and gradient, start,
// and the sandwich with the test's traces from the streamed moments (see
// fit_solve.cpp).
Rcpp::NumericVector fitObjectiveCPP(Rcpp::NumericVector estimates, Rcpp::NumericVector weights,
                                    Rcpp::NumericVector loadings);
Rcpp::NumericVector fitStartCPP(Rcpp::NumericVector estimates, Rcpp::NumericVector weights,
                                int columns);
Rcpp::NumericVector fitSandwichCPP(Rcpp::NumericVector weights, Rcpp::NumericVector loadings,
                                   Rcpp::NumericVector free, Rcpp::NumericMatrix moments);

namespace trellisk {

// Family and quantity codes; any family outside 1..3 is the
// exponential-power family, any quantity outside 1..2 the inverse.
enum Family { LINEAR = 1, POWER = 2, SINE = 3 };
enum Quantity { DERIVATIVE = 1, VALUE = 2, INVERSE = 3 };

// One coordinate of a sample from the common-factor uniform u and the
// coordinate uniform w: the inverse, at w, of the function that is
// x * f'(u) below u and f(x) from u on.
double conditionalQuantile(double u, double w, double theta, int family);

// The largest column count for which (d - 1) * d fits a 32-bit signed int;
// checkColumns() refuses more with an exception.
constexpr int kMaxColumns = 46341;
void checkColumns(int d);

// getOption("Trellisk.threads") as a thread count (main thread only).
int requestedThreads();

// Adds S(r, q) = sum over k of values[r * n + k] * values[q * n + k], in
// ascending k, to result(r, q) (p x p, column-major) for r <= q, through the
// blocked kernel of the covariance estimate; the cells below the diagonal
// are left in an unspecified state.
void crossProducts(const double* values, R_xlen_t n, int p, double* result, int threads);

// Refuses an argument of the wrong size before anything is read:
// "`arg` has <have> <unit>; <need> are needed (<what>)".
[[noreturn]] void wrongLength(R_xlen_t have, R_xlen_t need, const char* arg, const char* what,
                              const char* unit = "values");
inline void requireLength(R_xlen_t have, R_xlen_t need, const char* arg, const char* what) {
  if (have < need) wrongLength(have, need, arg, what);
}

// Whether this processor runs AVX code, for the kernels that have an AVX
// twin computing the same doubles.
bool avxAvailable();

// A zero-filled rows x cols double matrix with its "dim" attribute set.
// R refuses negative extents with its own error; that error is turned into
// a C++ exception here so that it unwinds the caller's frames (closing the
// random-number scope and releasing what they hold) before R reports it.
inline Rcpp::NumericMatrix zeroMatrix(int rows, int cols) {
  Rcpp::Shield<SEXP> made(Rcpp::unwindProtect([&]() -> SEXP {
    SEXP x = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(rows) * cols));
    std::fill(REAL(x), REAL(x) + XLENGTH(x), 0.0);
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = rows;
    INTEGER(dim)[1] = cols;
    Rf_setAttrib(x, R_DimSymbol, dim);
    UNPROTECT(2);
    return x;
  }));
  return Rcpp::NumericMatrix(static_cast<SEXP>(made));
}

}  // namespace trellisk

#endif
