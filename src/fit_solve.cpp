// The minimum-distance fit with diagonal weights at scale: its objective
// and gradient and its sandwich, over the pairs and in m x m algebra of
// order m^2 n, without forming anything p x p, for any model of
// fit_models.h (m its parameters).
//
// The model's lambda(psi) is fitted to the estimates by weighted least
// squares. Every sum below is taken in an order fixed by the data alone (a
// row's pairs in column order, rows in order, a pair's Jacobian entries in
// the model's order), so the results do not depend on the number of threads.
#include "trellisk.h"
#include "influence.h"
#include "fit_models.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

#ifdef TRELLISK_AVX
#include <immintrin.h>
#endif

namespace trellisk {
namespace {

// body(j) for every j < count, through the pairs' batches between looks at
// the interrupt flag, each item taken to cost of the order of count
// operations (a row of a d x d or n x n matrix).
template <typename Body>
void forEachColumn(int count, int threads, Body body) {
  forEachPair(count, count / 2, threads, [&](int j, int) { body(j); });
}

// Columns of a block of the Cholesky factorisation below, and rows and
// columns of a tile of its trailing update.
constexpr int kBlock = 64;

// Row i of the trailing update, a[i][j] -= sum over m in [k0, k1) of
// a[i][m] a[j][m] for j in [jb, je): four entries at a time, each sum in four
// lanes (m mod 4) added up at the end, so that the compiler may use vector
// registers and every machine adds in the same order.
#define TRELLISK_UPDATE_ROW_BODY                                                   \
  double* ri = a + static_cast<R_xlen_t>(i) * f;                                \
  const double* li = ri + k0;                                                    \
  const int len = k1 - k0;                                                       \
  const int whole = len - len % 4;                                               \
  int j = jb;                                                                    \
  for (; j + 4 <= je; j += 4) {                                                   \
    const double* l0 = a + static_cast<R_xlen_t>(j) * f + k0;                   \
    const double* l1 = l0 + f;                                                   \
    const double* l2 = l1 + f;                                                   \
    const double* l3 = l2 + f;                                                   \
    double s0[4] = {0, 0, 0, 0}, s1[4] = {0, 0, 0, 0};                           \
    double s2[4] = {0, 0, 0, 0}, s3[4] = {0, 0, 0, 0};                           \
    for (int m = 0; m < whole; m += 4) {                                         \
      for (int l = 0; l < 4; ++l) {                                              \
        const double v = li[m + l];                                              \
        s0[l] += v * l0[m + l];                                                  \
        s1[l] += v * l1[m + l];                                                  \
        s2[l] += v * l2[m + l];                                                  \
        s3[l] += v * l3[m + l];                                                  \
      }                                                                          \
    }                                                                            \
    for (int m = whole; m < len; ++m) {                                          \
      const double v = li[m];                                                    \
      s0[0] += v * l0[m];                                                        \
      s1[0] += v * l1[m];                                                        \
      s2[0] += v * l2[m];                                                        \
      s3[0] += v * l3[m];                                                        \
    }                                                                            \
    ri[j] -= (s0[0] + s0[1]) + (s0[2] + s0[3]);                                  \
    ri[j + 1] -= (s1[0] + s1[1]) + (s1[2] + s1[3]);                              \
    ri[j + 2] -= (s2[0] + s2[1]) + (s2[2] + s2[3]);                              \
    ri[j + 3] -= (s3[0] + s3[1]) + (s3[2] + s3[3]);                              \
  }                                                                              \
  for (; j < je; ++j) {                                                          \
    const double* lj = a + static_cast<R_xlen_t>(j) * f + k0;                   \
    double s[4] = {0, 0, 0, 0};                                                  \
    for (int m = 0; m < whole; m += 4) {                                         \
      for (int l = 0; l < 4; ++l) s[l] += li[m + l] * lj[m + l];                 \
    }                                                                            \
    for (int m = whole; m < len; ++m) s[0] += li[m] * lj[m];                     \
    ri[j] -= (s[0] + s[1]) + (s[2] + s[3]);                                      \
  }

void updateRow(double* a, int f, int i, int k0, int k1, int jb, int je) {
  TRELLISK_UPDATE_ROW_BODY
}

// Rows i and i + 1 of the trailing update over the same columns [jb, je):
// each entry's sum exactly as updateRow() takes it (the same lanes, the same
// order), two rows at a time so that each of the panel's rows loaded serves
// both, which halves the loads that bound the update.
#define TRELLISK_UPDATE_PAIR_BODY                                                  \
  double* ri = a + static_cast<R_xlen_t>(i) * f;                                \
  double* rn = ri + f;                                                           \
  const double* li = ri + k0;                                                    \
  const double* ln = rn + k0;                                                    \
  const int len = k1 - k0;                                                       \
  const int whole = len - len % 4;                                               \
  int j = jb;                                                                    \
  for (; j + 4 <= je; j += 4) {                                                   \
    const double* l0 = a + static_cast<R_xlen_t>(j) * f + k0;                   \
    const double* l1 = l0 + f;                                                   \
    const double* l2 = l1 + f;                                                   \
    const double* l3 = l2 + f;                                                   \
    double s0[4] = {0, 0, 0, 0}, s1[4] = {0, 0, 0, 0};                           \
    double s2[4] = {0, 0, 0, 0}, s3[4] = {0, 0, 0, 0};                           \
    double t0[4] = {0, 0, 0, 0}, t1[4] = {0, 0, 0, 0};                           \
    double t2[4] = {0, 0, 0, 0}, t3[4] = {0, 0, 0, 0};                           \
    for (int m = 0; m < whole; m += 4) {                                         \
      for (int l = 0; l < 4; ++l) {                                              \
        const double v = li[m + l];                                              \
        const double u = ln[m + l];                                              \
        const double c0 = l0[m + l], c1 = l1[m + l];                             \
        const double c2 = l2[m + l], c3 = l3[m + l];                             \
        s0[l] += v * c0;                                                         \
        s1[l] += v * c1;                                                         \
        s2[l] += v * c2;                                                         \
        s3[l] += v * c3;                                                         \
        t0[l] += u * c0;                                                         \
        t1[l] += u * c1;                                                         \
        t2[l] += u * c2;                                                         \
        t3[l] += u * c3;                                                         \
      }                                                                          \
    }                                                                            \
    for (int m = whole; m < len; ++m) {                                          \
      const double v = li[m];                                                    \
      const double u = ln[m];                                                    \
      s0[0] += v * l0[m];                                                        \
      s1[0] += v * l1[m];                                                        \
      s2[0] += v * l2[m];                                                        \
      s3[0] += v * l3[m];                                                        \
      t0[0] += u * l0[m];                                                        \
      t1[0] += u * l1[m];                                                        \
      t2[0] += u * l2[m];                                                        \
      t3[0] += u * l3[m];                                                        \
    }                                                                            \
    ri[j] -= (s0[0] + s0[1]) + (s0[2] + s0[3]);                                  \
    ri[j + 1] -= (s1[0] + s1[1]) + (s1[2] + s1[3]);                              \
    ri[j + 2] -= (s2[0] + s2[1]) + (s2[2] + s2[3]);                              \
    ri[j + 3] -= (s3[0] + s3[1]) + (s3[2] + s3[3]);                              \
    rn[j] -= (t0[0] + t0[1]) + (t0[2] + t0[3]);                                  \
    rn[j + 1] -= (t1[0] + t1[1]) + (t1[2] + t1[3]);                              \
    rn[j + 2] -= (t2[0] + t2[1]) + (t2[2] + t2[3]);                              \
    rn[j + 3] -= (t3[0] + t3[1]) + (t3[2] + t3[3]);                              \
  }                                                                              \
  if (j < je) {                                                                  \
    updateRow(a, f, i, k0, k1, j, je);                                           \
    updateRow(a, f, i + 1, k0, k1, j, je);                                       \
  }

void updatePair(double* a, int f, int i, int k0, int k1, int jb, int je) {
  TRELLISK_UPDATE_PAIR_BODY
}

#ifdef TRELLISK_AVX
__attribute__((target("avx"))) void updateRowAvx(double* a, int f, int i, int k0, int k1, int jb,
                                                 int je) {
  TRELLISK_UPDATE_ROW_BODY
}
__attribute__((target("avx"))) void updatePairAvx(double* a, int f, int i, int k0, int k1, int jb,
                                                  int je) {
  TRELLISK_UPDATE_PAIR_BODY
}
#else
void updateRowAvx(double* a, int f, int i, int k0, int k1, int jb, int je) {
  updateRow(a, f, i, k0, k1, jb, je);
}
void updatePairAvx(double* a, int f, int i, int k0, int k1, int jb, int je) {
  updatePair(a, f, i, k0, k1, jb, je);
}
#endif
#undef TRELLISK_UPDATE_ROW_BODY
#undef TRELLISK_UPDATE_PAIR_BODY

#ifdef TRELLISK_AVX
// Four columns' running sums q[0 .. 3] (row `top`'s four lanes in the lower
// half of each, row `bottom`'s in the upper) subtracted from the two rows'
// four cells: lanes 0 + 1 and 2 + 3 of each, then their sum, row top's four
// results in the lower half and row bottom's in the upper.
__attribute__((target("avx512f"), always_inline)) inline void subtractFour(const __m512d* q,
                                                                          double* top,
                                                                          double* bottom) {
  const __m512i lower = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
  const __m512i upper = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  const __m512d u01 = _mm512_add_pd(_mm512_unpacklo_pd(q[0], q[1]), _mm512_unpackhi_pd(q[0], q[1]));
  const __m512d u23 = _mm512_add_pd(_mm512_unpacklo_pd(q[2], q[3]), _mm512_unpackhi_pd(q[2], q[3]));
  const __m512d sums = _mm512_add_pd(_mm512_permutex2var_pd(u01, lower, u23),
                                     _mm512_permutex2var_pd(u01, upper, u23));
  const __m512d r = _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(top)),
                                       _mm256_loadu_pd(bottom), 1);
  const __m512d out = _mm512_sub_pd(r, sums);
  _mm256_storeu_pd(top, _mm512_castpd512_pd256(out));
  _mm256_storeu_pd(bottom, _mm512_extractf64x4_pd(out, 1));
}

