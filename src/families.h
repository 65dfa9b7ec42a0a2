// The generator families. Each is one trait that holds everything the
// library knows of it: its code, name and range of theta, the generator f
// with f' and f^-1 as the samplers evaluate them (`Generator`), the forms
// the distribution function needs (`Cdf`), and the loading g(theta) =
// 1 - f'(1) with its inverse and slope, which the fit uses. The list
// `Families` at the end gives R the table of names and ranges, and
// withFamily() dispatches a family code to its trait: a new family is a new
// trait added to both.
#ifndef TRELLISK_FAMILIES_H
#define TRELLISK_FAMILIES_H

#include <cfloat>
#include <cmath>
#include <limits>
#include <type_traits>

namespace trellisk {
// Each source that includes this header compiles the traits as its own, as
// it would code of its own: they are inlined into its loops as before they
// had a header.
namespace {

// Estimates of f(u) that let a sampler's cell skip its exact evaluation
// (`Generator::side`): they are trusted only where w lies further from
// them, relatively, than kSlack, and only in ranges where their error and
// that of any pow() or exp() is below 1e-9 of the value, so that the exact
// comparison could not come out otherwise. Everything else takes the exact
// path.
constexpr double kSlack = 0x1p-20;
constexpr double kLow = 1e-250, kHigh = 1e250;  // estimates inside e^-575..e^575
constexpr double kExpLimit = 600.0;             // |exponent * log(u)| bound

// How the distribution function integrates, between two consecutive sorted
// coordinates, the product of the slopes f'(u) of the coordinates below u:
//   Constant   f' does not depend on u: a product of constants;
//   PowerOfU   the product is a power of u: C(x) in closed form, 1 - C(x)
//              by quadrature of the summed log slopes;
//   Quadrature C(x) by quadrature of the product of the slopes, 1 - C(x)
//              by quadrature of the summed log slopes;
//   SpikeAtOne as Quadrature with log slopes for both, the part near 1 cut
//              into pieces that resolve a spike at the interval's top.
enum class CdfRule { Constant, PowerOfU, Quadrature, SpikeAtOne };

// The smallest theta the R functions accept, where the range is open at 0
// but the arithmetic gives out before it; none for a closed range.
constexpr double kNoFloor = std::numeric_limits<double>::quiet_NaN();

// The conditional quantile every sampler inverts, given U = u: the inverse
// at w of the function that is x f'(u) below u and f(x) from u on. Below
// f(u) it is w / f'(u), or u where that would pass u; comparisons with NaN
// are false, so a NaN there gives u.
inline double quantileBelow(double u, double w, double derivative) {
  return (u * derivative > w) ? w / derivative : u;
}

// Of every Generator: value(t), derivative(t, value) (which takes the
// value at the same point, for a family that shares it), derivativeAlone(t)
// for a caller that has not needed f(t), inverse(t); inverseBelow(x), a
// bound below which every w has an inverse below x (-Inf where the family
// gives none); kShare, whether coordinates of equal theta share f(u) and
// f'(u) within a sample's row; kQuick, whether it has the estimate side().
// Whatever depends on theta alone is computed when a Generator is set up,
// by the same operations on the same operands as in the formulas, so a
// quantity comes out the same whether it is evaluated once per coordinate
// or afresh for every cell.
//
// Of every Cdf, at a point x that comes with y = 1 - x computed by the
// caller (for block maxima y is tiny and x rounds to 1), so that
// everything near 1 is taken from y, without cancellation:
//   logValue(x, y, lx)  log f(x), with lx = log x
//   value(x, y, lx)     f(x)
//   logSlope(u, v, l)   log f'(u), given u, v = 1 - u and l = log u
//   slope(u, v, l)      f'(u)

struct Linear {
  static constexpr int kCode = 1;
  static constexpr const char* kName = "linear";
  static constexpr double kLower = 0.0, kUpper = 1.0, kFloor = kNoFloor;
  static constexpr bool kLowerClosed = true, kUpperClosed = true, kTailDependent = true;
  static constexpr const char* kRange = "[0, 1]";
  static constexpr CdfRule kCdfRule = CdfRule::Constant;

