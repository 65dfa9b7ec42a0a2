// The grouped (nested) model's sampler at a finite block: each draw makes
// every group's factor from the common factor by the family's conditional
// quantile with the group's parameter phi_k, and every column from its
// group's factor by the same rule with its theta_j. The rule is the one
// the one-factor samplers apply (row_rule.h), cell for cell.
//
// A group whose generator is the constant 1 (f(0) = 1: phi at the top of
// the linear and power families) has the conditional law of a point mass
// at the factor: its factor is the common one, exactly, and it takes no
// uniform. Every other group takes one, the sine's top included (its
// f'(1) is 0, so the group is tied to the common factor in the limit, but
// not at a finite block).
//
// Per draw the uniforms are taken in this order: the common factor, then
// one per group that takes one, in the groups' order, then one per column
// in the columns' order. Supplied uniforms are read at the same places:
// draw r takes factorU[r], row r of groupV (its column k for group k) and
// row r of coordW.
#include "trellisk.h"
#include "families.h"
#include "row_rule.h"

#include <stdexcept>
#include <vector>

namespace trellisk {
namespace {

// The structure common to both entry points: members of each group (in
// the columns' order), where each column's uniform sits once the columns
// are laid out group after group, and which groups take a uniform.
struct Layout {
  int d = 0, groups = 0;
  std::vector<int> offset;                // first slot of each group, and d
  std::vector<int> slot;                  // slot of each column
  std::vector<int> column;                // column of each slot
  std::vector<int> drawing;               // the groups that take a uniform, in order
  std::vector<double> theta, drawingPhi;  // theta by slot; phi of the drawing groups
};

template <typename G>
Layout layoutOf(const Rcpp::NumericVector& theta, const Rcpp::IntegerVector& group,
                const Rcpp::NumericVector& groupTheta) {
  Layout l;
  l.d = static_cast<int>(theta.size());
  l.groups = static_cast<int>(groupTheta.size());
  if (group.size() != theta.size()) {
    throw std::invalid_argument("group must have one entry per column of theta");
  }
  std::vector<int> count(l.groups, 0);
  for (int j = 0; j < l.d; ++j) {
    const int k = group[j];
    if (k == NA_INTEGER || k < 1 || k > l.groups) {
      throw std::invalid_argument("group must hold whole numbers from 1 to length(groupTheta)");
    }
    ++count[k - 1];
  }
  l.offset.assign(l.groups + 1, 0);
  for (int k = 0; k < l.groups; ++k) l.offset[k + 1] = l.offset[k] + count[k];
  std::vector<int> next(l.offset.begin(), l.offset.end() - 1);
  l.slot.resize(l.d);
  l.column.resize(l.d);
  l.theta.resize(l.d);
  for (int j = 0; j < l.d; ++j) {
    const int s = next[group[j] - 1]++;
    l.slot[j] = s;
    l.column[s] = j;
    l.theta[s] = theta[j];
  }
  for (int k = 0; k < l.groups; ++k) {
    if (!(G(groupTheta[k]).value(0.0) == 1.0)) {
      l.drawing.push_back(k);
      l.drawingPhi.push_back(groupTheta[k]);
    }
  }
  return l;
}

// The rules of one family: the drawing groups' factors from the common
// one, and each group's columns from its factor, with the factors of the
// current draw.
template <typename G>
struct GroupedRule {
  const Layout& l;
  RowRule<G> factors;
  std::vector<RowRule<G>> columns;
  std::vector<double> factor;  // per group, the current draw's

  explicit GroupedRule(const Layout& layout)
      : l(layout), factors(layout.drawingPhi.data(), static_cast<int>(layout.drawing.size())),
        factor(layout.groups, 0.0) {
    columns.reserve(l.groups);
    for (int k = 0; k < l.groups; ++k) {
      columns.emplace_back(l.theta.data() + l.offset[k], l.offset[k + 1] - l.offset[k]);
    }
  }

