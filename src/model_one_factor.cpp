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
      // Per pair (a, b) in order: acc[a] += cell v_b, acc[b] += cell v_a,
      // cell the estimate or g_a g_b. Row a's sum for acc[a] is one chain of
      // dependent adds, so two rows are walked side by side, each with its
      // chain in a register: row a's pair (a, a + 1) first, which row a + 1's
      // sum starts from, then both rows over the columns beyond, row a's term
      // into acc[b] before row a + 1's, as the pairs' order has them.
      const std::vector<double> parts =
          overStretches(d, d, threads, st, [&](int first, int last, double* acc) {
            int a = first;
            for (; a + 1 < last; a += 2) {
              const int a1 = a + 1;
              const double g0 = g[a], g1 = g[a1], v0 = v[a], v1 = v[a1];
              R_xlen_t q0 = pairIndex(a, a1, d);
              R_xlen_t q1 = pairIndex(a1, a1 + 1, d);
              const double c01 = w[q0] == 0.0 ? g0 * g[a1] : lam[q0];
              double s0 = acc[a] + c01 * v1;
              double s1 = acc[a1] + c01 * v0;
              ++q0;
              for (int b = a1 + 1; b < d; ++b, ++q0, ++q1) {
                const double c0 = w[q0] == 0.0 ? g0 * g[b] : lam[q0];
                const double c1 = w[q1] == 0.0 ? g1 * g[b] : lam[q1];
                const double vb = v[b];
                s0 += c0 * vb;
                s1 += c1 * vb;
                acc[b] = (acc[b] + c0 * v0) + c1 * v1;
              }
              acc[a] = s0;
              acc[a1] = s1;
            }
            for (; a < last; ++a) {
              const double ga = g[a], va = v[a];
              double sa = acc[a];
              R_xlen_t q = pairIndex(a, a + 1, d);
              for (int b = a + 1; b < d; ++b, ++q) {
                const double cell = w[q] == 0.0 ? ga * g[b] : lam[q];
                sa += cell * v[b];
                acc[b] += cell * va;
              }
              acc[a] = sa;
            }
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
