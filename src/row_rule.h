// The row rule every sampler applies, and the running block maxima:
// one sample row's cells from its factor and uniforms by the conditional
// quantile of families.h, shared by the one-factor samplers and the grouped
// one (whose groups' factors, and whose columns from them, take the same
// rule), so that a cell is the same double whichever sampler makes it.
#ifndef TRELLISK_ROW_RULE_H
#define TRELLISK_ROW_RULE_H

#include "trellisk.h"
#include "families.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace trellisk {
// As for the traits: every source compiles these as its own.
namespace {
// A negative block size is refused by R itself, as for any matrix of that
// extent (the matrix is never allocated otherwise); an empty block has no
// maximum to start from.
// Returns the coordinates, theta's length.
inline int blockColumns(const Rcpp::NumericVector& theta, int nSamples, int blockSize) {
  const int d = static_cast<int>(theta.size());
  if (blockSize < 0) zeroMatrix(blockSize, d);
  if (blockSize == 0 && nSamples > 0 && d > 0) {
    throw std::invalid_argument("`blockSize` is 0; every sample needs at least 1 draw");
  }
  return d;
}

// One cell of the linear family: its quantities cost less than a
// mispredicted branch, so both candidates are computed and the rule only
// selects between them. Comparisons with NaN are false, so a NaN f(u)
// takes the cell below it.
inline double linearCell(const Linear::Generator& g, double u, double w, double val) {
  const double inv = g.inverse(w);
  const double below = quantileBelow(u, w, g.c);
  return (w >= val) ? inv : below;
}

// Fills one sample row: cell j from u and w[j * stride]. Coordinates whose
// theta has the same bits share f(u) and f'(u), which are evaluated once
// per row (f'(u) only if some cell needs it).
template <typename G>
class RowRule {
 public:
  using Generator = G;

  RowRule(const double* theta, int d) : d_(d) {
    if (d <= 0) return;
    if (!G::kShare) {
      for (int j = 0; j < d; ++j) gen_.emplace_back(theta[j]);
      return;
    }
    std::vector<std::uint64_t> bits(d);
    for (int j = 0; j < d; ++j) std::memcpy(&bits[j], &theta[j], sizeof(double));
    std::vector<int> order(d);
    for (int j = 0; j < d; ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return bits[a] < bits[b]; });
    group_.assign(d, 0);
    int groups = 0;
    for (int r = 0; r < d; ++r) {
      if (r > 0 && bits[order[r]] == bits[order[r - 1]]) {
        group_[order[r]] = groups - 1;
      } else {
        group_[order[r]] = groups++;
      }
    }
    if (groups == d) {
      // All distinct: nothing to share, cells are computed in place.
      group_.clear();
      for (int j = 0; j < d; ++j) gen_.emplace_back(theta[j]);
    } else {
      gen_.reserve(groups);
      std::vector<char> seen(groups, 0);
      std::vector<int> first(groups, 0);
      for (int j = 0; j < d; ++j) {
        if (!seen[group_[j]]) {
          seen[group_[j]] = 1;
          first[group_[j]] = j;
        }
      }
      for (int g = 0; g < groups; ++g) gen_.emplace_back(theta[first[g]]);
      value_.assign(groups, 0.0);
      deriv_.assign(groups, 0.0);
      have_.assign(groups, 0);
    }
  }

  // `skip` may declare cells that cannot matter to the caller, by the
  // branch they are known to take, before they are computed.
  template <typename Skip, typename Sink>
  void row(double u, const double* w, R_xlen_t stride, const Skip& skip, Sink sink) {
    if constexpr (std::is_same<G, Linear::Generator>::value) {
      linearRow(u, w, stride, sink);
    } else {
      if (!group_.empty() && gen_.size() == 1 && Skip::kNever) {
        commonRow(u, w, stride, sink);
      } else {
        cellRow(u, w, stride, skip, sink);
      }
    }
  }

  const G& generator(int j) const { return gen_[group_.empty() ? j : group_[j]]; }

 private:
  template <typename Sink>
  void linearRow(double u, const double* w, R_xlen_t stride, Sink& sink) {
    for (int j = 0; j < d_; ++j) {
      const G& g = gen_[j];
      const double wj = w[j * stride];
      sink(j, linearCell(g, u, wj, g.value(u)));
    }
  }

  // One theta for all: f(u) and f'(u) once, then only the inverse of the
  // cells at or above f(u) remains to be evaluated.
  template <typename Sink>
  void commonRow(double u, const double* w, R_xlen_t stride, Sink& sink) {
    const G& g = gen_[0];
    const double val = g.value(u);
    double der = 0.0;
    bool haveDer = false;
    for (int j = 0; j < d_; ++j) {
      const double wj = w[j * stride];
      if (wj >= val) {
        sink(j, g.inverse(wj));
        continue;
      }
      if (!haveDer) {
        der = g.derivative(u, val);
        haveDer = true;
      }
      sink(j, quantileBelow(u, wj, der));
    }
  }

