// The covariance of the pairwise tail-dependence estimates when the margins
// are estimated by ranks, and the variances alone for either kind of
// margins.
//
// With ranks, observation k moves the mean maximum m of pair (a, b) not only
// through its own maximum M_k but through the ranks of every other
// observation: its influence is
//   IF(k) = M_k - m + A_k + B_k,
//   A_k = (1/n) sum over l with X_la >= X_lb of (1{X_ka <= X_la} - X_la),
//   B_k = (1/n) sum over l with X_lb >  X_la of (1{X_kb <= X_lb} - X_lb).
// The counts in A and B are running counts down one column's sorted order,
// so every pair costs O(n) once each column is sorted. Scaled by the
// derivative 1 / (1 - m)^2, the influences of all pairs feed the same blocked
// kernel as the estimate with known margins; the covariance is their mean
// cross product. The work of a pair is done by one thread from start to end,
// so no value depends on the number of threads.
#include "trellisk.h"
#include "influence.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#ifdef TRELLISK_AVX
#include <immintrin.h>
#endif

#ifdef _OPENMP
#include <omp.h>
#endif

namespace trellisk {

void sortKeyed(const double* x, R_xlen_t n, bool descending, std::vector<Keyed>& keyed,
               R_xlen_t& numbers) {
  keyed.resize(n);
  for (R_xlen_t k = 0; k < n; ++k) keyed[k] = Keyed{x[k], static_cast<int>(k)};
  // A NaN compares false with everything, which std::sort must never see.
  auto nan = std::partition(keyed.begin(), keyed.end(),
                            [](const Keyed& e) { return !std::isnan(e.value); });
  if (descending) {
    std::sort(keyed.begin(), nan, [](const Keyed& a, const Keyed& b) { return a.value > b.value; });
  } else {
    std::sort(keyed.begin(), nan, [](const Keyed& a, const Keyed& b) { return a.value < b.value; });
  }
  numbers = nan - keyed.begin();
}

namespace {

// The key of a value that may be a pseudo-observation, or 0 if it is not
// one (NaN fails the range test; the value must be its rank's own double).
inline R_xlen_t rankKey(double value, R_xlen_t n, double scale) {
  const double twice = 2.0 * (value * scale);
  if (!(twice >= 1.5 && twice <= 2.0 * static_cast<double>(n) + 0.5)) return 0;
  const R_xlen_t key = static_cast<R_xlen_t>(std::llround(twice));
  return (static_cast<double>(key) / 2.0) / scale == value ? key : 0;
}

}  // namespace

bool rankBuckets(const double* x, R_xlen_t n, std::vector<int>& count) {
  const double scale = static_cast<double>(n) + 1.0;
  // Data on any other scale fail at once, before the counts are cleared.
  if (n > 0 && rankKey(x[0], n, scale) == 0) return false;
  count.assign(static_cast<std::size_t>(2 * n + 2), 0);
  for (R_xlen_t k = 0; k < n; ++k) {
    const R_xlen_t key = rankKey(x[k], n, scale);
    if (key == 0) return false;
    ++count[key];
  }
  R_xlen_t below = 0;
  for (R_xlen_t key = 2; key <= 2 * n; ++key) {
    const int c = count[key];
    if (c == 0) continue;
    if (key != 2 * below + 1 + c) return false;
    below += c;
  }
  return true;
}

namespace {

// The column's order from rankBuckets()'s counts, with the runs' bounds as
// sortColumn() gives them; the order within a run is the observations'.
void bucketColumn(const double* x, R_xlen_t n, std::vector<int>& count, int* order, int* upper,
                  int* lower) {
  const double scale = static_cast<double>(n) + 1.0;
  for (R_xlen_t k = 0; k < n; ++k) {
    const R_xlen_t key = static_cast<R_xlen_t>(std::llround(2.0 * (x[k] * scale)));
    // Ascending places i .. e - 1 are descending places n - e .. n - i - 1.
    const R_xlen_t c = count[key];
    const R_xlen_t i = (key - 1 - c) / 2;
    lower[k] = static_cast<int>(n - (i + c));
    upper[k] = static_cast<int>(n - i);
  }
  // The counts become each run's next free place in descending order.
  for (R_xlen_t k = 0; k < n; ++k) {
    count[static_cast<R_xlen_t>(std::llround(2.0 * (x[k] * scale)))] = lower[k];
  }
  for (R_xlen_t k = 0; k < n; ++k) {
    const R_xlen_t key = static_cast<R_xlen_t>(std::llround(2.0 * (x[k] * scale)));
    order[count[key]++] = static_cast<int>(k);
  }
}

void sortColumn(const double* x, R_xlen_t n, std::vector<Keyed>& keyed, int* order,
                int* upper, int* lower) {
  R_xlen_t numbers = 0;
  sortKeyed(x, n, true, keyed, numbers);
  R_xlen_t i = 0;
  while (i < n) {
    R_xlen_t e = i + 1;
    if (i < numbers) {
      while (e < numbers && keyed[e].value == keyed[i].value) ++e;
    }
    for (R_xlen_t t = i; t < e; ++t) {
      order[t] = keyed[t].index;
      upper[keyed[t].index] = static_cast<int>(e);
      lower[keyed[t].index] = static_cast<int>(i);
    }
    i = e;
  }
}

}  // namespace

// The influences of pair (a, b), times 1 / (1 - m)^2, into y[0 .. n - 1].
// The count of l with X_la >= X_ka among those whose maximum is X_la is the
// running count of such l down column a's order, read at the number of
// observations at or above X_ka. Average ranks move a tied value by half a
// step for each other member of its run, so a tie l != k counts 1/2: twice
// the count is the running count read at both ends of k's run plus k's own
// term, an integer, and halving it is exact. Without ties the two ends are
// one apart and the result is the plain count to the bit.
double influence(const double* x, const SortedColumns& sorted, int a, int b, Scratch& s,
                 double* y) {
  const R_xlen_t n = sorted.n;
  const double nd = static_cast<double>(n);
  const double* xa = x + n * a;
  const double* xb = x + n * b;
  unsigned char* fromA = s.fromA.data();
  double sum = 0.0, sumA = 0.0, sumB = 0.0;
  for (R_xlen_t k = 0; k < n; ++k) {
    // The column of the maximum by the rule of every estimate (takesA()).
    // Which column wins is a coin toss for most data, so the value is chosen
    // by masking bits rather than by a branch that would be mispredicted
    // half the time.
    const bool ia = takesA(xa[k], xb[k]);
    fromA[k] = ia ? 1 : 0;
    std::uint64_t ba, bb;
    std::memcpy(&ba, xa + k, 8);
    std::memcpy(&bb, xb + k, 8);
    const std::uint64_t mask = 0 - static_cast<std::uint64_t>(ia);
    const std::uint64_t bm = (ba & mask) | (bb & ~mask);
    const std::uint64_t bOnlyA = ba & mask;
    const std::uint64_t bOnlyB = bb & ~mask;
    double m, onlyA, onlyB;
    std::memcpy(&m, &bm, 8);
    std::memcpy(&onlyA, &bOnlyA, 8);
    std::memcpy(&onlyB, &bOnlyB, 8);
    y[k] = m;
    sum += m;
    sumA += onlyA;
    sumB += onlyB;
  }
  const double m = sum / nd;
  int* cumA = s.cumA.data();
  int* cumB = s.cumB.data();
  const int* orderA = sorted.orderOf(a);
  const int* orderB = sorted.orderOf(b);
  cumA[0] = 0;
  cumB[0] = 0;
  for (R_xlen_t t = 0; t < n; ++t) {
    cumA[t + 1] = cumA[t] + fromA[orderA[t]];
    cumB[t + 1] = cumB[t] + (1 - fromA[orderB[t]]);
  }
  const int* upperA = sorted.upperOf(a);
  const int* upperB = sorted.upperOf(b);
  const int* lowerA = sorted.lowerOf(a);
  const int* lowerB = sorted.lowerOf(b);
  const double slope = 1.0 / ((1.0 - m) * (1.0 - m));
  const double inv = 1.0 / nd;
  for (R_xlen_t k = 0; k < n; ++k) {
    const int ownA = fromA[k];
    const double countA = 0.5 * static_cast<double>(cumA[lowerA[k]] + cumA[upperA[k]] + ownA);
    const double countB =
        0.5 * static_cast<double>(cumB[lowerB[k]] + cumB[upperB[k]] + (1 - ownA));
    const double termA = (countA - sumA) * inv;
    const double termB = (countB - sumB) * inv;
    y[k] = (((y[k] - m) + termA) + termB) * slope;
  }
  return m;
}

void BlockedColumns::make(const double* x, const SortedColumns& sorted, int d) {
  constexpr int P = kInfluenceGroup;
  n = sorted.n;
  width = (d + P - 1) / P * P;
  const std::size_t cells = static_cast<std::size_t>(n) * width;
  value.assign(cells, 0.0);
  order.assign(cells, 0);
  upper.assign(cells, 0);
  lower.assign(cells, 0);
  for (int c = 0; c < width; ++c) {
    // Lanes past the last column read its copies.
    const int from = c < d ? c : d - 1;
    const double* xc = x + n * from;
    const int* oc = sorted.orderOf(from);
    const int* uc = sorted.upperOf(from);
    const int* lc = sorted.lowerOf(from);
    for (R_xlen_t k = 0; k < n; ++k) {
      const std::size_t at = (static_cast<std::size_t>(c / P) * n + k) * P + c % P;
      value[at] = xc[k];
      order[at] = oc[k];
      upper[at] = uc[k];
      lower[at] = lc[k];
    }
  }
}

#ifdef TRELLISK_AVX
namespace {

// influenceGroup() with 512-bit vectors: lane j holds pair (a, 8 tile + j)
// in every vector, each lane performing influence()'s operations on its
// pair in influence()'s order (the maxima's and the column-only sums taken
// in ascending k, the counts exact in integers, the same products and
// quotients), so that a lane's doubles are influence()'s. Column
// 8 tile + j's values at row k are lane j of one load from the copy's
// block `tile`; lanes first .. first + count - 1 are written out.
__attribute__((target("avx2,avx512f"))) void influenceGroup512(
    const double* x, const SortedColumns& sorted, const BlockedColumns& blocks, int a, int tile,
    int first, int count, Scratch& s, double* y, std::size_t stride) {
  constexpr int P = kInfluenceGroup;
  const R_xlen_t n = sorted.n;
  const int ni = static_cast<int>(n);
  const std::size_t width = kInfluenceGroup;
  const std::size_t block = static_cast<std::size_t>(tile) * n * kInfluenceGroup;
  const double* xa = x + n * a;
  const int* orderA = sorted.orderOf(a);
  const int* upperA = sorted.upperOf(a);
  const int* lowerA = sorted.lowerOf(a);
  const double* xb = blocks.value.data() + block;
  const int* orderB = blocks.order.data() + block;
  const int* upperB = blocks.upper.data() + block;
  const int* lowerB = blocks.lower.data() + block;
  alignas(32) int lane[P];
  for (int j = 0; j < P; ++j) lane[j] = j;
  const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i*>(lane));
  const __m256i one = _mm256_set1_epi32(1);
  s.group(n);
  int* fromA = s.groupFrom.data();     // [k][j], 1 where the maximum is column a's
  double* value = s.groupValue.data();  // [k][j], the maxima, then the influences
  __m512d sum = _mm512_setzero_pd(), sumA = sum, sumB = sum;
  for (int k = 0; k < ni; ++k) {
    const __m512d va = _mm512_set1_pd(xa[k]);
    const __m512d vb = _mm512_loadu_pd(xb + width * k);
    // takesA(a, b): b <= a, false for a NaN.
    const __mmask8 ia = _mm512_cmp_pd_mask(vb, va, _CMP_LE_OQ);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(fromA + P * k),
                        _mm512_cvtepi64_epi32(_mm512_maskz_set1_epi64(ia, 1)));
    const __m512d m = _mm512_mask_blend_pd(ia, vb, va);
    _mm512_storeu_pd(value + P * k, m);
    sum = _mm512_add_pd(sum, m);
    sumA = _mm512_add_pd(sumA, _mm512_maskz_mov_pd(ia, va));
    sumB = _mm512_add_pd(sumB, _mm512_maskz_mov_pd(static_cast<__mmask8>(~ia), vb));
  }
  const __m512d unit = _mm512_set1_pd(1.0);
  const __m512d m = _mm512_div_pd(sum, _mm512_set1_pd(static_cast<double>(n)));
  const __m512d rest = _mm512_sub_pd(unit, m);
  const __m512d slope = _mm512_div_pd(unit, _mm512_mul_pd(rest, rest));
  int* cumA = s.groupCumA.data();  // [t][j]
  int* cumB = s.groupCumB.data();
  __m256i ca = _mm256_setzero_si256(), cb = ca;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(cumA), ca);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(cumB), cb);
  for (int t = 0; t < ni; ++t) {
    ca = _mm256_add_epi32(
        ca, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fromA + P * orderA[t])));
    const __m256i rowB = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(orderB + width * t));
    const __m256i ownB =
        _mm256_i32gather_epi32(fromA, _mm256_add_epi32(_mm256_slli_epi32(rowB, 3), lanes), 4);
    cb = _mm256_add_epi32(cb, _mm256_sub_epi32(one, ownB));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cumA + P * (t + 1)), ca);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cumB + P * (t + 1)), cb);
  }
  const __m512d inv = _mm512_set1_pd(1.0 / static_cast<double>(n));
  const __m512d half = _mm512_set1_pd(0.5);
  for (int k = 0; k < ni; ++k) {
    const __m256i own = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fromA + P * k));
    const __m256i la = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cumA + P * lowerA[k]));
    const __m256i ua = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cumA + P * upperA[k]));
    const __m256i lowB = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lowerB + width * k));
    const __m256i upB = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(upperB + width * k));
    const __m256i lb =
        _mm256_i32gather_epi32(cumB, _mm256_add_epi32(_mm256_slli_epi32(lowB, 3), lanes), 4);
    const __m256i ub =
        _mm256_i32gather_epi32(cumB, _mm256_add_epi32(_mm256_slli_epi32(upB, 3), lanes), 4);
    const __m512d countA = _mm512_mul_pd(
        half, _mm512_cvtepi32_pd(_mm256_add_epi32(_mm256_add_epi32(la, ua), own)));
    const __m512d countB = _mm512_mul_pd(
        half, _mm512_cvtepi32_pd(
                  _mm256_add_epi32(_mm256_add_epi32(lb, ub), _mm256_sub_epi32(one, own))));
    const __m512d termA = _mm512_mul_pd(_mm512_sub_pd(countA, sumA), inv);
    const __m512d termB = _mm512_mul_pd(_mm512_sub_pd(countB, sumB), inv);
    const __m512d v = _mm512_loadu_pd(value + P * k);
    _mm512_storeu_pd(value + P * k, _mm512_mul_pd(
        _mm512_add_pd(_mm512_add_pd(_mm512_sub_pd(v, m), termA), termB), slope));
  }
  // Out pair by pair: eight rows of the lanes at a time turned into eight
  // runs of a pair's values (moves only).
  int k = 0;
  for (; k + 8 <= ni; k += 8) {
    const double* v = value + P * k;
    const __m512d t0 = _mm512_unpacklo_pd(_mm512_loadu_pd(v), _mm512_loadu_pd(v + 8));
    const __m512d t1 = _mm512_unpackhi_pd(_mm512_loadu_pd(v), _mm512_loadu_pd(v + 8));
    const __m512d t2 = _mm512_unpacklo_pd(_mm512_loadu_pd(v + 16), _mm512_loadu_pd(v + 24));
    const __m512d t3 = _mm512_unpackhi_pd(_mm512_loadu_pd(v + 16), _mm512_loadu_pd(v + 24));
    const __m512d t4 = _mm512_unpacklo_pd(_mm512_loadu_pd(v + 32), _mm512_loadu_pd(v + 40));
    const __m512d t5 = _mm512_unpackhi_pd(_mm512_loadu_pd(v + 32), _mm512_loadu_pd(v + 40));
    const __m512d t6 = _mm512_unpacklo_pd(_mm512_loadu_pd(v + 48), _mm512_loadu_pd(v + 56));
    const __m512d t7 = _mm512_unpackhi_pd(_mm512_loadu_pd(v + 48), _mm512_loadu_pd(v + 56));
    const __m512d u0 = _mm512_shuffle_f64x2(t0, t2, 0x88);
    const __m512d u1 = _mm512_shuffle_f64x2(t1, t3, 0x88);
    const __m512d u2 = _mm512_shuffle_f64x2(t0, t2, 0xdd);
    const __m512d u3 = _mm512_shuffle_f64x2(t1, t3, 0xdd);
    const __m512d u4 = _mm512_shuffle_f64x2(t4, t6, 0x88);
    const __m512d u5 = _mm512_shuffle_f64x2(t5, t7, 0x88);
    const __m512d u6 = _mm512_shuffle_f64x2(t4, t6, 0xdd);
    const __m512d u7 = _mm512_shuffle_f64x2(t5, t7, 0xdd);
    __m512d lane[P];
    lane[0] = _mm512_shuffle_f64x2(u0, u4, 0x88);
    lane[1] = _mm512_shuffle_f64x2(u1, u5, 0x88);
    lane[2] = _mm512_shuffle_f64x2(u2, u6, 0x88);
    lane[3] = _mm512_shuffle_f64x2(u3, u7, 0x88);
    lane[4] = _mm512_shuffle_f64x2(u0, u4, 0xdd);
    lane[5] = _mm512_shuffle_f64x2(u1, u5, 0xdd);
    lane[6] = _mm512_shuffle_f64x2(u2, u6, 0xdd);
    lane[7] = _mm512_shuffle_f64x2(u3, u7, 0xdd);
    for (int j = 0; j < count; ++j) _mm512_storeu_pd(y + stride * j + k, lane[first + j]);
  }
  for (int j = 0; j < count; ++j) {
    double* yj = y + stride * j;
    for (int r = k; r < ni; ++r) yj[r] = value[P * r + first + j];
  }
}

}  // namespace
#endif

