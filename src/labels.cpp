// The pairs' labels on a result of the estimate, divided by a divisor (the
// observations, for the covariance of the estimates themselves): the names
// of a vector of one value per pair, or both dimnames of the p x p
// covariance.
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

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string count(R_xlen_t n) { return std::to_string(static_cast<long long>(n)); }

}  // namespace

SEXP labelPairsCPP(SEXP result, SEXP labels, double divisor) {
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
    // The estimates' covariance is the asymptotic one over n: divided here,
    // in place, it costs no second copy of a p x p result.
    if (divisor != 1.0) {
      double* v = REAL(target);
      for (R_xlen_t i = 0; i < XLENGTH(target); ++i) v[i] = v[i] / divisor;
    }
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

// The labels themselves, "a-b" for every pair of column names in the
// library's order, as a plain character vector. They are made at once:
// every object that holds them (the estimate, the fit, what R derives from
// them) must keep working and be saved whether or not the library is still
// loaded, and a character vector whose strings are made as they are read is
// an ALTREP object whose methods are the library's own code: R resets them
// when the library is unloaded and makes a new class when it is loaded
// again, so every such vector made before is left unreadable, even by
// saveRDS(), for the rest of the session, and no method can revive it.
// For the two million pairs of 2000 columns that costs 0.9-1.2 s in a fresh
// session, as much as a plain loop of mkChar() over the same strings made
// beforehand: half of it is R's own making of the strings (the walk of its
// string cache's chains, first touches of new pages), the other half four
// collections (two of them full) while R's heap grows to hold them, none of
// which the library can avoid: R grows its heap only by its own rule, and
// started with a heap that holds them (R_NSIZE, R_VSIZE) it makes them in
// 0.55-0.6 s without a collection. The callers budget the memory.
namespace {

// Pairs made between two looks at the interrupt flag (some milliseconds).
constexpr R_xlen_t kLabelsPerLook = 1 << 16;

}  // namespace

SEXP pairLabelsCPP(SEXP names) {
  const R_xlen_t d = XLENGTH(names);
  trellisk::checkCount(d, "`names`", "values");
  const R_xlen_t p = d > 1 ? d * (d - 1) / 2 : 0;
  // Each name translated once to UTF-8; R's own strings, so that nothing
  // of C++ is made or given back while R may jump out (an allocation that
  // fails, an encoding that cannot be translated, an interrupt).
  // A missing name reads "NA", as paste() would write it.
  Rcpp::Shield<SEXP> utf8(Rcpp::unwindProtect([&]() -> SEXP {
    SEXP own = PROTECT(Rf_allocVector(STRSXP, d));
    for (R_xlen_t j = 0; j < d; ++j) {
      const void* transient = vmaxget();
      SET_STRING_ELT(own, j, Rf_mkCharCE(Rf_translateCharUTF8(STRING_ELT(names, j)), CE_UTF8));
      vmaxset(transient);
    }
    UNPROTECT(1);
    return own;
  }));
  std::vector<const char*> text(static_cast<std::size_t>(d));
  std::vector<std::size_t> width(static_cast<std::size_t>(d));
  std::size_t widest = 0;
  for (R_xlen_t j = 0; j < d; ++j) {
    text[j] = CHAR(STRING_ELT(utf8, j));
    width[j] = std::strlen(text[j]);
    widest = std::max(widest, width[j]);
  }
  if (2 * static_cast<double>(widest) + 1 > INT_MAX) {
    throw std::length_error("`names` has a name of " + count(static_cast<R_xlen_t>(widest)) +
                            " bytes; a label of two such names would be longer than R's strings");
  }
  std::vector<char> label(2 * widest + 1);
  return Rcpp::unwindProtect([&]() -> SEXP {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, p));
    char* buffer = label.data();
    R_xlen_t q = 0;
    for (R_xlen_t a = 0; a + 1 < d; ++a) {
      std::memcpy(buffer, text[a], width[a]);
      buffer[width[a]] = '-';
      char* second = buffer + width[a] + 1;
      for (R_xlen_t b = a + 1; b < d; ++b, ++q) {
        std::memcpy(second, text[b], width[b]);
        const int length = static_cast<int>(width[a] + 1 + width[b]);
        SET_STRING_ELT(out, q, Rf_mkCharLenCE(buffer, length, CE_UTF8));
        if ((q + 1) % kLabelsPerLook == 0) R_CheckUserInterrupt();
      }
    }
    UNPROTECT(1);
    return out;
  });
}
