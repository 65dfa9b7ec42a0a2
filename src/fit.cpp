// The moments of the fit with diagonal weights, streamed pair by pair so
// that the p x p covariance of the estimates is never formed.
//
// With Y_q the scaled influences of pair q (the vectors whose mean cross
// product is the covariance) and w_q its weight, the fit needs
//   G = sum over q of w_q Y_q Y_q'          (n x n), and
//   H = sum over q of w_q Y_q J_q'          (n x m),
// where J_q is pair q's row of the model's Jacobian (fit_models.h), m the
// model's parameters. The parameters' attribute "points", a matrix of m
// rows, asks for H at further points of the same model as well, each
// point's m columns after the last: one pass over the pairs serves a fit
// and a second fit of the same estimate (the grouped model's comparison),
// and H at a point does not depend on the others.
// G is a symmetric rank-p update of an n x n matrix, made batch of pairs
// after batch by the blocked kernel below. Memory beyond the data is G, H
// and one batch. Data with gaps (NaN) take each pair on its own rows, with
// the influences on the scale of all n rows, as the covariance does.
#include "trellisk.h"
#include "influence.h"
#include "fit_models.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace trellisk {
namespace {

// Bytes of one batch of influences: a few MB, so that many pairs share the
// kernel's pass over G while the batch stays small next to G itself.
constexpr double kBatchBytes = kFitBatchBytes;

// The rank-k update of G. A batch holds z_j = sqrt(w_j) Y_j pair after pair,
// each padded with zeros to `ld` values (a multiple of kRows), and cell
// (r, c), r <= c, takes z_j[r] * z_j[c] for j = 0, 1, ... one at a time onto
// its running sum: every cell sees its terms in the order of the pairs, so G
// is the same double however the work is shared. Register tiles of kRows
// rows (kWideRows with 512-bit vectors) by 4 columns keep their sums while
// the pairs pass; the vector lanes run across the rows of a tile, never
// across pairs.
//
// Each thread of the team takes a contiguous share of the batch's pairs,
// computes their values itself, so that they stay in its own caches, and
// runs them through every tile of G in one fixed order, entering tile k only
// once the thread before it has left tile k: a wavefront in which each cell
// still takes the pairs in their order. (Threads that owned panels of G and
// read the whole batch, written by the others, spent more on those reads
// than on the tiles' arithmetic at n = 50.) One team runs the wavefront on
// over many batches, so that it fills once, not at every batch.
constexpr int kRows = 8;       // rows of a tile, and the padding of a pair's values
constexpr int kWideRows = 16;  // rows of a 512-bit tile
constexpr int kColumns = 4;    // columns of a tile
// The values of one thread's share of a batch: they stay in a core's
// second-level cache while they pass every tile.
constexpr double kShareBytes = 256.0 * 1024;
// Columns of H that one thread owns together: their sums lie in whole
// stretches of cache lines apart from other threads' columns.
constexpr int kOwnedColumns = 16;

// A zero-filled buffer that starts on a cache line.
template <typename T>
struct Aligned {
  std::vector<T> store;
  T* data;
  explicit Aligned(std::size_t count) : store(count + kLinePad / sizeof(T)) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(store.data());
    data = store.data() + ((kLinePad - at % kLinePad) % kLinePad) / sizeof(T);
  }
};
using Lines = Aligned<double>;

struct Update {
  const double* z;  // len pairs of ld values
  int len;
  int n;
  int ld;
  double* gram;  // n x n, column-major
};

// One register tile of G: `rows` rows from r0 by kColumns columns from c0.
struct Tile {
  int r0;
  int c0;
  int rows;
};

// The tiles that cover G's upper triangle, panel by panel; with 512-bit
// vectors kWideRows rows wherever a pair's padded values hold them. Cells
// below the diagonal that a tile takes along are overwritten when G is
// mirrored.
std::vector<Tile> tilesOf(int n, int ld, bool wide) {
  std::vector<Tile> tiles;
  for (int c0 = 0; c0 < n; c0 += kColumns) {
    for (int r0 = 0; r0 <= c0 + kColumns - 1 && r0 < n;) {
      const int rows = wide && r0 + kWideRows <= ld ? kWideRows : kRows;
      tiles.push_back(Tile{r0, c0, rows});
      r0 += rows;
    }
  }
  return tiles;
}

// Copies a tile of G to or from cell[c * rows + i]; cells outside G read as
// 0.0 and are never written back.
inline void loadCells(const Update& u, const Tile& t, double* cell) {
  for (int c = 0; c < kColumns; ++c) {
    for (int i = 0; i < t.rows; ++i) {
      const int r = t.r0 + i;
      const int q = t.c0 + c;
      cell[c * t.rows + i] = r < u.n && q < u.n ? u.gram[static_cast<R_xlen_t>(u.n) * q + r] : 0.0;
    }
  }
}

inline void storeCells(const Update& u, const Tile& t, const double* cell) {
  for (int c = 0; c < kColumns && t.c0 + c < u.n; ++c) {
    for (int i = 0; i < t.rows && t.r0 + i < u.n; ++i) {
      u.gram[static_cast<R_xlen_t>(u.n) * (t.c0 + c) + t.r0 + i] = cell[c * t.rows + i];
    }
  }
}

