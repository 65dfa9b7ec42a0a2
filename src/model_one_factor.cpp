// The one-factor model's start (its rule and Jacobian are in
// model_one_factor.h): the rank-one matrix g g' nearest the estimates.
#include "trellisk.h"
#include "model_one_factor.h"

#include <algorithm>
#include <cmath>
#include <vector>

// The start of the optimiser: the leading eigenvector of the symmetric
// matrix of estimates, scaled by the root of its eigenvalue, by power
// iteration over the pairs. Its diagonal and the pairs without an estimate
// (weight 0) are unknown, so they are filled with g_a g_b from the current
// g and the iteration repeated, three times.
Rcpp::NumericVector fitStartCPP(Rcpp::NumericVector estimates, Rcpp::NumericVector weights,
                                int columns) {
  using namespace trellisk;
  const int threads = requestedThreads();
  checkCount(columns, "`columns`", "columns");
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
  const Stretches st(d);
  for (int outer = 0; outer < 3; ++outer) {
    for (int step = 0; step < 500; ++step) {
      const std::vector<double> parts =
          overPairs(d, d, threads, st, [&](int a, int b, R_xlen_t q, double* acc) {
            const double cell = w[q] == 0.0 ? g[a] * g[b] : lam[q];
            acc[a] += cell * v[b];
            acc[b] += cell * v[a];
          });
      for (int j = 0; j < d; ++j) u[j] = (g[j] * g[j]) * v[j];
      for (int c = 0; c < st.size(); ++c) {
        const double* acc = parts.data() + static_cast<R_xlen_t>(c) * d;
        for (int j = 0; j < d; ++j) u[j] += acc[j];
      }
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
