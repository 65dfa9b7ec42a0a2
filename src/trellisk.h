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
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// The generator, the samplers of the copula and of its block maxima (with
// supplied uniforms or R's stream) and the covariance of the pairwise
// tail-dependence estimates with known margins, with external linkage under
// their own names; the other entry points follow.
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

// The library's other routines, called by the other entry points and when
// the library loads (entry.cpp).

// The generator at many points in one call: generatorCPP(points[i],
// quantity, theta[i], family) for every i, to the bit; points and theta
// must be as long as each other.
Rcpp::NumericVector generatorVecCPP(Rcpp::NumericVector points, int quantity,
                                    Rcpp::NumericVector theta, int family);
// With margins estimated by ranks: the covariance of the pairwise estimates
// (p x p) and, for either kind of margins, the variances alone (length p).
Rcpp::NumericMatrix estimCovRanks_ev_CPP(Rcpp::NumericMatrix pseudoObs);
Rcpp::NumericVector estimVar_ev_CPP(Rcpp::NumericMatrix pseudoObs, int margins);
// The full covariance of complete records under either kind of margins
// (0: known, as estimCov_ev_CPP; otherwise ranks, as estimCovRanks_ev_CPP),
// each cell then divided by `divisor` in the pass that finishes it: the
// covariance of the estimates themselves without a second pass over p x p.
Rcpp::NumericMatrix tailCovCPP(Rcpp::NumericMatrix pseudoObs, int margins, double divisor);
// The mean of each pair's maxima.
Rcpp::NumericVector meanMaximaCPP(Rcpp::NumericMatrix pseudoObs);
// Each column's average ranks divided by n + 1.
Rcpp::NumericMatrix pseudoObsCPP(Rcpp::NumericMatrix x);
// The number of distinct values of each column, NaN left out.
Rcpp::IntegerVector distinctValuesCPP(Rcpp::NumericMatrix x);
// The rows where two columns are exactly equal, and the pairs' counts of
// them between neighbouring values: an unnamed list of the three.
Rcpp::List equalRowsCPP(Rcpp::NumericMatrix x);
// The model's distribution functions and the exact sampler of its limit.
Rcpp::NumericVector copulaCdfCPP(Rcpp::NumericMatrix points, Rcpp::NumericMatrix complements,
                                 Rcpp::NumericVector theta, int family, int complement);
Rcpp::NumericVector stableTailCPP(Rcpp::NumericMatrix points, Rcpp::NumericVector theta,
                                  int family);
Rcpp::NumericMatrix randGen_evLimit_CPP(int nSamples, int family, Rcpp::NumericVector theta);
// The grouped model's limit: column j in group group[j] (1-based), one
// share gamma_k = 1 - f'(1; phi_k) per group (grouped_limit.cpp).
Rcpp::NumericMatrix randGen_evLimitGroupedCPP(int nSamples, int family, Rcpp::NumericVector theta,
                                             Rcpp::IntegerVector group,
                                             Rcpp::NumericVector groupShare);
Rcpp::NumericVector stableTailGroupedCPP(Rcpp::NumericMatrix points, Rcpp::NumericVector theta,
                                         int family, Rcpp::IntegerVector group,
                                         Rcpp::NumericVector groupShare);
// The grouped model at a finite block: column j in group group[j]
// (1-based), one parameter phi_k per group. Samples of block maxima from
// supplied uniforms (factorU, groupV with a column per group, coordW) or
// from R's stream (grouped_sampler.cpp), and the copula's distribution
// function C(x) or 1 - C(x) (grouped_cdf.cpp).
Rcpp::NumericMatrix randGenGroupedCPP(int nSamples, int family, Rcpp::NumericVector theta,
                                      Rcpp::IntegerVector group, Rcpp::NumericVector groupTheta,
                                      Rcpp::NumericVector factorU, Rcpp::NumericMatrix groupV,
                                      Rcpp::NumericMatrix coordW, int blockSize);