void influenceGroup(const double* x, const SortedColumns& sorted, const BlockedColumns* blocks,
                    int a, int b, int count, Scratch& s, double* y, std::size_t stride) {
#ifdef TRELLISK_AVX
  if (blocks != nullptr) {
    // By whole blocks of the copy: the lanes before b and past the last
    // pair compute pairs whose results are not written.
    while (count > 0) {
      const int first = b % kInfluenceGroup;
      const int c = count < kInfluenceGroup - first ? count : kInfluenceGroup - first;
      // Eight lanes cost some three pairs alone: fewer pairs go one by one.
      if (c >= 3) {
        influenceGroup512(x, sorted, *blocks, a, b / kInfluenceGroup, first, c, s, y, stride);
      } else {
        for (int j = 0; j < c; ++j) influence(x, sorted, a, b + j, s, y + stride * j);
      }
      b += c;
      count -= c;
      y += stride * c;
    }
    return;
  }
#endif
  for (int j = 0; j < count; ++j) influence(x, sorted, a, b + j, s, y + stride * j);
}

double uniformInfluence(const double* x, R_xlen_t n, int a, int b, double* y) {
  const double* xa = x + n * a;
  const double* xb = x + n * b;
  double sum = 0.0;
  for (R_xlen_t k = 0; k < n; ++k) {
    const double m = pairMaximum(xa[k], xb[k]);
    y[k] = m;
    sum += m;
  }
  const double m = sum / static_cast<double>(n);
  const double slope = 1.0 / ((1.0 - m) * (1.0 - m));
  for (R_xlen_t k = 0; k < n; ++k) y[k] = (y[k] - m) * slope;
  return m;
}