  struct Generator {
    static constexpr bool kQuick = false;
    static constexpr bool kShare = false;  // cheaper to recompute than to share
    double theta, c;
    explicit Generator(double th) : theta(th), c(1.0 - th) {}
    double value(double t) const { return (c * t) + theta; }
    double derivative(double, double) const { return c; }
    double derivativeAlone(double t) const { return derivative(t, 0.0); }
    double inverse(double t) const { return (t - theta) / c; }
    double inverseBelow(double) const { return -HUGE_VAL; }
  };

  struct Cdf {
    double theta, c, logC;
    explicit Cdf(double th) : theta(th), c(1.0 - th), logC(std::log(1.0 - th)) {}
    double value(double, double y, double) const { return 1.0 - c * y; }
    double logValue(double, double y, double) const { return std::log1p(-(c * y)); }
    double logSlope(double, double, double) const { return logC; }
    double slope(double, double, double) const { return c; }
  };

  // The loading is theta itself, kept exact rather than as 1 - (1 - theta).
  static double loading(double theta) { return theta; }
  static double thetaOfLoading(double g) { return g; }
  static double thetaSlope(double) { return 1.0; }
};

struct Power {
  static constexpr int kCode = 2;
  static constexpr const char* kName = "power";
  static constexpr double kLower = 0.0, kUpper = 1.0, kFloor = kNoFloor;
  static constexpr bool kLowerClosed = true, kUpperClosed = true, kTailDependent = true;
  static constexpr const char* kRange = "[0, 1]";
  static constexpr CdfRule kCdfRule = CdfRule::PowerOfU;

  struct Generator {
    static constexpr bool kShare = true;
    static constexpr bool kQuick = true;
    double theta, c, negTheta, invC;
    explicit Generator(double th) : theta(th), c(1.0 - th), negTheta(-th), invC(1.0 / c) {}
    double value(double t) const { return std::pow(t, c); }
    double derivative(double t, double) const { return std::pow(t, negTheta) * c; }
    double derivativeAlone(double t) const { return derivative(t, 0.0); }
    double inverse(double t) const { return std::pow(t, invC); }

    // `ell` is log(u), 0 < u <= 1. f(u) = u^c is estimated as exp(c ell),
    // and u f'(u) = c u^c as c times that. 1: w >= f(u), -1: w < f(u)
    // (and cellIsU set where the cell is u), 0: not known.
    int side(double ell, double w, bool& cellIsU) const {
      const double e = std::exp(c * ell);
      if (!(e >= kLow && e <= kHigh)) return 0;
      const double slack = e * kSlack;
      if (w >= e + slack) return 1;
      if (!(w <= e - slack)) return 0;
      if (std::fabs(theta * ell) <= kExpLimit) {
        const double ud = c * e;
        cellIsU = w >= ud + std::fabs(ud) * kSlack;
      }
      return -1;
    }

    // x^c, less 2^-20 of it. With 0 < c <= 1024 that margin keeps
    // pow(w, 1/c) below x by more than a relative 2^-30, far beyond the
    // error of pow() and of the rounded 1/c.
    double inverseBelow(double x) const {
      if (!(c > 0.0 && c <= 1024.0 && x >= DBL_MIN && x <= 1.0)) return -HUGE_VAL;
      const double y = std::pow(x, c);
      return y - y * kSlack;
    }
  };

  struct Cdf {
    double theta, c, logC;
    explicit Cdf(double th) : theta(th), c(1.0 - th), logC(std::log(1.0 - th)) {}
    double value(double, double, double lx) const { return std::exp(c * lx); }
    double logValue(double, double, double lx) const { return c * lx; }
    double logSlope(double, double, double l) const { return logC - theta * l; }
    double slope(double u, double v, double l) const { return std::exp(logSlope(u, v, l)); }
  };

