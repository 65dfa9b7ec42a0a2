// The samplers as a straightforward reading of their definition, kept as
// the baseline (and oracle) for bench-samplers.R: Rcpp::runif() vectors per
// row, a fresh sample matrix per block, three generator quantities per cell.
// Not part of the package; compiled with Rcpp::sourceCpp().
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <Rcpp.h>

#include <cmath>

namespace {

// One of three linked quantities of a family: 2 is the generator itself, 1 its derivative in t,
// and any other value its inverse. Family 1 with theta 0.5 maps t = 0.5 to 0.75 with slope 0.5,
// and quantity 3 takes 0.75 back to 0.5. Any family other than 1, 2 or 3 reaches the exponential
// form at the end. The divisors need theta other than 1 in families 1 and 2, and other than 0 in
// the rest.
double literalGenerator(double t, int quantity, double theta, int family) {
  if (family == 1) {
    const double c = 1.0 - theta;
    if (quantity == 1) return c;
    if (quantity == 2) return (c * t) + theta;
    return (t - theta) / c;
  }
  if (family == 2) {
    const double c = 1.0 - theta;
    if (quantity == 1) return std::pow(t, -theta) * c;
    if (quantity == 2) return std::pow(t, c);
    return std::pow(t, 1.0 / c);
  }
  if (family == 3) {
    const double s = std::sin(theta);
    if (quantity == 1) return (std::cos(t * theta) * theta) / s;
    if (quantity == 2) return std::sin(t * theta) / s;
    return std::asin(t * s) / theta;
  }
  if (quantity == 1 || quantity == 2) {
    const double e = std::exp((std::pow(t, theta) - 1.0) / theta);
    if (quantity == 2) return e;
    return e * std::pow(t, theta - 1.0);
  }
  return std::pow((std::log(t) * theta) + 1.0, 1.0 / theta);
}

// Inverts the conditional distribution of a coordinate given the factor u, which jumps at u. With
// family 1, theta 0.5 and u = 0.5, der is 0.5 and val 0.75: w = 0.2 lies below u * der = 0.25 and
// gives 0.2 / 0.5 = 0.4, w = 0.5 falls in the jump and gives u, and w = 0.9 gives the inverse,
// 0.8.
double literalConditional(double u, double w, double theta, int family) {
  const double inv = literalGenerator(w, 3, theta, family);
  const double der = literalGenerator(u, 1, theta, family);
  const double val = literalGenerator(u, 2, theta, family);
  if (w >= val) return inv;
  if (u * der > w) return w / der;
  return u;
}

// The endpoints are redrawn, so the logarithm in the last family's inverse does not receive 0.
double drawOne() {
  double u;
  do u = unif_rand();
  while (u <= 0.0 || u >= 1.0);
  return u;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix literalRandGen(int n, int family, Rcpp::NumericVector theta,
                                   Rcpp::NumericVector factorU, Rcpp::NumericMatrix coordW) {
  const int d = theta.size();
  Rcpp::NumericMatrix result(n, d);
  // Every column of row i shares factorU[i]; that shared value is what makes the columns
  // dependent.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < d; ++j)
      result(i, j) = literalConditional(factorU[i], coordW(i, j), theta[j], family);
  return result;
}

// [[Rcpp::export]]
Rcpp::NumericMatrix literalRandGen2(int n, int family, Rcpp::NumericVector theta) {
  const int d = theta.size();
  Rcpp::NumericMatrix result(n, d);
  Rcpp::RNGScope scope;
  for (int i = 0; i < n; ++i) {
    // The factor is drawn before the row's d coordinates, so a row uses 1 + d uniforms in a fixed
    // order.
    Rcpp::NumericVector u = Rcpp::runif(1);
    Rcpp::NumericVector w = Rcpp::runif(d);
    for (int j = 0; j < d; ++j) result(i, j) = literalConditional(u[0], w[j], theta[j], family);
  }
  return result;
}

// [[Rcpp::export]]
Rcpp::NumericMatrix literalRandGenEv(int n, int family, Rcpp::NumericVector theta,
                                     Rcpp::NumericVector factorU, Rcpp::NumericMatrix coordW,
                                     int m) {
  const int d = theta.size();
  Rcpp::NumericMatrix sample(m, d);
  Rcpp::NumericMatrix result(n, d);
  Rcpp::NumericVector blockU(m);
  Rcpp::NumericMatrix blockW(m, d);
  for (int i = 0; i < n; ++i) {
    // Block i owns entries i * m to i * m + m - 1: with m = 3, block 2 reads 6, 7 and 8.
    for (int k = 0; k < m; ++k) blockU[k] = factorU[static_cast<R_xlen_t>(i) * m + k];
    for (int j = 0; j < d; ++j)
      for (int k = 0; k < m; ++k) blockW(k, j) = coordW(i * m + k, j);
    sample = literalRandGen(m, family, theta, blockU, blockW);
    const double p = static_cast<double>(m);
    for (int j = 0; j < d; ++j) {
      // Row 0 seeds the maximum, so m must be at least 1.
      double best = std::pow(sample(0, j), p);
      for (int k = 1; k < m; ++k) {
        const double v = std::pow(sample(k, j), p);
        if (v > best) best = v;
      }
      result(i, j) = best;
    }
  }
  return result;
}

// [[Rcpp::export]]
Rcpp::NumericMatrix literalRandGenEv2(int n, int family, Rcpp::NumericVector theta, int m) {
  const int d = theta.size();
  Rcpp::NumericMatrix sample(m, d);
  Rcpp::NumericMatrix result(n, d);
  for (int i = 0; i < n; ++i) {
    sample = literalRandGen2(m, family, theta);
    const double p = static_cast<double>(m);
    for (int j = 0; j < d; ++j) {
      double best = std::pow(sample(0, j), p);
      for (int k = 1; k < m; ++k) {
        const double v = std::pow(sample(k, j), p);
        if (v > best) best = v;
      }
      result(i, j) = best;
    }
  }
  return result;
}

// The least any sampler of `draws` rows of 1 + d uniforms can do: the draws
// themselves and one generator quantity per cell.
// [[Rcpp::export]]
Rcpp::NumericMatrix floorDraws(int draws, int family, Rcpp::NumericVector theta) {
  const int d = theta.size();
  Rcpp::NumericMatrix result(draws, d);
  Rcpp::RNGScope scope;
  for (int i = 0; i < draws; ++i) {
    const double u = drawOne();
    // Adding u keeps the row's factor draw in the result; the cells are not a sample.
    for (int j = 0; j < d; ++j) result(i, j) = literalGenerator(drawOne(), 3, theta[j], family) + u;
  }
  return result;
}
