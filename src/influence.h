// The per-observation influences of the tail-dependence estimates, shared
// by their covariance and variances (ranks.cpp), the estimates of records
// with gaps (pairwise.cpp) and the moments of the fit (fit.cpp),
// so that all see the very same doubles; with the per-thread buffers and the
// batches of pairs between looks at the interrupt flag that they run in.
#ifndef TRELLISK_INFLUENCE_H
#define TRELLISK_INFLUENCE_H

#include "trellisk.h"

#include <algorithm>
#include <cmath>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace trellisk {

// The number of the calling thread within a parallel region (0 outside, or
// without OpenMP): the index of its per-thread buffers.
inline int threadNumber() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

// The number of threads of the team running the calling code (1 outside a
// parallel region, or without OpenMP): what a region that deals its work
// out by hand must deal it among, as the runtime may start fewer threads
// than asked for (a thread limit, OMP_DYNAMIC).
inline int teamSize() {
#ifdef _OPENMP
  return omp_get_num_threads();
#else
  return 1;
#endif
}

// Runs body(thread) on every thread of a team of up to `team`, once
// owners.among() has dealt the work among the team OpenMP started (the
// single construct's barrier makes the deal known to all).
template <typename Owners, typename Body>
void inDealtTeam(int team, Owners& owners, Body body) {
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
  {
#ifdef _OPENMP
#pragma omp single
#endif
    owners.among(teamSize());
    body(threadNumber());
  }
  (void)team;
}

// The team worth starting to sort d columns of n values, one column a task.
inline int sortingTeam(int threads, R_xlen_t n, int d) {
  const double perColumn = 4.0 * static_cast<double>(n) * std::fmax(1.0, std::log2(static_cast<double>(n) + 1.0));
  return teamFor(threads, perColumn * d);
}

// One observation of a column: its value and its number, what sortKeyed()
// orders.
struct Keyed {
  double value;
  int index;
};

// Each column's observations from its largest value down, and for every
// observation k the numbers of observations l with X_l >= X_k (upper) and
// with X_l > X_k (lower), NaN last, each NaN a run of its own. The two
// differ by more than one only for tied values, whose ranks are averaged.
struct SortedColumns {
  R_xlen_t n;
  std::vector<int> order;  // n per column
  std::vector<int> upper;  // n per column, by observation
  std::vector<int> lower;  // n per column, by observation
  const int* orderOf(int j) const { return order.data() + n * j; }
  const int* upperOf(int j) const { return upper.data() + n * j; }
  const int* lowerOf(int j) const { return lower.data() + n * j; }
};

// Per-thread buffers are written for every pair; with short columns two
// threads' buffers would share cache lines and keep taking them from each
// other. Every such buffer gets this many unused bytes at its end, so that
// what one thread writes never lies in a line another thread writes.
constexpr std::size_t kLinePad = 64;
template <typename T>
inline std::size_t padded(R_xlen_t count) {
  return static_cast<std::size_t>(count) + kLinePad / sizeof(T) + 1;
}

// Pairs that influenceGroup() takes side by side, and the longest records
// it takes them on.
constexpr int kInfluenceGroup = 8;
constexpr R_xlen_t kGroupedRows = 4096;

// Per-thread buffers of influence() and of the column sorts.
struct Scratch {
  std::vector<unsigned char> fromA;  // whether the pair's maximum is column a's value
  std::vector<int> cumA, cumB;       // running counts down the sorted columns
  std::vector<Keyed> keyed;
  std::vector<int> buckets;          // rankBuckets()'s counts, sized when used
  // influenceGroup()'s, a group's pairs interleaved; sized when first used.
  std::vector<int> groupFrom, groupCumA, groupCumB;
  std::vector<double> groupValue;
  explicit Scratch(R_xlen_t n)
      : fromA(padded<unsigned char>(n)), cumA(padded<int>(n + 1)), cumB(padded<int>(n + 1)) {
    keyed.reserve(padded<Keyed>(n));
  }
  void group(R_xlen_t n) {
    const R_xlen_t cells = (n + 1) * kInfluenceGroup;
    if (static_cast<R_xlen_t>(groupValue.size()) >= cells) return;
    groupFrom.assign(padded<int>(cells), 0);
    groupCumA.assign(padded<int>(cells), 0);
    groupCumB.assign(padded<int>(cells), 0);
    groupValue.assign(padded<double>(cells), 0.0);
  }
};