  static double loading(double theta) { return theta; }
  static double thetaOfLoading(double g) { return g; }
  static double thetaSlope(double) { return 1.0; }
};

struct Sine {
  static constexpr int kCode = 3;
  static constexpr const char* kName = "sine";
  // Near 0 theta * t and theta * (1 - t) underflow into subnormals, which
  // the distribution function of large blocks feels from about 1e-303 (and
  // its 1 / tan(theta) overflows below 5.6e-309), the generator itself
  // below 2.2e-308, until at 5e-324 a sample is mostly ties.
  static constexpr double kLower = 0.0, kUpper = M_PI / 2.0, kFloor = 1e-300;
  static constexpr bool kLowerClosed = false, kUpperClosed = true, kTailDependent = true;
  static constexpr const char* kRange = "[1e-300, pi/2]";
  static constexpr CdfRule kCdfRule = CdfRule::Quadrature;

  struct Generator {
    static constexpr bool kShare = true;
    static constexpr bool kQuick = false;
    double theta, s;
    explicit Generator(double th) : theta(th), s(std::sin(th)) {}
    double value(double t) const { return std::sin(t * theta) / s; }
    double derivative(double t, double) const { return (std::cos(t * theta) * theta) / s; }
    double derivativeAlone(double t) const { return derivative(t, 0.0); }
    double inverse(double t) const { return std::asin(t * s) / theta; }
    double inverseBelow(double) const { return -HUGE_VAL; }
  };

  struct Cdf {
    double theta, s, co, cot, scale, logScale;
    explicit Cdf(double th)
        : theta(th), s(std::sin(th)), co(std::cos(th)), cot(std::cos(th) / std::sin(th)),
          scale(th / std::sin(th)), logScale(std::log(th / std::sin(th))) {}
    // sin(theta x) / sin(theta) - 1 = -2 sin^2(theta y / 2) - cot(theta) sin(theta y)
    double belowOne(double y) const {
      const double h = std::sin(theta * y * 0.5);
      return -(2.0 * h * h) - cot * std::sin(theta * y);
    }
    double value(double x, double y, double) const {
      return x < 0.5 ? std::sin(theta * x) / s : 1.0 + belowOne(y);
    }
    double logValue(double x, double y, double) const {
      return x < 0.5 ? std::log(std::sin(theta * x) / s) : std::log1p(belowOne(y));
    }
    // cos(theta u) = cos(theta) cos(theta v) + sin(theta) sin(theta v): two
    // non-negative terms, accurate where cos(theta u) nears 0.
    double cosine(double u, double v) const {
      return u < 0.5 ? std::cos(theta * u) : co * std::cos(theta * v) + s * std::sin(theta * v);
    }
    double slope(double u, double v, double) const { return scale * cosine(u, v); }
    double logSlope(double u, double v, double) const { return logScale + std::log(cosine(u, v)); }
  };

  // g = 1 - theta cot(theta), increasing on (0, pi/2] from 0 to 1. It has
  // no closed inverse: thetaOfLoading() gives the ends (a loading of 0 in
  // double precision stands in for theta = 0, outside the range) and NaN
  // for a root that the caller finds on loading() between them.
  static double loading(double theta) { return 1.0 - theta / std::tan(theta); }
  static double thetaOfLoading(double g) {
    if (g <= 0.0) return 1e-8;
    if (g >= 1.0) return kUpper;
    return std::numeric_limits<double>::quiet_NaN();
  }
  // d theta / d g = 1 / (theta / sin^2(theta) - cot(theta)).
  static double thetaSlope(double theta) {
    const double s = std::sin(theta);
    return 1.0 / (theta / (s * s) - 1.0 / std::tan(theta));
  }
};

struct ExpPower {
  static constexpr int kCode = 4;
  static constexpr const char* kName = "exppower";
  // (t^theta - 1) / theta has an absolute error of about 2e-16 / theta and
  // collapses to comonotonicity below about 1e-16.
  static constexpr double kLower = 0.0, kUpper = HUGE_VAL, kFloor = 1e-6;
  static constexpr bool kLowerClosed = false, kUpperClosed = false, kTailDependent = false;
  static constexpr const char* kRange = "[1e-06, Inf)";
  static constexpr CdfRule kCdfRule = CdfRule::SpikeAtOne;

