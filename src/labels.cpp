// The pairs' labels on a result of the estimate: the names of a vector of
// one value per pair, or both dimnames of the p x p covariance.
//
// R's replacement functions (`dimnames<-`, `names<-`, `attr<-`) copy an
// object that may be shared. A result the library returns through Rcpp
// comes back from .Call() with one reference already counted, that of the
// cell which kept it alive during the call; bound to a variable it counts
// two, so R copies it at the first attribute set, and for the covariance
// that copy is as large as the result itself. Passed straight from the
// .Call() that made it, it counts one and is labelled here in place. So
// would be any object counting one, such as one bound to a single
// variable: the package passes nothing but results just made. An argument
// that may be shared is labelled on a copy, as R would.
#include "trellisk.h"

#include <string>

namespace {

std::string count(R_xlen_t n) { return std::to_string(static_cast<long long>(n)); }

}  // namespace

SEXP labelPairsCPP(SEXP result, SEXP labels) {
  const R_xlen_t k = XLENGTH(labels);
  SEXP dim = Rf_getAttrib(result, R_DimSymbol);
  const bool matrix = dim != R_NilValue;
  if (matrix) {
    // As for every matrix argument: a "dim" that does not describe the
    // vector (possible through unserialize()) makes no matrix.
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) throw Rcpp::not_a_matrix();
    const int* extent = INTEGER(dim);
    if (extent[0] < 0 || extent[1] < 0 ||
        static_cast<double>(extent[0]) * extent[1] != static_cast<double>(XLENGTH(result))) {
      throw Rcpp::not_a_matrix();
    }
    if (extent[0] != extent[1]) {
      throw std::invalid_argument("`result` is " + count(extent[0]) + " x " + count(extent[1]) +
                                  ", not a square matrix");
    }
    if (k != extent[0]) trellisk::wrongLength(k, extent[0], "labels", "one per row and column of `result`");
  } else if (k != XLENGTH(result)) {
    trellisk::wrongLength(k, XLENGTH(result), "labels", "one per value of `result`");
  }
  return Rcpp::unwindProtect([&]() -> SEXP {
    SEXP target = MAYBE_SHARED(result) ? Rf_shallow_duplicate(result) : result;
    PROTECT(target);
    if (matrix) {
      SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
      SET_VECTOR_ELT(dimnames, 0, labels);
      SET_VECTOR_ELT(dimnames, 1, labels);
      Rf_setAttrib(target, R_DimNamesSymbol, dimnames);
      UNPROTECT(1);
    } else {
      Rf_setAttrib(target, R_NamesSymbol, labels);
    }
    UNPROTECT(1);
    return target;
  });
}
