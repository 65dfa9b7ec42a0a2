// The covariance estimate exactly as its algorithm reads: two work vectors,
// both triangles, the column pair's maxima, mean and coefficient formed
// afresh for every cell. The benchmark's baseline and the reference the
// package's result must equal bit for bit.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <Rcpp.h>

// [[Rcpp::export]]
Rcpp::NumericMatrix literalEstimate(Rcpp::NumericMatrix pseudoObs) {
  const int n = pseudoObs.nrow();
  const int d = pseudoObs.ncol();
  const int p = ((d - 1) * d) / 2;
  Rcpp::NumericMatrix result(p, p);
  Rcpp::NumericVector m1v(n), m2v(n);
  double* M1 = REAL(m1v);
  double* M2 = REAL(m2v);
  const double* X = REAL(pseudoObs);
  const double nd = n;
  if (d - 1 <= 0) return result;
  int r = 0;
  for (int a = 0; a < d - 1; ++a) {
    for (int b = a + 1; b < d; ++b, ++r) {
      for (int k = 0; k < n; ++k) {
        const double xa = X[k + static_cast<R_xlen_t>(n) * a];
        const double xb = X[k + static_cast<R_xlen_t>(n) * b];
        M1[k] = xb <= xa ? xa : xb;
      }
      double s1 = 0.0;
      for (int k = 0; k < n; ++k) s1 += M1[k];
      const double m1 = s1 / nd;
      const double lambda1 = 3.0 - (1.0 / (1.0 - m1));
      const double t1 = 3.0 - lambda1;
      const double y1 = 2.0 - lambda1;
      const double w1 = t1 * t1;
      int q = 0;
      for (int c = 0; c < d - 1; ++c) {
        for (int e = c + 1; e < d; ++e, ++q) {
          for (int k = 0; k < n; ++k) {
            const double xc = X[k + static_cast<R_xlen_t>(n) * c];
            const double xe = X[k + static_cast<R_xlen_t>(n) * e];
            M2[k] = xe <= xc ? xc : xe;
          }
          double s2 = 0.0;
          for (int k = 0; k < n; ++k) s2 += M2[k];
          const double m2 = s2 / nd;
          const double lambda2 = 3.0 - (1.0 / (1.0 - m2));
          double S = 0.0;
          for (int k = 0; k < n; ++k) S += M2[k] * M1[k];
          const double t2 = 3.0 - lambda2;
          const double y2 = 2.0 - lambda2;
          result[r + static_cast<R_xlen_t>(p) * q] =
              ((t2 * t2) * w1) * ((S / nd) - ((y2 * y1) / (t2 * t1)));
        }
      }
    }
  }
  return result;
}
