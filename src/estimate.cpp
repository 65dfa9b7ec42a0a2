// Delta-method covariance of the pairwise upper-tail-dependence estimates.
//
// Entry (r, q) needs S = sum over k of M_q[k] * M_r[k], the cross product of
// two pairs' maxima, added in ascending k from 0.0. That is a symmetric
// rank-n update of a p x p matrix, and it is computed as one: the
// observations are taken in chunks of kChunk; for each chunk the maxima of
// every pair are formed once into a panel buffer, and register tiles of 4 x 4
// (8 x 4 with AVX, 8 x 8 with AVX-512) entries add the chunk's products to
// running sums kept in the result itself, which the first chunk starts from
// 0.0 rather than from what the allocation left there: the result is never
// filled beforehand, so each of its pages is first touched by the thread
// that computes its tiles, in parallel, not by one thread before the work
// starts. Every entry
// still sees its terms one at a time in ascending k, so the value is the
// same double as the plain three-loop reading gives; only the amount of
// work and its grouping change. The vector lanes run across entries, never
// across k.
//
// Only the upper triangle is computed. Each operation of the final formula is
// a single commutative IEEE operation on the same two operands for (r, q) and
// (q, r), so the mirrored value is the one the lower cell would have got.
#include "trellisk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#ifdef TRELLISK_AVX
#include <immintrin.h>
#endif