// R pairs of rows (out[2r], out[2r + 1], their panel values from
// panel[2r] and panel[2r + 1]) by the C columns from j (their panel values
// from col[c]) with 512-bit vectors: the running sums of a pair's column c
// are one vector, its lower half the top row's four lanes (m mod 4) and
// its upper half the bottom row's, the rows' values loaded into one vector
// and column c's four broadcast to both halves, and loaded once for all R
// pairs. Eight columns give eight independent sums a pair, enough to keep
// both add pipes busy where four would wait on each add's latency. Every
// lane performs the multiply and the add of updatePair()'s lane, in
// increasing m, the tail added into lane 0 (a masked add: the other lanes
// are left as they are), then the same ((s0 + s1) + (s2 + s3)) and the same
// subtraction, so the doubles are those of the 256-bit and portable
// kernels. (cholesky() updates the trailing matrix only by whole panels of
// kBlock columns, so the tail is there for a panel width that is not a
// multiple of 4.)
template <int R, int C>
__attribute__((target("avx512f"))) inline void rowsColumns512(const double* const* panel,
                                                              const double* const* col,
                                                              double* const* out, int j, int len,
                                                              int whole) {
  __m512d s[R][C];
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) {
    for (int r = 0; r < R; ++r) s[r][c] = _mm512_setzero_pd();
  }
  for (int m = 0; m < whole; m += 4) {
    __m512d v[R];
    for (int r = 0; r < R; ++r) {
      v[r] = _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(panel[2 * r] + m)),
                                _mm256_loadu_pd(panel[2 * r + 1] + m), 1);
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      const __m512d w = _mm512_broadcast_f64x4(_mm256_loadu_pd(col[c] + m));
      for (int r = 0; r < R; ++r) s[r][c] = _mm512_add_pd(s[r][c], _mm512_mul_pd(v[r], w));
    }
  }
  for (int m = whole; m < len; ++m) {
    __m512d v[R];
    for (int r = 0; r < R; ++r) {
      v[r] = _mm512_set_pd(0.0, 0.0, 0.0, panel[2 * r + 1][m], 0.0, 0.0, 0.0, panel[2 * r][m]);
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      const __m512d w = _mm512_set1_pd(col[c][m]);
      for (int r = 0; r < R; ++r) {
        s[r][c] = _mm512_mask_add_pd(s[r][c], 0x11, s[r][c], _mm512_mul_pd(v[r], w));
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    double* top = out[2 * r];
    double* bottom = out[2 * r + 1];
    if (C % 4 == 0) {
#pragma GCC unroll 4
      for (int c = 0; c < C; c += 4) subtractFour(s[r] + c, top + j + c, bottom + j + c);
    } else {
      double cell[8 * C];
      for (int c = 0; c < C; ++c) _mm512_storeu_pd(cell + 8 * c, s[r][c]);
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) {
        const double* t = cell + 8 * c;
        top[j + c] -= (t[0] + t[1]) + (t[2] + t[3]);
        bottom[j + c] -= (t[4] + t[5]) + (t[6] + t[7]);
      }
    }
  }
}

// Rows i and n = i + 1 by the C columns from j, the panel read in place.
template <int C>
__attribute__((target("avx512f"))) inline void pairColumns512(double* a, int f, int k0, int len,
                                                              int whole, double* ri, double* rn,
                                                              int j) {
  const double* panel[2] = {ri + k0, rn + k0};
  const double* col[C];
  for (int c = 0; c < C; ++c) col[c] = a + static_cast<R_xlen_t>(j + c) * f + k0;
  double* const out[2] = {ri, rn};
  rowsColumns512<1, C>(panel, col, out, j, len, whole);
}

// updatePair() with 512-bit vectors: eight columns at a time, then four,
// then what is left.
__attribute__((target("avx512f"))) void updatePairAvx512(double* a, int f, int i, int k0, int k1,
                                                         int jb, int je) {
  double* ri = a + static_cast<R_xlen_t>(i) * f;
  double* rn = ri + f;
  const int len = k1 - k0;
  const int whole = len - len % 4;
  // The entries this pair updates are read once per panel, from memory at
  // thousands of columns, in short stretches of rows f apart that the
  // hardware does not foresee: fetch the next pair's while this one is
  // computed.
  if (i + 3 < f) {
    const double* next = rn + f;
    for (int c = jb; c < je; c += 8) {
      _mm_prefetch(reinterpret_cast<const char*>(next + c), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(next + f + c), _MM_HINT_T0);
    }
    _mm_prefetch(reinterpret_cast<const char*>(next + je - 1), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(next + f + je - 1), _MM_HINT_T0);
  }
  int j = jb;
  for (; j + 8 <= je; j += 8) pairColumns512<8>(a, f, k0, len, whole, ri, rn, j);
  if (j + 4 <= je) {
    pairColumns512<4>(a, f, k0, len, whole, ri, rn, j);
    j += 4;
  }
  switch (je - j) {
    case 3: pairColumns512<3>(a, f, k0, len, whole, ri, rn, j); break;
    case 2: pairColumns512<2>(a, f, k0, len, whole, ri, rn, j); break;
    case 1: pairColumns512<1>(a, f, k0, len, whole, ri, rn, j); break;
    default: break;
  }
}

// Rows i to i + 3 by the C columns from j, the panel's values read from
// its packed copy (row r's len values at packed + (r - k1) * len, so that a
// tile's rows are one contiguous block of a few pages, not one page a row):
// the pairs (i, i + 1) and (i + 2, i + 3) at once, each column's four values
// loaded once for both.
template <int C>
__attribute__((target("avx512f"))) inline void quadColumns512(const double* packed, int k1,
                                                              int len, int whole, double* ri,
                                                              int f, int i, int j) {
  const double* li = packed + static_cast<R_xlen_t>(i - k1) * len;
  const double* panel[4] = {li, li + len, li + 2 * len, li + 3 * len};
  const double* col[C];
  for (int c = 0; c < C; ++c) col[c] = packed + static_cast<R_xlen_t>(j + c - k1) * len;
  double* const out[4] = {ri, ri + f, ri + 2 * static_cast<R_xlen_t>(f),
                          ri + 3 * static_cast<R_xlen_t>(f)};
  rowsColumns512<2, C>(panel, col, out, j, len, whole);
}

// Rows i to i + 3 over the columns [jb, je): eight columns at a time, then
// four, the rest (fewer than four) by the 256-bit kernel of two rows.
__attribute__((target("avx512f"))) void updateQuadAvx512(double* a, int f, int i, int k0, int k1,
                                                         int jb, int je, const double* packed) {
  double* ri = a + static_cast<R_xlen_t>(i) * f;
  const int len = k1 - k0;
  const int whole = len - len % 4;
  // The entries the next four rows update, fetched while these are
  // computed (rows f apart, which the hardware does not foresee).
  if (i + 7 < f) {
    const double* next = ri + 4 * static_cast<R_xlen_t>(f);
    for (int r = 0; r < 4; ++r) {
      const double* row = next + static_cast<R_xlen_t>(r) * f;
      for (int c = jb; c < je; c += 8) _mm_prefetch(reinterpret_cast<const char*>(row + c), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(row + je - 1), _MM_HINT_T0);
    }
  }
  int j = jb;
  for (; j + 8 <= je; j += 8) quadColumns512<8>(packed, k1, len, whole, ri, f, i, j);
  if (j + 4 <= je) {
    quadColumns512<4>(packed, k1, len, whole, ri, f, i, j);
    j += 4;
  }
  if (j < je) {
    updatePairAvx(a, f, i, k0, k1, j, je);
    updatePairAvx(a, f, i + 2, k0, k1, j, je);
  }
}
#else
void updatePairAvx512(double* a, int f, int i, int k0, int k1, int jb, int je) {
  updatePair(a, f, i, k0, k1, jb, je);
}
void updateQuadAvx512(double* a, int f, int i, int k0, int k1, int jb, int je, const double*) {
  updatePair(a, f, i, k0, k1, jb, je);
  updatePair(a, f, i + 2, k0, k1, jb, je);
}
#endif