// Pairs j0 .. j1 - 1 onto a tile of kRows rows: each adds the product of its
// column value, broadcast, with its row values to the tile's running sums.
void tileUpdate(const Update& u, const Tile& t, int j0, int j1) {
  double cell[kRows * kColumns];
  loadCells(u, t, cell);
  const double* base = u.z + static_cast<std::size_t>(j0) * u.ld;
#ifdef TRELLISK_VECTOR
  Twin s[kColumns][kRows / 2];
  std::memcpy(s, cell, sizeof(cell));
  for (int j = j0; j < j1; ++j, base += u.ld) {
    Twin a[kRows / 2];
    std::memcpy(a, base + t.r0, sizeof(a));
    const double* b = base + t.c0;
    for (int c = 0; c < kColumns; ++c) {
      for (int i = 0; i < kRows / 2; ++i) s[c][i] += b[c] * a[i];
    }
  }
  std::memcpy(cell, s, sizeof(cell));
#else
  for (int j = j0; j < j1; ++j, base += u.ld) {
    for (int c = 0; c < kColumns; ++c) {
      for (int i = 0; i < kRows; ++i) cell[c * kRows + i] += base[t.c0 + c] * base[t.r0 + i];
    }
  }
#endif
  storeCells(u, t, cell);
}

#ifdef TRELLISK_AVX
// The same with 256-bit vectors (see tile8x4Avx()).
__attribute__((target("avx"))) void tileUpdateAvx(const Update& u, const Tile& t, int j0,
                                                  int j1) {
  double cell[kRows * kColumns];
  loadCells(u, t, cell);
  const double* base = u.z + static_cast<std::size_t>(j0) * u.ld;
  tile8x4Avx(base + t.r0, base + t.r0 + 4, base + t.c0, u.ld, j1 - j0, cell);
  storeCells(u, t, cell);
}

// A tile of kWideRows rows with 512-bit vectors: each column's sixteen
// running sums are two vectors, eight in all, so the adds that wait on their
// own cell's last add keep both add pipes fed. Every lane performs the one
// multiply and the one add of its cell, pair after pair, so the doubles are
// those of two tiles of kRows rows.
__attribute__((target("avx512f"))) void tileUpdateAvx512(const Update& u, const Tile& t, int j0,
                                                         int j1) {
  double cell[kWideRows * kColumns];
  loadCells(u, t, cell);
  Octet s0, s1, s2, s3, s4, s5, s6, s7;
  std::memcpy(&s0, cell + 0, 64); std::memcpy(&s1, cell + 8, 64);
  std::memcpy(&s2, cell + 16, 64); std::memcpy(&s3, cell + 24, 64);
  std::memcpy(&s4, cell + 32, 64); std::memcpy(&s5, cell + 40, 64);
  std::memcpy(&s6, cell + 48, 64); std::memcpy(&s7, cell + 56, 64);
  const double* base = u.z + static_cast<std::size_t>(j0) * u.ld;
  for (int j = j0; j < j1; ++j, base += u.ld) {
    Octet lo, hi;
    std::memcpy(&lo, base + t.r0, 64);
    std::memcpy(&hi, base + t.r0 + 8, 64);
    const double* b = base + t.c0;
    s0 += b[0] * lo; s1 += b[0] * hi;
    s2 += b[1] * lo; s3 += b[1] * hi;
    s4 += b[2] * lo; s5 += b[2] * hi;
    s6 += b[3] * lo; s7 += b[3] * hi;
  }
  std::memcpy(cell + 0, &s0, 64); std::memcpy(cell + 8, &s1, 64);
  std::memcpy(cell + 16, &s2, 64); std::memcpy(cell + 24, &s3, 64);
  std::memcpy(cell + 32, &s4, 64); std::memcpy(cell + 40, &s5, 64);
  std::memcpy(cell + 48, &s6, 64); std::memcpy(cell + 56, &s7, 64);
  storeCells(u, t, cell);
}
#endif

// Pairs j0 .. j1 - 1 onto one tile, through the widest kernel it takes.
inline void tileOnto(const Update& u, const Tile& t, int j0, int j1, bool avx) {
#ifdef TRELLISK_AVX
  if (t.rows == kWideRows) {
    tileUpdateAvx512(u, t, j0, j1);
    return;
  }
  if (avx) {
    tileUpdateAvx(u, t, j0, j1);
    return;
  }
#endif
  (void)avx;
  tileUpdate(u, t, j0, j1);
}

// How many steps of its batches each thread of the team has taken, one
// cache line each; a thread waits on the one before it. A waiting thread yields
// after a short spin, so that a team larger than the processors it runs on
// still moves.
struct Wavefront {
  static constexpr int kStride = static_cast<int>(kLinePad / sizeof(std::int64_t));
  Aligned<std::int64_t> counts;
  explicit Wavefront(int threads) : counts(static_cast<std::size_t>(threads) * kStride) {}
  std::int64_t* at(int thread) { return counts.data + static_cast<std::size_t>(thread) * kStride; }
  void reset(int threads) {
    for (int t = 0; t < threads; ++t) *at(t) = 0;
  }
  void done(int thread, std::int64_t tiles) {
    __atomic_store_n(at(thread), tiles, __ATOMIC_RELEASE);
  }
  void waitFor(int thread, std::int64_t tiles) {
    std::int64_t* p = at(thread);
    for (int spin = 0; __atomic_load_n(p, __ATOMIC_ACQUIRE) < tiles; ++spin) {
      if (spin >= 64) {
        std::this_thread::yield();
        spin = 0;
      }
    }
  }
};