namespace {

// The variance of the estimate with known margins, by the operations of the
// full covariance's diagonal cell: maxima summed in ascending k, their
// squares likewise, then the delta-method formula.
double uniformVariance(const double* x, R_xlen_t n, int a, int b) {
  const double* xa = x + n * a;
  const double* xb = x + n * b;
  double sum = 0.0, squares = 0.0;
  for (R_xlen_t k = 0; k < n; ++k) {
    const double m = pairMaximum(xa[k], xb[k]);
    sum += m;
    squares += m * m;
  }
  const double nd = static_cast<double>(n);
  const double m = sum / nd;
  const double lambda = 3.0 - (1.0 / (1.0 - m));
  const double t = 3.0 - lambda;
  const double y = 2.0 - lambda;
  const double w = t * t;
  return ((t * t) * w) * ((squares / nd) - ((y * y) / (t * t)));
}

}  // namespace

SortedColumns sortColumns(const double* x, R_xlen_t n, int d, int threads,
                          std::vector<Scratch>& scratch) {
  SortedColumns sorted;
  sorted.n = n;
  sorted.order.resize(static_cast<std::size_t>(n) * d);
  sorted.upper.resize(static_cast<std::size_t>(n) * d);
  sorted.lower.resize(static_cast<std::size_t>(n) * d);
  [[maybe_unused]] const int team = sortingTeam(threads, n, d);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
#endif
  for (int j = 0; j < d; ++j) {
    Scratch& s = scratch[threadNumber()];
    int* order = sorted.order.data() + n * j;
    int* upper = sorted.upper.data() + n * j;
    int* lower = sorted.lower.data() + n * j;
    // Pseudo-observations, as the estimate and the fit pass them, were
    // sorted when they were ranked: their ranks give the order again.
    if (rankBuckets(x + n * j, n, s.buckets)) {
      bucketColumn(x + n * j, n, s.buckets, order, upper, lower);
    } else {
      sortColumn(x + n * j, n, s.keyed, order, upper, lower);
    }
  }
  return sorted;
}

}  // namespace trellisk

