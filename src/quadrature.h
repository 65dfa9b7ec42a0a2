// The adaptive quadrature of the distribution functions, the one-factor
// model's and the grouped model's: integrands of u given with v = 1 - u
// and log u, so that nodes near 1 keep their digits.
#ifndef TRELLISK_QUADRATURE_H
#define TRELLISK_QUADRATURE_H

#include "trellisk.h"

#include <cmath>

namespace trellisk {
// Every source compiles these as its own.
namespace {

// log u, accurate near 1 through v = 1 - u.
inline double logOf(double u, double v) { return u < 0.5 ? std::log(u) : std::log1p(-v); }

// Adaptive Gauss-Kronrod (7, 15) quadrature of g(u, v, l) over
// [a, a + width], with v = 1 - u taken from ya = 1 - a so that nodes near
// 1 keep their distance to 1. A piece is accepted when the Kronrod and Gauss
// results agree to `perUnit` times its width; the integrands are bounded by
// 1, so that bounds the absolute error of the whole integral by `perUnit`.
// Depth and piece count are capped, so that any input ends.
const double kNodes[8] = {0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
                          0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
                          0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
                          0.207784955007898467600689403773245, 0.0};
const double kKronrod[8] = {0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
                            0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
                            0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
                            0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
const double kGauss[4] = {0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
                          0.381830050505118944950369775488975, 0.417959183673469387755102040816327};
constexpr int kMaxDepth = 48;
constexpr int kMaxPieces = 128;

template <typename G>
double gaussKronrod(const G& g, double a, double ya, double width, double& err) {
  const double half = width * 0.5;
  double kron = 0.0, gauss = 0.0;
  for (int i = 0; i < 8; ++i) {
    const int sides = i == 7 ? 1 : 2;
    for (int side = 0; side < sides; ++side) {
      const double s = side == 0 ? half - half * kNodes[i] : half + half * kNodes[i];
      const double u = a + s, v = ya - s;
      const double val = g(u, v, logOf(u, v));
      kron += kKronrod[i] * val;
      if (i % 2 == 1) gauss += kGauss[i / 2] * val;
    }
  }
  err = std::fabs((kron - gauss) * half);
  return kron * half;
}

// kStopAtNaN: a piece whose value is not finite ends the integral with it
// (a quadrature inside a quadrature would otherwise split it to the caps at
// every outer node).
template <bool kStopAtNaN = false, typename G>
double integrate(const G& g, double a, double ya, double width, double perUnit) {
  struct Piece { double a, ya, width; int depth; };
  Piece stack[kMaxDepth + 2];
  int top = 0, pieces = 0;
  stack[top++] = {a, ya, width, 0};
  double total = 0.0;
  while (top > 0) {
    const Piece p = stack[--top];
    double err;
    const double value = gaussKronrod(g, p.a, p.ya, p.width, err);
    if constexpr (kStopAtNaN) {
      if (!std::isfinite(value)) return value;
    }
    ++pieces;
    if (err <= perUnit * std::fabs(p.width) || p.depth >= kMaxDepth || pieces >= kMaxPieces) {
      total += value;
      continue;
    }
    const double h = p.width * 0.5;
    stack[top++] = {p.a + h, p.ya - h, p.width - h, p.depth + 1};
    stack[top++] = {p.a, p.ya, h, p.depth + 1};
  }
  return total;
}

// The exponential-power slope f'(u) = f(u) u^(theta - 1) falls by a factor
// e within about 1 / theta below any u near 1, so with a large theta the
// integrand of an interval is a spike at its upper end b, narrower than the
// gaps between the nodes of one Gauss-Kronrod rule: the Gauss and Kronrod
// sums agree without seeing it, and up to 1 / theta of mass is lost (1e-5
// at theta = 1e4; the distribution function of block maxima multiplies the
// loss in 1 - C by the block size). Where the part of the interval above
// 1/2 is wider than kSpikeWidths times `scale` = 1 / (the sum of the thetas
// below u), that part is cut into pieces that double in width away from b,
// from `scale` up to 2^12 scale: by then the product of the slopes has
// fallen to nothing, or varies on the scale of its distance to b, and the
// rest of the interval is left to the adaptive rule. Each piece takes its
// v = 1 - u from yb, so that v keeps the digits of the piece's own scale.
constexpr double kSpikeWidths = 64.0;
constexpr int kSpikePieces = 12;

template <bool kStopAtNaN = false, typename G>
double integrateToTop(const G& g, double a, double ya, double b, double yb, double width,
                      double scale, double perUnit) {
  const double upper = std::fmin(width, 0.5 - yb);  // the part with u >= 1/2
  if (!(scale > 0.0) || !(upper > kSpikeWidths * scale)) {
    return integrate<kStopAtNaN>(g, a, ya, width, perUnit);
  }
  double total = 0.0, lo = 0.0, hi = scale;
  for (int piece = 0; piece <= kSpikePieces && hi < upper; ++piece) {
    total += integrate<kStopAtNaN>(g, b - hi, yb + hi, hi - lo, perUnit);
    if constexpr (kStopAtNaN) {
      if (!std::isfinite(total)) return total;
    }
    lo = hi;
    hi += hi;
  }
  return total + integrate<kStopAtNaN>(g, a, ya, width - lo, perUnit);
}

}  // namespace
}  // namespace trellisk

#endif