// Every column sorted (one thread per column), with one Scratch per thread.
SortedColumns sortColumns(const double* x, R_xlen_t n, int d, int threads,
                          std::vector<Scratch>& scratch);

// The influences of pair (a, b), times 1 / (1 - m)^2, into y[0 .. n - 1];
// returns the pair's mean maximum m.
double influence(const double* x, const SortedColumns& sorted, int a, int b, Scratch& s,
                 double* y);

// The columns' values and sorts by blocks of kInfluenceGroup columns, each
// block row by row (cell (k, c) at ((c / 8) n + k) 8 + c % 8), the last
// block filled with copies of the last column: what a row of
// influenceGroup()'s lanes reads is one load, and a group's all are one
// run of memory. 20 bytes a cell of the data.
struct BlockedColumns {
  R_xlen_t n = 0;
  int width = 0;
  std::vector<double> value;
  std::vector<int> order, upper, lower;
  void make(const double* x, const SortedColumns& sorted, int d);
};

// influence() of the pairs (a, b), (a, b + 1), ..., count of them, pair j's
// into y + j * stride: given the columns by blocks (made where the
// processor has 512-bit vectors), a pair a lane, each lane's every
// operation influence()'s in its order, so that the doubles are the same;
// without them pair by pair.
void influenceGroup(const double* x, const SortedColumns& sorted, const BlockedColumns* blocks,
                    int a, int b, int count, Scratch& s, double* y, std::size_t stride);

// influence() with known margins: the maxima less their mean, times
// 1 / (1 - m)^2; returns m.
double uniformInfluence(const double* x, R_xlen_t n, int a, int b, double* y);

// The margins policy: how each column is put on the uniform scale before
// a pair's influences are taken. Its code is what the entry points take as
// `ranks`: 0 for margins known to be uniform (the values as given), any
// other value for margins estimated by ranks. Everything that depends on
// the margins asks the policy; a new kind of margins is a new code and its
// cases here.
struct Margins {
  enum Code { kUniform = 0, kRanks = 1 };
  int code;
  static Margins of(int given) { return Margins{given != 0 ? kRanks : kUniform}; }
  // Whether the pairs' influences need each column's sort.
  bool sorts() const { return code == kRanks; }
  // An observation's margin among a pair's rows: the average rank `share`
  // of its value there, or the value itself.
  double onRows(double share, double value) const { return code == kRanks ? share : value; }
  // The influences of pair (a, b) of x (n rows, on this policy's scale, with
  // their sorts and a thread's Scratch where it needs them) into y; returns
  // the mean maximum m.
  double pairInfluence(const double* x, R_xlen_t n, const SortedColumns& sorted, int a, int b,
                       Scratch* s, double* y) const {
    return code == kRanks ? influence(x, sorted, a, b, *s, y) : uniformInfluence(x, n, a, b, y);
  }
};

// Whether x[0 .. n - 1] are a column's pseudo-observations exactly as the
// library makes them (average ranks over n + 1, no NaN); if so, count[key]
// is the number of values whose average rank is key / 2. A run of tied
// values at ascending places i .. e - 1 has key i + 1 + e, a whole number
// from 2 to 2n, and distinct runs have distinct keys and values, so the
// counts are a counting sort of the column: its order, its runs and its
// number of distinct values come from them in a pass over n, without
// comparing values. Anything else (data on another scale, a NaN, runs that
// do not match their ranks) returns false, and the column is sorted.
bool rankBuckets(const double* x, R_xlen_t n, std::vector<int>& count);