namespace trellisk {

// The covariance with margins estimated by ranks, over `divisor`.
Rcpp::NumericMatrix rankCovariance(const Rcpp::NumericMatrix& pseudoObs, double divisor) {
  const int threads = requestedThreads();
  const R_xlen_t n = pseudoObs.nrow();
  const int d = pseudoObs.ncol();
  const int p = checkedPairs(d);
  // Every cell is written below unless there is no pair.
  Rcpp::NumericMatrix result = zeroMatrix(p, p, p == 0);
  if (d - 1 <= 0) return result;

  const double* x = REAL(pseudoObs);
  const Pairs pairs(d);
  // The scaled influences, pair after pair: the one large buffer, p * n.
  // Left unfilled: influence() writes every value of its pair, so the
  // buffer's pages are first touched by the threads that compute the pairs
  // rather than by a serial fill (358 MB at d = 150, n = 4000).
  std::unique_ptr<double[]> values(new double[static_cast<std::size_t>(p) * n]);
  std::vector<Scratch> scratch(threads, Scratch(n));
  const SortedColumns sorted = sortColumns(x, n, d, threads, scratch);
  forEachPair(p, n, threads, [&](int pair, int thread) {
    influence(x, sorted, pairs.first[pair], pairs.second[pair], scratch[thread],
              values.get() + n * pair);
  });

  double* res = REAL(result);
  crossProducts(values.get(), n, p, res, threads);
  finishPairCovariance(res, nullptr, p, static_cast<double>(n), divisor, threads);
  return result;
}

}  // namespace trellisk