Rcpp::NumericMatrix randGenGroupedCPP_2(int nSamples, int family, Rcpp::NumericVector theta,
                                        Rcpp::IntegerVector group, Rcpp::NumericVector groupTheta,
                                        int blockSize);
Rcpp::NumericVector copulaCdfGroupedCPP(Rcpp::NumericMatrix points, Rcpp::NumericMatrix complements,
                                        Rcpp::NumericVector theta, int family,
                                        Rcpp::IntegerVector group, Rcpp::NumericVector groupTheta,
                                        int complement);
// The families as R knows them: a list of equal-length columns, one row per
// family (name, code, range of theta, ...), and each family's loading map
// at many values: quantity 1 the loading g(theta) = 1 - f'(1), 2 the slope
// d theta / d g at theta, 3 theta of a loading where it has a closed form
// (NaN where the caller must find the root of the loading) (families.cpp).
Rcpp::List familyTableCPP();
Rcpp::NumericVector loadingMapCPP(Rcpp::NumericVector values, int quantity, int family);
// The margins argument of the routes below (and of estimVar_ev_CPP) is the
// margins policy's code (influence.h): 0 known uniform margins, otherwise
// margins estimated by ranks. The fit's `loadings` are the parameters of
// the model that their attribute "model" names (fit_models.h; none: the
// one-factor model, one loading per column).
// The streamed moments of the fit with diagonal weights: the n x (n + m)
// matrix cbind(G, H), m the model's parameters (see fit.cpp).
Rcpp::NumericMatrix fitMomentsCPP(Rcpp::NumericMatrix pseudoObs, int margins,
                                  Rcpp::NumericVector weights, Rcpp::NumericVector loadings);
// The n x p matrix of every pair's scaled influences (see fit_influences.cpp).
Rcpp::NumericMatrix fitInfluencesCPP(Rcpp::NumericMatrix pseudoObs, int margins);
// The same pass without G: the (n + L) x (m + t + 1) matrix cbind(H, G X,
// diag(G)) for the (n + L) x t matrix X of probes, the influences taken
// through the Bartlett kernel's windows of lag L first (L = 0: the rows
// themselves, and H and diag(G) as fitMomentsCPP gives them, to the bit).
Rcpp::NumericMatrix fitProbeMomentsCPP(Rcpp::NumericMatrix pseudoObs, int margins,
                                       Rcpp::NumericVector weights, Rcpp::NumericVector loadings,
                                       Rcpp::NumericMatrix probes, int lag);

// Records with gaps (NaN): each pair on the rows where both its columns are
// observed. The p x 4 matrix of mean maxima, rows, status and variances,
// and the p x p covariance (NA for pairs without an estimate), divided by
// `divisor` as tailCovCPP's is.
Rcpp::NumericMatrix pairwiseTailCPP(Rcpp::NumericMatrix x, int margins, int minRows);
Rcpp::NumericMatrix pairwiseCovCPP(Rcpp::NumericMatrix x, int margins, int minRows,
                                   double divisor);
// The same for serially dependent rows, by the Bartlett kernel with the
// given lag (serial.cpp); complete records too.
Rcpp::NumericMatrix serialTailCPP(Rcpp::NumericMatrix x, int margins, int minRows, int lag);
Rcpp::NumericMatrix serialCovCPP(Rcpp::NumericMatrix x, int margins, int minRows, int lag,
                                 double divisor);

// The pairs' labels set on a double result: its names, or both dimnames of
// a square matrix; in place unless the result may be shared (labels.cpp).
SEXP labelPairsCPP(SEXP result, SEXP labels, double divisor);
// The labels "a-b" of every pair of the given column names, a plain
// character vector (labels.cpp says why).
SEXP pairLabelsCPP(SEXP names);
// The intervals of summary() and confint() for every pair, each limit the
// double R's lambda_interval() gives: a p x 2 matrix of lower and upper
// limits, or with asMatrix 0 a list of the two (intervals.cpp).
SEXP intervalLimitsCPP(Rcpp::NumericVector estimate, Rcpp::NumericVector se, double z,
                       int asMatrix);