// x[0 .. n - 1] into keyed, sorted by value (ascending or descending) with
// the NaNs after every number; numbers is how many are not NaN.
void sortKeyed(const double* x, R_xlen_t n, bool descending, std::vector<Keyed>& keyed,
               R_xlen_t& numbers);

// The pseudo-observation of a run of tied values at places i .. e - 1 of
// their column's ascending order: the mean of the ranks i + 1 .. e, a
// half-integer that is exact in double, over `scale` (the rows + 1), so
// that it is rank() / (n + 1) to the bit.
inline double averageRank(R_xlen_t i, R_xlen_t e, double scale) {
  const double rank = static_cast<double>(i + 1 + e) / 2.0;
  return rank / scale;
}

// Runs body(pair, thread) for every pair, in batches between which the
// interrupt flag is looked at on the main thread. A pair is done by one
// thread from start to end, so no value depends on the number of threads.
template <typename Body>
void forEachPair(int p, R_xlen_t n, int threads, Body body) {
  const double perPair = 8.0 * static_cast<double>(n) + 1.0;
  const int batch = static_cast<int>(std::fmax(1.0, std::fmin(1e6, kInterruptWork / perPair)));
  for (int start = 0; start < p; start += batch) {
    const int end = p - start < batch ? p : start + batch;
    [[maybe_unused]] const int team = teamFor(threads, perPair * (end - start));
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 16) num_threads(team) if (team > 1)
#endif
    for (int pair = start; pair < end; ++pair) {
      const int thread = threadNumber();
      body(pair, thread);
    }
    checkInterrupt();
  }
}

// Records with gaps: every pair is estimated on its own rows, those where
// both of its columns are observed (not NaN), ranked on those rows alone.

// Each column's observed rows in ascending order of value, and their count.
struct ObservedColumns {
  R_xlen_t n;
  std::vector<int> order;  // n per column, the observed rows first
  std::vector<int> count;  // one per column
};
ObservedColumns observedColumns(const double* x, R_xlen_t n, int d, int threads);

// Whether a pair has an estimate: enough common rows, and neither column
// constant on them.
enum PairStatus { PAIR_OK = 0, PAIR_FEW_ROWS = 1, PAIR_CONSTANT_A = 2, PAIR_CONSTANT_B = 3 };

// Per-thread buffers of one pair on its rows.
struct PairScratch {
  std::vector<int> place;    // n: each row's place among the pair's rows, or -1
  std::vector<int> rows;     // the pair's rows, ascending
  std::vector<int> walk;     // one column's observed rows that are the pair's
  std::vector<double> margins;  // the pair's two columns on its rows
  SortedColumns sorted;      // the same, sorted
  Scratch scratch;
  std::vector<double> y;     // the pair's influences on its rows
  explicit PairScratch(R_xlen_t n);
};

struct PairResult {
  double m;    // mean maximum on the pair's rows
  int rows;    // their number k
  int status;  // a PairStatus
};

// Pair (a, b) on its rows, its margins there as the policy puts them (with
// ranks the average ranks on those rows over k + 1). On PAIR_OK, s.y[t] is
// the influence on row s.rows[t] (times 1 / (1 - m)^2, the pair's own, as if
// its rows were all the data); on a short or constant pair m is NA and s.y
// is not filled. minRows is at least 1.
PairResult gappedPair(const double* x, const ObservedColumns& cols, Margins margins, int a,
                      int b, int minRows, PairScratch& s);

// Whether x holds a NaN (R's NA among them).
bool hasGaps(const double* x, R_xlen_t length);

// A p x p covariance whose upper triangle holds the sums of cross products
// (crossProducts()), finished: each cell over n (then over `divisor`, where
// it is not 1), mirrored, and NA in the rows and columns of the pairs
// without an estimate (ok[q] == 0; every pair has one where ok is null).
void finishPairCovariance(double* res, const unsigned char* ok, int p, double n, double divisor,
                          int threads);