Rcpp::NumericMatrix estimCovRanks_ev_CPP(Rcpp::NumericMatrix pseudoObs) {
  return trellisk::rankCovariance(pseudoObs, 1.0);
}

Rcpp::NumericMatrix tailCovCPP(Rcpp::NumericMatrix pseudoObs, int margins, double divisor) {
  using namespace trellisk;
  return Margins::of(margins).sorts() ? rankCovariance(pseudoObs, divisor)
                                      : uniformCovariance(pseudoObs, divisor);
}

Rcpp::NumericVector estimVar_ev_CPP(Rcpp::NumericMatrix pseudoObs, int margins) {
  using namespace trellisk;
  const int threads = requestedThreads();
  const R_xlen_t n = pseudoObs.nrow();
  const int d = pseudoObs.ncol();
  const int p = checkedPairs(d);
  Rcpp::NumericVector result = zeroVector(p);
  if (d - 1 <= 0) return result;

  const double* x = REAL(pseudoObs);
  const Pairs pairs(d);
  double* out = REAL(result);
  if (!Margins::of(margins).sorts()) {
    forEachPair(p, n, threads, [&](int pair, int) {
      out[pair] = uniformVariance(x, n, pairs.first[pair], pairs.second[pair]);
    });
    return result;
  }
  std::vector<Scratch> scratch(threads, Scratch(n));
  const SortedColumns sorted = sortColumns(x, n, d, threads, scratch);
  const std::size_t stride = padded<double>(n);
  std::vector<double> y(stride * threads);
  const double nd = static_cast<double>(n);
  forEachPair(p, n, threads, [&](int pair, int thread) {
    double* yt = y.data() + stride * thread;
    influence(x, sorted, pairs.first[pair], pairs.second[pair], scratch[thread], yt);
    // The diagonal cell of the full covariance, by the same operations.
    double s = 0.0;
    for (R_xlen_t k = 0; k < n; ++k) s += yt[k] * yt[k];
    out[pair] = s / nd;
  });
  return result;
}