// The law of the number of columns that exceed their levels (levels[j] =
// -log of column j's non-exceedance probability) under the model's limit,
// coefficients[j] = f_j'(1): a (d + 1) x 1 matrix, or (d + 1) x (1 + d)
// with the derivatives in each coefficient when gradient is not 0 (see
// exceedance.cpp).
Rcpp::NumericMatrix exceedanceCountCPP(Rcpp::NumericVector coefficients,
                                       Rcpp::NumericVector levels, int gradient);
// The chance that every column exceeds its level under the same limit: a
// 1 x 1 matrix, or 1 x (1 + d) with the derivatives in each coefficient.
Rcpp::NumericMatrix jointExceedanceCPP(Rcpp::NumericVector coefficients,
                                       Rcpp::NumericVector levels, int gradient);

// The one-factor fit with diagonal weights: objective and gradient, start,
// and the sandwich with the test's traces from the streamed moments (see
// fit_solve.cpp).
Rcpp::NumericVector fitObjectiveCPP(Rcpp::NumericVector estimates, Rcpp::NumericVector weights,
                                    Rcpp::NumericVector loadings);
Rcpp::NumericVector fitStartCPP(Rcpp::NumericVector estimates, Rcpp::NumericVector weights,
                                int columns);
Rcpp::List fitSandwichCPP(Rcpp::NumericVector weights, Rcpp::NumericVector loadings,
                          Rcpp::NumericVector free, Rcpp::NumericMatrix moments);
// The same sandwich from fitProbeMomentsCPP's moments, with tr(M), the
// diagonal of K = G - H B H' and K X for the probes X (see fit_solve.cpp).
Rcpp::List fitProbeSandwichCPP(Rcpp::NumericVector weights, Rcpp::NumericVector loadings,
                               Rcpp::NumericVector free, Rcpp::NumericMatrix moments,
                               Rcpp::NumericMatrix probes);

// Vector types of the compilers that have them; the kernels give each lane a
// cell of its own, never a term of another lane's sum. On x86 a second
// kernel for AVX may be chosen at run time (avxAvailable()); mingw does not
// align the stack for 32-byte spills, so not on Windows.
#if defined(__GNUC__) || defined(__clang__)
#define TRELLISK_VECTOR 1
#if (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
#define TRELLISK_AVX 1
#endif
#endif

