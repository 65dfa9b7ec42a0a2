// What every source of the library shares beyond the inline code of
// trellisk.h: the refusals of arguments of the wrong size, the look at R's
// interrupts, and whether the AVX kernels may run.
#include "trellisk.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace trellisk {
namespace {

[[noreturn]] void refuseLength(R_xlen_t have, R_xlen_t need, const char* arg, const char* what,
                               const char* unit, const char* verb) {
  throw std::invalid_argument(std::string("`") + arg + "` has " + std::to_string(have) + " " +
                              unit + "; " + std::to_string(need) + " " + verb + " needed (" +
                              what + ")");
}

}  // namespace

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

bool vector512() {
#ifdef TRELLISK_AVX
  const char* off = std::getenv("TRELLISK_NO_AVX512");
  if (off != nullptr && *off != '\0') return false;
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

}  // namespace trellisk

namespace trellisk {

SEXP kernelSizesCPP() {
  Rcpp::NumericVector sizes = Rcpp::NumericVector::create(
      Rcpp::Named("max_level") = kMaxLevel, Rcpp::Named("tail") = kTail,
      Rcpp::Named("covariance_chunk") = kCovarianceChunk,
      Rcpp::Named("fit_batch_bytes") = kFitBatchBytes,
      Rcpp::Named("fit_probe_batch_bytes") = kFitProbeBatchBytes,
      Rcpp::Named("count_laws") = kCountLaws,
      Rcpp::Named("joint_per_level_state") = kJointPerLevelState,
      Rcpp::Named("joint_per_state") = kJointPerState);
  return sizes;
}

}  // namespace trellisk