// The thread of the team started that owns each column of H, by whole
// stretches of kOwnedColumns columns; dealt inside the region once the team
// is known, and kept while the teams that follow are as large.
struct ColumnOwners {
  std::vector<int> owner;
  int team = 0;
  explicit ColumnOwners(int m) : owner(m) {}
  void among(int size) {
    if (size == team) return;
    for (int c = 0; c < static_cast<int>(owner.size()); ++c) owner[c] = (c / kOwnedColumns) % size;
    team = size;
  }
};

// The Jacobian rows of a batch's pairs at every point, each pair's computed
// once, by the thread that computes its values: kMaxEntries slots and a
// count per pair and point.
struct BatchRows {
  int points;
  std::vector<JacobianEntry> entries;
  std::vector<int> counts;
  BatchRows(int batch, int points_)
      : points(points_),
        entries(static_cast<std::size_t>(batch) * points_ * kMaxEntries),
        counts(static_cast<std::size_t>(batch) * points_) {}
  template <typename Model>
  void make(const std::vector<Model>& models, const Pairs& pairs, int start, int j) {
    const int q = start + j;
    for (int t = 0; t < points; ++t) {
      const std::size_t slot = static_cast<std::size_t>(j) * points + t;
      counts[slot] =
          models[t].row(pairs.first[q], pairs.second[q], entries.data() + slot * kMaxEntries);
    }
  }
};

// h[k] += c * y[k] for the ld rows of a column (the rows past the pair's
// values add c * 0 and are never read back), through the widest vectors
// there are: each row's one multiply and one add whatever the width.
inline void addScaled(double* h, double c, const double* y, int ld) {
#ifdef TRELLISK_VECTOR
  for (int k = 0; k < ld; k += 2) {
    Twin a, b;
    std::memcpy(&a, h + k, 16);
    std::memcpy(&b, y + k, 16);
    a += c * b;
    std::memcpy(h + k, &a, 16);
  }
#else
  for (int k = 0; k < ld; ++k) h[k] += c * y[k];
#endif
}

#ifdef TRELLISK_AVX
__attribute__((target("avx"))) void addScaledAvx(double* h, double c, const double* y, int ld) {
  for (int k = 0; k < ld; k += 4) {
    Quad a, b;
    std::memcpy(&a, h + k, 32);
    std::memcpy(&b, y + k, 32);
    a += c * b;
    std::memcpy(h + k, &a, 32);
  }
}

__attribute__((target("avx512f"))) void addScaledAvx512(double* h, double c, const double* y,
                                                        int ld) {
  for (int k = 0; k < ld; k += 8) {
    Octet a, b;
    std::memcpy(&a, h + k, 64);
    std::memcpy(&b, y + k, 64);
    a += c * b;
    std::memcpy(h + k, &a, 64);
  }
}
#endif

// One term of H: column hc += c * y through the kernel `vectors` names (2
// for 512 bits, 1 for 256, 0 for the portable one).
inline void addTerm(double* hc, double c, const double* y, int ld, int vectors) {
#ifdef TRELLISK_AVX
  if (vectors == 2) {
    addScaledAvx512(hc, c, y, ld);
    return;
  }
  if (vectors == 1) {
    addScaledAvx(hc, c, y, ld);
    return;
  }
#endif
  (void)vectors;
  addScaled(hc, c, y, ld);
}

// Which of a pair's Jacobian entries a pass over H takes: those on its first
// column's loading, on its second's, or on parameters that are not loadings
// (a grouped model's shares). A model's first d parameters are the loadings,
// and a pair's row touches no loading but its own two.
enum EntryKind { FIRST_LOADING, SECOND_LOADING, OTHER_PARAMETER, EVERY_ENTRY };

inline bool takes(EntryKind kind, int column, int a, int b) {
  switch (kind) {
    case FIRST_LOADING: return column == a;
    case SECOND_LOADING: return column == b;
    case OTHER_PARAMETER: return column != a && column != b;
    default: return true;
  }
}

// The batch's pairs j0 .. j1 - 1 add their terms of the given kind to H,
// sqrt(w_q) J_qc z_q for each such entry c of pair q's Jacobian row at each
// point, pair after pair; with owners, only to the columns this thread owns.
// Returns how many entries touched a loading not of their own pair.
int addToH(EntryKind kind, int thread, const ColumnOwners* owners, const Pairs& pairs,
           const BatchRows& rows, int d, int m, const double* w, int start, int j0, int j1,
           int ld, int vectors, const double* scaled, Lines& sums) {
  int strays = 0;
  for (int j = j0; j < j1; ++j) {
    const int q = start + j;
    const int a = pairs.first[q], b = pairs.second[q];
    const double* y = scaled + static_cast<std::size_t>(ld) * j;
    for (int t = 0; t < rows.points; ++t) {
      const std::size_t slot = static_cast<std::size_t>(j) * rows.points + t;
      const JacobianEntry* e = rows.entries.data() + slot * kMaxEntries;
      for (int i = 0; i < rows.counts[slot]; ++i) {
        const int column = e[i].column;
        if (kind == SECOND_LOADING && column < d && column != a && column != b) ++strays;
        if (!takes(kind, column, a, b)) continue;
        const int c = column + t * m;
        if (owners != nullptr && owners->owner[c] != thread) continue;
        addTerm(sums.data + static_cast<std::size_t>(ld) * c, std::sqrt(w[q]) * e[i].value, y,
                ld, vectors);
      }
    }
  }
  return strays;
}