// The diagonal block [k0, k1) of the Cholesky factor, in place; false if a
// is not numerically positive definite.
bool factorDiagonal(double* a, int f, int k0, int k1) {
  for (int k = k0; k < k1; ++k) {
    double* rk = a + static_cast<R_xlen_t>(k) * f;
    double s = rk[k];
    for (int m = k0; m < k; ++m) s -= rk[m] * rk[m];
    if (!(s > 0.0)) return false;
    const double root = std::sqrt(s);
    rk[k] = root;
    for (int i = k + 1; i < k1; ++i) {
      double* ri = a + static_cast<R_xlen_t>(i) * f;
      double t = ri[k];
      for (int m = k0; m < k; ++m) t -= ri[m] * rk[m];
      ri[k] = t / root;
    }
  }
  return true;
}

// Rows of the panel below a diagonal block solved together: their values
// at each of the panel's columns side by side (kPanelRows / 8 vectors), so
// that each operation of one row's solve is done for all of them at once.
constexpr int kPanelRows = 32;

// The panel's rows held in p (p[(k - k0) * kPanelRows + i], row i's value
// at column k), solved against the diagonal block in place: every row
// performs the operations of the row-by-row solve, t = a[i][k], then t -=
// a[i][m] a[k][m] for m from k0 to k - 1 in order, then a[i][k] = t /
// a[k][k]. Rows that p holds beyond those of the panel hold zeros.
#ifdef TRELLISK_VECTOR
#define TRELLISK_PANEL_BODY                                                         \
  for (int k = k0; k < k1; ++k) {                                                \
    const double* rk = a + static_cast<R_xlen_t>(k) * f;                         \
    Octet t0, t1, t2, t3;                                                        \
    double* pk = p + static_cast<R_xlen_t>(k - k0) * kPanelRows;                 \
    std::memcpy(&t0, pk, 64);                                                    \
    std::memcpy(&t1, pk + 8, 64);                                                \
    std::memcpy(&t2, pk + 16, 64);                                               \
    std::memcpy(&t3, pk + 24, 64);                                               \
    for (int m = k0; m < k; ++m) {                                               \
      const double* pm = p + static_cast<R_xlen_t>(m - k0) * kPanelRows;         \
      const double lm = rk[m];                                                   \
      Octet u0, u1, u2, u3;                                                      \
      std::memcpy(&u0, pm, 64);                                                  \
      std::memcpy(&u1, pm + 8, 64);                                              \
      std::memcpy(&u2, pm + 16, 64);                                             \
      std::memcpy(&u3, pm + 24, 64);                                             \
      t0 -= u0 * lm;                                                             \
      t1 -= u1 * lm;                                                             \
      t2 -= u2 * lm;                                                             \
      t3 -= u3 * lm;                                                             \
    }                                                                            \
    const double root = rk[k];                                                   \
    t0 = t0 / root;                                                              \
    t1 = t1 / root;                                                              \
    t2 = t2 / root;                                                              \
    t3 = t3 / root;                                                              \
    std::memcpy(pk, &t0, 64);                                                    \
    std::memcpy(pk + 8, &t1, 64);                                                \
    std::memcpy(pk + 16, &t2, 64);                                               \
    std::memcpy(pk + 24, &t3, 64);                                               \
  }
#else
#define TRELLISK_PANEL_BODY                                                         \
  for (int k = k0; k < k1; ++k) {                                                \
    const double* rk = a + static_cast<R_xlen_t>(k) * f;                         \
    double* pk = p + static_cast<R_xlen_t>(k - k0) * kPanelRows;                 \
    for (int i = 0; i < kPanelRows; ++i) {                                       \
      double t = pk[i];                                                          \
      for (int m = k0; m < k; ++m) t -= p[(m - k0) * kPanelRows + i] * rk[m];    \
      pk[i] = t / rk[k];                                                         \
    }                                                                            \
  }
#endif

void panelRows(const double* a, int f, int k0, int k1, double* p) { TRELLISK_PANEL_BODY }
#ifdef TRELLISK_AVX
__attribute__((target("avx"))) void panelRowsAvx(const double* a, int f, int k0, int k1,
                                                 double* p) {
  TRELLISK_PANEL_BODY
}
__attribute__((target("avx512f"))) void panelRowsAvx512(const double* a, int f, int k0, int k1,
                                                        double* p) {
  TRELLISK_PANEL_BODY
}
#else
void panelRowsAvx(const double* a, int f, int k0, int k1, double* p) { panelRows(a, f, k0, k1, p); }
void panelRowsAvx512(const double* a, int f, int k0, int k1, double* p) {
  panelRows(a, f, k0, k1, p);
}
#endif
#undef TRELLISK_PANEL_BODY

// The panel below the diagonal block [k0, k1), kPanelRows rows at a time.
void solvePanel(double* a, int f, int k0, int k1, int threads, bool avx, bool wide) {
  const int rows = f - k1;
  const int width = k1 - k0;
  const int groups = (rows + kPanelRows - 1) / kPanelRows;
  // A row's width^2 / 2 operations are one chain of dependent sums, taken
  // for a vector of rows at a time.
  [[maybe_unused]] const int team =
      teamFor(threads, 0.5 * rows * static_cast<double>(width) * width / 8.0);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
#endif
  for (int g = 0; g < groups; ++g) {
    const int i0 = k1 + g * kPanelRows;
    const int count = f - i0 < kPanelRows ? f - i0 : kPanelRows;
    double p[kBlock * kPanelRows];
    for (int i = 0; i < kPanelRows; ++i) {
      if (i < count) {
        const double* ri = a + static_cast<R_xlen_t>(i0 + i) * f;
        for (int k = 0; k < width; ++k) p[k * kPanelRows + i] = ri[k0 + k];
      } else {
        for (int k = 0; k < width; ++k) p[k * kPanelRows + i] = 0.0;
      }
    }
    if (wide) {
      panelRowsAvx512(a, f, k0, k1, p);
    } else if (avx) {
      panelRowsAvx(a, f, k0, k1, p);
    } else {
      panelRows(a, f, k0, k1, p);
    }
    for (int i = 0; i < count; ++i) {
      double* ri = a + static_cast<R_xlen_t>(i0 + i) * f;
      for (int k = 0; k < width; ++k) ri[k0 + k] = p[k * kPanelRows + i];
    }
  }
}

