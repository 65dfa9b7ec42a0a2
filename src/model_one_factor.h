// The one-factor model: lambda_ab = g_a g_b, one loading g_j per column, so
// pair (a, b)'s Jacobian row holds g_b in column a and g_a in column b.
#ifndef TRELLISK_MODEL_ONE_FACTOR_H
#define TRELLISK_MODEL_ONE_FACTOR_H

#include "fit_model.h"

namespace trellisk {

constexpr int kModelOneFactor = 1;

struct OneFactor {
  const double* g;
  int d;
  // The loadings of `columns` columns (the entry's data), or as many as
  // there are loadings when columns < 0.
  static OneFactor make(const Rcpp::NumericVector& loadings, const ModelCode&, int columns) {
    if (columns < 0) {
      checkCount(loadings.size(), "`loadings`", "values");
      columns = static_cast<int>(loadings.size());
    } else {
      requireLength(loadings.size(), columns, "loadings", "one per column of pseudoObs");
    }
    return OneFactor{REAL(loadings), columns};
  }
  int columns() const { return d; }
  int parameters() const { return d; }
  double value(int a, int b) const { return g[a] * g[b]; }
  int row(int a, int b, JacobianEntry* entries) const {
    entries[0] = JacobianEntry{a, g[b]};
    entries[1] = JacobianEntry{b, g[a]};
    return 2;
  }
};

}  // namespace trellisk

#endif