namespace trellisk {

#ifdef TRELLISK_VECTOR
typedef double Twin __attribute__((vector_size(16)));
// Eight doubles: one vector of 512 bits, two of 256 or four of 128, as the
// function that uses it is compiled.
typedef double Octet __attribute__((vector_size(64)));
#endif
#ifdef TRELLISK_AVX
typedef double Quad __attribute__((vector_size(32)));

// The register tile of the blocked kernels with 256-bit vectors (the
// covariance's and the fit's moments'): the running sums of an 8 x 4 tile,
// cell[c * 8 + i], take for k = 0 .. len - 1 the products of the column
// value cols_k[c], broadcast, with the row values upper_k[0 .. 3] (rows 0 to
// 3) and lower_k[0 .. 3] (rows 4 to 7), each of the three pointers moving
// `step` doubles from one k to the next. Eight independent sums of four
// lanes; every lane performs the one multiply and the one add of its cell.
__attribute__((target("avx"))) inline void tile8x4Avx(const double* upper, const double* lower,
                                                      const double* cols, std::ptrdiff_t step,
                                                      int len, double* cell) {
  Quad s0, s1, s2, s3, s4, s5, s6, s7;
  std::memcpy(&s0, cell + 0, 32); std::memcpy(&s1, cell + 4, 32);
  std::memcpy(&s2, cell + 8, 32); std::memcpy(&s3, cell + 12, 32);
  std::memcpy(&s4, cell + 16, 32); std::memcpy(&s5, cell + 20, 32);
  std::memcpy(&s6, cell + 24, 32); std::memcpy(&s7, cell + 28, 32);
  for (int k = 0; k < len; ++k, upper += step, lower += step, cols += step) {
    Quad a, c;
    std::memcpy(&a, upper, 32);
    std::memcpy(&c, lower, 32);
    s0 += cols[0] * a; s1 += cols[0] * c;
    s2 += cols[1] * a; s3 += cols[1] * c;
    s4 += cols[2] * a; s5 += cols[2] * c;
    s6 += cols[3] * a; s7 += cols[3] * c;
  }
  std::memcpy(cell + 0, &s0, 32); std::memcpy(cell + 4, &s1, 32);
  std::memcpy(cell + 8, &s2, 32); std::memcpy(cell + 12, &s3, 32);
  std::memcpy(cell + 16, &s4, 32); std::memcpy(cell + 20, &s5, 32);
  std::memcpy(cell + 24, &s6, 32); std::memcpy(cell + 28, &s7, 32);
}
#endif

// Quantity codes of the generator; any quantity outside 1..2 is the
// inverse. The family codes are the traits' (families.h).
enum Quantity { DERIVATIVE = 1, VALUE = 2, INVERSE = 3 };

// The rule for which column holds the maximum of a pair's observation:
// ties take column a, and a NaN in either column makes the comparison false
// and takes column b. The estimates, their influences and the fit's moments
// all take it from here, so that they see the very same doubles.
inline bool takesA(double a, double b) { return b <= a; }
inline double pairMaximum(double a, double b) { return takesA(a, b) ? a : b; }

// The pairs (a, b), a < b, in the library's order (1, 2), (1, 3), ...
struct Pairs {
  std::vector<int> first, second;
  explicit Pairs(int d) {
    const std::size_t count = d > 1 ? static_cast<std::size_t>(d) * (d - 1) / 2 : 0;
    first.reserve(count);
    second.reserve(count);
    for (int a = 0; a < d - 1; ++a) {
      for (int b = a + 1; b < d; ++b) {
        first.push_back(a);
        second.push_back(b);
      }
    }
  }
};

// The index of pair (a, b), a < b, among the pairs of d columns in that
// order: row a of the pairs starts at a d - a (a + 1) / 2.
inline R_xlen_t pairIndex(R_xlen_t a, R_xlen_t b, R_xlen_t d) {
  return a * d - a * (a + 1) / 2 + (b - a - 1);
}

// The largest column count for which (d - 1) * d fits a 32-bit signed int.
// checkCount() refuses more columns, loadings or names with an exception:
// "<arg> has <count> <unit>; at most 46341 are supported", `arg` as the
// message names it.
constexpr int kMaxColumns = 46341;
void checkCount(R_xlen_t count, const char* arg, const char* unit);
inline void checkColumns(int d) { checkCount(d, "pseudoObs", "columns"); }
// The pairs of d columns, once the columns are checked.
inline int checkedPairs(int d) {
  checkColumns(d);
  return ((d - 1) * d) / 2;
}

// getOption("Trellisk.threads") as a thread count, capped by what the
// runtime and the machine give, and 1 in a forked child (main thread only;
// threads.cpp). The count sizes per-thread buffers; a region hands out its
// work by the team OpenMP starts, which may be smaller.
int requestedThreads();
// The threads worth starting for a region of `work` nanoseconds of one
// core (roughly: a vectorised multiply-add counts a tenth, a pair's
// influence about 8 per row): `threads` if the work gives each a tenth of a
// millisecond, else 1.
int teamFor(int threads, double work);
// The same where a smaller team pays too: a thread for each tenth of a
// millisecond of the work, up to `threads`.
int teamUpTo(int threads, double work);
// Notes the process that loads the library, so that a forked child knows
// itself (R_init_Trellisk).
void recordLoader();

// Writes S(r, q) = sum over k of values[r * n + k] * values[q * n + k], in
// ascending k from 0.0, into result(r, q) (p x p, column-major) for r <= q,
// through the blocked kernel of the covariance estimate; what result held
// before is never read, and the cells below the diagonal are left in an
// unspecified state.
void crossProducts(const double* values, R_xlen_t n, int p, double* result, int threads);

// The delta-method covariance with known margins (estimate.cpp), every cell
// over `divisor`; with divisor 1, estimCov_ev_CPP's result.
Rcpp::NumericMatrix uniformCovariance(const Rcpp::NumericMatrix& pseudoObs, double divisor);

// Finishes a p x p result whose upper triangle holds sums (crossProducts()):
// cell (r, q), r <= q, becomes value(r, q, sum) and is mirrored into (q, r).
// Blocks of kFinishBlock x kFinishBlock cells are taken a column of blocks
// a task, so the mirrored writes of a block stay in a few cache lines of
// each of its columns, and the lower triangle's pages are first touched by
// the threads that finish them. Each cell is written by one thread, from
// its own sum, so no value depends on the team.
constexpr int kFinishBlock = 64;
template <typename Value>
void finishSymmetric(double* res, int p, int threads, Value value) {
  const int blocks = (p + kFinishBlock - 1) / kFinishBlock;
  [[maybe_unused]] const int team = teamFor(threads, 0.5 * static_cast<double>(p) * (p + 1) * 4.0);
  const R_xlen_t stride = p;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
#endif
  for (int c = 0; c < blocks; ++c) {
    // The longest columns of blocks first.
    const int q0 = (blocks - 1 - c) * kFinishBlock;
    const int q1 = q0 + kFinishBlock < p ? q0 + kFinishBlock : p;
    for (int r0 = 0; r0 <= q0; r0 += kFinishBlock) {
      const int r1 = r0 + kFinishBlock < p ? r0 + kFinishBlock : p;
      for (int q = q0; q < q1; ++q) {
        const int last = r1 < q + 1 ? r1 : q + 1;
        double* column = res + stride * q;
        for (int r = r0; r < last; ++r) {
          const double v = value(r, q, column[r]);
          column[r] = v;
          res[q + stride * r] = v;
        }
      }
    }
  }
}

// The sizes that fix the kernels' working sets, stated once: the kernels
// take them from here, and R's memory budgets read them through
// kernelSizesCPP() (entry.cpp) instead of restating them.
// Observations per chunk of the covariance's kernel, whose panels hold the
// maxima or influences of one chunk, kCovarianceChunk doubles a pair
// (estimate.cpp).
constexpr int kCovarianceChunk = 256;
// Bytes of one batch of the fit's streamed influences (fit.cpp).
constexpr double kFitBatchBytes = 4.0 * 1024 * 1024;
// Bytes of one batch of the influences that meet the test's probes: large,
// so that the probes' products of a batch pass once over G X (fit.cpp).
constexpr double kFitProbeBatchBytes = 64.0 * 1024 * 1024;
// The largest level of the exceedance rules (-log of a non-exceedance
// probability): beyond it the Poisson counts need more terms than a
// double's range of probabilities can tell apart. The shock counts are cut
// where the Poisson tail of the highest level falls below kTail.
constexpr double kMaxLevel = 700.0;
constexpr double kTail = 1e-16;
// The count of exceeding columns carries the law of (shocks, count) from
// level to level, this many laws of states x (d + 1) doubles at once, and
// with derivatives over several levels one more such law per level
// (exceedance.cpp).
constexpr int kCountLaws = 2;
// The joint exceedance keeps, for its derivatives, this many doubles per
// level and shock count (the forward law and the level's product), and a
// few vectors of a double per shock count (exceedance.cpp).
constexpr int kJointPerLevelState = 2;
constexpr int kJointPerState = 6;
// The names and values of these sizes, for R.
SEXP kernelSizesCPP();

// The Bartlett kernel's windows (serial.cpp): the lag as they use it (below
// 0 it is 0, beyond n - 1 it is n - 1), and the window sums of z[0 .. n - 1]
// into y[0 .. n + lag - 1].
int windowLag(int lag, R_xlen_t n);
void windowSums(const double* z, R_xlen_t n, int lag, double* y);

// Refuses an argument of the wrong size before anything is read:
// "`arg` has <have> <unit>; <need> are needed (<what>)". The samplers and
// the model refuse theirs by tooShort(), whose message says "1 is needed"
// where one is.
[[noreturn]] void wrongLength(R_xlen_t have, R_xlen_t need, const char* arg, const char* what,
                              const char* unit = "values");
[[noreturn]] void tooShort(R_xlen_t have, R_xlen_t need, const char* arg, const char* what,
                           const char* unit);
inline void requireLength(R_xlen_t have, R_xlen_t need, const char* arg, const char* what) {
  if (have < need) wrongLength(have, need, arg, what);
}

// Whether this processor runs AVX code, for the kernels that have an AVX
// twin computing the same doubles.
bool avxAvailable();
// Whether the kernels with a 512-bit twin (computing the same doubles) run
// it: where the processor has it, unless TRELLISK_NO_AVX512 is set (the
// tests compare the two kernels' doubles).
bool vector512();

// Multiply-adds between two looks at the interrupt flag (tens of ms).
constexpr double kInterruptWork = 5e7;

// A look at R's interrupt flag and time limits, on the main thread. What R
// raises there leaves as it came once the library's frames are unwound: a
// user's interrupt stays an interrupt, and the error of a time limit
// (setTimeLimit()) stays an error that tryCatch() and try() can catch.
void checkInterrupt();

// Looks at the interrupt flag each time `every` units of work have been
// counted since the last look. A look costs a call into R, so it must stay
// rare; it may end the call, so never inside a parallel region.
class Interrupts {
 public:
  explicit Interrupts(double every) : every_(every), left_(every) {}
  void tick(double work) {
    left_ -= work;
    if (left_ <= 0.0) {
      left_ = every_;
      checkInterrupt();
    }
  }

