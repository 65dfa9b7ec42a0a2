// The samplers of the copula and of its block maxima, for every family of
// families.h, and the generators' quantities one by one.
#include "trellisk.h"
#include "families.h"
#include "row_rule.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace trellisk {
namespace {

// One quantity of the generator g at `point`. Each is pure, so only the one
// asked for is evaluated.
template <typename G>
double quantityAt(const G& g, int quantity, double point) {
  if (quantity == DERIVATIVE) return g.derivativeAlone(point);
  if (quantity == VALUE) return g.value(point);
  return g.inverse(point);
}

// Refuses supplied uniforms that do not cover what the sampler reads:
// `rows` common-factor values and `rows` x d coordinate values.
void requireUniforms(const Rcpp::NumericVector& factorU, const Rcpp::NumericMatrix& coordW,
                     R_xlen_t rows, int d, const char* why) {
  if (factorU.size() < rows) tooShort(factorU.size(), rows, "factorU", why, "values");
  if (d <= 0) return;
  if (coordW.nrow() < rows) tooShort(coordW.nrow(), rows, "coordW", why, "rows");
  if (coordW.ncol() < d) tooShort(coordW.ncol(), d, "coordW", "length of theta", "columns");
}

int lengthOf(const Rcpp::NumericVector& theta) { return static_cast<int>(theta.size()); }

// Supplied uniforms: the factors, and the coordinates' matrix of `rows` rows.
struct Supplied {
  const double* u;
  const double* w;
  R_xlen_t rows;
  Supplied(const Rcpp::NumericVector& factorU, const Rcpp::NumericMatrix& coordW)
      : u(factorU.begin()), w(coordW.begin()), rows(coordW.nrow()) {}
};

// Runs body(rule) with the family's row rule over theta's d values.
template <typename Body>
void withRowRule(int family, const Rcpp::NumericVector& theta, int d, Body body) {
  withFamily(family, [&](auto* tag) {
    RowRule<typename FamilyOf<decltype(tag)>::Generator> rule(theta.begin(), d);
    body(rule);
  });
}

}  // namespace

}  // namespace trellisk

double generatorCPP(double point, int quantity, double theta, int family) {
  using namespace trellisk;
  return withFamily(family, [&](auto* tag) {
    using G = typename FamilyOf<decltype(tag)>::Generator;
    return quantityAt(G(theta), quantity, point);
  });
}

Rcpp::NumericVector generatorVecCPP(Rcpp::NumericVector points, int quantity,
                                    Rcpp::NumericVector theta, int family) {
  using namespace trellisk;
  const R_xlen_t n = points.size();
  if (theta.size() != n) wrongLength(theta.size(), n, "theta", "one per value of `points`");
  Rcpp::NumericVector result = zeroVector(n);
  const double* x = REAL(points);
  const double* th = REAL(theta);
  double* out = REAL(result);
  // The family is chosen once; each element is then what the scalar call
  // computes, by the same code.
  withFamily(family, [&](auto* tag) {
    using G = typename FamilyOf<decltype(tag)>::Generator;
    Interrupts interrupts(kCellsPerLook);
    for (R_xlen_t i = 0; i < n; ++i) {
      out[i] = quantityAt(G(th[i]), quantity, x[i]);
      interrupts.tick(1.0);
    }
  });
  return result;
}

Rcpp::NumericMatrix randGenCPP(int nSamples, int family, Rcpp::NumericVector theta,
                               Rcpp::NumericVector factorU, Rcpp::NumericMatrix coordW) {
  using namespace trellisk;
  const int n = nSamples;
  const int d = lengthOf(theta);
  // Nothing is read when there is no cell, so only then are sizes checked.
  if (n > 0 && d > 0) requireUniforms(factorU, coordW, n, d, "nSamples");
  Rcpp::NumericMatrix result = zeroMatrix(n, d);
  if (n <= 0 || d <= 0) return result;

  const Supplied in(factorU, coordW);
  double* out = result.begin();
  withRowRule(family, theta, d, [&](auto& rule) {
    Interrupts interrupts(kCellsPerLook);
    for (int i = 0; i < n; ++i) {
      double* cell = out + i;
      rule.row(in.u[i], in.w + i, in.rows, NoSkip(),
               [&](int j, double x) { cell[static_cast<R_xlen_t>(n) * j] = x; });
      interrupts.tick(d + 1.0);
    }
  });
  return result;
}