namespace trellisk {
namespace {

// Pairs per panel: the rows of a register tile and the columns of a panel.
constexpr int kPanel = 4;
// Observations per chunk: a column panel's chunk (kChunk * 32 bytes) stays
// in the first-level cache while the row panels of a block pass it.
constexpr int kChunk = kCovarianceChunk;
// Row panels per block: kBlock * kChunk * kPanel doubles (256 KiB) stay in a
// core's second-level cache.
constexpr int kBlock = 32;

// Everything the passes over the observations share. Plain pointers only:
// the parallel regions must not touch an R object.
struct Work {
  const double* x;    // the n x d input, column-major
  R_xlen_t n;
  int p;              // number of pairs
  int panels;         // ceil(p / kPanel)
  const int* first;   // column a of each pair
  const int* second;  // column b of each pair
  const double* values;  // if set, p rows of n values to use instead of maxima
  double* sums;       // running sum of each pair's maxima
  double* panel;      // panels * kChunk * kPanel: the maxima of one chunk
  double* result;     // p x p; the upper triangle holds the running S
  bool avx;           // whether the AVX kernel may run
  bool avx512;        // and whether its 512-bit twin may
  bool fresh;         // the first chunk: the running sums start from 0.0
};

inline const double* panelOf(const Work& w, int j) {
  return w.panel + static_cast<std::size_t>(j) * kChunk * kPanel;
}

// The maxima of the pairs of panel `j` for observations k0 .. k0 + len - 1,
// lane-interleaved (element k * kPanel + l is observation k0 + k of the
// panel's pair l), and their running sums. A lane past the last pair holds
// 0.0 and feeds only tile cells that are never stored.
void fillPanel(const Work& w, int j, R_xlen_t k0, int len) {
  double* out = w.panel + static_cast<std::size_t>(j) * kChunk * kPanel;
  for (int lane = 0; lane < kPanel; ++lane) {
    const int pair = j * kPanel + lane;
    if (pair >= w.p) {
      for (int k = 0; k < len; ++k) out[k * kPanel + lane] = 0.0;
      continue;
    }
    if (w.values != nullptr) {
      const double* v = w.values + w.n * pair + k0;
      for (int k = 0; k < len; ++k) out[k * kPanel + lane] = v[k];
      continue;
    }
    const double* xa = w.x + w.n * w.first[pair] + k0;
    const double* xb = w.x + w.n * w.second[pair] + k0;
    double s = w.sums[pair];
    for (int k = 0; k < len; ++k) {
      const double m = pairMaximum(xa[k], xb[k]);
      out[k * kPanel + lane] = m;
      s += m;
    }
    w.sums[pair] = s;
  }
}

// Copies the running sums of a tile, rows r0 .. r0 + rows - 1 of the
// columns q0 .. q0 + 3, to or from cell[c * rows + i]; the cells outside the
// matrix read as 0.0 and are never written back, and so does every cell in
// the first chunk.
void loadTile(const Work& w, int r0, int rows, int q0, double* cell) {
  if (w.fresh) {
    for (int c = 0; c < kPanel * rows; ++c) cell[c] = 0.0;
    return;
  }
  for (int c = 0; c < kPanel; ++c) {
    const int q = q0 + c;
    for (int i = 0; i < rows; ++i) {
      cell[c * rows + i] =
          q < w.p && r0 + i < w.p ? w.result[static_cast<R_xlen_t>(w.p) * q + r0 + i] : 0.0;
    }
  }
}

void storeTile(const Work& w, int r0, int rows, int q0, const double* cell) {
  for (int c = 0; c < kPanel && q0 + c < w.p; ++c) {
    for (int i = 0; i < rows && r0 + i < w.p; ++i) {
      w.result[static_cast<R_xlen_t>(w.p) * (q0 + c) + r0 + i] = cell[c * rows + i];
    }
  }
}

// The tile of row panel i and column panel j for one chunk: four rows by
// four columns. Each step adds one observation's products M_q[k] * M_r[k]
// to all sixteen running sums at once, the column pair's value broadcast
// across the four row pairs.
void tile4(const Work& w, int i, int j, int len) {
  const double* rows = panelOf(w, i);
  const double* cols = panelOf(w, j);
  double cell[4 * kPanel];
  loadTile(w, i * kPanel, 4, j * kPanel, cell);
#ifdef TRELLISK_VECTOR
  Twin s0l, s0h, s1l, s1h, s2l, s2h, s3l, s3h;
  std::memcpy(&s0l, cell + 0, 16); std::memcpy(&s0h, cell + 2, 16);
  std::memcpy(&s1l, cell + 4, 16); std::memcpy(&s1h, cell + 6, 16);
  std::memcpy(&s2l, cell + 8, 16); std::memcpy(&s2h, cell + 10, 16);
  std::memcpy(&s3l, cell + 12, 16); std::memcpy(&s3h, cell + 14, 16);
  for (int k = 0; k < len; ++k) {
    Twin al, ah;
    std::memcpy(&al, rows + k * kPanel, 16);
    std::memcpy(&ah, rows + k * kPanel + 2, 16);
    const double* b = cols + k * kPanel;
    s0l += b[0] * al; s0h += b[0] * ah;
    s1l += b[1] * al; s1h += b[1] * ah;
    s2l += b[2] * al; s2h += b[2] * ah;
    s3l += b[3] * al; s3h += b[3] * ah;
  }
  std::memcpy(cell + 0, &s0l, 16); std::memcpy(cell + 2, &s0h, 16);
  std::memcpy(cell + 4, &s1l, 16); std::memcpy(cell + 6, &s1h, 16);
  std::memcpy(cell + 8, &s2l, 16); std::memcpy(cell + 10, &s2h, 16);
  std::memcpy(cell + 12, &s3l, 16); std::memcpy(cell + 14, &s3h, 16);
#else
  for (int k = 0; k < len; ++k) {
    for (int c = 0; c < kPanel; ++c) {
      for (int l = 0; l < 4; ++l) cell[c * 4 + l] += cols[k * kPanel + c] * rows[k * kPanel + l];
    }
  }
#endif
  storeTile(w, i * kPanel, 4, j * kPanel, cell);
}

#ifdef TRELLISK_AVX
// The same with 256-bit vectors for row panels 2u and 2u + 1 together: eight
// rows by four columns (see tile8x4Avx()).
__attribute__((target("avx"))) void tile8Avx(const Work& w, int u, int j, int len) {
  const int i = 2 * u;
  const double* upper = panelOf(w, i);
  // Without a second panel the first stands in; those rows are dropped.
  const double* lower = i + 1 < w.panels ? panelOf(w, i + 1) : upper;
  const double* cols = panelOf(w, j);
  double cell[8 * kPanel];
  loadTile(w, i * kPanel, 8, j * kPanel, cell);
  tile8x4Avx(upper, lower, cols, kPanel, len, cell);
  storeTile(w, i * kPanel, 8, j * kPanel, cell);
}

// The register tile with 512-bit vectors: eight rows by eight columns, the
// columns of two panels, left (0 to 3) and right (4 to 7). The eight rows of
// column c, cell[c * 8 .. c * 8 + 7], are one vector whose lower half is the
// upper row panel's four values and whose upper half the lower panel's. Eight
// running sums rather than the four of an 8 x 4 tile: each add waits for the
// one before it in its own cell, and four in flight would only just feed the
// two add pipes, with the insert of the row vector taking a pipe too (1.25 x
// faster on one thread, 1.1 x on 8, d = 150, n = 512). Every lane still
// performs the one multiply and the one add of its own cell, in ascending k,
// so the doubles are those of the 256-bit kernel.
__attribute__((target("avx512f"))) void tile8x8Avx512(const double* upper, const double* lower,
                                                      const double* left, const double* right,
                                                      std::ptrdiff_t step, int len, double* cell) {
  Octet s0, s1, s2, s3, s4, s5, s6, s7;
  std::memcpy(&s0, cell + 0, 64); std::memcpy(&s1, cell + 8, 64);
  std::memcpy(&s2, cell + 16, 64); std::memcpy(&s3, cell + 24, 64);
  std::memcpy(&s4, cell + 32, 64); std::memcpy(&s5, cell + 40, 64);
  std::memcpy(&s6, cell + 48, 64); std::memcpy(&s7, cell + 56, 64);
  for (int k = 0; k < len; ++k, upper += step, lower += step, left += step, right += step) {
    const Octet a = static_cast<Octet>(_mm512_insertf64x4(
        _mm512_castpd256_pd512(_mm256_loadu_pd(upper)), _mm256_loadu_pd(lower), 1));
    s0 += left[0] * a;
    s1 += left[1] * a;
    s2 += left[2] * a;
    s3 += left[3] * a;
    s4 += right[0] * a;
    s5 += right[1] * a;
    s6 += right[2] * a;
    s7 += right[3] * a;
  }
  std::memcpy(cell + 0, &s0, 64); std::memcpy(cell + 8, &s1, 64);
  std::memcpy(cell + 16, &s2, 64); std::memcpy(cell + 24, &s3, 64);
  std::memcpy(cell + 32, &s4, 64); std::memcpy(cell + 40, &s5, 64);
  std::memcpy(cell + 48, &s6, 64); std::memcpy(cell + 56, &s7, 64);
}

// Row panels 2u and 2u + 1 by column panels 2v and 2v + 1 with 512-bit
// vectors: eight rows by eight columns.
void tile8x8(const Work& w, int u, int v, int len) {
  const int i = 2 * u;
  const int j = 2 * v;
  const double* upper = panelOf(w, i);
  // Without a second panel the first stands in; those rows and columns lie
  // past the last pair and are dropped.
  const double* lower = i + 1 < w.panels ? panelOf(w, i + 1) : upper;
  const double* left = panelOf(w, j);
  const double* right = j + 1 < w.panels ? panelOf(w, j + 1) : left;
  double cell[8 * 2 * kPanel];
  loadTile(w, i * kPanel, 8, j * kPanel, cell);
  loadTile(w, i * kPanel, 8, (j + 1) * kPanel, cell + 8 * kPanel);
  tile8x8Avx512(upper, lower, left, right, kPanel, len, cell);
  storeTile(w, i * kPanel, 8, j * kPanel, cell);
  storeTile(w, i * kPanel, 8, (j + 1) * kPanel, cell + 8 * kPanel);
}
#endif

// One chunk of observations: the maxima of every pair, then every tile of
// the upper triangle (with the lower cells of the diagonal tiles, which the
// mirror overwrites). The row panels are taken in blocks that stay in a
// core's second-level cache; within a block, one thread takes one column
// panel (two with 512-bit vectors) and runs down its rows, so the running
// sums it touches lie together in a few columns of the result and no two
// threads share a cache line of them. Each thread owns whole panels and
// whole tiles, so no cell is written by two threads and the grouping of the
// work never changes a value.
void chunk(const Work& w, R_xlen_t k0, int len, int threads) {
  // A row unit is one panel, or two with the AVX kernel.
  const int span = w.avx ? 2 : 1;
  const int units = (w.panels + span - 1) / span;
  const int unitsPerBlock = kBlock / span;
  const double work = 0.05 * static_cast<double>(w.panels) * (w.panels + 1) * kPanel * kPanel * len;
  [[maybe_unused]] const int team = teamFor(threads, work);
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
  {
#ifdef _OPENMP
#pragma omp for schedule(static)
#endif
    for (int j = 0; j < w.panels; ++j) fillPanel(w, j, k0, len);
    for (int first = 0; first < units; first += unitsPerBlock) {
      const int last = first + unitsPerBlock < units ? first + unitsPerBlock : units;
#ifdef TRELLISK_AVX
      if (w.avx512) {
        // Column units (two panels) that meet the block, the longest runs
        // first: the tiles of unit u by unit v, u <= v, hold every cell of
        // the upper triangle once.
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
        for (int c = 0; c < units - first; ++c) {
          const int v = units - 1 - c;
          for (int u = first; u < last && u <= v; ++u) tile8x8(w, u, v, len);
        }
        continue;
      }
#endif
      // Column panels that meet the block, the longest runs first.
      const int lowest = first * span;
      const int columns = w.panels - lowest;
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
      for (int c = 0; c < columns; ++c) {
        const int j = w.panels - 1 - c;
        for (int u = first; u < last && u * span <= j; ++u) {
#ifdef TRELLISK_AVX
          if (w.avx) {
            tile8Avx(w, u, j, len);
            continue;
          }
#endif
          tile4(w, u, j, len);
        }
      }
    }
  }
}

// Turns the running sums of the upper triangle into the covariances, each
// divided by `divisor` where it is not 1 (the covariance of the estimates
// themselves: the asymptotic one over n, in the same pass), and mirrors
// them into the lower triangle.
void finish(const Work& w, const double* t, const double* y, double n, double divisor,
            int threads) {
  const bool divide = divisor != 1.0;
  finishSymmetric(w.result, w.p, threads, [&](int r, int q, double s) {
    const double t2 = t[q];
    const double y2 = y[q];
    const double t1 = t[r];
    const double y1 = y[r];
    const double w1 = t1 * t1;
    const double value = ((t2 * t2) * w1) * ((s / n) - ((y2 * y1) / (t2 * t1)));
    return divide ? value / divisor : value;
  });
}

// Every chunk of observations through the tiles, with a look at the
// interrupt flag between chunks (never inside a parallel region).
void accumulate(const Work& w, int threads) {
  // Work of one chunk, in multiply-adds, to space the interrupt checks.
  const double perChunk =
      0.5 * static_cast<double>(w.panels) * (w.panels + 1) * kPanel * kPanel * kChunk;
  Interrupts interrupts(kInterruptWork);
  if (w.n == 0) {
    // No chunk writes the sums: all of them are the empty sum.
    std::fill(w.result, w.result + static_cast<R_xlen_t>(w.p) * w.p, 0.0);
    return;
  }
  Work v = w;
  for (R_xlen_t k0 = 0; k0 < w.n; k0 += kChunk) {
    const int len = static_cast<int>(w.n - k0 < kChunk ? w.n - k0 : kChunk);
    v.fresh = k0 == 0;
    chunk(v, k0, len, threads);
    interrupts.tick(perChunk);
  }
}

}  // namespace

void crossProducts(const double* values, R_xlen_t n, int p, double* result, int threads) {
  const int panels = (p + kPanel - 1) / kPanel;
  // Unfilled: fillPanel() writes every value a chunk's tiles read.
  std::unique_ptr<double[]> panel(
      new double[static_cast<std::size_t>(panels) * kChunk * kPanel]);
  Work w;
  w.x = nullptr;
  w.n = n;
  w.p = p;
  w.panels = panels;
  w.first = nullptr;
  w.second = nullptr;
  w.values = values;
  w.sums = nullptr;
  w.panel = panel.get();
  w.result = result;
  w.avx = avxAvailable();
  w.avx512 = w.avx && vector512();
  w.fresh = true;
  accumulate(w, threads);
}

}  // namespace trellisk