// The trailing update by the panel of [k0, k1), in tiles of kBlock rows by
// kBlock columns, so that the panel's rows of a tile stay in cache; which
// tile holds an entry does not change its sum. A stripe of rows takes one
// tile more than the stripe above it, so the stripes are handed out from
// the bottom up: the last ones taken are the smallest.
void updateTrailing(double* a, int f, int k0, int k1, int threads, bool avx, bool wide,
                    double* packed) {
  const int rows = f - k1;
  const double width = k1 - k0;
  const int tiles = (rows + kBlock - 1) / kBlock;
  [[maybe_unused]] const int team = teamFor(threads, 0.1 * static_cast<double>(rows) * rows * width);
  if (wide) {
    const int len = k1 - k0;
    for (int r = k1; r < f; ++r) {
      std::memcpy(packed + static_cast<R_xlen_t>(r - k1) * len,
                  a + static_cast<R_xlen_t>(r) * f + k0, sizeof(double) * len);
    }
  }
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
#endif
  for (int t = 0; t < tiles; ++t) {
    const int i0 = k1 + (tiles - 1 - t) * kBlock;
    const int i1 = f - i0 < kBlock ? f : i0 + kBlock;
    for (int j0 = k1; j0 < i1; j0 += kBlock) {
      int i = i0;
      // With 512-bit vectors four rows at a time over the columns all four
      // take, each of rows i + 1 to i + 3 then over the few more it takes
      // in a tile on the diagonal.
      if (wide) {
        for (; i + 3 < i1; i += 4) {
          const int je = j0 + kBlock < i + 1 ? j0 + kBlock : i + 1;
          if (je > j0) updateQuadAvx512(a, f, i, k0, k1, j0, je, packed);
          const int from = je > j0 ? je : j0;
          for (int r = i + 1; r < i + 4; ++r) {
            const int end = j0 + kBlock < r + 1 ? j0 + kBlock : r + 1;
            if (end > from) updateRowAvx(a, f, r, k0, k1, from, end);
          }
        }
      }
      // Two rows at a time over the columns both take (row i + 1 may take
      // one more, its diagonal's, in a tile on the diagonal).
      for (; i + 1 < i1; i += 2) {
        const int je = j0 + kBlock < i + 1 ? j0 + kBlock : i + 1;
        const int jn = j0 + kBlock < i + 2 ? j0 + kBlock : i + 2;
        if (jn <= j0) continue;
        if (je > j0) {
          if (wide) {
            updatePairAvx512(a, f, i, k0, k1, j0, je);
          } else if (avx) {
            updatePairAvx(a, f, i, k0, k1, j0, je);
          } else {
            updatePair(a, f, i, k0, k1, j0, je);
          }
        }
        const int from = je > j0 ? je : j0;
        if (jn > from) {
          if (avx) {
            updateRowAvx(a, f, i + 1, k0, k1, from, jn);
          } else {
            updateRow(a, f, i + 1, k0, k1, from, jn);
          }
        }
      }
      for (; i < i1; ++i) {
        const int je = j0 + kBlock < i + 1 ? j0 + kBlock : i + 1;
        if (je <= j0) continue;
        if (avx) {
          updateRowAvx(a, f, i, k0, k1, j0, je);
        } else {
          updateRow(a, f, i, k0, k1, j0, je);
        }
      }
    }
  }
}

// The lower Cholesky factor of the symmetric f x f matrix a (row-major, in
// place, lower triangle read and written), by blocks of columns: factor the
// diagonal block, solve the panel below it, update the trailing matrix.
// Each entry is computed by one thread in an order fixed by f alone.
// Returns false if a is not numerically positive definite.
bool cholesky(double* a, int f, int threads) {
  const bool avx = avxAvailable();
  const bool wide = avx && vector512();
  // The 512-bit trailing update reads the panel from a packed copy.
  std::vector<double> packed(wide && f > kBlock ? static_cast<std::size_t>(f - kBlock) * kBlock : 0);
  for (int k0 = 0; k0 < f; k0 += kBlock) {
    const int k1 = f - k0 < kBlock ? f : k0 + kBlock;
    if (!factorDiagonal(a, f, k0, k1)) return false;
    if (k1 == f) break;
    solvePanel(a, f, k0, k1, threads, avx, wide);
    updateTrailing(a, f, k0, k1, threads, avx, wide, packed.data());
    checkInterrupt();
  }
  return true;
}

// The free parameters' places: index[r] is the r-th free parameter.
std::vector<int> freeIndex(const Rcpp::NumericVector& free, int m) {
  std::vector<int> index;
  for (int j = 0; j < m; ++j) {
    if (REAL(free)[j] != 0.0) index.push_back(j);
  }
  return index;
}

// J'WJ on the free parameters into a, row-major f x f, its lower triangle
// (all that the factorisation reads; the upper is left as it was): on the
// diagonal, each parameter's sum over the pairs of w J^2 through the
// stretches; off it, the sum of w J_r J_s over the pairs in their order (a
// cell of the one-factor model has a single pair, and takes its term as it
// is; every cell of its lower triangle has one, so a is written there on
// the threads that compute it, with no fill before).
template <typename Model>
void jwjFree(const Model& model, const double* w, const std::vector<int>& index, int threads,
             double* a) {
  const int d = model.columns();
  const int m = model.parameters();
  const int f = static_cast<int>(index.size());
  // Other models' cells may take no pair's term, and are read as zeros.
  if constexpr (!std::is_same<Model, OneFactor>::value) {
    std::fill(a, a + static_cast<std::size_t>(f) * f, 0.0);
  }
  std::vector<int> place(m, -1);
  for (int r = 0; r < f; ++r) place[index[r]] = r;
  const Stretches st(d);
  std::vector<double> parts;
  if constexpr (std::is_same<Model, OneFactor>::value) {
    // Row a's term into parameter a's sum is kept in a register, in the
    // pairs' order as the generic walk below adds it.
    const double* g = model.g;
    parts = overStretches(d, m, threads, st, [&](int first, int last, double* acc) {
      for (int ja = first; ja < last; ++ja) {
        const double ga = g[ja];
        const double ga2 = ga * ga;
        double sa = acc[ja];
        R_xlen_t q = pairIndex(ja, ja + 1, d);
        for (int jb = ja + 1; jb < d; ++jb, ++q) {
          const double gb = g[jb];
          sa += w[q] * (gb * gb);
          acc[jb] += w[q] * ga2;
        }
        acc[ja] = sa;
      }
    });
  } else {
    parts = overPairs(d, m, threads, st, [&](int ja, int jb, R_xlen_t q, double* acc) {
      JacobianEntry e[kMaxEntries];
      const int k = model.row(ja, jb, e);
      for (int i = 0; i < k; ++i) acc[e[i].column] += w[q] * (e[i].value * e[i].value);
    });
  }
  for (int r = 0; r < f; ++r) {
    double sum = 0.0;
    for (int c = 0; c < st.size(); ++c) sum += parts[static_cast<R_xlen_t>(c) * m + index[r]];
    a[static_cast<R_xlen_t>(r) * f + r] = sum;
  }
  if constexpr (std::is_same<Model, OneFactor>::value) {
    // Cell (b, a) of pair (a, b) is (w g_a) g_b: by tiles of 64 x 64
    // columns, so that the pairs of a tile are read in a few runs and its
    // cells written in a few rows; each tile of rows on one thread.
    const double* g = model.g;
    const int blocks = (d + kBlock - 1) / kBlock;
    [[maybe_unused]] const int team = teamFor(threads, 0.5 * static_cast<double>(d) * d);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
#endif
    for (int t = 0; t < blocks; ++t) {
      const int b0 = (blocks - 1 - t) * kBlock;
      const int b1 = d - b0 < kBlock ? d : b0 + kBlock;
      for (int a0 = 0; a0 < b1; a0 += kBlock) {
        const int a1 = a0 + kBlock < b1 ? a0 + kBlock : b1;
        for (int ja = a0; ja < a1; ++ja) {
          const int ra = place[ja];
          if (ra < 0) continue;
          const int from = ja + 1 > b0 ? ja + 1 : b0;
          R_xlen_t q = pairIndex(ja, from, d);
          for (int jb = from; jb < b1; ++jb, ++q) {
            const int rb = place[jb];
            if (rb < 0) continue;
            a[static_cast<R_xlen_t>(rb) * f + ra] = (w[q] * g[ja]) * g[jb];
          }
        }
      }
    }
    checkInterrupt();
  } else {
    std::vector<unsigned char> seen(static_cast<std::size_t>(f) * f, 0);
    R_xlen_t q = 0;
    for (int ja = 0; ja < d; ++ja) {
      for (int jb = ja + 1; jb < d; ++jb, ++q) {
        JacobianEntry e[kMaxEntries];
        const int k = model.row(ja, jb, e);
        for (int i = 0; i < k; ++i) {
          for (int j = i + 1; j < k; ++j) {
            const int ri = place[e[i].column], rj = place[e[j].column];
            if (ri < 0 || rj < 0) continue;
            const double cell = (w[q] * e[j].value) * e[i].value;
            const R_xlen_t at = ri > rj ? static_cast<R_xlen_t>(ri) * f + rj
                                        : static_cast<R_xlen_t>(rj) * f + ri;
            a[at] = seen[at] ? a[at] + cell : cell;
            seen[at] = 1;
          }
        }
      }
    }
  }
}

// Observations that one thread solves side by side, the values of a row of
// Y (or X) for eight of them in one vector; a thread takes all its
// observations, in blocks of eight, through each stretch of kSolveChunk
// columns (then rows) of L in turn, so that L is read from memory once per
// solve and the blocks' values of a stretch stay in cache.
constexpr int kSolveColumns = 8;
constexpr int kSolveChunk = 256;
constexpr int kSolveBlocks = 4;