  struct Generator {
    static constexpr bool kShare = true;
    static constexpr bool kQuick = true;
    double theta, thetaM1, invTheta;
    explicit Generator(double th) : theta(th), thetaM1(th - 1.0), invTheta(1.0 / th) {}
    double value(double t) const { return std::exp((std::pow(t, theta) - 1.0) / theta); }
    double derivative(double t, double value) const { return value * std::pow(t, thetaM1); }
    double derivativeAlone(double t) const { return derivative(t, value(t)); }
    double inverse(double t) const { return std::pow((std::log(t) * theta) + 1.0, invTheta); }

    // As for the power family, with u^theta estimated as exp(theta ell) and
    // u f'(u) = f(u) u^theta. (u^theta - 1) / theta loses accuracy for a
    // small theta, which therefore always takes the exact path.
    int side(double ell, double w, bool& cellIsU) const {
      if (!(std::fabs(theta) >= 0x1p-8 && std::fabs(theta * ell) <= kExpLimit)) return 0;
      const double t = std::exp(theta * ell);
      const double e = std::exp((t - 1.0) / theta);
      if (!(e >= kLow && e <= kHigh)) return 0;
      const double slack = e * kSlack;
      if (w >= e + slack) return 1;
      if (!(w <= e - slack)) return 0;
      if (std::fabs(thetaM1 * ell) <= kExpLimit) {
        const double ud = e * t;
        cellIsU = w >= ud + std::fabs(ud) * kSlack;
      }
      return -1;
    }

    double inverseBelow(double) const { return -HUGE_VAL; }
  };

  struct Cdf {
    double theta, thetaM1;
    explicit Cdf(double th) : theta(th), thetaM1(th - 1.0) {}
    double logValue(double, double, double lx) const { return std::expm1(theta * lx) / theta; }
    double value(double x, double y, double lx) const { return std::exp(logValue(x, y, lx)); }
    double logSlope(double, double, double l) const {
      return std::expm1(theta * l) / theta + thetaM1 * l;
    }
    double slope(double u, double v, double l) const { return std::exp(logSlope(u, v, l)); }
  };

  // f'(1) = 1 for every theta: tail independent, no loading to invert.
  static double loading(double) { return 0.0; }
  static double thetaOfLoading(double) { return std::numeric_limits<double>::quiet_NaN(); }
  static double thetaSlope(double) { return std::numeric_limits<double>::quiet_NaN(); }
};

// The families in the order of their codes, for what R learns of them.
template <typename... F>
struct FamilyList {
  static constexpr int kCount = sizeof...(F);
};
using Families = FamilyList<Linear, Power, Sine, ExpPower>;

// Calls `each` with a null pointer to every trait, in order.
template <typename Each, typename... F>
void forEachFamily(Each each, FamilyList<F...>) {
  (each(static_cast<F*>(nullptr)), ...);
}

// Calls `body` with a null pointer to the trait of `code`, so that the
// loops are compiled once per family with the formulas inlined; a code that
// is none of the others is the last family's. A switch, because the
// compiler then lays out every family's loops as it did before the traits
// had a header of their own, down to which operand of a product comes
// first (which decides the sign of a NaN), and the results are specified
// to the bit. It names every family of the list:
static_assert(Families::kCount == 4, "a new family needs its case in withFamily()");
template <typename Body>
auto withFamily(int code, Body body) -> decltype(body(static_cast<Linear*>(nullptr))) {
  switch (code) {
    case Linear::kCode: return body(static_cast<Linear*>(nullptr));
    case Power::kCode: return body(static_cast<Power*>(nullptr));
    case Sine::kCode: return body(static_cast<Sine*>(nullptr));
    default: return body(static_cast<ExpPower*>(nullptr));
  }
}

template <typename Tag>
using FamilyOf = std::remove_pointer_t<Tag>;

}  // namespace
}  // namespace trellisk

#endif