// Pair q's row of a p x 4 result of the pairs' moments: the mean maximum
// (NA without an estimate), the rows, the status and the variance.
inline void setPairMoments(double* out, int p, int q, int status, double m, int rows,
                           double variance) {
  out[q] = status == PAIR_OK ? m : NA_REAL;
  out[q + p] = static_cast<double>(rows);
  out[q + 2 * static_cast<R_xlen_t>(p)] = static_cast<double>(status);
  out[q + 3 * static_cast<R_xlen_t>(p)] = variance;
}

// Every pair's influences on the scale of all n rows under a margins
// policy, complete records and records with gaps alike: the one set-up of
// the covariances (pairwise.cpp, serial.cpp) and of the fit's moments and
// influences (fit.cpp, fit_influences.cpp). Complete records come as they
// are (`raw`: ranked here first where the policy ranks) or already as
// pseudo-observations; records with gaps (any NaN) always as they are, each
// pair put on its own rows.
class PairInfluences {
 public:
  PairInfluences(const double* x, R_xlen_t n, int d, Margins margins, bool raw, int threads);
  bool gaps() const { return gaps_; }
  // Pair (a, b)'s influences into z[0 .. n - 1]: on its k rows times n / k,
  // zero elsewhere, and zero throughout for a pair without an estimate.
  // Returns its PairStatus, with its mean maximum in m (left as it was
  // without an estimate) and the rows it rests on in rows.
  int pair(int a, int b, int minRows, int thread, double* z, double& m, int& rows);
  // The influences of pairs (a, b) to (a, b + count - 1), pair j's into
  // z + j * stride, each as pair() gives them with minRows 1: complete
  // records on ranks by influenceGroup(), any others pair by pair.
  void row(int a, int b, int count, int thread, double* z, std::size_t stride);
  // Ready for row() to take its pairs side by side with 512-bit vectors,
  // where the processor has them and the records allow (complete, on
  // ranks): 20 bytes a cell of the data more.
  void forRows(int d);

 private:
  R_xlen_t n_;
  Margins margins_;
  bool gaps_;
  const double* x_;
  std::vector<double> ranked_;
  std::vector<Scratch> scratch_;
  SortedColumns sorted_;
  std::vector<unsigned char> constant_;
  ObservedColumns cols_;
  std::vector<PairScratch> pairScratch_;
  BlockedColumns blocked_;
};

// Inline: the fit's moments take it for every pair on their hot path.
inline int PairInfluences::pair(int a, int b, int minRows, int thread, double* z, double& m, int& rows) {
  if (!gaps_) {
    rows = static_cast<int>(n_);
    int status = PAIR_OK;
    if (n_ < (minRows < 1 ? 1 : minRows)) {
      status = PAIR_FEW_ROWS;
    } else if (constant_[a] || constant_[b]) {
      status = constant_[a] ? PAIR_CONSTANT_A : PAIR_CONSTANT_B;
    }
    if (status != PAIR_OK) {
      std::fill(z, z + n_, 0.0);
      return status;
    }
    Scratch* s = scratch_.empty() ? nullptr : &scratch_[thread];
    m = margins_.pairInfluence(x_, n_, sorted_, a, b, s, z);
    return PAIR_OK;
  }
  PairScratch& s = pairScratch_[thread];
  const PairResult r = gappedPair(x_, cols_, margins_, a, b, minRows, s);
  rows = r.rows;
  std::fill(z, z + n_, 0.0);
  if (r.status != PAIR_OK) return r.status;
  m = r.m;
  const double scale = static_cast<double>(n_) / static_cast<double>(r.rows);
  for (int t = 0; t < r.rows; ++t) z[s.rows[t]] = scale * s.y[t];
  return PAIR_OK;
}