Rcpp::NumericMatrix pseudoObsCPP(Rcpp::NumericMatrix x) {
  using namespace trellisk;
  const R_xlen_t n = x.nrow();
  const int d = x.ncol();
  Rcpp::NumericMatrix result = zeroMatrix(static_cast<int>(n), d);
  const double* in = REAL(x);
  double* out = REAL(result);
  const double scale = static_cast<double>(n) + 1.0;
  std::vector<Keyed> keyed;
  // Columns are sorted whole; a look after every 64 keeps the calls into R
  // rare.
  Interrupts interrupts(64.0);
  for (int j = 0; j < d; ++j) {
    R_xlen_t numbers = 0;
    sortKeyed(in + n * j, n, false, keyed, numbers);
    double* col = out + n * j;
    R_xlen_t i = 0;
    while (i < n) {
      R_xlen_t e = i + 1;
      if (i < numbers) {
        while (e < numbers && keyed[e].value == keyed[i].value) ++e;
      }
      const double share = averageRank(i, e, scale);
      for (R_xlen_t t = i; t < e; ++t) col[keyed[t].index] = share;
      i = e;
    }
    interrupts.tick(1.0);
  }
  return result;
}

Rcpp::NumericVector meanMaximaCPP(Rcpp::NumericMatrix pseudoObs) {
  using namespace trellisk;
  const R_xlen_t n = pseudoObs.nrow();
  const int d = pseudoObs.ncol();
  const int p = checkedPairs(d);
  Rcpp::NumericVector result = zeroVector(p);
  const double* x = REAL(pseudoObs);
  double* out = REAL(result);
  const double nd = static_cast<double>(n);
  const Pairs pairs(d);
  forEachPair(p, n, requestedThreads(), [&](int pair, int) {
    const double* xa = x + n * pairs.first[pair];
    const double* xb = x + n * pairs.second[pair];
    double sum = 0.0;
    for (R_xlen_t k = 0; k < n; ++k) sum += pairMaximum(xa[k], xb[k]);
    out[pair] = sum / nd;
  });
  return result;
}