// The parameters as one vector per point: the given one, then the columns
// of its attribute "points", each with the given one's "model".
std::vector<Rcpp::NumericVector> pointsOf(const Rcpp::NumericVector& parameters) {
  std::vector<Rcpp::NumericVector> out{parameters};
  SEXP more = Rf_getAttrib(parameters, Rf_install("points"));
  if (more == R_NilValue) return out;
  if (TYPEOF(more) != REALSXP || !Rf_isMatrix(more) || Rf_nrows(more) != parameters.size()) {
    throw std::invalid_argument("the attribute \"points\" of the parameters must be a double "
                                "matrix with one row per parameter");
  }
  const R_xlen_t m = parameters.size();
  SEXP model = Rf_getAttrib(parameters, Rf_install("model"));
  for (int t = 0; t < Rf_ncols(more); ++t) {
    Rcpp::NumericVector point(REAL(more) + m * t, REAL(more) + m * (t + 1));
    if (model != R_NilValue) point.attr("model") = model;
    out.push_back(point);
  }
  return out;
}

// ---- The pass without G, for the test's traces by probes (see
// fitProbeMomentsCPP below).

// Rows of the influences and probes that one step of the products Z'X
// takes, so that the step's probes (at most a few hundred KB) stay in a
// core's second-level cache while the batch's pairs pass over them.
constexpr int kProbeRows = 1024;
// Probe columns of a register tile, and pairs or rows of one.
constexpr int kProbeColumns = 8;
constexpr int kProbeTile = 4;

// Pair j of the batch from `start`, its influences Y_q in y (any values
// where its weight is 0): z_q = sqrt(w_q) Y_q into scaled, taken through the
// Bartlett kernel's windows of `lag` when it is positive (rows = n + lag
// values a pair, zero-padded to ld), and its Jacobian rows; a pair of weight
// 0 (without an estimate) adds nothing.
template <typename Model>
inline void scalePair(const Pairs& pairs, const std::vector<Model>& models, const double* w,
                      int start, int j, R_xlen_t n, int lag, int ld, double* y, double* scaled,
                      BatchRows& rows) {
  const int q = start + j;
  const R_xlen_t values = n + lag;
  if (w[q] == 0.0) std::fill(y, y + n, 0.0);
  const double root = std::sqrt(w[q]);
  double* z = scaled + static_cast<std::size_t>(ld) * j;
  if (lag == 0) {
    for (R_xlen_t k = 0; k < n; ++k) z[k] = root * y[k];
  } else {
    for (R_xlen_t k = 0; k < n; ++k) y[k] = root * y[k];
    windowSums(y, n, lag, z);
  }
  for (R_xlen_t k = values; k < ld; ++k) z[k] = 0.0;
  rows.make(models, pairs, start, j);
}

// scalePair() (without a lag) for the pairs [j0, j1) of a batch that lies
// in one row of pairs (a, .): their influences taken together, straight
// into their places in `scaled`, then scaled there.
template <typename Model>
inline void scaleShare(PairInfluences& influences, const Pairs& pairs,
                       const std::vector<Model>& models, const double* w, int start, int j0,
                       int j1, R_xlen_t n, int ld, int thread, double* scaled, BatchRows& rows) {
  if (j1 <= j0) return;
  const int q0 = start + j0;
  influences.row(pairs.first[q0], pairs.second[q0], j1 - j0, thread,
                 scaled + static_cast<std::size_t>(ld) * j0, static_cast<std::size_t>(ld));
  for (int j = j0; j < j1; ++j) {
    scalePair(pairs, models, w, start, j, n, 0, ld, scaled + static_cast<std::size_t>(ld) * j,
              scaled, rows);
  }
}

// Pair work worth a thread: the values and the Jacobian rows.
inline double pairWork(R_xlen_t n) { return 8.0 * static_cast<double>(n) + 1.0; }

// Pairs of a batch that windowedBatch() hands a thread at a time.
constexpr int kWindowedChunk = 16;

// Pairs whose influences windowedBatch() takes together, each thread's
// buffer for them within kShareBytes (one pair at a time on long records).
inline int windowedGroup(int ld) {
  return static_cast<int>(std::fmax(1.0, std::fmin(kWindowedChunk, kShareBytes / (8.0 * ld))));
}

// Batch [start, start + len) of the pairs into scaled and rows, by chunks of
// kWindowedChunk pairs, each on one thread, whose pairs of one row take
// their influences together, windowedGroup(ld) at a time (own: that many
// times ld values a thread).
template <typename Model>
void windowedBatch(PairInfluences& influences, const Pairs& pairs,
                   const std::vector<Model>& models, const double* w, int start, int len,
                   R_xlen_t n, int lag, int ld, int threads, Lines& own, Lines& scaled,
                   BatchRows& rows) {
  [[maybe_unused]] const int team = teamFor(threads, pairWork(n) * len);
  const int chunks = (len + kWindowedChunk - 1) / kWindowedChunk;
  const int group = windowedGroup(ld);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
#endif
  for (int c = 0; c < chunks; ++c) {
    const int thread = threadNumber();
    double* y = own.data + static_cast<std::size_t>(ld) * group * thread;
    const int end = len - c * kWindowedChunk < kWindowedChunk ? len : (c + 1) * kWindowedChunk;
    for (int j0 = c * kWindowedChunk; j0 < end;) {
      // A run of one row's pairs, at most `group` of them.
      const int a = pairs.first[start + j0];
      int j1 = j0 + 1;
      while (j1 < end && j1 - j0 < group && pairs.first[start + j1] == a) ++j1;
      influences.row(a, pairs.second[start + j0], j1 - j0, thread, y, static_cast<std::size_t>(ld));
      for (int j = j0; j < j1; ++j) {
        scalePair(pairs, models, w, start, j, n, lag, ld, y + static_cast<std::size_t>(ld) * (j - j0),
                  scaled.data, rows);
      }
      j0 = j1;
    }
  }
}

