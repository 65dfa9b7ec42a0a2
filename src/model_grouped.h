// The grouped model: a loading g_j per column and a share gamma_k per group,
// lambda_ab = g_a g_b within a group and g_a gamma_k gamma_l g_b across
// groups k and l. Its parameters are the d loadings, then the free shares;
// a held share (a group of one column, or the second of two groups) is 1.
// The model's details: d, each column's group (1 to K), then each group's
// place among the parameters (d + 1, ... for a free share, 0 for a held
// one).
#ifndef TRELLISK_MODEL_GROUPED_H
#define TRELLISK_MODEL_GROUPED_H

#include "fit_model.h"

#include <stdexcept>
#include <vector>

namespace trellisk {

constexpr int kModelGrouped = 2;

struct Grouped {
  const double* psi;
  int d = 0, m = 0;
  std::vector<int> group, slot;  // 0-based; slot -1 for a held share
  std::vector<double> gamma;

  static Grouped make(const Rcpp::NumericVector& parameters, const ModelCode& spec, int columns) {
    const std::vector<int>& v = spec.details;
    if (v.empty() || v[0] < 0 || static_cast<std::size_t>(v[0]) + 1 > v.size()) {
      throw std::invalid_argument("the grouped model's details must give d and each column's group");
    }
    Grouped g;
    g.d = v[0];
    if (columns >= 0 && columns != g.d) {
      requireLength(g.d, columns, "the grouped model's columns", "one per column of pseudoObs");
    }
    const int groups = static_cast<int>(v.size()) - 1 - g.d;
    g.group.resize(g.d);
    for (int j = 0; j < g.d; ++j) {
      if (v[1 + j] < 1 || v[1 + j] > groups) {
        throw std::invalid_argument("the grouped model's groups must be whole numbers from 1 to K");
      }
      g.group[j] = v[1 + j] - 1;
    }
    g.m = g.d;
    g.slot.assign(groups, -1);
    for (int k = 0; k < groups; ++k) {
      const int s = v[1 + g.d + k];
      if (s != 0 && (s <= g.d || s > g.d + groups)) {
        throw std::invalid_argument("the grouped model's shares must follow the loadings");
      }
      if (s != 0) {
        g.slot[k] = s - 1;
        g.m = std::max(g.m, s);
      }
    }
    requireLength(parameters.size(), g.m, "the grouped model's parameters",
                  "the loadings and the free shares");
    g.psi = REAL(parameters);
    g.gamma.assign(groups, 1.0);
    for (int k = 0; k < groups; ++k) {
      if (g.slot[k] >= 0) g.gamma[k] = g.psi[g.slot[k]];
    }
    return g;
  }
  int columns() const { return d; }
  int parameters() const { return m; }
  double value(int a, int b) const {
    const int ka = group[a], kb = group[b];
    const double within = psi[a] * psi[b];
    return ka == kb ? within : within * (gamma[ka] * gamma[kb]);
  }
  int row(int a, int b, JacobianEntry* entries) const {
    const int ka = group[a], kb = group[b];
    if (ka == kb) {
      entries[0] = JacobianEntry{a, psi[b]};
      entries[1] = JacobianEntry{b, psi[a]};
      return 2;
    }
    const double s = gamma[ka] * gamma[kb];
    entries[0] = JacobianEntry{a, psi[b] * s};
    entries[1] = JacobianEntry{b, psi[a] * s};
    int count = 2;
    const double both = psi[a] * psi[b];
    if (slot[ka] >= 0) entries[count++] = JacobianEntry{slot[ka], both * gamma[kb]};
    if (slot[kb] >= 0) entries[count++] = JacobianEntry{slot[kb], both * gamma[ka]};
    return count;
  }
};

}  // namespace trellisk

#endif
