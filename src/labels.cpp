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

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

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
// library's order, as a character vector whose strings are made when they
// are first read. A network of 2000 columns has two million pairs: made at
// once, their strings cost more than the estimate on several threads, and
// every full collection of R's memory visits each of them for as long as
// the result lives, though most uses (print(), the fit, the warnings) read a
// few. The vector holds the column names and whether every label is made
// (data1), and once a label is read a character vector of all of them
// (data2) in which, until all are made, a label not made yet is "" (which
// no label is). Anything that needs the strings in memory at once (R's
// duplicate, match(), serialisation) gets them all made, and from then on
// reads them as R's own vectors are read.
#include <R_ext/Altrep.h>

namespace {

R_altrep_class_t pairLabelsClass;

SEXP labelsNames(SEXP x) { return VECTOR_ELT(R_altrep_data1(x), 0); }
bool labelsComplete(SEXP x) { return LOGICAL(VECTOR_ELT(R_altrep_data1(x), 1))[0] != 0; }

R_xlen_t labelsLength(SEXP x) {
  const R_xlen_t d = XLENGTH(labelsNames(x));
  return d * (d - 1) / 2;
}

// Pair q as its columns (a, b): row a is the last whose first pair,
// pairIndex(a, a + 1, d), comes at or before q.
void pairOf(R_xlen_t q, R_xlen_t d, R_xlen_t& a, R_xlen_t& b) {
  const double dd = static_cast<double>(d);
  R_xlen_t row = static_cast<R_xlen_t>(
      std::floor(((2.0 * dd - 1.0) - std::sqrt((2.0 * dd - 1.0) * (2.0 * dd - 1.0) -
                                                8.0 * static_cast<double>(q))) / 2.0));
  auto start = [d](R_xlen_t r) { return trellisk::pairIndex(r, r + 1, d); };
  if (row < 0) row = 0;
  while (row > 0 && start(row) > q) --row;
  while (start(row + 1) <= q) ++row;
  a = row;
  b = q - start(row) + row + 1;
}

SEXP labelsCache(SEXP x) {
  SEXP cache = R_altrep_data2(x);
  if (cache == R_NilValue) {
    cache = PROTECT(Rf_allocVector(STRSXP, labelsLength(x)));
    R_set_altrep_data2(x, cache);
    UNPROTECT(1);
  }
  return cache;
}

// Every label of row a of pairs, (a, a + 1) to (a, d - 1), not made yet.
// A label is made with its row: reading the labels in order then costs what
// making them all at once does, and reading one costs at most d strings.
void fillRow(SEXP cache, SEXP names, R_xlen_t a, std::string& label) {
  const R_xlen_t d = XLENGTH(names);
  R_xlen_t q = trellisk::pairIndex(a, a + 1, d);
  // Translations of names not in UTF-8 are made in R's transient memory,
  // given back at the end of the row.
  const void* transient = vmaxget();
  const char* first = Rf_translateCharUTF8(STRING_ELT(names, a));
  const std::size_t width = std::strlen(first);
  for (R_xlen_t b = a + 1; b < d; ++b, ++q) {
    if (STRING_ELT(cache, q) != R_BlankString) continue;
    label.assign(first, width);
    label.push_back('-');
    label.append(Rf_translateCharUTF8(STRING_ELT(names, b)));
    SET_STRING_ELT(cache, q, Rf_mkCharLenCE(label.data(), static_cast<int>(label.size()),
                                            CE_UTF8));
  }
  vmaxset(transient);
}

SEXP labelsElt(SEXP x, R_xlen_t i) {
  if (labelsComplete(x)) return STRING_ELT(R_altrep_data2(x), i);
  SEXP cache = PROTECT(labelsCache(x));
  if (STRING_ELT(cache, i) == R_BlankString) {
    SEXP names = labelsNames(x);
    R_xlen_t a = 0, b = 0;
    pairOf(i, XLENGTH(names), a, b);
    std::string label;
    fillRow(cache, names, a, label);
  }
  UNPROTECT(1);
  return STRING_ELT(cache, i);
}

// Every label made.
void* labelsDataptr(SEXP x, Rboolean) {
  if (labelsComplete(x)) return DATAPTR(R_altrep_data2(x));
  SEXP cache = PROTECT(labelsCache(x));
  SEXP names = labelsNames(x);
  std::string label;
  for (R_xlen_t a = 0; a + 1 < XLENGTH(names); ++a) fillRow(cache, names, a, label);
  LOGICAL(VECTOR_ELT(R_altrep_data1(x), 1))[0] = 1;
  UNPROTECT(1);
  return DATAPTR(cache);
}

const void* labelsDataptrOrNull(SEXP x) {
  return labelsComplete(x) ? DATAPTR(R_altrep_data2(x)) : nullptr;
}

// A label set from outside may be "": the labels are all made first, so
// that it is never taken for one not made yet.
void labelsSetElt(SEXP x, R_xlen_t i, SEXP v) {
  labelsDataptr(x, TRUE);
  SET_STRING_ELT(R_altrep_data2(x), i, v);
}

Rboolean labelsInspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  SEXP cache = R_altrep_data2(x);
  R_xlen_t made = 0;
  if (labelsComplete(x)) {
    made = labelsLength(x);
  } else if (cache != R_NilValue) {
    for (R_xlen_t i = 0; i < XLENGTH(cache); ++i) made += STRING_ELT(cache, i) != R_BlankString;
  }
  Rprintf(" pair labels of %lld columns, %lld of %lld made\n",
          static_cast<long long>(XLENGTH(labelsNames(x))), static_cast<long long>(made),
          static_cast<long long>(labelsLength(x)));
  return TRUE;
}

}  // namespace

void registerPairLabels(DllInfo* dll) {
  pairLabelsClass = R_make_altstring_class("trellisk_pair_labels", "Trellisk", dll);
  R_set_altrep_Length_method(pairLabelsClass, labelsLength);
  R_set_altrep_Inspect_method(pairLabelsClass, labelsInspect);
  R_set_altvec_Dataptr_method(pairLabelsClass, labelsDataptr);
  R_set_altvec_Dataptr_or_null_method(pairLabelsClass, labelsDataptrOrNull);
  R_set_altstring_Elt_method(pairLabelsClass, labelsElt);
  R_set_altstring_Set_elt_method(pairLabelsClass, labelsSetElt);
}

SEXP pairLabelsCPP(SEXP names) {
  const R_xlen_t d = XLENGTH(names);
  trellisk::checkCount(d, "`names`", "values");
  return Rcpp::unwindProtect([&]() -> SEXP {
    // A copy of the names without attributes: the labels must not change
    // with the caller's vector.
    SEXP state = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP own = Rf_allocVector(STRSXP, d);
    SET_VECTOR_ELT(state, 0, own);
    for (R_xlen_t j = 0; j < d; ++j) SET_STRING_ELT(own, j, STRING_ELT(names, j));
    // A vector of its own (Rf_ScalarLogical() may give R's shared FALSE).
    SEXP complete = Rf_allocVector(LGLSXP, 1);
    LOGICAL(complete)[0] = 0;
    SET_VECTOR_ELT(state, 1, complete);
    SEXP labels = R_new_altrep(pairLabelsClass, state, R_NilValue);
    UNPROTECT(1);
    return labels;
  });
}