// Tile of S = Z'X: pairs j0 .. j0 + 3 (z their values, ld apart) by probe
// columns c0 .. c0 + 7 of x (row-major, tp a row), over rows k0 .. k1 - 1,
// onto the running sums s[j * tp + c]. Each sum takes its rows in order.
inline void productTile(const double* z, int ld, const double* x, int tp, int c0, R_xlen_t k0,
                        R_xlen_t k1, double* s) {
  double acc[kProbeTile][kProbeColumns];
  for (int j = 0; j < kProbeTile; ++j) {
    for (int c = 0; c < kProbeColumns; ++c) acc[j][c] = s[j * tp + c0 + c];
  }
  for (R_xlen_t k = k0; k < k1; ++k) {
    const double* xk = x + k * tp + c0;
    for (int j = 0; j < kProbeTile; ++j) {
      const double zj = z[static_cast<std::size_t>(ld) * j + k];
      for (int c = 0; c < kProbeColumns; ++c) acc[j][c] += zj * xk[c];
    }
  }
  for (int j = 0; j < kProbeTile; ++j) {
    for (int c = 0; c < kProbeColumns; ++c) s[j * tp + c0 + c] = acc[j][c];
  }
}

#ifdef TRELLISK_AVX
// The same with 256-bit vectors: the lanes run across the probe columns.
__attribute__((target("avx"))) void productTileAvx(const double* z, int ld, const double* x,
                                                   int tp, int c0, R_xlen_t k0, R_xlen_t k1,
                                                   double* s) {
  Quad a[kProbeTile][2];
  for (int j = 0; j < kProbeTile; ++j) {
    std::memcpy(&a[j][0], s + j * tp + c0, 32);
    std::memcpy(&a[j][1], s + j * tp + c0 + 4, 32);
  }
  const double* z0 = z;
  const double* z1 = z + ld;
  const double* z2 = z1 + ld;
  const double* z3 = z2 + ld;
  for (R_xlen_t k = k0; k < k1; ++k) {
    Quad lo, hi;
    std::memcpy(&lo, x + k * tp + c0, 32);
    std::memcpy(&hi, x + k * tp + c0 + 4, 32);
    a[0][0] += z0[k] * lo; a[0][1] += z0[k] * hi;
    a[1][0] += z1[k] * lo; a[1][1] += z1[k] * hi;
    a[2][0] += z2[k] * lo; a[2][1] += z2[k] * hi;
    a[3][0] += z3[k] * lo; a[3][1] += z3[k] * hi;
  }
  for (int j = 0; j < kProbeTile; ++j) {
    std::memcpy(s + j * tp + c0, &a[j][0], 32);
    std::memcpy(s + j * tp + c0 + 4, &a[j][1], 32);
  }
}
#endif

// S = Z'X for the batch's pairs (padded to whole tiles of zeros), len x tp:
// the rows in steps of kProbeRows, each thread of the team started taking
// its own tiles of pairs through every step, so that a step's probes serve
// all its pairs while in cache. Which thread sums a cell changes nothing.
void probeProducts(const double* z, int tiles, int ld, R_xlen_t rows, const double* x, int tp,
                   double* s, bool avx, int threads) {
  std::fill(s, s + static_cast<std::size_t>(tiles) * kProbeTile * tp, 0.0);
  [[maybe_unused]] const int team =
      teamFor(threads, 0.1 * tiles * kProbeTile * static_cast<double>(rows) * tp);
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
  {
    const int size = teamSize();
    const int me = threadNumber();
    for (R_xlen_t k0 = 0; k0 < rows; k0 += kProbeRows) {
      const R_xlen_t k1 = rows - k0 < kProbeRows ? rows : k0 + kProbeRows;
      for (int t = me; t < tiles; t += size) {
        const double* zt = z + static_cast<std::size_t>(ld) * kProbeTile * t;
        double* st = s + static_cast<std::size_t>(kProbeTile) * tp * t;
        for (int c0 = 0; c0 < tp; c0 += kProbeColumns) {
#ifdef TRELLISK_AVX
          if (avx) {
            productTileAvx(zt, ld, x, tp, c0, k0, k1, st);
            continue;
          }
#endif
          productTile(zt, ld, x, tp, c0, k0, k1, st);
        }
      }
    }
  }
  (void)avx;
}