// Both solves for nb blocks of kSolveColumns observations in y (y[(b f + r)
// 8 + c] the value of row r in column c of block b: h's values on entry,
// X's on return), with s (nb f 32 doubles, zeros on entry) the running
// lane sums of the first solve, and each column's sum of Y[r][c]^2 over r
// in order into squares[8 b + c]. Every column performs the operations of
// the solve of one column alone: in L Y = H_f', Y[r] = (h_r - ((s0 + s1) +
// (s2 + s3))) / L[r][r] with s_l the sum of L[r][m] Y[m] over m = l mod 4
// below r - r mod 4 and the rest (the last r mod 4 terms) in s0, each in
// increasing m; in L' X = Y, X[r] = Y[r] / L[r][r], then Y[m] -= L[r][m]
// X[r] for every m < r, r from the last down. A stretch of columns [m0,
// m1) (m1 a multiple of 4 below f) adds its terms into the lane sums of
// every row below it before the next stretch, which keeps each sum's
// order; a stretch of rows [r0, r1) of the second solve subtracts its
// terms from every Y[m], m < r0, in decreasing r before the stretch below.
#ifdef TRELLISK_VECTOR
// Block b's lane sums of row r, read from s, with the terms of columns
// m0 .. upto - 1 (a multiple of 4 past m0) added four lanes apart; the
// row's values yb and its sums' place sr are left for what follows.
#define TRELLISK_SOLVE_SUMS(upto)                                                \
        const double* yb = y + b * fb;                                           \
        double* sr = s + (b * static_cast<R_xlen_t>(f) + r) * 32;                \
        Octet s0, s1, s2, s3;                                                    \
        std::memcpy(&s0, sr, 64);                                                \
        std::memcpy(&s1, sr + 8, 64);                                            \
        std::memcpy(&s2, sr + 16, 64);                                           \
        std::memcpy(&s3, sr + 24, 64);                                           \
        for (int m = m0; m < (upto); m += 4) {                                   \
          Octet y0, y1, y2, y3;                                                  \
          std::memcpy(&y0, yb + 8 * static_cast<R_xlen_t>(m), 64);               \
          std::memcpy(&y1, yb + 8 * static_cast<R_xlen_t>(m + 1), 64);           \
          std::memcpy(&y2, yb + 8 * static_cast<R_xlen_t>(m + 2), 64);           \
          std::memcpy(&y3, yb + 8 * static_cast<R_xlen_t>(m + 3), 64);           \
          s0 += lr[m] * y0;                                                      \
          s1 += lr[m + 1] * y1;                                                  \
          s2 += lr[m + 2] * y2;                                                  \
          s3 += lr[m + 3] * y3;                                                  \
        }
#define TRELLISK_SOLVE_BODY                                                        \
  const R_xlen_t fb = static_cast<R_xlen_t>(f) * 8;                              \
  for (int m0 = 0; m0 < f; m0 += kSolveChunk) {                                  \
    const int m1 = f - m0 < kSolveChunk ? f : m0 + kSolveChunk;                  \
    for (int r = m0; r < m1; ++r) {                                              \
      const double* lr = l + static_cast<R_xlen_t>(r) * f;                       \
      const int whole = r - r % 4;                                               \
      for (int b = 0; b < nb; ++b) {                                             \
        TRELLISK_SOLVE_SUMS(whole)                                               \
        for (int m = whole; m < r; ++m) {                                        \
          Octet ym;                                                              \
          std::memcpy(&ym, yb + 8 * static_cast<R_xlen_t>(m), 64);               \
          s0 += lr[m] * ym;                                                      \
        }                                                                        \
        double* yr = y + b * fb + 8 * static_cast<R_xlen_t>(r);                  \
        Octet t;                                                                 \
        std::memcpy(&t, yr, 64);                                                 \
        t = (t - ((s0 + s1) + (s2 + s3))) / lr[r];                               \
        std::memcpy(yr, &t, 64);                                                 \
      }                                                                          \
    }                                                                            \
    for (int r = m1; r < f; ++r) {                                               \
      const double* lr = l + static_cast<R_xlen_t>(r) * f;                       \
      for (int b = 0; b < nb; ++b) {                                             \
        TRELLISK_SOLVE_SUMS(m1)                                                  \
        std::memcpy(sr, &s0, 64);                                                \
        std::memcpy(sr + 8, &s1, 64);                                            \
        std::memcpy(sr + 16, &s2, 64);                                           \
        std::memcpy(sr + 24, &s3, 64);                                           \
      }                                                                          \
    }                                                                            \
  }                                                                              \
  for (int b = 0; b < nb; ++b) {                                                 \
    const double* yb = y + b * fb;                                               \
    Octet sq = {0, 0, 0, 0, 0, 0, 0, 0};                                         \
    for (int r = 0; r < f; ++r) {                                                \
      Octet yr;                                                                  \
      std::memcpy(&yr, yb + 8 * static_cast<R_xlen_t>(r), 64);                   \
      sq += yr * yr;                                                             \
    }                                                                            \
    std::memcpy(squares + 8 * b, &sq, 64);                                       \
  }                                                                              \
  for (int r0 = (f - 1) / kSolveChunk * kSolveChunk; r0 >= 0; r0 -= kSolveChunk) { \
    const int r1 = f - r0 < kSolveChunk ? f : r0 + kSolveChunk;                  \
    for (int r = r1 - 1; r >= r0; --r) {                                         \
      const double* lr = l + static_cast<R_xlen_t>(r) * f;                       \
      for (int b = 0; b < nb; ++b) {                                             \
        double* yb = y + b * fb;                                                 \
        Octet t;                                                                 \
        std::memcpy(&t, yb + 8 * static_cast<R_xlen_t>(r), 64);                  \
        t = t / lr[r];                                                           \
        std::memcpy(yb + 8 * static_cast<R_xlen_t>(r), &t, 64);                  \
        for (int m = r0; m < r; ++m) {                                           \
          Octet ym;                                                              \
          std::memcpy(&ym, yb + 8 * static_cast<R_xlen_t>(m), 64);               \
          ym -= lr[m] * t;                                                       \
          std::memcpy(yb + 8 * static_cast<R_xlen_t>(m), &ym, 64);               \
        }                                                                        \
      }                                                                          \
    }                                                                            \
    for (int mt = 0; mt < r0; mt += 8) {                                         \
      for (int b = 0; b < nb; ++b) {                                             \
        double* ym = y + b * fb + 8 * static_cast<R_xlen_t>(mt);                 \
        Octet u[8];                                                              \
        _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) std::memcpy(&u[i], ym + 8 * i, 64); \
        for (int r = r1 - 1; r >= r0; --r) {                                     \
          const double* lr = l + static_cast<R_xlen_t>(r) * f + mt;              \
          Octet t;                                                               \
          std::memcpy(&t, y + b * fb + 8 * static_cast<R_xlen_t>(r), 64);        \
          _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) u[i] -= lr[i] * t; \
        }                                                                        \
        _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) std::memcpy(ym + 8 * i, &u[i], 64); \
      }                                                                          \
    }                                                                            \
  }
#else
#define TRELLISK_SOLVE_BODY                                                        \
  (void)s;                                                                       \
  for (int b = 0; b < nb; ++b) {                                                 \
    double* yb = y + b * static_cast<R_xlen_t>(f) * 8;                           \
    for (int r = 0; r < f; ++r) {                                                \
      const double* lr = l + static_cast<R_xlen_t>(r) * f;                       \
      const int whole = r - r % 4;                                               \
      for (int c = 0; c < 8; ++c) {                                              \
        double s4[4] = {0, 0, 0, 0};                                             \
        for (int m = 0; m < whole; m += 4) {                                     \
          for (int i = 0; i < 4; ++i) s4[i] += lr[m + i] * yb[8 * (m + i) + c];  \
        }                                                                        \
        for (int m = whole; m < r; ++m) s4[0] += lr[m] * yb[8 * m + c];          \
        yb[8 * r + c] = (yb[8 * r + c] - ((s4[0] + s4[1]) + (s4[2] + s4[3]))) / lr[r]; \
      }                                                                          \
    }                                                                            \
    for (int c = 0; c < 8; ++c) {                                                \
      double sq = 0.0;                                                           \
      for (int r = 0; r < f; ++r) sq += yb[8 * r + c] * yb[8 * r + c];           \
      squares[8 * b + c] = sq;                                                   \
    }                                                                            \
    for (int r = f - 1; r >= 0; --r) {                                           \
      const double* lr = l + static_cast<R_xlen_t>(r) * f;                       \
      for (int c = 0; c < 8; ++c) {                                              \
        const double t = yb[8 * r + c] / lr[r];                                  \
        yb[8 * r + c] = t;                                                       \
        for (int m = 0; m < r; ++m) yb[8 * m + c] -= lr[m] * t;                  \
      }                                                                          \
    }                                                                            \
  }
#endif

