// What every source of the library shares beyond the inline code of
// trellisk.h: the thread count asked for, the refusals of arguments of the
// wrong size, and whether the AVX kernels may run.
#include "trellisk.h"

#include <stdexcept>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace trellisk {
namespace {

[[noreturn]] void refuseLength(R_xlen_t have, R_xlen_t need, const char* arg, const char* what,
                               const char* unit, const char* verb) {
  throw std::invalid_argument(std::string("`") + arg + "` has " + std::to_string(have) + " " +
                              unit + "; " + std::to_string(need) + " " + verb + " needed (" +
                              what + ")");
}

}  // namespace

// The number of threads asked for by getOption("Trellisk.threads"): a single
// positive number, anything else meaning one. Read on the main thread before
// any parallel region.
int requestedThreads() {
  SEXP option = Rf_GetOption1(Rf_install("Trellisk.threads"));
  double wanted = 1.0;
  if (Rf_xlength(option) == 1) {
    if (TYPEOF(option) == INTSXP && INTEGER(option)[0] != NA_INTEGER) {
      wanted = INTEGER(option)[0];
    } else if (TYPEOF(option) == REALSXP && !ISNAN(REAL(option)[0])) {
      wanted = REAL(option)[0];
    }
  }
  if (!(wanted >= 1.0)) return 1;
#ifdef _OPENMP
  const int available = omp_get_num_procs();
  return wanted >= available ? available : static_cast<int>(wanted);
#else
  return 1;
#endif
}

// Rcpp::checkUserInterrupt() runs R's check at the top level, where R's
// error for a time limit is lost and reported as an interrupt; under
// unwindProtect() the jump R makes, whichever it is, is carried through the
// C++ frames and then resumed.
void checkInterrupt() {
  Rcpp::unwindProtect([]() -> SEXP {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

void checkCount(R_xlen_t count, const char* arg, const char* unit) {
  if (count > kMaxColumns) {
    throw std::length_error(std::string(arg) + " has " + std::to_string(count) + " " + unit +
                            "; at most " + std::to_string(kMaxColumns) + " are supported");
  }
}

void wrongLength(R_xlen_t have, R_xlen_t need, const char* arg, const char* what,
                 const char* unit) {
  refuseLength(have, need, arg, what, unit, "are");
}

void tooShort(R_xlen_t have, R_xlen_t need, const char* arg, const char* what, const char* unit) {
  refuseLength(have, need, arg, what, unit, need == 1 ? "is" : "are");
}

bool avxAvailable() {
#ifdef TRELLISK_AVX
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
#else
  return false;
#endif
}

}  // namespace trellisk
