// Generator families and the samplers built on them.
#include "trellisk.h"

#include <cmath>

double generatorCPP(double point, int quantity, double theta, int family) {
  using namespace trellisk;
  const double t = point;
  // Each quantity is pure, so only the one asked for is evaluated; the
  // operations and their order are those of the family's formulas.
  switch (family) {
    case LINEAR: {
      const double c = 1.0 - theta;
      if (quantity == DERIVATIVE) return c;
      if (quantity == VALUE) return (c * t) + theta;
      return (t - theta) / c;
    }
    case POWER: {
      const double c = 1.0 - theta;
      if (quantity == DERIVATIVE) return std::pow(t, -theta) * c;
      if (quantity == VALUE) return std::pow(t, c);
      return std::pow(t, 1.0 / c);
    }
    case SINE: {
      const double s = std::sin(theta);
      if (quantity == DERIVATIVE) return (std::cos(t * theta) * theta) / s;
      if (quantity == VALUE) return std::sin(t * theta) / s;
      return std::asin(t * s) / theta;
    }
    default: {
      if (quantity == DERIVATIVE || quantity == VALUE) {
        const double e = std::exp((std::pow(t, theta) - 1.0) / theta);
        if (quantity == VALUE) return e;
        return e * std::pow(t, theta - 1.0);
      }
      return std::pow((std::log(t) * theta) + 1.0, 1.0 / theta);
    }
  }
}