void solveBlocks(const double* l, int f, int nb, double* y, double* s, double* squares) {
  TRELLISK_SOLVE_BODY
}
#ifdef TRELLISK_AVX
__attribute__((target("avx"))) void solveBlocksAvx(const double* l, int f, int nb, double* y,
                                                   double* s, double* squares) {
  TRELLISK_SOLVE_BODY
}
__attribute__((target("avx512f"))) void solveBlocksAvx512(const double* l, int f, int nb,
                                                          double* y, double* s, double* squares) {
  TRELLISK_SOLVE_BODY
}
#else
void solveBlocksAvx(const double* l, int f, int nb, double* y, double* s, double* squares) {
  solveBlocks(l, f, nb, y, s, squares);
}
void solveBlocksAvx512(const double* l, int f, int nb, double* y, double* s, double* squares) {
  solveBlocks(l, f, nb, y, s, squares);
}
#endif
#undef TRELLISK_SOLVE_BODY
#undef TRELLISK_SOLVE_SUMS

// X = B H_f' by L Y = H_f', then L' X = Y, held observation by observation
// (x[k * f + r] = X[r][k]) so that both solves run along rows of L; each
// observation is solved by one thread, the observations shared out in
// whole blocks among the team OpenMP started (a solve costs f^2
// operations, so a few observations keep every thread busy). squares[k]
// takes the sum of Y[r][k]^2 over r in order, (H B H')_kk, which the test's
// unbiased tr(M^2) needs. A block of fewer than kSolveColumns observations
// fills its other columns with zeros, whose solves are left unread.
std::vector<double> solveFree(const double* l, const double* h,
                              const std::vector<int>& index, int n, int threads,
                              double* squares) {
  const int f = static_cast<int>(index.size());
  std::vector<double> x(static_cast<std::size_t>(f) * n);
  const bool avx = avxAvailable();
  const bool wide = avx && vector512();
  // Batches of observations between looks at the interrupt flag, each a
  // share of kInterruptWork for every thread asked for, but at least
  // kSolveBlocks whole blocks a thread: a batch reads all of L from memory
  // once, which its blocks share, so that one observation a batch (as the
  // work alone would give at thousands of columns) reads L once per
  // observation and leaves the solve waiting on memory.
  const double perColumn = static_cast<double>(f) * f + 1.0;
  const double least = static_cast<double>(kSolveBlocks) * kSolveColumns * threads;
  const int batch = static_cast<int>(std::fmin(
      static_cast<double>(n), std::fmax(least, kInterruptWork * threads / perColumn)));
  for (int start = 0; start < n; start += batch) {
    const int len = n - start < batch ? n - start : batch;
    [[maybe_unused]] const int team = teamFor(threads, perColumn * len);
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
    {
      const int size = teamSize();
      const int me = threadNumber();
      // Whole blocks to each thread, so that no block but the batch's last
      // is padded with zeros.
      const int blocks = (len + kSolveColumns - 1) / kSolveColumns;
      const int b0 = static_cast<int>(static_cast<long long>(blocks) * me / size);
      const int b1 = static_cast<int>(static_cast<long long>(blocks) * (me + 1) / size);
      const int first = start + b0 * kSolveColumns;
      const int last = std::min(start + len, start + b1 * kSolveColumns);
      const int nb = b1 - b0;
      const std::size_t cells = static_cast<std::size_t>(nb) * f * kSolveColumns;
      std::vector<double> y(cells), s(4 * cells, 0.0), sq(static_cast<std::size_t>(nb) * kSolveColumns);
      for (int b = 0; b < nb; ++b) {
        const int c0 = first + b * kSolveColumns;
        for (int r = 0; r < f; ++r) {
          const double* hr = h + static_cast<R_xlen_t>(n) * index[r];
          double* yr = y.data() + (static_cast<R_xlen_t>(b) * f + r) * kSolveColumns;
          for (int c = 0; c < kSolveColumns; ++c) yr[c] = c0 + c < last ? hr[c0 + c] : 0.0;
        }
      }
      if (nb > 0) {
        if (wide) {
          solveBlocksAvx512(l, f, nb, y.data(), s.data(), sq.data());
        } else if (avx) {
          solveBlocksAvx(l, f, nb, y.data(), s.data(), sq.data());
        } else {
          solveBlocks(l, f, nb, y.data(), s.data(), sq.data());
        }
      }
      for (int k = first; k < last; ++k) {
        const int b = (k - first) / kSolveColumns;
        const int c = (k - first) % kSolveColumns;
        double* xk = x.data() + static_cast<R_xlen_t>(k) * f;
        const double* yk = y.data() + static_cast<R_xlen_t>(b) * f * kSolveColumns + c;
        for (int r = 0; r < f; ++r) xk[r] = yk[static_cast<R_xlen_t>(kSolveColumns) * r];
        squares[k] = sq[static_cast<std::size_t>(b) * kSolveColumns + c];
      }
    }
    checkInterrupt();
  }
  return x;
}

// The sums of tile rows[0 .. R - 1] x columns [c0, c0 + width) of X X',
// each over the observations in order from 0, into out[8 i + c - c0]: the
// tile's columns are the lanes of one vector, multiplied by row i's value
// and added into row i's vector (width < 8 fills the other lanes with
// zeros, whose sums are left unread).
#ifdef TRELLISK_VECTOR
#define TRELLISK_COVARIANCE_TILE_BODY(R)                                            \
  const Octet zero = {0, 0, 0, 0, 0, 0, 0, 0};                                   \
  Octet s[R];                                                                    \
  _Pragma("GCC unroll 8") for (int i = 0; i < R; ++i) s[i] = zero;               \
  for (int k = 0; k < n; ++k) {                                                  \
    const double* xk = x + static_cast<R_xlen_t>(k) * f;                         \
    Octet c = zero;                                                              \
    if (width == 8) {                                                            \
      std::memcpy(&c, xk + c0, 64);                                              \
    } else {                                                                     \
      for (int l = 0; l < width; ++l) c[l] = xk[c0 + l];                         \
    }                                                                            \
    _Pragma("GCC unroll 8") for (int i = 0; i < R; ++i) s[i] += xk[rows[i]] * c; \
  }                                                                              \
  _Pragma("GCC unroll 8") for (int i = 0; i < R; ++i) std::memcpy(out + 8 * i, &s[i], 64);
#else
#define TRELLISK_COVARIANCE_TILE_BODY(R)                                            \
  for (int i = 0; i < R; ++i) {                                                  \
    for (int c = 0; c < width; ++c) {                                            \
      double acc = 0.0;                                                          \
      for (int k = 0; k < n; ++k) {                                              \
        const double* xk = x + static_cast<R_xlen_t>(k) * f;                     \
        acc += xk[rows[i]] * xk[c0 + c];                                         \
      }                                                                          \
      out[8 * i + c] = acc;                                                      \
    }                                                                            \
  }
#endif

void covarianceTile(const double* x, int f, int n, const int* rows, int c0, int width,
                    double* out) {
  TRELLISK_COVARIANCE_TILE_BODY(4)
}
#ifdef TRELLISK_AVX
__attribute__((target("avx"))) void covarianceTileAvx(const double* x, int f, int n,
                                                      const int* rows, int c0, int width,
                                                      double* out) {
  TRELLISK_COVARIANCE_TILE_BODY(4)
}
__attribute__((target("avx512f"))) void covarianceTileAvx512(const double* x, int f, int n,
                                                             const int* rows, int c0, int width,
                                                             double* out) {
  TRELLISK_COVARIANCE_TILE_BODY(8)
}
#endif
#undef TRELLISK_COVARIANCE_TILE_BODY

// V = X X' / n^2 into the free rows and columns of v (m x m, column-major),
// both triangles: cell (r, c) sums x_kr x_kc over the observations in order.
// Blocks of eight rows, by tiles of eight columns up to the diagonal, each
// block on one thread (the longest first); a tile's cells and their mirrors
// are each a few whole cache lines of v.
void freeCovariance(const std::vector<double>& x, const std::vector<int>& index, int n,
                    int threads, int m, double* v) {
  const int f = static_cast<int>(index.size());
  const double n2 = static_cast<double>(n) * static_cast<double>(n);
  const bool avx = avxAvailable();
  [[maybe_unused]] const bool wide = avx && vector512();
  const int blocks = (f + 7) / 8;
  // Blocks between looks at the interrupt flag.
  const int batch = 64;
  for (int done = 0; done < blocks; done += batch) {
    const int count = blocks - done < batch ? blocks - done : batch;
    const double rows = 8.0 * (blocks - done);
    [[maybe_unused]] const int team = teamFor(threads, 0.1 * 8.0 * count * rows * n);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
#endif
    for (int t = 0; t < count; ++t) {
      const int r0 = 8 * (blocks - 1 - done - t);
      const int r1 = f - r0 < 8 ? f : r0 + 8;
      int rows8[8];
      for (int i = 0; i < 8; ++i) rows8[i] = r0 + i < r1 ? r0 + i : r1 - 1;
      double sums[64];
      for (int c0 = 0; c0 < r1; c0 += 8) {
        const int width = f - c0 < 8 ? f - c0 : 8;
#ifdef TRELLISK_AVX
        if (wide) {
          covarianceTileAvx512(x.data(), f, n, rows8, c0, width, sums);
        } else if (avx) {
          covarianceTileAvx(x.data(), f, n, rows8, c0, width, sums);
          covarianceTileAvx(x.data(), f, n, rows8 + 4, c0, width, sums + 32);
        } else
#endif
        {
          covarianceTile(x.data(), f, n, rows8, c0, width, sums);
          covarianceTile(x.data(), f, n, rows8 + 4, c0, width, sums + 32);
        }
        for (int i = 0; i < r1 - r0; ++i) {
          const int r = r0 + i;
          const R_xlen_t row = index[r];
          const int ce = c0 + width < r + 1 ? c0 + width : r + 1;
          for (int c = c0; c < ce; ++c) {
            const R_xlen_t col = index[c];
            const double value = sums[8 * i + (c - c0)] / n2;
            v[row + static_cast<R_xlen_t>(m) * col] = value;
            v[col + static_cast<R_xlen_t>(m) * row] = value;
          }
        }
      }
    }
    checkInterrupt();
  }
}