// Rows r0 .. r0 + 3 of G X (row-major, tp a row) take the batch's terms
// z_j[r] S[j][c] for probe columns c0 .. c0 + 7, pair after pair.
inline void updateTile(const double* z, int len, int ld, const double* s, int tp, int c0,
                       R_xlen_t r0, double* gx) {
  double acc[kProbeTile][kProbeColumns];
  for (int i = 0; i < kProbeTile; ++i) {
    for (int c = 0; c < kProbeColumns; ++c) acc[i][c] = gx[(r0 + i) * tp + c0 + c];
  }
  for (int j = 0; j < len; ++j) {
    const double* zj = z + static_cast<std::size_t>(ld) * j + r0;
    const double* sj = s + static_cast<std::size_t>(tp) * j + c0;
    for (int i = 0; i < kProbeTile; ++i) {
      for (int c = 0; c < kProbeColumns; ++c) acc[i][c] += zj[i] * sj[c];
    }
  }
  for (int i = 0; i < kProbeTile; ++i) {
    for (int c = 0; c < kProbeColumns; ++c) gx[(r0 + i) * tp + c0 + c] = acc[i][c];
  }
}

#ifdef TRELLISK_AVX
__attribute__((target("avx"))) void updateTileAvx(const double* z, int len, int ld,
                                                  const double* s, int tp, int c0, R_xlen_t r0,
                                                  double* gx) {
  Quad a[kProbeTile][2];
  for (int i = 0; i < kProbeTile; ++i) {
    std::memcpy(&a[i][0], gx + (r0 + i) * tp + c0, 32);
    std::memcpy(&a[i][1], gx + (r0 + i) * tp + c0 + 4, 32);
  }
  for (int j = 0; j < len; ++j) {
    const double* zj = z + static_cast<std::size_t>(ld) * j + r0;
    Quad lo, hi;
    std::memcpy(&lo, s + static_cast<std::size_t>(tp) * j + c0, 32);
    std::memcpy(&hi, s + static_cast<std::size_t>(tp) * j + c0 + 4, 32);
    a[0][0] += zj[0] * lo; a[0][1] += zj[0] * hi;
    a[1][0] += zj[1] * lo; a[1][1] += zj[1] * hi;
    a[2][0] += zj[2] * lo; a[2][1] += zj[2] * hi;
    a[3][0] += zj[3] * lo; a[3][1] += zj[3] * hi;
  }
  for (int i = 0; i < kProbeTile; ++i) {
    std::memcpy(gx + (r0 + i) * tp + c0, &a[i][0], 32);
    std::memcpy(gx + (r0 + i) * tp + c0 + 4, &a[i][1], 32);
  }
}
#endif

// G X += Z S and diag(G) += the squares of the batch's values, each row by
// one thread and each cell's terms in the order of the pairs: diag(G) is
// then the diagonal of fitMomentsCPP's G to the bit.
void probeUpdate(const double* z, int len, int ld, R_xlen_t rows, const double* s, int tp,
                 double* gx, double* diag, bool avx, int threads) {
  const int blocks = static_cast<int>((rows + kProbeTile - 1) / kProbeTile);
  [[maybe_unused]] const int team =
      teamFor(threads, 0.1 * len * static_cast<double>(rows) * (tp + 1));
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
#endif
  for (int b = 0; b < blocks; ++b) {
    const R_xlen_t r0 = static_cast<R_xlen_t>(b) * kProbeTile;
    for (int c0 = 0; c0 < tp; c0 += kProbeColumns) {
#ifdef TRELLISK_AVX
      if (avx) {
        updateTileAvx(z, len, ld, s, tp, c0, r0, gx);
        continue;
      }
#endif
      updateTile(z, len, ld, s, tp, c0, r0, gx);
    }
    for (int i = 0; i < kProbeTile; ++i) {
      double g = diag[r0 + i];
      for (int j = 0; j < len; ++j) {
        const double v = z[static_cast<std::size_t>(ld) * j + r0 + i];
        g += v * v;
      }
      diag[r0 + i] = g;
    }
  }
  (void)avx;
}

}  // namespace
}  // namespace trellisk

