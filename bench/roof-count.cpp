// The floating-point operations of the full covariance with ranks
// (tailCovCPP), counted by running the loops of its three stages on a
// double that counts what is done to it: influence() of every pair
// (ranks.cpp), the register tiles of every chunk as chunk() walks them with
// the AVX kernel (estimate.cpp; each tile's eight rows by four columns, or
// eight by eight with AVX-512, in the lanes past the last pair and below the
// diagonal too), and the finish
// (finishPairCovariance()). A copy of the loops' structure, not of their
// values: bench-roof.R checks its counts against the formula it states.
// Not part of the package; compiled with Rcpp::sourceCpp().
#include <Rcpp.h>
#include <cstdint>

namespace {

struct Count {
  double mul = 0, add = 0, div = 0;
};
Count tally;

// A double that counts its multiplies, adds (and subtractions) and
// divisions.
struct F {
  double v;
  F(double x = 0.0) : v(x) {}
};
inline F operator*(F a, F b) { tally.mul += 1; return F(a.v * b.v); }
inline F operator+(F a, F b) { tally.add += 1; return F(a.v + b.v); }
inline F operator-(F a, F b) { tally.add += 1; return F(a.v - b.v); }
inline F operator/(F a, F b) { tally.div += 1; return F(a.v / b.v); }
inline F& operator+=(F& a, F b) { a = a + b; return a; }

constexpr int kPanel = 4;
constexpr int kChunk = 256;   // kCovarianceChunk
constexpr int kBlock = 32;

// influence(): its floating-point work for one pair of n observations (the
// running counts are ints, and what decides which column holds a maximum
// is a comparison).
void influence(long n, const double* xa, const double* xb, std::vector<int>& cum) {
  const F nd = static_cast<double>(n);
  F sum = 0.0, sumA = 0.0, sumB = 0.0;
  std::vector<F> y(n);
  for (long k = 0; k < n; ++k) {
    const bool ia = xb[k] <= xa[k];
    const F m = ia ? xa[k] : xb[k];
    y[k] = m;
    sum += m;
    sumA += ia ? xa[k] : 0.0;
    sumB += ia ? 0.0 : xb[k];
  }
  const F m = sum / nd;
  const F one = 1.0;
  const F slope = one / ((one - m) * (one - m));
  const F inv = one / nd;
  const F half = 0.5;
  for (long k = 0; k < n; ++k) {
    const F countA = half * static_cast<double>(cum[k] + cum[k + 1] + 1);
    const F countB = half * static_cast<double>(cum[k] + cum[k + 1]);
    const F termA = (countA - sumA) * inv;
    const F termB = (countB - sumB) * inv;
    y[k] = (((y[k] - m) + termA) + termB) * slope;
  }
}

// One tile of 8 rows by `columns` columns for `len` observations: each lane
// one multiply and one add a step.
void tile(int len, int columns, const F* rows, const F* cols, F* cell) {
  for (int k = 0; k < len; ++k) {
    for (int c = 0; c < columns; ++c) {
      for (int i = 0; i < 8; ++i) cell[c * 8 + i] += cols[k * columns + c] * rows[k * 8 + i];
    }
  }
}

}  // namespace

// The counts for d columns and n observations: multiplies, adds and
// divisions of the influences, the tiles (8 x 8 with `wide`, the AVX-512
// kernel) and the finish (over n, and over `divisor` unless it is 1), a
// named vector.
// [[Rcpp::export]]
Rcpp::NumericVector roofCount(int d, int n, double divisor, bool wide) {
  const int p = d * (d - 1) / 2;
  const int panels = (p + kPanel - 1) / kPanel;
  std::vector<double> xa(n), xb(n);
  for (int k = 0; k < n; ++k) {
    xa[k] = (k % 7) / 7.0;
    xb[k] = (k % 5) / 5.0;
  }
  std::vector<int> cum(n + 1);
  for (int k = 0; k <= n; ++k) cum[k] = k / 2;

  tally = Count();
  for (int pair = 0; pair < p; ++pair) influence(n, xa.data(), xb.data(), cum);
  const Count inf = tally;

  tally = Count();
  const int span = 2;
  const int units = (panels + span - 1) / span;
  const int unitsPerBlock = kBlock / span;
  std::vector<F> rows(static_cast<std::size_t>(kChunk) * 8, F(0.5));
  std::vector<F> cols(static_cast<std::size_t>(kChunk) * 8, F(0.25));
  F cell[8 * 8];
  for (long k0 = 0; k0 < n; k0 += kChunk) {
    const int len = static_cast<int>(n - k0 < kChunk ? n - k0 : kChunk);
    for (int first = 0; first < units; first += unitsPerBlock) {
      const int last = first + unitsPerBlock < units ? first + unitsPerBlock : units;
      if (wide) {
        for (int c = 0; c < units - first; ++c) {
          const int v = units - 1 - c;
          for (int u = first; u < last && u <= v; ++u) tile(len, 8, rows.data(), cols.data(), cell);
        }
        continue;
      }
      const int columns = panels - first * span;
      for (int c = 0; c < columns; ++c) {
        const int j = panels - 1 - c;
        for (int u = first; u < last && u * span <= j; ++u) {
          tile(len, kPanel, rows.data(), cols.data(), cell);
        }
      }
    }
  }
  const Count tiles = tally;

  tally = Count();
  const F nd = static_cast<double>(n);
  const F by = divisor;
  for (int q = 0; q < p; ++q) {
    for (int r = 0; r <= q; ++r) {
      F v = F(1.0) / nd;
      if (divisor != 1.0) v = v / by;
    }
  }
  const Count fin = tally;

  Rcpp::NumericVector out = {inf.mul, inf.add, inf.div, tiles.mul, tiles.add, tiles.div,
                             fin.mul, fin.add, fin.div};
  out.names() = Rcpp::CharacterVector({"influence_mul", "influence_add", "influence_div",
                                       "tiles_mul", "tiles_add", "tiles_div", "finish_mul",
                                       "finish_add", "finish_div"});
  return out;
}