Rcpp::NumericMatrix randGenCPP_2(int nSamples, int family, Rcpp::NumericVector theta) {
  using namespace trellisk;
  const int n = nSamples;
  const int d = lengthOf(theta);
  Rcpp::NumericMatrix result = zeroMatrix(n, d);
  if (n <= 0) return result;

  // Opened before the first draw: Rcpp reads R's generator state whenever
  // a scope opens, so a scope opened after drawing would rewind the stream.
  Rcpp::RNGScope scope;
  double* out = result.begin();
  withRowRule(family, theta, d, [&](auto& rule) {
    std::vector<double> w(d > 0 ? d : 0);
    Interrupts interrupts(kCellsPerLook);
    for (int i = 0; i < n; ++i) {
      // All uniforms of a row, factor first, before any of its cells.
      const double u = uniformDraw();
      for (int j = 0; j < d; ++j) w[j] = uniformDraw();
      double* cell = out + i;
      rule.row(u, w.data(), 1, NoSkip(), [&](int j, double x) { cell[static_cast<R_xlen_t>(n) * j] = x; });
      interrupts.tick(d + 1.0);
    }
  });
  return result;
}

Rcpp::NumericMatrix randGen_ev_CPP(int nSamples, int family, Rcpp::NumericVector theta,
                                   Rcpp::NumericVector factorU, Rcpp::NumericMatrix coordW,
                                   int blockSize) {
  using namespace trellisk;
  const int n = nSamples;
  const int m = blockSize;
  const int d = blockColumns(theta, n, m);
  // factorU is part of every block even without coordinates.
  if (n > 0) requireUniforms(factorU, coordW, static_cast<R_xlen_t>(n) * m, d,
                             "nSamples * blockSize");
  Rcpp::NumericMatrix result = zeroMatrix(n, d);
  if (n <= 0 || d <= 0) return result;

  const Supplied in(factorU, coordW);
  double* out = result.begin();
  withRowRule(family, theta, d, [&](auto& rule) {
    BlockMax<typename std::decay_t<decltype(rule)>::Generator> block(rule, d, m);
    Interrupts interrupts(kCellsPerLook);
    for (int i = 0; i < n; ++i) {
      const R_xlen_t start = static_cast<R_xlen_t>(i) * m;
      rule.row(in.u[start], in.w + start, in.rows, NoSkip(),
               [&](int j, double s) { block.first(j, s); });
      for (int k = 1; k < m; ++k) {
        rule.row(in.u[start + k], in.w + start + k, in.rows, block,
                 [&](int j, double s) { block.next(j, s); });
        interrupts.tick(d + 1.0);
      }
      for (int j = 0; j < d; ++j) out[i + static_cast<R_xlen_t>(n) * j] = block[j];
      interrupts.tick(d + 1.0);
    }
  });
  return result;
}

Rcpp::NumericMatrix randGen_ev_CPP_2(int nSamples, int family, Rcpp::NumericVector theta,
                                     int blockSize) {
  using namespace trellisk;
  const int n = nSamples;
  const int m = blockSize;
  const int d = blockColumns(theta, n, m);
  Rcpp::NumericMatrix result = zeroMatrix(n, d);
  if (n <= 0 || m <= 0) return result;

  Rcpp::RNGScope scope;  // before the first draw, as in randGenCPP_2
  double* out = result.begin();
  withRowRule(family, theta, d, [&](auto& rule) {
    BlockMax<typename std::decay_t<decltype(rule)>::Generator> block(rule, d, m);
    std::vector<double> w(d > 0 ? d : 0);
    Interrupts interrupts(kCellsPerLook);
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < m; ++k) {
        const double u = uniformDraw();
        for (int j = 0; j < d; ++j) w[j] = uniformDraw();
        if (k == 0) {
          rule.row(u, w.data(), 1, NoSkip(), [&](int j, double s) { block.first(j, s); });
        } else {
          rule.row(u, w.data(), 1, block, [&](int j, double s) { block.next(j, s); });
        }
        interrupts.tick(d + 1.0);
      }
      for (int j = 0; j < d; ++j) out[i + static_cast<R_xlen_t>(n) * j] = block[j];
    }
  });
  return result;
}