  // Cell by cell, the side of f(u) each falls on decided by the family's
  // quick estimate where it has one; f(u) and f'(u) shared within groups.
  template <typename Skip, typename Sink>
  void cellRow(double u, const double* w, R_xlen_t stride, const Skip& skip, Sink& sink) {
    const bool shared = !group_.empty();
    const bool quick = G::kQuick && !shared && u > 0.0 && u <= 1.0;
    const double ell = quick ? std::log(u) : 0.0;
    if (shared) {
      for (std::size_t g = 0; g < gen_.size(); ++g) {
        value_[g] = gen_[g].value(u);
        have_[g] = 0;
      }
    }
    for (int j = 0; j < d_; ++j) {
      const int gi = shared ? group_[j] : j;
      const G& g = gen_[gi];
      const double wj = w[j * stride];
      bool cellIsU = false;
      int side = 0;  // 1: w >= f(u), -1: w < f(u), 0: not known yet
      if constexpr (G::kQuick) {
        if (quick) side = g.side(ell, wj, cellIsU);
      }
      double val = 0.0;
      bool haveVal = false;
      if (side == 0) {
        val = shared ? value_[gi] : g.value(u);
        haveVal = true;
        side = (wj >= val) ? 1 : -1;
      }
      if (side > 0) {
        if (!skip.inverse(j, wj)) sink(j, g.inverse(wj));
        continue;
      }
      if (skip.below(j, u, wj)) continue;
      if (cellIsU) {
        sink(j, u);
        continue;
      }
      double der;
      if (shared) {
        if (!have_[gi]) {
          deriv_[gi] = g.derivative(u, value_[gi]);
          have_[gi] = 1;
        }
        der = deriv_[gi];
      } else {
        // f(u) is known here unless an estimate decided the side.
        der = haveVal ? g.derivative(u, val) : g.derivativeAlone(u);
      }
      sink(j, quantileBelow(u, wj, der));
    }
  }

  int d_;
  std::vector<G> gen_;       // per coordinate, or per group of equal theta
  std::vector<int> group_;   // group of each coordinate; empty if all distinct
  std::vector<double> value_, deriv_;
  std::vector<char> have_;
};

// Cells computed between two looks at the interrupt flag, a sample's row
// counting its factor too: a few milliseconds.
constexpr double kCellsPerLook = 0x1p18;

// Cells that every caller needs.
struct NoSkip {
  static constexpr bool kNever = true;
  bool inverse(int, double) const { return false; }
  bool below(int, double, double) const { return false; }
};

// Running block maximum of each column: the first power of a block is
// taken as it is (a NaN stays: nothing compares greater), later ones only
// when strictly greater.
//
// Most cells of a block cannot beat the maximum, and their power need not
// be computed: pow(., p) with p >= 1 increases on [0, inf), so a
// non-negative cell more than a relative 2^-20 below the cell that gave the
// maximum has a power below it by at least as much. That gap is many
// orders of magnitude wider than the error of any pow(), so the comparison
// would come out false anyway. Every other cell is powered and compared.
// Often such a cell need not even be computed (`inverse`, `below`).
template <typename G>
class BlockMax {
 public:
  static constexpr bool kNever = false;
  BlockMax(const RowRule<G>& rule, int d, int m)
      : rule_(rule), best_(d > 0 ? d : 0, 0.0), below_(best_), inverseBelow_(best_),
        p_(static_cast<double>(m)) {}

  void first(int j, double s) { take(j, s, std::pow(s, p_)); }

  void next(int j, double s) {
    if (s >= 0.0 && s < below_[j]) return;
    // Once the maximum is NaN nothing replaces it, and a NaN cell (whose
    // power is NaN, p >= 1) never does.
    if (std::isnan(best_[j]) || std::isnan(s)) return;
    const double v = std::pow(s, p_);
    if (v > best_[j]) take(j, s, v);
  }

  // A later cell that takes f^-1(w): its value is below the bound when w
  // is (where the family provides a bound at all).
  bool inverse(int j, double w) const {
    return std::isnan(best_[j]) || (w >= 0.0 && w < inverseBelow_[j]);
  }

  // A later cell below f(u) is u or w / f'(u) with u f'(u) > w, so with
  // w > 0 it is at most u, give or take two roundings.
  bool below(int j, double u, double w) const {
    return std::isnan(best_[j]) || (w > 0.0 && u > 0.0 && u * (1.0 + 0x1p-40) < below_[j]);
  }

  double operator[](int j) const { return best_[j]; }

 private:
  void take(int j, double s, double v) {
    best_[j] = v;
    // Only a normal positive finite cell bounds the ones that follow.
    if (s >= DBL_MIN && s <= DBL_MAX) {
      below_[j] = s - s * 0x1p-20;
      inverseBelow_[j] = rule_.generator(j).inverseBelow(below_[j]);
    } else {
      below_[j] = -HUGE_VAL;
      inverseBelow_[j] = -HUGE_VAL;
    }
  }

  const RowRule<G>& rule_;
  std::vector<double> best_, below_, inverseBelow_;
  double p_;
};

}  // namespace
}  // namespace trellisk

#endif