// The loadings' covariance as the fit returns it: m x m, NA in the rows and
// columns of the loadings held fixed, named after the loadings where they
// have names. Made here, in its final form, because at thousands of
// columns a copy of it in R would be the fit's peak.
// Its cells are left for the caller to write (with every loading free
// freeCovariance() writes every one, on the threads that compute them: no
// serial fill of a d x d matrix before).
Rcpp::NumericMatrix loadingsCovariance(SEXP loadings, int m) {
  Rcpp::NumericMatrix v = Rcpp::no_init_matrix(m, m);
  SEXP names = Rf_getAttrib(loadings, R_NamesSymbol);
  if (names != R_NilValue && TYPEOF(names) == STRSXP && XLENGTH(names) == m) {
    Rcpp::List dimnames = Rcpp::List::create(names, names);
    v.attr("dimnames") = dimnames;
  }
  return v;
}

// tr(M) and tr(M^2) of the streamed route into out[0], out[1], each a sum
// in a fixed order. Per free parameter r: (X H)_rr and (X G H)_rr; per
// observation k: row k of H_f X, whose products with column k give
// tr((H X)^2).
void streamedTraces(const std::vector<double>& x, const double* gram, const double* h,
                    const std::vector<int>& index, int n, int threads, double* out) {
  const int f = static_cast<int>(index.size());
  const double nd = static_cast<double>(n);
  const double n2 = nd * nd;
  double traceG = 0.0, squaresG = 0.0;
  for (int k = 0; k < n; ++k) traceG += gram[k + static_cast<R_xlen_t>(n) * k];
  for (R_xlen_t c = 0; c < static_cast<R_xlen_t>(n) * n; ++c) squaresG += gram[c] * gram[c];
  std::vector<double> xh(f), xgh(f), hxx(n);
  forEachColumn(f, threads, [&](int r) {
    const double* hr = h + static_cast<R_xlen_t>(n) * index[r];
    double s = 0.0, t = 0.0;
    for (int k = 0; k < n; ++k) {
      s += x[static_cast<R_xlen_t>(k) * f + r] * hr[k];
      double xg = 0.0;
      for (int l = 0; l < n; ++l) {
        xg += x[static_cast<R_xlen_t>(l) * f + r] * gram[l + static_cast<R_xlen_t>(n) * k];
      }
      t += xg * hr[k];
    }
    xh[r] = s;
    xgh[r] = t;
  });
  std::vector<double> hx(static_cast<std::size_t>(n) * n);
  forEachColumn(n, threads, [&](int k) {
    for (int l = 0; l < n; ++l) {
      const double* xl = x.data() + static_cast<R_xlen_t>(l) * f;
      double s = 0.0;
      for (int r = 0; r < f; ++r) s += h[k + static_cast<R_xlen_t>(n) * index[r]] * xl[r];
      hx[static_cast<R_xlen_t>(k) * n + l] = s;
    }
  });
  forEachColumn(n, threads, [&](int k) {
    double s = 0.0;
    for (int l = 0; l < n; ++l) {
      s += hx[static_cast<R_xlen_t>(k) * n + l] * hx[static_cast<R_xlen_t>(l) * n + k];
    }
    hxx[k] = s;
  });
  double trXH = 0.0, trXGH = 0.0, trHX2 = 0.0;
  for (int r = 0; r < f; ++r) {
    trXH += xh[r];
    trXGH += xgh[r];
  }
  for (int k = 0; k < n; ++k) trHX2 += hxx[k];
  out[0] = traceG / nd - trXH / nd;
  out[1] = squaresG / n2 - 2.0 * trXGH / n2 + trHX2 / n2;
}


// tr(X H) = sum over free r of (X H)_rr, as streamedTraces() sums it.
double traceXH(const std::vector<double>& x, const double* h, const std::vector<int>& index,
               int n, int threads) {
  const int f = static_cast<int>(index.size());
  std::vector<double> xh(f);
  forEachColumn(f, threads, [&](int r) {
    const double* hr = h + static_cast<R_xlen_t>(n) * index[r];
    double s = 0.0;
    for (int k = 0; k < n; ++k) s += x[static_cast<R_xlen_t>(k) * f + r] * hr[k];
    xh[r] = s;
  });
  double total = 0.0;
  for (int r = 0; r < f; ++r) total += xh[r];
  return total;
}

}  // namespace

ModelCode modelCode(SEXP parameters) {
  ModelCode model;
  SEXP attribute = Rf_getAttrib(parameters, Rf_install("model"));
  if (attribute == R_NilValue) return model;
  const R_xlen_t length = Rf_xlength(attribute);
  bool whole = (TYPEOF(attribute) == INTSXP || TYPEOF(attribute) == REALSXP) && length >= 1 &&
               length <= kMaxColumns + 1;
  for (R_xlen_t i = 0; whole && i < length; ++i) {
    const double v = TYPEOF(attribute) == INTSXP
                         ? (INTEGER(attribute)[i] == NA_INTEGER ? NA_REAL : INTEGER(attribute)[i])
                         : REAL(attribute)[i];
    whole = std::isfinite(v) && v == std::floor(v) && std::fabs(v) <= kMaxColumns;
    if (whole && i == 0) model.code = static_cast<int>(v);
    if (whole && i > 0) model.details.push_back(static_cast<int>(v));
  }
  if (!whole) {
    throw std::invalid_argument("the attribute \"model\" of the parameters must be a vector of "
                                "whole numbers: the model's code, then its details");
  }
  return model;
}

// Runs body(model, d, m, p) with the model the parameters describe: its
// columns, parameters and pairs.
template <typename Body>
void withModelPairs(const Rcpp::NumericVector& loadings, Body body) {
  withModel(loadings, -1, [&](const auto& model) {
    const int d = model.columns();
    body(model, d, model.parameters(), (static_cast<R_xlen_t>(d) * (d - 1)) / 2);
  });
}

}  // namespace trellisk

// Q(psi) = sum over pairs of w_q (lambda_q - lambda_q(psi))^2 and its
// gradient; pairs of weight 0 (those without an estimate) are left out.
Rcpp::NumericVector fitObjectiveCPP(Rcpp::NumericVector estimates, Rcpp::NumericVector weights,
                                    Rcpp::NumericVector loadings) {
  using namespace trellisk;
  const int threads = requestedThreads();
  Rcpp::NumericVector result;
  withModelPairs(loadings, [&](const auto& model, int d, int m, R_xlen_t p) {
    requireLength(estimates.size(), p, "estimates", "one per pair of loadings");
    requireLength(weights.size(), p, "weights", "one per pair of loadings");
    result = Rcpp::NumericVector(static_cast<R_xlen_t>(m) + 1);
    const double* lam = REAL(estimates);
    const double* w = REAL(weights);
    double* out = REAL(result);
    // Per stretch: the gradient's m sums, then Q's.
    const Stretches st(d);
    std::vector<double> parts;
    if constexpr (std::is_same<std::decay_t<decltype(model)>, OneFactor>::value) {
      // The one-factor model's row a of pairs adds into the gradient of g_a
      // at every pair: that sum and Q's are kept in registers, each term
      // added in the pairs' order as the generic walk below adds it.
      const double* g = model.g;
      parts = overStretches(d, m + 1, threads, st, [&](int first, int last, double* acc) {
        double sq = 0.0;
        for (int a = first; a < last; ++a) {
          const double ga = g[a];
          double sa = acc[a];
          R_xlen_t q = pairIndex(a, a + 1, d);
          for (int b = a + 1; b < d; ++b, ++q) {
            if (w[q] == 0.0) continue;
            const double r = lam[q] - ga * g[b];
            const double wr = w[q] * r;
            sa += wr * g[b];
            acc[b] += wr * ga;
            sq += wr * r;
          }
          acc[a] = sa;
        }
        acc[m] = sq;
      });
    } else {
      parts = overPairs(d, m + 1, threads, st, [&](int a, int b, R_xlen_t q, double* acc) {
        if (w[q] == 0.0) return;
        const double r = lam[q] - model.value(a, b);
        const double wr = w[q] * r;
        JacobianEntry e[kMaxEntries];
        const int k = model.row(a, b, e);
        for (int i = 0; i < k; ++i) acc[e[i].column] += wr * e[i].value;
        acc[m] += wr * r;
      });
    }
    double f = 0.0;
    for (int j = 0; j < m; ++j) out[j + 1] = 0.0;
    for (int c = 0; c < st.size(); ++c) {
      const double* acc = parts.data() + static_cast<R_xlen_t>(c) * (m + 1);
      for (int j = 0; j < m; ++j) out[j + 1] += acc[j];
      f += acc[m];
    }
    for (int j = 0; j < m; ++j) out[j + 1] *= -2.0;
    out[0] = f;
  });
  return result;
}