inline void PairInfluences::row(int a, int b, int count, int thread, double* z,
                                std::size_t stride) {
  if (gaps_ || !margins_.sorts() || n_ < 1) {
    for (int j = 0; j < count; ++j) {
      double m = 0.0;
      int rows = 0;
      pair(a, b + j, 1, thread, z + stride * j, m, rows);
    }
    return;
  }
  influenceGroup(x_, sorted_, blocked_.width > 0 ? &blocked_ : nullptr, a, b, count,
                 scratch_[thread], z, stride);
  for (int j = 0; j < count; ++j) {
    if (constant_[a] || constant_[b + j]) std::fill(z + stride * j, z + stride * j + n_, 0.0);
  }
}

// body(q, status, m, rows, z) for every pair q of the data as given (ranked
// here where the margins are), with z its influences on all n rows (a
// thread's buffer, valid during the call), m its mean maximum and rows the
// rows it rests on; complete records and records with gaps alike.
template <typename Body>
void forEachPairInfluence(const double* data, R_xlen_t n, int d, Margins margins, int minRows,
                          int threads, Body body) {
  const int p = ((d - 1) * d) / 2;
  const Pairs pairs(d);
  const std::size_t stride = padded<double>(n);
  std::vector<double> z(stride * threads);
  PairInfluences influences(data, n, d, margins, true, threads);
  forEachPair(p, n, threads, [&](int q, int thread) {
    double* zt = z.data() + stride * thread;
    double m = NA_REAL;
    int rows = 0;
    const int status = influences.pair(pairs.first[q], pairs.second[q], minRows, thread, zt, m, rows);
    body(q, status, m, rows, zt);
  });
}

// The pairs' moments of x's columns as a p x 4 matrix (setPairMoments()),
// each pair's variance `variance(z)` from its influences z on all n rows.
template <typename Variance>
Rcpp::NumericMatrix pairMoments(const Rcpp::NumericMatrix& x, int margins, int minRows,
                                Variance variance) {
  const int threads = requestedThreads();
  const int d = x.ncol();
  const R_xlen_t n = x.nrow();
  const int p = checkedPairs(d);
  Rcpp::NumericMatrix result = zeroMatrix(p, 4);
  if (p <= 0) return result;
  double* out = REAL(result);
  forEachPairInfluence(REAL(x), n, d, Margins::of(margins), minRows, threads,
                       [&](int q, int status, double m, int rows, const double* z) {
    setPairMoments(out, p, q, status, m, rows, status == PAIR_OK ? variance(z) : NA_REAL);
  });
  return result;
}

// The pairs' p x p covariance of x's columns: `width` values a pair, which
// values(z, row) writes from its influences z on all n rows (zero for a
// pair without an estimate), then their cross products over n, then over
// `divisor` (finishPairCovariance()).
template <typename Values>
Rcpp::NumericMatrix pairCovariance(const Rcpp::NumericMatrix& x, int margins, int minRows,
                                   double divisor, R_xlen_t width, Values values) {
  const int threads = requestedThreads();
  const int d = x.ncol();
  const R_xlen_t n = x.nrow();
  const int p = checkedPairs(d);
  Rcpp::NumericMatrix result = zeroMatrix(p, p, p <= 0);
  if (p <= 0) return result;
  // The one large buffer: p rows of `width` values.
  std::vector<double> rows(static_cast<std::size_t>(p) * width, 0.0);
  std::vector<unsigned char> ok(p);
  forEachPairInfluence(REAL(x), n, d, Margins::of(margins), minRows, threads,
                       [&](int q, int status, double, int, const double* z) {
    ok[q] = status == PAIR_OK;
    if (ok[q]) values(z, rows.data() + width * q);
  });
  double* res = REAL(result);
  crossProducts(rows.data(), width, p, res, threads);
  finishPairCovariance(res, ok.data(), p, static_cast<double>(n), divisor, threads);
  return result;
}

}  // namespace trellisk

#endif