Rcpp::IntegerVector distinctValuesCPP(Rcpp::NumericMatrix x) {
  using namespace trellisk;
  const int threads = requestedThreads();
  const R_xlen_t n = x.nrow();
  const int d = x.ncol();
  Rcpp::IntegerVector result(d);
  const double* in = REAL(x);
  int* out = INTEGER(result);
  // A thread's copy of one column at a time, never of the whole data.
  std::vector<std::vector<double>> values(threads);
  std::vector<std::vector<int>> buckets(threads);
  for (int t = 0; t < threads; ++t) {
    values[t].reserve(n);
    buckets[t].reserve(2 * n + 2);
  }
  [[maybe_unused]] const int team = sortingTeam(threads, n, d);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
#endif
  for (int j = 0; j < d; ++j) {
    const int thread = threadNumber();
    const double* col = in + n * j;
    std::vector<int>& count = buckets[thread];
    int distinct = 0;
    if (rankBuckets(col, n, count)) {
      // Ranks tie exactly where the values tied.
      for (int c : count) distinct += c > 0;
    } else {
      std::vector<double>& v = values[thread];
      v.clear();
      for (R_xlen_t k = 0; k < n; ++k) {
        if (!std::isnan(col[k])) v.push_back(col[k]);
      }
      std::sort(v.begin(), v.end());
      for (std::size_t k = 0; k < v.size(); ++k) distinct += k == 0 || v[k] != v[k - 1];
    }
    out[j] = distinct;
  }
  return result;
}

