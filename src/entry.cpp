// The .Call entry points. Each is a thin frame around one library function:
// open the random-number scope, convert the arguments from the last to the
// first, call the function, return its result; any exception becomes an R
// error only after the scope is closed and every held object is released.
#include "trellisk.h"

#include <R_ext/Rdynload.h>

#include <typeinfo>

namespace {

// The types that may be coerced to a number. Character vectors, lists and NULL are refused here,
// so R's coercion never gets to parse a string such as "12" into a value. A factor passes, since
// it is stored as integers.
bool isNumberType(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

// Thrown rather than raised with Rf_error(), so that the C++ frames unwind first; frame() catches
// it as a std::exception and turns it into an R condition.
[[noreturn]] void incompatible() {
  throw Rcpp::not_compatible("not compatible with requested type");
}

// R's own coercion may warn (imaginary parts, integer overflow); under
// options(warn = 2) or a tryCatch() that warning leaves by a long jump, which
// must unwind our frames rather than skip them.
SEXP coerce(SEXP x, SEXPTYPE type) {
  // An object that already has the type is returned itself, not a copy. A vector or matrix built
  // on it then shares the caller's memory, and writing to it would change the R object.
  if (TYPEOF(x) == type) return x;
  // The coerced vector comes back unprotected: the caller must shield it, or read it before
  // anything else allocates.
  return Rcpp::unwindProtect([&]() -> SEXP { return Rf_coerceVector(x, type); });
}

// Checks the shape of a scalar argument before any coercion, so a long vector is refused without
// being converted first.
void requireScalar(SEXP x) {
  // The length is tested before the type, so that NULL or a character
  // vector of length 2 reads "expecting a single value".
  if (Rf_xlength(x) != 1) throw Rcpp::not_compatible("expecting a single value");
  // Reached with length 1 only, so a single string such as "a" gets the message about its type.
  if (!isNumberType(x)) incompatible();
}

// Only declared: each supported type has its own specialisation below, and an entry point that
// asks for another type does not build.
template <typename T>
T argument(SEXP x);

// Follows R's integer coercion: TRUE becomes 1, 2.7 is cut to 2, and NA stays NA_INTEGER. A double
// beyond the int range also becomes NA_INTEGER, with a warning. No NA is refused here, so the
// library function receives it as the smallest int.
template <>
int argument<int>(SEXP x) {
  requireScalar(x);
  // The coerced vector needs no shield, because its one element is read at once and the vector is
  // not used again.
  return INTEGER_ELT(coerce(x, INTSXP), 0);
}

// An integer or logical NA arrives as NA_real_, while a NaN or an infinity already stored as a
// double passes through unchanged.
template <>
double argument<double>(SEXP x) {
  requireScalar(x);
  return REAL_ELT(coerce(x, REALSXP), 0);
}

// Takes any length, zero included; a length rule, if one is needed, belongs to the function
// called. A double vector is wrapped in place, other number types through a converted copy.
template <>
Rcpp::NumericVector argument<Rcpp::NumericVector>(SEXP x) {
  if (!isNumberType(x)) incompatible();
  // The shield covers the time until the NumericVector has taken its own hold on the object;
  // without it, an allocation in between could let the collector free a fresh copy.
  Rcpp::Shield<SEXP> v(coerce(x, REALSXP));
  return Rcpp::NumericVector(static_cast<SEXP>(v));
}

// The integer twin of the vector conversion above: doubles are truncated element by element, so a
// group label of 1.9 arrives as 1, and an integer vector is wrapped in place.
template <>
Rcpp::IntegerVector argument<Rcpp::IntegerVector>(SEXP x) {
  if (!isNumberType(x)) incompatible();
  Rcpp::Shield<SEXP> v(coerce(x, INTSXP));
  return Rcpp::IntegerVector(static_cast<SEXP>(v));
}

// Like the numeric vector, but the object must also be a matrix whose dimensions agree with its
// length. The test can follow the coercion because R keeps the "dim" attribute when it converts
// between these types.
template <>
Rcpp::NumericMatrix argument<Rcpp::NumericMatrix>(SEXP x) {
  if (!isNumberType(x)) incompatible();
  Rcpp::Shield<SEXP> v(coerce(x, REALSXP));
  if (!Rf_isMatrix(v)) throw Rcpp::not_a_matrix();
  // R never sets a "dim" that misdescribes its vector, but unserialize()
  // and C code can; such an object would be read past its end.
  const int* dim = INTEGER(Rf_getAttrib(v, R_DimSymbol));
  // The product is formed in double because two valid ints can overflow one: 50000 by 50000 is
  // 2.5e9, above the largest int, 2147483647. The signs are tested separately, since -2 by -3
  // would match a length of 6. A matrix with no rows or no columns passes when its length is 0.
  if (dim[0] < 0 || dim[1] < 0 ||
      static_cast<double>(dim[0]) * dim[1] != static_cast<double>(XLENGTH(v))) {
    throw Rcpp::not_a_matrix();
  }
  return Rcpp::NumericMatrix(static_cast<SEXP>(v));
}

// Builds the R condition for a C++ exception: message, R call, C++ stack trace and class vector.
// It evaluates R code on the way and may itself leave by a LongjumpException, which frame()
// handles.
SEXP conditionOf(const std::exception& e) {
  // Rcpp's not_a_matrix carries a fixed text of its own; callers are
  // promised ours, under Rcpp's class.
  const char* message =
      dynamic_cast<const Rcpp::not_a_matrix*>(&e) != nullptr ? "not a matrix" : e.what();
  // Each piece is held as soon as it is made, because making the next one allocates and could
  // otherwise collect it.
  Rcpp::Shelter<SEXP> shelter;
  SEXP call = shelter(get_last_call());
  SEXP cppstack = shelter(rcpp_get_stack_trace());
  // typeid on the reference gives the exception's dynamic type, so a not_compatible caught as
  // std::exception still carries its own class name and tryCatch() in R can select on it.
  SEXP classes = shelter(get_exception_classes(demangle(typeid(e).name())));
  SEXP condition = shelter(make_condition(message, call, cppstack, classes));
  // Clears the stored trace so that a later error does not report this one's.
  rcpp_set_stack_trace(R_NilValue);
  // The shelter lets go on return, so the caller has to protect the condition before it allocates
  // again.
  return condition;
}

// `body` converts the arguments (last to first), calls the core function
// and returns its result as an R object.
template <typename Body>
SEXP frame(Body body) {
  // Installed once and kept; R does not collect symbols, so the static needs no protection.
  static SEXP stopSymbol = Rf_install("stop");
  int outcome = 0;  // 1 interrupt, 2 error condition, 3 R's own error
  SEXP condition = R_NilValue;
  int nprot = 0;
  try {
    // Declared before the scope, so the result stays protected while the
    // scope hands the generator state back to R.
    Rcpp::RObject result;
    // Reads R's generator state on entry and writes it back when the block is left, by return or
    // by exception. It is opened before body() runs, so the conversions too happen inside it.
    Rcpp::RNGScope scope;
    result = body();
    // Destructors run in reverse order: the scope closes while `result` still protects the object,
    // and only then is that protection dropped.
    return result;
  } catch (Rcpp::internal::InterruptedException&) {
    // The handlers only record what happened. Jumping into R from inside one would skip the end of
    // the handler and leave the caught exception undestroyed.
    outcome = 1;
  } catch (Rcpp::LongjumpException& e) {
    // This type does not derive from std::exception; without its own clause it would fall through
    // to the last one and be reported as an unknown C++ exception. The token is what lets R
    // continue the jump that was stopped.
    outcome = 3;
    condition = e.token;
  } catch (std::exception& e) {
    outcome = 2;
    // Building the condition evaluates sys.calls in the global environment,
    // where user code may raise an R error; that error is carried on as R's
    // own, never thrown on through the C frames of R.
    try {
      condition = conditionOf(e);
    } catch (Rcpp::LongjumpException& jump) {
      // The jump left conditionOf() before its own line that clears the trace, so it is cleared
      // here.
      rcpp_set_stack_trace(R_NilValue);
      outcome = 3;
      condition = jump.token;
    }
    // Only a freshly built condition needs protecting; after a jump, `condition` holds the token
    // instead. The count in nprot has to match the protections on every path that reaches the
    // UNPROTECT below.
    if (outcome == 2) {
      PROTECT(condition);
      ++nprot;
    }
  } catch (...) {
    outcome = 2;
    // Something thrown that is not a std::exception has no message to read, so a fixed text is
    // used. This object is a character vector, not a list, which matters when the message is taken
    // out further down.
    condition = PROTECT(string_to_try_error("c++ exception (unknown reason)"));
    ++nprot;
  }
  // Every C++ object of the call is gone by now; R may jump from here.
  if (outcome == 1) Rf_onintr();
  // Calls stop(condition) in R, so that handlers see the condition object with its classes and not
  // just a text.
  if (outcome == 2) {
    SEXP call = PROTECT(Rf_lang2(stopSymbol, condition));
    ++nprot;
    Rf_eval(call, R_GlobalEnv);
    // A `stop` of the global environment that returns must not turn the
    // failure into a result.
    SEXP message = TYPEOF(condition) == VECSXP ? VECTOR_ELT(condition, 0) : condition;
    // The message goes in as an argument to "%s", so a percent sign in it is printed and not read
    // as a format.
    Rf_error("%s", CHAR(STRING_ELT(message, 0)));
  }
  // Hands the saved token back to R, which carries on to the handler or top level the jump was
  // bound for.
  if (outcome == 3) Rcpp::internal::resumeJump(condition);
  UNPROTECT(nprot);
  // A successful call has returned inside the try block, and the error path ends in Rf_error(), so
  // this NULL is left for an interrupt call that comes back, as it may while R holds interrupts
  // off.
  return R_NilValue;
}

}  // namespace

// The pattern of every entry point below: all parameters are SEXP and the body converts them by
// name. As the last argument is converted first, a call with both a bad `family` and a bad `point`
// reports the one for `family`.
extern "C" SEXP Trellisk_generatorCPP(SEXP point, SEXP quantity, SEXP theta, SEXP family) {
  // Capturing by reference is sound because frame() runs the body before it returns, while the
  // parameters still exist.
  return frame([&] {
    const int familyN = argument<int>(family);
    const double thetaN = argument<double>(theta);
    const int quantityN = argument<int>(quantity);
    const double pointN = argument<double>(point);
    // Wrapped explicitly, so that the plain value becomes an R object that frame() can protect.
    return Rcpp::RObject(Rcpp::wrap(generatorCPP(pointN, quantityN, thetaN, familyN)));
  });
}

extern "C" SEXP Trellisk_generatorVecCPP(SEXP points, SEXP quantity, SEXP theta, SEXP family) {
  return frame([&] {
    const int familyN = argument<int>(family);
    // theta is taken as a vector here, unlike in the single-point entry above, so its length is
    // not checked at this level.
    Rcpp::NumericVector thetaN = argument<Rcpp::NumericVector>(theta);
    const int quantityN = argument<int>(quantity);
    Rcpp::NumericVector pointsN = argument<Rcpp::NumericVector>(points);
    return Rcpp::RObject(generatorVecCPP(pointsN, quantityN, thetaN, familyN));
  });
}

// The caller supplies the random numbers, one argument for the factor and one for the coordinates.
// Each argument is checked by itself; no line here compares nSamples with their sizes.
extern "C" SEXP Trellisk_randGenCPP(SEXP nSamples, SEXP family, SEXP theta, SEXP factorU,
                                    SEXP coordW) {
  return frame([&] {
    Rcpp::NumericMatrix coordWN = argument<Rcpp::NumericMatrix>(coordW);
    Rcpp::NumericVector factorUN = argument<Rcpp::NumericVector>(factorU);
    Rcpp::NumericVector thetaN = argument<Rcpp::NumericVector>(theta);
    const int familyN = argument<int>(family);
    const int n = argument<int>(nSamples);
    return Rcpp::RObject(randGenCPP(n, familyN, thetaN, factorUN, coordWN));
  });
}

// Has no arguments for uniforms. Draws made from R's generator during the call follow set.seed(),
// because frame() holds the generator state open around it.
extern "C" SEXP Trellisk_randGenCPP_2(SEXP nSamples, SEXP family, SEXP theta) {
  return frame([&] {
    Rcpp::NumericVector thetaN = argument<Rcpp::NumericVector>(theta);
    const int familyN = argument<int>(family);
    const int n = argument<int>(nSamples);
    return Rcpp::RObject(randGenCPP_2(n, familyN, thetaN));
  });
}

// The block size comes last in R's argument list and in the library call alike, and is therefore
// the first to be converted.
extern "C" SEXP Trellisk_randGen_ev_CPP(SEXP nSamples, SEXP family, SEXP theta, SEXP factorU,
                                        SEXP coordW, SEXP blockSize) {
  return frame([&] {
    const int m = argument<int>(blockSize);
    Rcpp::NumericMatrix coordWN = argument<Rcpp::NumericMatrix>(coordW);
    Rcpp::NumericVector factorUN = argument<Rcpp::NumericVector>(factorU);
    Rcpp::NumericVector thetaN = argument<Rcpp::NumericVector>(theta);
    const int familyN = argument<int>(family);
    const int n = argument<int>(nSamples);
    return Rcpp::RObject(randGen_ev_CPP(n, familyN, thetaN, factorUN, coordWN, m));
  });
}

// The block sampler without supplied uniforms: its argument list is that of the entry above less
// factorU and coordW.
extern "C" SEXP Trellisk_randGen_ev_CPP_2(SEXP nSamples, SEXP family, SEXP theta,
                                          SEXP blockSize) {
  return frame([&] {
    const int m = argument<int>(blockSize);
    Rcpp::NumericVector thetaN = argument<Rcpp::NumericVector>(theta);
    const int familyN = argument<int>(family);
    const int n = argument<int>(nSamples);
    return Rcpp::RObject(randGen_ev_CPP_2(n, familyN, thetaN, m));
  });
}

// A double matrix is handed on without a copy; an integer or logical one is converted to a new
// double matrix first.
extern "C" SEXP Trellisk_estimCov_ev_CPP(SEXP pseudoObs) {
  return frame([&] {
    Rcpp::NumericMatrix pseudoObsN = argument<Rcpp::NumericMatrix>(pseudoObs);
    return Rcpp::RObject(estimCov_ev_CPP(pseudoObsN));
  });
}

extern "C" SEXP Trellisk_estimCovRanks_ev_CPP(SEXP pseudoObs) {
  return frame([&] {
    Rcpp::NumericMatrix pseudoObsN = argument<Rcpp::NumericMatrix>(pseudoObs);
    return Rcpp::RObject(estimCovRanks_ev_CPP(pseudoObsN));
  });
}

// `ranks` travels as an int, so TRUE arrives as 1 and FALSE as 0, but NA arrives as a nonzero
// value. `divisor` stays a double and need not be whole.
extern "C" SEXP Trellisk_tailCovCPP(SEXP pseudoObs, SEXP ranks, SEXP divisor) {
  return frame([&] {
    const double divisorN = argument<double>(divisor);
    const int ranksN = argument<int>(ranks);
    Rcpp::NumericMatrix pseudoObsN = argument<Rcpp::NumericMatrix>(pseudoObs);
    return Rcpp::RObject(tailCovCPP(pseudoObsN, ranksN, divisorN));
  });
}

extern "C" SEXP Trellisk_estimVar_ev_CPP(SEXP pseudoObs, SEXP ranks) {
  return frame([&] {
    const int ranksN = argument<int>(ranks);
    Rcpp::NumericMatrix pseudoObsN = argument<Rcpp::NumericMatrix>(pseudoObs);
    return Rcpp::RObject(estimVar_ev_CPP(pseudoObsN, ranksN));
  });
}

// Integer data is converted to double before the call, and its missing values become NA_real_ on
// the way.
extern "C" SEXP Trellisk_pseudoObsCPP(SEXP x) {
  return frame([&] {
    Rcpp::NumericMatrix xN = argument<Rcpp::NumericMatrix>(x);
    return Rcpp::RObject(pseudoObsCPP(xN));
  });
}

// The matrix conversion applies here too: a character matrix or a plain vector is refused before
// the library sees it.
extern "C" SEXP Trellisk_distinctValuesCPP(SEXP x) {
  return frame([&] {
    Rcpp::NumericMatrix xN = argument<Rcpp::NumericMatrix>(x);
    return Rcpp::RObject(distinctValuesCPP(xN));
  });
}

extern "C" SEXP Trellisk_equalRowsCPP(SEXP x) {
  return frame([&] {
    Rcpp::NumericMatrix xN = argument<Rcpp::NumericMatrix>(x);
    return Rcpp::RObject(equalRowsCPP(xN));
  });
}

extern "C" SEXP Trellisk_meanMaximaCPP(SEXP pseudoObs) {
  return frame([&] {
    Rcpp::NumericMatrix pseudoObsN = argument<Rcpp::NumericMatrix>(pseudoObs);
    return Rcpp::RObject(meanMaximaCPP(pseudoObsN));
  });
}

// The model: distribution functions and exact samples of the limit.
extern "C" SEXP Trellisk_copulaCdfCPP(SEXP points, SEXP complements, SEXP theta, SEXP family,
                                      SEXP complement) {
  return frame([&] {
    // Not to be confused with `complements`: this one is a single int, the other a matrix passed
    // next to the points. A swap in the R call is refused unless the matrix is a single cell.
    const int complementN = argument<int>(complement);
    const int familyN = argument<int>(family);
    Rcpp::NumericVector thetaN = argument<Rcpp::NumericVector>(theta);
    Rcpp::NumericMatrix complementsN = argument<Rcpp::NumericMatrix>(complements);
    Rcpp::NumericMatrix pointsN = argument<Rcpp::NumericMatrix>(points);
    return Rcpp::RObject(copulaCdfCPP(pointsN, complementsN, thetaN, familyN, complementN));
  });
}

// Here theta comes before family, the reverse of the samplers' order. Both are SEXP, so the
// compiler cannot notice if a caller mixes them up.
extern "C" SEXP Trellisk_stableTailCPP(SEXP points, SEXP theta, SEXP family) {
  return frame([&] {
    const int familyN = argument<int>(family);
    Rcpp::NumericVector thetaN = argument<Rcpp::NumericVector>(theta);
    Rcpp::NumericMatrix pointsN = argument<Rcpp::NumericMatrix>(points);
    return Rcpp::RObject(stableTailCPP(pointsN, thetaN, familyN));
  });
}

extern "C" SEXP Trellisk_randGen_evLimit_CPP(SEXP nSamples, SEXP family, SEXP theta) {
  return frame([&] {
    Rcpp::NumericVector thetaN = argument<Rcpp::NumericVector>(theta);
    const int familyN = argument<int>(family);
    const int n = argument<int>(nSamples);
    return Rcpp::RObject(randGen_evLimit_CPP(n, familyN, thetaN));
  });
}

// The limit sampler with groups: two arguments are added at the end, an integer vector for the
// groups and a double vector for their shares. Their lengths are not compared here.
extern "C" SEXP Trellisk_randGen_evLimitGroupedCPP(SEXP nSamples, SEXP family, SEXP theta,
                                                   SEXP group, SEXP groupShare) {
  return frame([&] {
    Rcpp::NumericVector groupShareN = argument<Rcpp::NumericVector>(groupShare);
    Rcpp::IntegerVector groupN = argument<Rcpp::IntegerVector>(group);
    Rcpp::NumericVector thetaN = argument<Rcpp::NumericVector>(theta);
    const int familyN = argument<int>(family);
    const int n = argument<int>(nSamples);
    return Rcpp::RObject(randGen_evLimitGroupedCPP(n, familyN, thetaN, groupN, groupShareN));
  });
}

extern "C" SEXP Trellisk_stableTailGroupedCPP(SEXP points, SEXP theta, SEXP family, SEXP group,
                                              SEXP groupShare) {
  return frame([&] {
    Rcpp::NumericVector groupShareN = argument<Rcpp::NumericVector>(groupShare);
    Rcpp::IntegerVector groupN = argument<Rcpp::IntegerVector>(group);
    // family is converted before theta because it stands after it in this signature; the sampler
    // above has them the other way round, and so converts them the other way round.
    const int familyN = argument<int>(family);
    Rcpp::NumericVector thetaN = argument<Rcpp::NumericVector>(theta);
    Rcpp::NumericMatrix pointsN = argument<Rcpp::NumericMatrix>(points);
    return Rcpp::RObject(stableTailGroupedCPP(pointsN, thetaN, familyN, groupN, groupShareN));
  });
}

// The grouped model at a finite block: its samplers and distribution
// function.
extern "C" SEXP Trellisk_randGenGroupedCPP(SEXP nSamples, SEXP family, SEXP theta, SEXP group,
                                           SEXP groupTheta, SEXP factorU, SEXP groupV,
                                           SEXP coordW, SEXP blockSize) {
  return frame([&] {
    // With nine arguments of one C type, only their position tells them apart. The library call
    // below keeps the order of the signature, which makes it possible to check the two side by
    // side.
    const int m = argument<int>(blockSize);
    Rcpp::NumericMatrix coordWN = argument<Rcpp::NumericMatrix>(coordW);
    Rcpp::NumericMatrix groupVN = argument<Rcpp::NumericMatrix>(groupV);
    Rcpp::NumericVector factorUN = argument<Rcpp::NumericVector>(factorU);
    Rcpp::NumericVector groupThetaN = argument<Rcpp::NumericVector>(groupTheta);
    Rcpp::IntegerVector groupN = argument<Rcpp::IntegerVector>(group);
    Rcpp::NumericVector thetaN = argument<Rcpp::NumericVector>(theta);
    const int familyN = argument<int>(family);
    const int n = argument<int>(nSamples);
    return Rcpp::RObject(randGenGroupedCPP(n, familyN, thetaN, groupN, groupThetaN, factorUN,
                                           groupVN, coordWN, m));
  });
}

extern "C" SEXP Trellisk_randGenGroupedCPP_2(SEXP nSamples, SEXP family, SEXP theta, SEXP group,
                                             SEXP groupTheta, SEXP blockSize) {
  // The same list as the entry above without factorU, groupV and coordW.
  return frame([&] {
    const int m = argument<int>(blockSize);
    Rcpp::NumericVector groupThetaN = argument<Rcpp::NumericVector>(groupTheta);
    Rcpp::IntegerVector groupN = argument<Rcpp::IntegerVector>(group);
    Rcpp::NumericVector thetaN = argument<Rcpp::NumericVector>(theta);
    const int familyN = argument<int>(family);
    const int n = argument<int>(nSamples);
    return Rcpp::RObject(randGenGroupedCPP_2(n, familyN, thetaN, groupN, groupThetaN, m));
  });
}

extern "C" SEXP Trellisk_copulaCdfGroupedCPP(SEXP points, SEXP complements, SEXP theta,
                                             SEXP family, SEXP group, SEXP groupTheta,
                                             SEXP complement) {
  return frame([&] {
    // Again both an int `complement` and a matrix `complements`; the int is last in the signature,
    // so it is converted first.
    const int complementN = argument<int>(complement);
    Rcpp::NumericVector groupThetaN = argument<Rcpp::NumericVector>(groupTheta);
    Rcpp::IntegerVector groupN = argument<Rcpp::IntegerVector>(group);
    const int familyN = argument<int>(family);
    Rcpp::NumericVector thetaN = argument<Rcpp::NumericVector>(theta);
    Rcpp::NumericMatrix complementsN = argument<Rcpp::NumericMatrix>(complements);
    Rcpp::NumericMatrix pointsN = argument<Rcpp::NumericMatrix>(points);
    return Rcpp::RObject(copulaCdfGroupedCPP(pointsN, complementsN, thetaN, familyN, groupN,
                                             groupThetaN, complementN));
  });
}

// The one-factor fit: the moments streamed over the pairs.
extern "C" SEXP Trellisk_fitMomentsCPP(SEXP pseudoObs, SEXP ranks, SEXP weights, SEXP loadings) {
  // Weights and loadings are plain double vectors; neither their lengths nor their agreement with
  // the matrix's columns is tested at this level.
  return frame([&] {
    Rcpp::NumericVector loadingsN = argument<Rcpp::NumericVector>(loadings);
    Rcpp::NumericVector weightsN = argument<Rcpp::NumericVector>(weights);
    const int ranksN = argument<int>(ranks);
    Rcpp::NumericMatrix pseudoObsN = argument<Rcpp::NumericMatrix>(pseudoObs);
    return Rcpp::RObject(fitMomentsCPP(pseudoObsN, ranksN, weightsN, loadingsN));
  });
}

// The same without G: H, G times the test's probes, and diag(G).
extern "C" SEXP Trellisk_fitProbeMomentsCPP(SEXP pseudoObs, SEXP ranks, SEXP weights,
                                            SEXP loadings, SEXP probes, SEXP lag) {
  // `lag` is cut to a whole number by the int conversion, so 2.9 counts as 2. The probes must be a
  // matrix even when there is one: a bare vector is refused as "not a matrix".
  return frame([&] {
    const int lagN = argument<int>(lag);
    Rcpp::NumericMatrix probesN = argument<Rcpp::NumericMatrix>(probes);
    Rcpp::NumericVector loadingsN = argument<Rcpp::NumericVector>(loadings);
    Rcpp::NumericVector weightsN = argument<Rcpp::NumericVector>(weights);
    const int ranksN = argument<int>(ranks);
    Rcpp::NumericMatrix pseudoObsN = argument<Rcpp::NumericMatrix>(pseudoObs);
    return Rcpp::RObject(
        fitProbeMomentsCPP(pseudoObsN, ranksN, weightsN, loadingsN, probesN, lagN));
  });
}

// The one-factor fit: every pair's influences, for its test.
extern "C" SEXP Trellisk_fitInfluencesCPP(SEXP pseudoObs, SEXP ranks) {
  return frame([&] {
    const int ranksN = argument<int>(ranks);
    Rcpp::NumericMatrix pseudoObsN = argument<Rcpp::NumericMatrix>(pseudoObs);
    return Rcpp::RObject(fitInfluencesCPP(pseudoObsN, ranksN));
  });
}

// Records with gaps: pairwise-complete estimates.
extern "C" SEXP Trellisk_pairwiseTailCPP(SEXP x, SEXP ranks, SEXP minRows) {
  // NA and NaN cells pass the conversion untouched, so gaps in the records reach the library
  // function as they are.
  return frame([&] {
    const int minRowsN = argument<int>(minRows);
    const int ranksN = argument<int>(ranks);
    Rcpp::NumericMatrix xN = argument<Rcpp::NumericMatrix>(x);
    return Rcpp::RObject(pairwiseTailCPP(xN, ranksN, minRowsN));
  });
}

// The argument list of the entry above with a double divisor added at the end.
extern "C" SEXP Trellisk_pairwiseCovCPP(SEXP x, SEXP ranks, SEXP minRows, SEXP divisor) {
  return frame([&] {
    const double divisorN = argument<double>(divisor);
    const int minRowsN = argument<int>(minRows);
    const int ranksN = argument<int>(ranks);
    Rcpp::NumericMatrix xN = argument<Rcpp::NumericMatrix>(x);
    return Rcpp::RObject(pairwiseCovCPP(xN, ranksN, minRowsN, divisorN));
  });
}

// Serially dependent rows: the kernel-weighted variances and covariance.
extern "C" SEXP Trellisk_serialTailCPP(SEXP x, SEXP ranks, SEXP minRows, SEXP lag) {
  return frame([&] {
    const int lagN = argument<int>(lag);
    const int minRowsN = argument<int>(minRows);
    const int ranksN = argument<int>(ranks);
    Rcpp::NumericMatrix xN = argument<Rcpp::NumericMatrix>(x);
    return Rcpp::RObject(serialTailCPP(xN, ranksN, minRowsN, lagN));
  });
}

extern "C" SEXP Trellisk_serialCovCPP(SEXP x, SEXP ranks, SEXP minRows, SEXP lag,
                                      SEXP divisor) {
  // `lag` stands between minRows and divisor, so this list is that of the serial entry above with
  // the divisor appended.
  return frame([&] {
    const double divisorN = argument<double>(divisor);
    const int lagN = argument<int>(lag);
    const int minRowsN = argument<int>(minRows);
    const int ranksN = argument<int>(ranks);
    Rcpp::NumericMatrix xN = argument<Rcpp::NumericMatrix>(x);
    return Rcpp::RObject(serialCovCPP(xN, ranksN, minRowsN, lagN, divisorN));
  });
}

// The one-factor fit at scale: objective, start and sandwich.
extern "C" SEXP Trellisk_fitObjectiveCPP(SEXP estimates, SEXP weights, SEXP loadings) {
  return frame([&] {
    Rcpp::NumericVector loadingsN = argument<Rcpp::NumericVector>(loadings);
    Rcpp::NumericVector weightsN = argument<Rcpp::NumericVector>(weights);
    Rcpp::NumericVector estimatesN = argument<Rcpp::NumericVector>(estimates);
    return Rcpp::RObject(fitObjectiveCPP(estimatesN, weightsN, loadingsN));
  });
}

// The number of columns is passed by itself, since the two vectors carry no dimensions from which
// it could be read.
extern "C" SEXP Trellisk_fitStartCPP(SEXP estimates, SEXP weights, SEXP columns) {
  return frame([&] {
    const int columnsN = argument<int>(columns);
    Rcpp::NumericVector weightsN = argument<Rcpp::NumericVector>(weights);
    Rcpp::NumericVector estimatesN = argument<Rcpp::NumericVector>(estimates);
    return Rcpp::RObject(fitStartCPP(estimatesN, weightsN, columnsN));
  });
}

extern "C" SEXP Trellisk_fitSandwichCPP(SEXP weights, SEXP loadings, SEXP free, SEXP moments) {
  return frame([&] {
    Rcpp::NumericMatrix momentsN = argument<Rcpp::NumericMatrix>(moments);
    // A logical vector from R is accepted for `free` and arrives as 0 and 1 in double, with NA
    // kept as NA_real_.
    Rcpp::NumericVector freeN = argument<Rcpp::NumericVector>(free);
    Rcpp::NumericVector loadingsN = argument<Rcpp::NumericVector>(loadings);
    Rcpp::NumericVector weightsN = argument<Rcpp::NumericVector>(weights);
    return Rcpp::RObject(fitSandwichCPP(weightsN, loadingsN, freeN, momentsN));
  });
}

// Differs from the entry above by the added probes matrix, which is converted first and so has its
// error reported first.
extern "C" SEXP Trellisk_fitProbeSandwichCPP(SEXP weights, SEXP loadings, SEXP free,
                                             SEXP moments, SEXP probes) {
  return frame([&] {
    Rcpp::NumericMatrix probesN = argument<Rcpp::NumericMatrix>(probes);
    Rcpp::NumericMatrix momentsN = argument<Rcpp::NumericMatrix>(moments);
    Rcpp::NumericVector freeN = argument<Rcpp::NumericVector>(free);
    Rcpp::NumericVector loadingsN = argument<Rcpp::NumericVector>(loadings);
    Rcpp::NumericVector weightsN = argument<Rcpp::NumericVector>(weights);
    return Rcpp::RObject(fitProbeSandwichCPP(weightsN, loadingsN, freeN, momentsN, probesN));
  });
}

// The pairs' labels on a result just made, divided by `divisor`. Neither
// the result nor the labels is coerced: coercion would label a copy, and
// the package passes the library's own doubles and character labels.
extern "C" SEXP Trellisk_labelPairsCPP(SEXP result, SEXP labels, SEXP divisor) {
  return frame([&] {
    // The one argument here that may be coerced, since only its value matters and not the identity
    // of the object.
    double divisorN = argument<double>(divisor);
    if (TYPEOF(labels) != STRSXP) incompatible();
    // The exact type is demanded, so an integer matrix is refused instead of being converted. What
    // passes is the caller's own object, and labels put on it show in R without a copy.
    if (TYPEOF(result) != REALSXP) incompatible();
    return Rcpp::RObject(labelPairsCPP(result, labels, divisorN));
  });
}

// The law of the count of exceeding columns, with its derivatives.
extern "C" SEXP Trellisk_exceedanceCountCPP(SEXP coefficients, SEXP levels, SEXP gradient) {
  // `gradient` is read as an int, so R may pass TRUE or FALSE; a vector of length other than 1 is
  // refused.
  return frame([&] {
    int gradientN = argument<int>(gradient);
    Rcpp::NumericVector levelsN = argument<Rcpp::NumericVector>(levels);
    Rcpp::NumericVector coefficientsN = argument<Rcpp::NumericVector>(coefficients);
    return Rcpp::RObject(exceedanceCountCPP(coefficientsN, levelsN, gradientN));
  });
}

// The chance that every column exceeds, with its derivatives.
extern "C" SEXP Trellisk_jointExceedanceCPP(SEXP coefficients, SEXP levels, SEXP gradient) {
  // Takes the same three arguments in the same order as the count above, so the two are easily
  // exchanged by mistake in the registration table: their counts agree too.
  return frame([&] {
    int gradientN = argument<int>(gradient);
    Rcpp::NumericVector levelsN = argument<Rcpp::NumericVector>(levels);
    Rcpp::NumericVector coefficientsN = argument<Rcpp::NumericVector>(coefficients);
    return Rcpp::RObject(jointExceedanceCPP(coefficientsN, levelsN, gradientN));
  });
}

// The labels of every pair of the given column names. The names are taken
// only as a character vector.
extern "C" SEXP Trellisk_pairLabelsCPP(SEXP names) {
  return frame([&] {
    // Both a factor and NULL fail this test: a factor is stored as integers, so its names would
    // have to be turned into characters in R first.
    if (TYPEOF(names) != STRSXP) incompatible();
    return Rcpp::RObject(pairLabelsCPP(names));
  });
}

// The intervals of every pair's tail dependence, from its estimate, its
// standard error and the normal quantile of the level.
extern "C" SEXP Trellisk_intervalLimitsCPP(SEXP estimate, SEXP se, SEXP z, SEXP asMatrix) {
  // The quantile and the layout flag are single values, while the estimates and standard errors
  // are vectors whose lengths are not compared here.
  return frame([&] {
    int asMatrixN = argument<int>(asMatrix);
    double zN = argument<double>(z);
    Rcpp::NumericVector seN = argument<Rcpp::NumericVector>(se);
    Rcpp::NumericVector estimateN = argument<Rcpp::NumericVector>(estimate);
    return Rcpp::RObject(intervalLimitsCPP(estimateN, seN, zN, asMatrixN));
  });
}

// The sizes of the kernels' working sets that R's memory budgets read.
extern "C" SEXP Trellisk_kernelSizesCPP() {
  // Even without arguments the call goes through frame(), so that an exception, such as a failed
  // allocation, becomes an R error and does not escape into R's C code.
  return frame([&] { return Rcpp::RObject(trellisk::kernelSizesCPP()); });
}

// The families' table, and their loading maps at many values.
extern "C" SEXP Trellisk_familyTableCPP() {
  return frame([&] { return Rcpp::RObject(familyTableCPP()); });
}

// A vector of values is mapped with one quantity and one family for the whole call.
extern "C" SEXP Trellisk_loadingMapCPP(SEXP values, SEXP quantity, SEXP family) {
  return frame([&] {
    const int familyN = argument<int>(family);
    const int quantityN = argument<int>(quantity);
    Rcpp::NumericVector valuesN = argument<Rcpp::NumericVector>(values);
    return Rcpp::RObject(loadingMapCPP(valuesN, quantityN, familyN));
  });
}

// Every entry point is registered by name with its number of arguments, so
// that R checks the count at each call and the package calls them through
// the symbols that useDynLib(.registration = TRUE) binds; nothing else in
// the library can be called from R.
namespace {

// The count in each row must equal the number of SEXP parameters of its function, for example 9
// for Trellisk_randGenGroupedCPP. The cast to DL_FUNC hides the signature from the compiler, so a
// wrong count would build and then fail or misread arguments at the call. A new entry point needs
// a row here, above the null row that ends the table.
const R_CallMethodDef callEntries[] = {
    {"Trellisk_generatorCPP", reinterpret_cast<DL_FUNC>(&Trellisk_generatorCPP), 4},
    {"Trellisk_generatorVecCPP", reinterpret_cast<DL_FUNC>(&Trellisk_generatorVecCPP), 4},
    {"Trellisk_randGenCPP", reinterpret_cast<DL_FUNC>(&Trellisk_randGenCPP), 5},
    {"Trellisk_randGenCPP_2", reinterpret_cast<DL_FUNC>(&Trellisk_randGenCPP_2), 3},
    {"Trellisk_randGen_ev_CPP", reinterpret_cast<DL_FUNC>(&Trellisk_randGen_ev_CPP), 6},
    {"Trellisk_randGen_ev_CPP_2", reinterpret_cast<DL_FUNC>(&Trellisk_randGen_ev_CPP_2), 4},
    {"Trellisk_estimCov_ev_CPP", reinterpret_cast<DL_FUNC>(&Trellisk_estimCov_ev_CPP), 1},
    {"Trellisk_estimCovRanks_ev_CPP", reinterpret_cast<DL_FUNC>(&Trellisk_estimCovRanks_ev_CPP), 1},
    {"Trellisk_tailCovCPP", reinterpret_cast<DL_FUNC>(&Trellisk_tailCovCPP), 3},
    {"Trellisk_estimVar_ev_CPP", reinterpret_cast<DL_FUNC>(&Trellisk_estimVar_ev_CPP), 2},
    {"Trellisk_pseudoObsCPP", reinterpret_cast<DL_FUNC>(&Trellisk_pseudoObsCPP), 1},
    {"Trellisk_distinctValuesCPP", reinterpret_cast<DL_FUNC>(&Trellisk_distinctValuesCPP), 1},
    {"Trellisk_equalRowsCPP", reinterpret_cast<DL_FUNC>(&Trellisk_equalRowsCPP), 1},
    {"Trellisk_meanMaximaCPP", reinterpret_cast<DL_FUNC>(&Trellisk_meanMaximaCPP), 1},
    {"Trellisk_copulaCdfCPP", reinterpret_cast<DL_FUNC>(&Trellisk_copulaCdfCPP), 5},
    {"Trellisk_stableTailCPP", reinterpret_cast<DL_FUNC>(&Trellisk_stableTailCPP), 3},
    {"Trellisk_randGen_evLimit_CPP", reinterpret_cast<DL_FUNC>(&Trellisk_randGen_evLimit_CPP), 3},
    {"Trellisk_randGen_evLimitGroupedCPP", reinterpret_cast<DL_FUNC>(&Trellisk_randGen_evLimitGroupedCPP), 5},
    {"Trellisk_stableTailGroupedCPP", reinterpret_cast<DL_FUNC>(&Trellisk_stableTailGroupedCPP), 5},
    {"Trellisk_randGenGroupedCPP", reinterpret_cast<DL_FUNC>(&Trellisk_randGenGroupedCPP), 9},
    {"Trellisk_randGenGroupedCPP_2", reinterpret_cast<DL_FUNC>(&Trellisk_randGenGroupedCPP_2), 6},
    {"Trellisk_copulaCdfGroupedCPP", reinterpret_cast<DL_FUNC>(&Trellisk_copulaCdfGroupedCPP), 7},
    {"Trellisk_fitMomentsCPP", reinterpret_cast<DL_FUNC>(&Trellisk_fitMomentsCPP), 4},
    {"Trellisk_fitProbeMomentsCPP", reinterpret_cast<DL_FUNC>(&Trellisk_fitProbeMomentsCPP), 6},
    {"Trellisk_fitInfluencesCPP", reinterpret_cast<DL_FUNC>(&Trellisk_fitInfluencesCPP), 2},
    {"Trellisk_pairwiseTailCPP", reinterpret_cast<DL_FUNC>(&Trellisk_pairwiseTailCPP), 3},
    {"Trellisk_pairwiseCovCPP", reinterpret_cast<DL_FUNC>(&Trellisk_pairwiseCovCPP), 4},
    {"Trellisk_serialTailCPP", reinterpret_cast<DL_FUNC>(&Trellisk_serialTailCPP), 4},
    {"Trellisk_serialCovCPP", reinterpret_cast<DL_FUNC>(&Trellisk_serialCovCPP), 5},
    {"Trellisk_fitObjectiveCPP", reinterpret_cast<DL_FUNC>(&Trellisk_fitObjectiveCPP), 3},
    {"Trellisk_fitStartCPP", reinterpret_cast<DL_FUNC>(&Trellisk_fitStartCPP), 3},
    {"Trellisk_fitSandwichCPP", reinterpret_cast<DL_FUNC>(&Trellisk_fitSandwichCPP), 4},
    {"Trellisk_fitProbeSandwichCPP", reinterpret_cast<DL_FUNC>(&Trellisk_fitProbeSandwichCPP), 5},
    {"Trellisk_labelPairsCPP", reinterpret_cast<DL_FUNC>(&Trellisk_labelPairsCPP), 3},
    {"Trellisk_exceedanceCountCPP", reinterpret_cast<DL_FUNC>(&Trellisk_exceedanceCountCPP), 3},
    {"Trellisk_jointExceedanceCPP", reinterpret_cast<DL_FUNC>(&Trellisk_jointExceedanceCPP), 3},
    {"Trellisk_kernelSizesCPP", reinterpret_cast<DL_FUNC>(&Trellisk_kernelSizesCPP), 0},
    {"Trellisk_pairLabelsCPP", reinterpret_cast<DL_FUNC>(&Trellisk_pairLabelsCPP), 1},
    {"Trellisk_intervalLimitsCPP", reinterpret_cast<DL_FUNC>(&Trellisk_intervalLimitsCPP), 4},
    {"Trellisk_familyTableCPP", reinterpret_cast<DL_FUNC>(&Trellisk_familyTableCPP), 0},
    {"Trellisk_loadingMapCPP", reinterpret_cast<DL_FUNC>(&Trellisk_loadingMapCPP), 3},
    {nullptr, nullptr, 0}};

}  // namespace

// R looks for this function by name when it loads the library: "R_init_" followed by the library's
// name, so renaming the package means renaming it too.
extern "C" void R_init_Trellisk(DllInfo* dll) {
  // The null pointers stand for the .C, .Fortran and .External tables, none of which the package
  // has.
  R_registerRoutines(dll, nullptr, callEntries, nullptr, nullptr);
  // Stops R from searching the library's exported symbols, so a name absent from the table is not
  // found although extern "C" makes it visible to the loader.
  R_useDynamicSymbols(dll, FALSE);
  trellisk::recordLoader();
}
