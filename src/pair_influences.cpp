// The per-pair influence set-up shared by every route (see PairInfluences in
// influence.h): the columns' preparation once, then each pair's influences
// on all n rows under the margins policy.
#include "trellisk.h"
#include "influence.h"

#include <algorithm>
#include <vector>

namespace trellisk {
namespace {

// Each column's pseudo-observations (average ranks over n + 1), as the
// estimate ranks complete records.
std::vector<double> rankColumns(const double* x, R_xlen_t n, int d) {
  std::vector<double> u(static_cast<std::size_t>(n) * d);
  std::vector<Keyed> keyed;
  const double scale = static_cast<double>(n) + 1.0;
  for (int j = 0; j < d; ++j) {
    R_xlen_t numbers = 0;
    sortKeyed(x + n * j, n, false, keyed, numbers);
    double* col = u.data() + n * j;
    R_xlen_t i = 0;
    while (i < n) {
      R_xlen_t e = i + 1;
      while (e < n && keyed[e].value == keyed[i].value) ++e;
      const double share = averageRank(i, e, scale);
      for (R_xlen_t t = i; t < e; ++t) col[keyed[t].index] = share;
      i = e;
    }
  }
  return u;
}

bool constantColumn(const double* x, R_xlen_t n) {
  for (R_xlen_t t = 1; t < n; ++t) {
    if (x[t] != x[0]) return false;
  }
  return true;
}

}  // namespace

PairInfluences::PairInfluences(const double* x, R_xlen_t n, int d, Margins margins, bool raw,
                               int threads)
    : n_(n), margins_(margins), gaps_(hasGaps(x, n * d)), x_(x) {
  if (gaps_) {
    cols_ = observedColumns(x, n, d, threads);
    pairScratch_.assign(threads, PairScratch(n));
    return;
  }
  // Complete records: the columns on the policy's scale, their sorts where
  // it needs them, and which columns are constant (a rank of a constant
  // column is constant too).
  if (margins_.sorts()) {
    if (raw) {
      ranked_ = rankColumns(x, n, d);
      x_ = ranked_.data();
    }
    scratch_.assign(threads, Scratch(n));
    sorted_ = sortColumns(x_, n, d, threads, scratch_);
  }
  constant_.resize(d);
  for (int j = 0; j < d; ++j) constant_[j] = constantColumn(x + n * j, n);
}

void PairInfluences::forRows(int d) {
  // Long records go pair by pair: there a pair's own work is long enough,
  // and the group's buffers (160 bytes a row a thread) and the copy would
  // grow with n.
  if (gaps_ || !margins_.sorts() || d < 2 || n_ > kGroupedRows || !vector512()) return;
  blocked_.make(x_, sorted_, d);
}

}  // namespace trellisk