// Rows where two columns hold the very same value, the singular component
// of the package's models: each row's observed values sorted by value, the
// columns of equal values in column order, and every two neighbours one
// equal row for their pair (so a pair equal only around a third column
// between them is not counted). Returns the number of rows with any
// equality and, for each pair that has some (1-based indices in the
// library's order, ascending), its count. One row of d values at a time per
// thread: no copy of the data.
Rcpp::List equalRowsCPP(Rcpp::NumericMatrix x) {
  using namespace trellisk;
  const int threads = requestedThreads();
  const R_xlen_t n = x.nrow();
  const int d = x.ncol();
  const double* in = REAL(x);
  std::vector<std::vector<Keyed>> rowBuffers(threads);
  std::vector<std::vector<double>> found(threads);
  std::vector<unsigned char> anyEqual(static_cast<std::size_t>(n), 0);
  for (int t = 0; t < threads; ++t) rowBuffers[t].reserve(d);
  const double work = 4.0 * static_cast<double>(n) * d * std::fmax(1.0, std::log2(d + 1.0));
  [[maybe_unused]] const int team = teamFor(threads, work);
  const double dd = static_cast<double>(d);
  std::vector<unsigned char> failed(threads, 0);
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
  {
    const int thread = threadNumber();
    std::vector<Keyed>& row = rowBuffers[thread];
    std::vector<double>& pairsFound = found[thread];
#ifdef _OPENMP
#pragma omp for schedule(static)
#endif
    for (R_xlen_t i = 0; i < n; ++i) {
      row.clear();
      for (int j = 0; j < d; ++j) {
        const double v = in[i + n * j];
        if (!std::isnan(v)) row.push_back(Keyed{v, j});
      }
      std::stable_sort(row.begin(), row.end(),
                       [](const Keyed& a, const Keyed& b) { return a.value < b.value; });
      for (std::size_t t = 1; t < row.size(); ++t) {
        if (row[t].value != row[t - 1].value) continue;
        const double a = row[t - 1].index + 1.0;
        const double b = row[t].index + 1.0;
        // The list of equalities grows as they are found: an allocation
        // that fails must not leave the parallel region as an exception.
        try {
          pairsFound.push_back((a - 1.0) * dd - a * (a - 1.0) / 2.0 + (b - a));
        } catch (...) {
          failed[thread] = 1;
        }
        anyEqual[i] = 1;
      }
    }
  }
  for (unsigned char f : failed) {
    if (f) throw std::bad_alloc();
  }
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  std::vector<double> all;
  all.reserve(total);
  for (auto& f : found) {
    all.insert(all.end(), f.begin(), f.end());
    std::vector<double>().swap(f);
  }
  std::sort(all.begin(), all.end());
  std::vector<double> pair;
  std::vector<int> count;
  for (std::size_t t = 0; t < all.size(); ++t) {
    if (t == 0 || all[t] != all[t - 1]) {
      pair.push_back(all[t]);
      count.push_back(0);
    }
    ++count.back();
  }
  double rows = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) rows += anyEqual[i];
  return Rcpp::List::create(rows, Rcpp::NumericVector(pair.begin(), pair.end()),
                            Rcpp::IntegerVector(count.begin(), count.end()));
}
