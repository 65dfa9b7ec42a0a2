// The intervals of the pairs' tail dependence that summary() and confint()
// give for every pair, in one pass: the same operations, value by value and
// in the same order, as the R function lambda_interval() (R/tail_methods.R,
// where the scale and its ends are explained), so that each limit is the
// same double. In R the formula makes some ten vectors of a value per pair;
// with millions of pairs their allocations set off R's collections, which
// then visit every string R holds.
//
// R's pmax(a, b) takes b where b is not a number and a where only a is
// not, and its sqrt() keeps a NaN argument as it is (NA stays NA): the
// helpers below do the same, so that a pair without an estimate keeps NA
// limits, and NaN ones where R gives NaN.
#include "trellisk.h"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

inline double rMax(double a, double b) { return (b > a || std::isnan(b)) ? b : a; }
inline double rMin(double a, double b) { return (b < a || std::isnan(b)) ? b : a; }
inline double rSqrt(double x) {
  const double y = std::sqrt(x);
  return std::isnan(y) && std::isnan(x) ? x : y;
}

}  // namespace

SEXP intervalLimitsCPP(Rcpp::NumericVector estimate, Rcpp::NumericVector se, double z,
                       int asMatrix) {
  const R_xlen_t p = estimate.size();
  if (se.size() != p) trellisk::wrongLength(se.size(), p, "se", "one per estimate");
  // The limits' columns, filled without a first pass of zeros: a p x 2
  // matrix (confint()'s shape) or two vectors (summary()'s columns).
  Rcpp::NumericMatrix both;
  Rcpp::NumericVector lowerV, upperV;
  double* lower;
  double* upper;
  if (asMatrix) {
    if (p > INT_MAX) {
      throw std::length_error("`estimate` has " + std::to_string(static_cast<long long>(p)) +
                              " values; a matrix of their limits takes at most " +
                              std::to_string(INT_MAX) + " rows");
    }
    both = Rcpp::NumericMatrix(Rcpp::no_init(static_cast<int>(p), 2));
    lower = both.begin();
    upper = lower + p;
  } else {
    lowerV = Rcpp::NumericVector(Rcpp::no_init(p));
    upperV = Rcpp::NumericVector(Rcpp::no_init(p));
    lower = lowerV.begin();
    upper = upperV.begin();
  }
  const double* est = estimate.begin();
  const double* s = se.begin();
  for (R_xlen_t i = 0; i < p; ++i) {
    const double w = 1 - est[i];
    // z is one value for all pairs: where both are not numbers, R's z * se
    // gives se's (NA or NaN), as R's arithmetic does for a value recycled
    // over a vector.
    const double c = (std::isnan(s[i]) ? s[i] : z * s[i]) / 2;
    const double held = rMax(w, c);
    const double sum = rSqrt(held) + c / rSqrt(held);
    double lo = 1 - sum * sum;
    if (held == 0) lo = 1;
    const double root = rSqrt(rMax(w, 0.0));
    const double gap = rMax(root - c / root, 0.0);
    double up = 1 - gap * gap;
    if (root == 0) up = 1;
    lower[i] = rMin(rMax(lo, 0.0), 1.0);
    upper[i] = rMin(rMax(up, 0.0), 1.0);
  }
  if (asMatrix) return both;
  return Rcpp::List::create(Rcpp::Named("lower") = lowerV, Rcpp::Named("upper") = upperV);
}