Rcpp::NumericMatrix fitMomentsCPP(Rcpp::NumericMatrix pseudoObs, int margins,
                                  Rcpp::NumericVector weights, Rcpp::NumericVector loadings) {
  using namespace trellisk;
  const int threads = requestedThreads();
  const R_xlen_t n = pseudoObs.nrow();
  const int d = pseudoObs.ncol();
  const int p = checkedPairs(d);
  requireLength(weights.size(), p, "weights", "one per pair of columns of pseudoObs");
  Rcpp::NumericMatrix result;
  const std::vector<Rcpp::NumericVector> points = pointsOf(loadings);
  withModel(loadings, d, [&](const auto& first) {
    using Model = std::decay_t<decltype(first)>;
    std::vector<Model> models{first};
    for (std::size_t t = 1; t < points.size(); ++t) {
      models.push_back(Model::make(points[t], modelCode(points[t]), d));
    }
    const int m = first.parameters() * static_cast<int>(models.size());
    result = zeroMatrix(static_cast<int>(n), static_cast<int>(n) + m);
    if (p <= 0 || n <= 0) return;
    const double* w = REAL(weights);
    double* gram = REAL(result);
    const Pairs pairs(d);
    // Each pair's values for G padded to whole tiles of rows. A batch is a
    // stretch of one row of pairs (a, .), so that its pairs' second columns
    // are all distinct and their first column the same, and each thread's
    // share of it (at most `cap` pairs) stays in its own caches and within
    // the team's kBatchBytes. (Batches across rows gave longer shares, but
    // each thread's pairs then had other second columns at every batch, so
    // H's columns moved from core to core; a thread's share of one row has
    // nearly the same second columns as its share of the row before.)
    const int ld = static_cast<int>((n + kRows - 1) / kRows * kRows);
    const double share = std::fmax(16.0, std::fmin(1024.0, kShareBytes / (8.0 * ld)));
    const int cap = static_cast<int>(
        std::fmax(1.0, std::fmin(share, kBatchBytes / (8.0 * ld * threads))));
    // Each thread's z_q = sqrt(w_q) Y_q and Jacobian rows, and H while it is
    // summed, in whole cache lines, so that no two threads write the same
    // line. One batch of values serves G and H.
    Lines scaled(static_cast<std::size_t>(threads) * cap * ld);
    Lines sums(static_cast<std::size_t>(m) * ld);
    std::vector<BatchRows> rows(threads, BatchRows(cap, static_cast<int>(models.size())));
    Wavefront wave(threads);
    std::vector<int> strays(threads, 0);
    const bool avx = avxAvailable();
    const int vectors = avx ? (vector512() ? 2 : 1) : 0;
    const std::vector<Tile> tiles = tilesOf(static_cast<int>(n), ld, vectors == 2);
    const int count = static_cast<int>(tiles.size());
    const int perPoint = first.parameters();
    // Parameters beyond the loadings (a grouped model's shares) take terms
    // from pairs all over a batch.
    const bool others = perPoint > d;
    // The steps of a batch: the tiles, then H's terms on the pairs' second
    // loadings, on their first ones and on other parameters.
    const int steps = count + (others ? 3 : 2);
    const double pairCost = pairWork(n) + 0.05 * static_cast<double>(n) * n +
                            2.0 * static_cast<double>(models.size()) * n;
    // With gaps each pair is ranked on its own rows (see pairwise.cpp).
    PairInfluences influences(REAL(pseudoObs), n, d, Margins::of(margins), false, threads);
    influences.forRows(d);
    for (int from = 0; from < d - 1;) {
      // Rows of pairs [from, to) on one team, kInterruptWork of work
      // between two looks at the interrupt flag: a team started for each
      // row cost more than the row's work on a few threads.
      int to = from;
      double work = 0.0;
      while (to < d - 1 && work < kInterruptWork) work += (d - 1 - to++) * pairCost;
      [[maybe_unused]] const int team = teamUpTo(threads, work);
      wave.reset(threads);
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
      {
        const int size = teamSize();
        const int me = threadNumber();
        double* mine = scaled.data + static_cast<std::size_t>(me) * cap * ld;
        BatchRows& myRows = rows[me];
        // A wavefront that runs on from batch to batch: each thread takes
        // a step once the thread before it has left it, and thread 0 once
        // the team's last has left it in the batch before, so that every
        // cell of G and column of H takes the pairs in their order. H's
        // second columns, distinct within a batch, wait instead for the
        // whole batch before.
        std::int64_t step = 0;
        auto enter = [&]() {
          ++step;
          if (me > 0) {
            wave.waitFor(me - 1, step);
          } else if (step > steps) {
            wave.waitFor(size - 1, step - steps);
          }
        };
        const int whole = size * cap;
        for (int a = from; a < to; ++a) {
          const int rowStart = static_cast<int>(pairIndex(a, a + 1, d));
          const int rowEnd = rowStart + (d - a - 1);
          for (int start = rowStart; start < rowEnd; start += whole) {
            const int len = rowEnd - start < whole ? rowEnd - start : whole;
            const int j0 = static_cast<int>(static_cast<std::int64_t>(len) * me / size);
            const int own = static_cast<int>(static_cast<std::int64_t>(len) * (me + 1) / size) - j0;
            const int at = start + j0;
            // Each thread makes its own share's values, which then pass
            // every tile and H from its own caches: values made by one
            // thread and read by another would move every line between
            // cores twice a batch.
            scaleShare(influences, pairs, models, w, at, 0, own, n, ld, me, mine, myRows);
            const Update u{mine, own, static_cast<int>(n), ld, gram};
            for (int k = 0; k < count; ++k) {
              enter();
              if (own > 0) tileOnto(u, tiles[k], 0, own, avx);
              wave.done(me, step);
            }
            ++step;
            if (step > steps) {
              for (int t = 0; t < size; ++t) wave.waitFor(t, step - steps);
            }
            strays[me] += addToH(SECOND_LOADING, me, nullptr, pairs, myRows, d, perPoint, w, at,
                                 0, own, ld, vectors, mine, sums);
            wave.done(me, step);
            // The first column, which the batch's pairs all share, takes
            // their terms from thread to thread.
            enter();
            addToH(FIRST_LOADING, me, nullptr, pairs, myRows, d, perPoint, w, at, 0, own, ld,
                   vectors, mine, sums);
            wave.done(me, step);
            if (others) {
              enter();
              addToH(OTHER_PARAMETER, me, nullptr, pairs, myRows, d, perPoint, w, at, 0, own, ld,
                     vectors, mine, sums);
              wave.done(me, step);
            }
          }
        }
      }
      checkInterrupt();
      from = to;
    }
    for (int t = 0; t < threads; ++t) {
      if (strays[t] != 0) {
        throw std::logic_error("a model's Jacobian row touched a loading of another pair");
      }
    }
    double* h = gram + n * n;
    for (int c = 0; c < m; ++c) {
      std::copy(sums.data + static_cast<std::size_t>(ld) * c,
                sums.data + static_cast<std::size_t>(ld) * c + n, h + n * c);
    }
    for (R_xlen_t l = 0; l < n; ++l) {
      for (R_xlen_t k = 0; k < l; ++k) gram[l + n * k] = gram[k + n * l];
    }
  });
  return result;
}