  // The factors of a draw from its common factor u and the drawing groups'
  // uniforms v[i * stride].
  void makeFactors(double u, const double* v, R_xlen_t stride) {
    std::fill(factor.begin(), factor.end(), u);
    if (l.drawing.empty()) return;
    factors.row(u, v, stride, NoSkip(), [&](int i, double x) { factor[l.drawing[i]] = x; });
  }
};

// Supplied uniforms: `rows` values of the common factor, rows x groups of
// the groups' and rows x d of the columns'.
void requireGrouped(const Rcpp::NumericVector& factorU, const Rcpp::NumericMatrix& groupV,
                    const Rcpp::NumericMatrix& coordW, R_xlen_t rows, const Layout& l) {
  const char* why = "nSamples * blockSize";
  if (factorU.size() < rows) tooShort(factorU.size(), rows, "factorU", why, "values");
  if (!l.drawing.empty()) {
    if (groupV.nrow() < rows) tooShort(groupV.nrow(), rows, "groupV", why, "rows");
    if (groupV.ncol() < l.groups) {
      tooShort(groupV.ncol(), l.groups, "groupV", "length of groupTheta", "columns");
    }
  }
  if (l.d <= 0) return;
  if (coordW.nrow() < rows) tooShort(coordW.nrow(), rows, "coordW", why, "rows");
  if (coordW.ncol() < l.d) tooShort(coordW.ncol(), l.d, "coordW", "length of theta", "columns");
}

// The sampler proper. `next(u, v, w)` fills the next draw's common factor,
// drawing groups' uniforms (v, one per drawing group) and the columns'
// uniforms (w, by slot).
template <typename G, typename Next>
void sampleGrouped(const Layout& l, int n, int m, double* out, Next next) {
  GroupedRule<G> rule(l);
  std::vector<BlockMax<G>> block;
  block.reserve(l.groups);
  for (int k = 0; k < l.groups; ++k) {
    block.emplace_back(rule.columns[k], l.offset[k + 1] - l.offset[k], m);
  }
  std::vector<double> v(l.drawing.size()), w(l.d > 0 ? l.d : 0);
  double u = 0.0;
  Interrupts interrupts(kCellsPerLook);
  const double work = l.d + 1.0 + static_cast<double>(l.drawing.size());
  for (int i = 0; i < n; ++i) {
    for (int r = 0; r < m; ++r) {
      next(u, v.data(), w.data());
      rule.makeFactors(u, v.data(), 1);
      for (int k = 0; k < l.groups; ++k) {
        const double* wk = w.data() + l.offset[k];
        BlockMax<G>& b = block[k];
        if (r == 0) {
          rule.columns[k].row(rule.factor[k], wk, 1, NoSkip(),
                              [&](int j, double s) { b.first(j, s); });
        } else {
          rule.columns[k].row(rule.factor[k], wk, 1, b, [&](int j, double s) { b.next(j, s); });
        }
      }
      interrupts.tick(work);
    }
    for (int k = 0; k < l.groups; ++k) {
      for (int s = l.offset[k]; s < l.offset[k + 1]; ++s) {
        out[i + static_cast<R_xlen_t>(n) * l.column[s]] = block[k][s - l.offset[k]];
      }
    }
  }
}

}  // namespace
}  // namespace trellisk

Rcpp::NumericMatrix randGenGroupedCPP(int nSamples, int family, Rcpp::NumericVector theta,
                                      Rcpp::IntegerVector group, Rcpp::NumericVector groupTheta,
                                      Rcpp::NumericVector factorU, Rcpp::NumericMatrix groupV,
                                      Rcpp::NumericMatrix coordW, int blockSize) {
  using namespace trellisk;
  const int n = nSamples;
  const int m = blockSize;
  return withFamily(family, [&](auto* tag) {
    using G = typename FamilyOf<decltype(tag)>::Generator;
    const Layout l = layoutOf<G>(theta, group, groupTheta);
    blockColumns(theta, n, m);
    if (n > 0 && l.d > 0) requireGrouped(factorU, groupV, coordW, static_cast<R_xlen_t>(n) * m, l);
    Rcpp::NumericMatrix result = zeroMatrix(n, l.d);
    if (n <= 0 || l.d <= 0) return result;
    const double* pu = factorU.begin();
    const double* pv = groupV.begin();
    const double* pw = coordW.begin();
    const R_xlen_t vrows = groupV.nrow(), wrows = coordW.nrow();
    R_xlen_t r = 0;
    sampleGrouped<G>(l, n, m, result.begin(), [&](double& u, double* v, double* w) {
      u = pu[r];
      for (std::size_t i = 0; i < l.drawing.size(); ++i) v[i] = pv[r + vrows * l.drawing[i]];
      for (int j = 0; j < l.d; ++j) w[l.slot[j]] = pw[r + wrows * j];
      ++r;
    });
    return result;
  });
}

Rcpp::NumericMatrix randGenGroupedCPP_2(int nSamples, int family, Rcpp::NumericVector theta,
                                        Rcpp::IntegerVector group, Rcpp::NumericVector groupTheta,
                                        int blockSize) {
  using namespace trellisk;
  const int n = nSamples;
  const int m = blockSize;
  return withFamily(family, [&](auto* tag) {
    using G = typename FamilyOf<decltype(tag)>::Generator;
    const Layout l = layoutOf<G>(theta, group, groupTheta);
    blockColumns(theta, n, m);
    Rcpp::NumericMatrix result = zeroMatrix(n, l.d);
    if (n <= 0 || m <= 0) return result;
    // Opened before the first draw, as in the one-factor samplers.
    Rcpp::RNGScope scope;
    const std::size_t drawing = l.drawing.size();
    sampleGrouped<G>(l, n, m, result.begin(), [&](double& u, double* v, double* w) {
      u = uniformDraw();
      for (std::size_t i = 0; i < drawing; ++i) v[i] = uniformDraw();
      for (int j = 0; j < l.d; ++j) w[l.slot[j]] = uniformDraw();
    });
    return result;
  });
}