 private:
  double every_, left_;
};

// One accepted uniform, exactly as R's runif() draws it: values of exactly
// 0 or 1 (possible with user-supplied generators) are drawn again.
inline double uniformDraw() {
  double u;
  do u = unif_rand();
  while (u <= 0.0 || u >= 1.0);
  return u;
}

// Row i of a column-major matrix of `stride` rows into z, with order reset
// to 0 .. d - 1; whether any of its d values is NaN.
inline bool loadPointRow(const double* pz, R_xlen_t stride, int i, int d, std::vector<double>& z,
                         std::vector<int>& order) {
  bool nan = false;
  for (int j = 0; j < d; ++j) {
    z[j] = pz[i + stride * j];
    nan = nan || std::isnan(z[j]);
    order[j] = j;
  }
  return nan;
}

// A zero-filled rows x cols double matrix with its "dim" attribute set.
// R refuses negative extents with its own error; that error is turned into
// a C++ exception here so that it unwinds the caller's frames (closing the
// random-number scope and releasing what they hold) before R reports it.
// With `fill` false its values are left as the allocation gives them: for a
// result whose every cell the caller writes, on the threads that compute it,
// so that the pages of a large one are first touched there and in parallel
// rather than by a serial fill.
inline Rcpp::NumericMatrix zeroMatrix(int rows, int cols, bool fill = true) {
  Rcpp::Shield<SEXP> made(Rcpp::unwindProtect([&]() -> SEXP {
    SEXP x = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(rows) * cols));
    if (fill) std::fill(REAL(x), REAL(x) + XLENGTH(x), 0.0);
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = rows;
    INTEGER(dim)[1] = cols;
    Rf_setAttrib(x, R_DimSymbol, dim);
    UNPROTECT(2);
    return x;
  }));
  return Rcpp::NumericMatrix(static_cast<SEXP>(made));
}

// A zero-filled double vector, R's allocation error unwinding the same way.
inline Rcpp::NumericVector zeroVector(R_xlen_t length) {
  Rcpp::Shield<SEXP> made(Rcpp::unwindProtect([&]() -> SEXP {
    SEXP v = PROTECT(Rf_allocVector(REALSXP, length));
    std::fill(REAL(v), REAL(v) + XLENGTH(v), 0.0);
    UNPROTECT(1);
    return v;
  }));
  return Rcpp::NumericVector(static_cast<SEXP>(made));
}

}  // namespace trellisk

#endif
