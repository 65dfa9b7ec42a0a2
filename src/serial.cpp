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

}  // namespace

int windowLag(int lag, R_xlen_t n) {
  if (lag < 0) return 0;
  if (n < 1) return 0;
  return static_cast<R_xlen_t>(lag) > n - 1 ? static_cast<int>(n - 1) : lag;
}

// The sum moves by dropping the row that leaves before adding the one that
// enters, so that with lag 0 each window sum is its row's value exactly.
void windowSums(const double* z, R_xlen_t n, int lag, double* y) {
  const double scale = 1.0 / std::sqrt(static_cast<double>(lag) + 1.0);
  double run = 0.0;
  for (R_xlen_t s = 0; s < n + lag; ++s) {
    if (s - lag - 1 >= 0) run -= z[s - lag - 1];
    if (s < n) run += z[s];
    y[s] = lag == 0 ? run : run * scale;
  }
}

}  // namespace trellisk

Rcpp::NumericMatrix serialTailCPP(Rcpp::NumericMatrix x, int margins, int minRows, int lag) {
  using namespace trellisk;
  const R_xlen_t n = x.nrow();
  const int L = windowLag(lag, n);
  const double nd = static_cast<double>(n);
  return pairMoments(x, margins, minRows,
                     [&](const double* z) { return windowSquares(z, n, L) / nd; });
}

Rcpp::NumericMatrix serialCovCPP(Rcpp::NumericMatrix x, int margins, int minRows, int lag,
                                 double divisor) {
  using namespace trellisk;
  // The window sums of every pair's influences, pair after pair: p (n + L).
  const R_xlen_t n = x.nrow();
  const int L = windowLag(lag, n);
  return pairCovariance(x, margins, minRows, divisor, n + L,
                        [&](const double* z, double* row) { windowSums(z, n, L, row); });
}