// The sandwich and the test's traces of the streamed route. With B the
// inverse of J'WJ on the free parameters, H the n x m matrix and G the n x n
// matrix of fitMomentsCPP, and X = B H' (by one Cholesky factorisation and
// its two triangular solves):
//   V = X X' / n^2                       the parameters' covariance,
//   tr(M) = tr(G) / n - tr(X H) / n,
//   tr(M^2) = sum(G^2) / n^2 - 2 tr(X G H) / n^2 + tr((H X)^2) / n^2.
//   K_kk = G_kk - (H B H')_kk           the test's terms of distinct blocks,
// with (H B H')_kk the squared norm of column k of Y = L^-1 H'.
// Returns list(V, c(tr(M), tr(M^2), K_11, ..., K_nn)), V over all m
// parameters (see loadingsCovariance()); all NA when J'WJ is not
// numerically positive definite.
Rcpp::List fitSandwichCPP(Rcpp::NumericVector weights, Rcpp::NumericVector loadings,
                          Rcpp::NumericVector free, Rcpp::NumericMatrix moments) {
  using namespace trellisk;
  const int threads = requestedThreads();
  Rcpp::List result;
  withModelPairs(loadings, [&](const auto& model, int d, int m, R_xlen_t p) {
    requireLength(weights.size(), p, "weights", "one per pair of loadings");
    requireLength(free.size(), m, "free", "one per loading");
    const int n = moments.nrow();
    if (moments.ncol() < static_cast<R_xlen_t>(n) + m) {
      wrongLength(moments.ncol(), static_cast<R_xlen_t>(n) + m, "moments", "n + d", "columns");
    }
    const std::vector<int> index = freeIndex(free, m);
    const int f = static_cast<int>(index.size());
    const double* gram = REAL(moments);
    const double* h = gram + static_cast<R_xlen_t>(n) * n;
    // J'WJ and its factor (f x f cells of m x m) live in the covariance's
    // own memory until the covariance is written over them: at thousands
    // of columns a second d x d buffer would be the fit's peak, and its
    // allocation, fill and release serial work.
    Rcpp::NumericMatrix v = loadingsCovariance(loadings, m);
    double* a = REAL(v);
    jwjFree(model, REAL(weights), index, threads, a);
    if (!cholesky(a, f, threads)) {
      std::fill(v.begin(), v.end(), NA_REAL);
      result = Rcpp::List::create(v, Rcpp::NumericVector(2 + n, NA_REAL));
      return;
    }
    std::vector<double> squares(static_cast<std::size_t>(n));
    const std::vector<double> x = solveFree(a, h, index, n, threads, squares.data());
    if (f < m) std::fill(v.begin(), v.end(), NA_REAL);
    Rcpp::NumericVector values(2 + n);
    double* out = REAL(values);
    double* kdiag = out + 2;
    for (int k = 0; k < n; ++k) kdiag[k] = gram[k + static_cast<R_xlen_t>(n) * k] - squares[k];
    freeCovariance(x, index, n, threads, m, REAL(v));
    streamedTraces(x, gram, h, index, n, threads, out);
    result = Rcpp::List::create(v, values);
  });
  return result;
}

// The sandwich and tr(M) from fitProbeMomentsCPP's moments cbind(H, G P,
// diag(G)) (n rows, P the n x t probes), with X = B H' as above:
//   V = X X' / n^2, tr(M) = (tr(G) - tr(X H)) / n, as fitSandwichCPP gives
//   them to the bit from the same H and diag(G);
//   diag(K)_k = G_kk - (H X)_kk, K = G - H B H' (K_kl = z_k' P z_l);
//   K P = G P - H (X P).
// Returns list(V, c(tr(M), diag(K), K P)), V as fitSandwichCPP gives it;
// all NA when J'WJ is not numerically positive definite.
Rcpp::List fitProbeSandwichCPP(Rcpp::NumericVector weights, Rcpp::NumericVector loadings,
                               Rcpp::NumericVector free, Rcpp::NumericMatrix moments,
                               Rcpp::NumericMatrix probes) {
  using namespace trellisk;
  const int threads = requestedThreads();
  Rcpp::List result;
  withModelPairs(loadings, [&](const auto& model, int d, int m, R_xlen_t p) {
    requireLength(weights.size(), p, "weights", "one per pair of loadings");
    requireLength(free.size(), m, "free", "one per loading");
    const int n = moments.nrow();
    const int t = probes.ncol();
    if (probes.nrow() != n) wrongLength(probes.nrow(), n, "probes", "one per row of moments", "rows");
    if (moments.ncol() < static_cast<R_xlen_t>(m) + t + 1) {
      wrongLength(moments.ncol(), static_cast<R_xlen_t>(m) + t + 1, "moments", "d + probes + 1",
                  "columns");
    }
    const std::vector<int> index = freeIndex(free, m);
    const int f = static_cast<int>(index.size());
    const R_xlen_t nt = static_cast<R_xlen_t>(n) * t;
    const double* h = REAL(moments);
    const double* gp = h + static_cast<R_xlen_t>(n) * m;
    const double* diag = gp + nt;
    // J'WJ and its factor in the covariance's memory, as above.
    Rcpp::NumericMatrix v = loadingsCovariance(loadings, m);
    double* a = REAL(v);
    jwjFree(model, REAL(weights), index, threads, a);
    if (!cholesky(a, f, threads)) {
      std::fill(v.begin(), v.end(), NA_REAL);
      result = Rcpp::List::create(v, Rcpp::NumericVector(1 + n + nt, NA_REAL));
      return;
    }
    // (H B H')_kk is not needed here: K's diagonal comes with its products.
    std::vector<double> squares(n);
    const std::vector<double> x = solveFree(a, h, index, n, threads, squares.data());
    if (f < m) std::fill(v.begin(), v.end(), NA_REAL);
    Rcpp::NumericVector values(1 + n + nt);
    double* out = REAL(values);
    freeCovariance(x, index, n, threads, m, REAL(v));
    const double nd = static_cast<double>(n);
    double traceG = 0.0;
    for (int k = 0; k < n; ++k) traceG += diag[k];
    out[0] = traceG / nd - traceXH(x, h, index, n, threads) / nd;
    double* kd = out + 1;
    forEachColumn(n, threads, [&](int k) {
      const double* xk = x.data() + static_cast<R_xlen_t>(k) * f;
      double s = 0.0;
      for (int r = 0; r < f; ++r) s += h[k + static_cast<R_xlen_t>(n) * index[r]] * xk[r];
      kd[k] = diag[k] - s;
    });
    // X P, f x t (row r of X against each probe), then K P row by row.
    std::vector<double> xp(static_cast<std::size_t>(f) * t);
    const double* pr = REAL(probes);
    forEachColumn(f, threads, [&](int r) {
      for (int c = 0; c < t; ++c) {
        const double* pc = pr + static_cast<R_xlen_t>(n) * c;
        double s = 0.0;
        for (int k = 0; k < n; ++k) s += x[static_cast<R_xlen_t>(k) * f + r] * pc[k];
        xp[static_cast<std::size_t>(r) * t + c] = s;
      }
    });
    double* kp = kd + n;
    forEachColumn(n, threads, [&](int k) {
      for (int c = 0; c < t; ++c) {
        double s = 0.0;
        for (int r = 0; r < f; ++r) {
          s += h[k + static_cast<R_xlen_t>(n) * index[r]] * xp[static_cast<std::size_t>(r) * t + c];
        }
        kp[k + static_cast<R_xlen_t>(n) * c] = gp[k + static_cast<R_xlen_t>(n) * c] - s;
      }
    });
    result = Rcpp::List::create(v, values);
  });
  return result;
}