// The moments of the streamed route without G: H, G X for the probes X and
// diag(G), which give the sandwich, tr(M) and, through K X, the test's
// tr(M^2) (fit_solve.cpp), in work and memory linear in n. With a lag the
// influences are first taken through the Bartlett kernel's windows, so that
// everything lives in the n + lag window rows. Memory beyond the data is
// the result, H while it is summed, the probes and G X in rows, and one
// batch of pairs.
Rcpp::NumericMatrix fitProbeMomentsCPP(Rcpp::NumericMatrix pseudoObs, int margins,
                                       Rcpp::NumericVector weights, Rcpp::NumericVector loadings,
                                       Rcpp::NumericMatrix probes, int lag) {
  using namespace trellisk;
  const int threads = requestedThreads();
  const R_xlen_t n = pseudoObs.nrow();
  const int d = pseudoObs.ncol();
  const int p = checkedPairs(d);
  requireLength(weights.size(), p, "weights", "one per pair of columns of pseudoObs");
  const int L = windowLag(lag, n);
  const R_xlen_t rows = n + L;
  if (probes.nrow() != rows) wrongLength(probes.nrow(), rows, "probes", "n + lag", "rows");
  const int t = probes.ncol();
  Rcpp::NumericMatrix result;
  withModel(loadings, d, [&](const auto& model) {
    const int m = model.parameters();
    result = zeroMatrix(static_cast<int>(rows), m + t + 1);
    if (p <= 0 || n <= 0) return;
    const double* w = REAL(weights);
    const Pairs pairs(d);
    const int ld = static_cast<int>((rows + kRows - 1) / kRows * kRows);
    const int tp = (t + kProbeColumns - 1) / kProbeColumns * kProbeColumns;
    const double bytes = t > 0 ? kFitProbeBatchBytes : kBatchBytes;
    // Whole tiles of pairs; the tail of the last tile stays zero.
    int batch = static_cast<int>(
        std::fmax(1.0, std::fmin(static_cast<double>(p), bytes / (8.0 * ld))));
    batch = (batch + kProbeTile - 1) / kProbeTile * kProbeTile;
    Lines own(static_cast<std::size_t>(ld) * windowedGroup(ld) * threads);
    Lines scaled(static_cast<std::size_t>(batch) * ld);
    Lines sums(static_cast<std::size_t>(m) * ld);
    Lines x(static_cast<std::size_t>(ld) * tp);
    Lines gx(static_cast<std::size_t>(ld) * tp);
    Lines products(static_cast<std::size_t>(batch) * tp);
    std::vector<double> diag(ld, 0.0);
    for (int c = 0; c < t; ++c) {
      const double* pc = REAL(probes) + rows * c;
      for (R_xlen_t k = 0; k < rows; ++k) x.data[k * tp + c] = pc[k];
    }
    ColumnOwners owners(m);
    BatchRows batchRows(batch, 1);
    const std::vector<std::decay_t<decltype(model)>> one{model};
    const bool avx = avxAvailable();
    const int vectors = avx ? (vector512() ? 2 : 1) : 0;
    PairInfluences influences(REAL(pseudoObs), n, d, Margins::of(margins), false, threads);
    influences.forRows(d);
    for (int start = 0; start < p; start += batch) {
      const int len = p - start < batch ? p - start : batch;
      windowedBatch(influences, pairs, one, w, start, len, n, L, ld, threads, own, scaled,
                    batchRows);
      for (int j = len; j < (len + kProbeTile - 1) / kProbeTile * kProbeTile; ++j) {
        std::fill(scaled.data + static_cast<std::size_t>(ld) * j,
                  scaled.data + static_cast<std::size_t>(ld) * (j + 1), 0.0);
      }
      [[maybe_unused]] const int hTeam = teamFor(threads, 2.0 * static_cast<double>(rows) * len);
      inDealtTeam(hTeam, owners, [&](int thread) {
        addToH(EVERY_ENTRY, thread, &owners, pairs, batchRows, d, m, w, start, 0, len, ld,
               vectors, scaled.data, sums);
      });
      const int tiles = (len + kProbeTile - 1) / kProbeTile;
      if (tp > 0) probeProducts(scaled.data, tiles, ld, rows, x.data, tp, products.data, avx, threads);
      probeUpdate(scaled.data, len, ld, rows, products.data, tp, gx.data, diag.data(), avx, threads);
      checkInterrupt();
    }
    double* out = REAL(result);
    for (int c = 0; c < m; ++c) {
      std::copy(sums.data + static_cast<std::size_t>(ld) * c,
                sums.data + static_cast<std::size_t>(ld) * c + rows, out + rows * c);
    }
    for (int c = 0; c < t; ++c) {
      double* oc = out + rows * (m + c);
      for (R_xlen_t k = 0; k < rows; ++k) oc[k] = gx.data[k * tp + c];
    }
    std::copy(diag.begin(), diag.begin() + rows, out + rows * (m + t));
  });
  return result;
}
