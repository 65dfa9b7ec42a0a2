// How many threads the library's parallel regions may use. Three things
// bound it besides the count asked for (getOption("Trellisk.threads")):
//  - what the runtime and the machine give: the processors this process may
//    run on, OpenMP's thread limit and its default team size, and the
//    OMP_THREAD_LIMIT and OMP_NUM_THREADS variables as they are at the call
//    (the runtime reads them only once, when it starts, while an R session
//    may set them later with Sys.setenv());
//  - a forked child (parallel::mclapply(), mcparallel()) runs on one thread:
//    OpenMP's pool of threads is not carried into a child, and GNU libgomp
//    waits for ever on the parent's threads in a child that opens a team of
//    more than one after the parent did;
//  - a region runs on one thread unless its work gives every thread asked
//    for about a tenth of a millisecond, so that the many small passes of a fit (a power
//    iteration over a few hundred pairs) never pay for waking a team, which
//    on a loaded machine costs more than the work itself. A region takes
//    all the threads or one: GNU libgomp ends the threads of its pool that
//    a smaller team leaves idle and starts them anew for the next larger
//    one, so teams of changing sizes would cost more than they save.
// The kernels hand out work by the team OpenMP actually starts, so none of
// this changes a value.
#include "trellisk.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#ifdef _OPENMP
#include <omp.h>
#endif

#ifndef _WIN32
#include <unistd.h>
#endif

namespace trellisk {
namespace {

// The work, in nanoseconds of one core, that pays for one more thread:
// against a few microseconds for waking a thread on an idle machine.
// The tests set TRELLISK_THREAD_WORK=0 so that their small data run on
// every thread asked for; it is read with the option, at each call.
constexpr double kThreadWork = 1e5;
double threadWork = kThreadWork;

#ifndef _WIN32
// The process that loaded the library. A child made by fork() has another
// id; asking for it at every call needs no handler to be registered with
// pthread_atfork(), which could outlive the library once R unloads it.
pid_t loader = 0;
#endif

#ifdef _OPENMP
// A thread count from the environment: the first number of a list such as
// "4,2" (OMP_NUM_THREADS may hold one per level of nesting); INT_MAX when
// unset or not a positive number, as the runtime ignores such values too.
int environmentCount(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return INT_MAX;
  char* end = nullptr;
  errno = 0;
  const long count = std::strtol(value, &end, 10);
  if (end == value || errno != 0 || count < 1) return INT_MAX;
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}
#endif

double environmentWork() {
  const char* value = std::getenv("TRELLISK_THREAD_WORK");
  if (value == nullptr) return kThreadWork;
  char* end = nullptr;
  const double work = std::strtod(value, &end);
  return end != value && work >= 0.0 ? work : kThreadWork;
}

bool inForkedChild() {
#ifndef _WIN32
  return loader != 0 && getpid() != loader;
#else
  return false;
#endif
}

int threadCap() {
#ifdef _OPENMP
  int cap = omp_get_num_procs();
  const int limits[] = {omp_get_thread_limit(), omp_get_max_threads(),
                        environmentCount("OMP_THREAD_LIMIT"), environmentCount("OMP_NUM_THREADS")};
  for (int limit : limits) {
    if (limit >= 1 && limit < cap) cap = limit;
  }
  return cap < 1 ? 1 : cap;
#else
  return 1;
#endif
}

}  // namespace

void recordLoader() {
#ifndef _WIN32
  loader = getpid();
#endif
}

// The number of threads asked for by getOption("Trellisk.threads"): a single
// positive number, anything else meaning one; then capped as above. Read on
// the main thread before any parallel region.
int requestedThreads() {
  if (inForkedChild()) return 1;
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
  threadWork = environmentWork();
  const int cap = threadCap();
  return wanted >= cap ? cap : static_cast<int>(wanted);
}

int teamFor(int threads, double work) {
  if (threads <= 1 || !(work > 0.0)) return 1;
  return work >= threadWork * threads ? threads : 1;
}

int teamUpTo(int threads, double work) {
  if (threads <= 1 || !(work >= threadWork)) return 1;
  const double worth = std::floor(work / threadWork);
  return worth >= threads ? threads : static_cast<int>(worth);
}

}  // namespace trellisk