namespace trellisk {

// The delta-method covariance with known margins, over `divisor`.
Rcpp::NumericMatrix uniformCovariance(const Rcpp::NumericMatrix& pseudoObs, double divisor) {
  const int threads = requestedThreads();
  const int n = pseudoObs.nrow();
  const int d = pseudoObs.ncol();
  const int p = checkedPairs(d);
  // Every cell is written below unless there is no pair.
  Rcpp::NumericMatrix result = zeroMatrix(p, p, p == 0);
  if (d - 1 <= 0) return result;

  const Pairs pairs(d);
  const int panels = (p + kPanel - 1) / kPanel;
  std::vector<double> sums(p, 0.0);
  // Unfilled: fillPanel() writes every value a chunk's tiles read.
  std::unique_ptr<double[]> panel(
      new double[static_cast<std::size_t>(panels) * kChunk * kPanel]);

  Work w;
  w.x = REAL(pseudoObs);
  w.n = n;
  w.p = p;
  w.panels = panels;
  w.first = pairs.first.data();
  w.second = pairs.second.data();
  w.values = nullptr;
  w.sums = sums.data();
  w.panel = panel.get();
  w.result = REAL(result);
  w.avx = avxAvailable();
  w.avx512 = w.avx && vector512();
  w.fresh = true;
  accumulate(w, threads);

  const double nd = static_cast<double>(n);
  std::vector<double> t(p), y(p);
  for (int pair = 0; pair < p; ++pair) {
    const double m = sums[pair] / nd;
    const double lambda = 3.0 - (1.0 / (1.0 - m));
    t[pair] = 3.0 - lambda;
    y[pair] = 2.0 - lambda;
  }
  finish(w, t.data(), y.data(), nd, divisor, threads);
  return result;
}

}  // namespace trellisk

Rcpp::NumericMatrix estimCov_ev_CPP(Rcpp::NumericMatrix pseudoObs) {
  return trellisk::uniformCovariance(pseudoObs, 1.0);
}
