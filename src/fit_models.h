// The built-in models of the fit, by their codes: a new model is its own
// header (see fit_model.h) and one case below.
#ifndef TRELLISK_FIT_MODELS_H
#define TRELLISK_FIT_MODELS_H

#include "fit_model.h"
#include "model_grouped.h"
#include "model_one_factor.h"

#include <stdexcept>
#include <string>

namespace trellisk {

// body(model) with the model that `parameters` names (its attribute
// "model"), at those parameters; `columns` the data's columns, or -1 where
// the model tells them.
template <typename Body>
void withModel(const Rcpp::NumericVector& parameters, int columns, Body body) {
  const ModelCode given = modelCode(parameters);
  switch (given.code) {
    case kModelOneFactor:
      body(OneFactor::make(parameters, given, columns));
      return;
    case kModelGrouped:
      body(Grouped::make(parameters, given, columns));
      return;
    default:
      throw std::invalid_argument("the attribute \"model\" of the parameters names model " +
                                  std::to_string(given.code) + ", which the library does not know");
  }
}

}  // namespace trellisk

#endif
