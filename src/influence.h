// The per-observation influences of the rank-based tail-dependence
// estimates, shared by their covariance (ranks.cpp) and the moments of the
// one-factor fit (fit.cpp), so that both see the very same doubles.
#ifndef TRELLISK_INFLUENCE_H
#define TRELLISK_INFLUENCE_H

#include "trellisk.h"

#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace trellisk {

// The number of the calling thread within a parallel region (0 outside, or
// without OpenMP): the index of its per-thread buffers.
inline int threadNumber() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

// One column sorted: the observation numbers in order (ascending or
// descending), with NaNs after every number in either case.
struct Keyed {
  double value;
  int index;
};

// Each column's observations from its largest value down, and for every
// observation k the number of observations l with X_l >= X_k (NaN last, each
// NaN a run of its own).
struct SortedColumns {
  R_xlen_t n;
  std::vector<int> order;  // n per column
  std::vector<int> upper;  // n per column, by observation
  const int* orderOf(int j) const { return order.data() + n * j; }
  const int* upperOf(int j) const { return upper.data() + n * j; }
};

// Per-thread buffers.
struct Scratch {
  std::vector<unsigned char> fromA;  // whether the pair's maximum is column a's value
  std::vector<int> cumA, cumB;       // running counts down the sorted columns
  std::vector<Keyed> keyed;
  explicit Scratch(R_xlen_t n) : fromA(n), cumA(n + 1), cumB(n + 1) {}
};

struct Pairs {
  std::vector<int> first, second;
  explicit Pairs(int d) {
    for (int a = 0; a < d - 1; ++a) {
      for (int b = a + 1; b < d; ++b) {
        first.push_back(a);
        second.push_back(b);
      }
    }
  }
};

// Every column sorted (one thread per column), with one Scratch per thread.
SortedColumns sortColumns(const double* x, R_xlen_t n, int d, int threads,
                          std::vector<Scratch>& scratch);

// The influences of pair (a, b), times 1 / (1 - m)^2, into y[0 .. n - 1].
void influence(const double* x, const SortedColumns& sorted, int a, int b, Scratch& s,
               double* y);

}  // namespace trellisk

#endif
