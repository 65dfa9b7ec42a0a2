// What the minimum-distance fit asks of a model of the pairs' tail
// dependence, and the walk over the pairs that its sums take.
//
// A model of d columns has m parameters psi and gives, for every pair
// (a, b), a < b, its value lambda_ab(psi) and the non-zero entries of its
// row of the Jacobian d lambda_ab / d psi (at most kMaxEntries). A model
// type provides
//   int columns() const;       d
//   int parameters() const;    m
//   double value(int a, int b) const;
//   int row(int a, int b, JacobianEntry* entries) const;
// row() returns the number of entries it wrote, each column of psi at most
// once. The engine (fit_solve.cpp, fit.cpp) reads the model through these
// alone; fit_models.h names the built-in models and picks one by its code.
#ifndef TRELLISK_FIT_MODEL_H
#define TRELLISK_FIT_MODEL_H

#include "trellisk.h"

#include <vector>

namespace trellisk {

struct JacobianEntry {
  int column;    // the parameter
  double value;  // d lambda_ab / d psi_column
};
constexpr int kMaxEntries = 4;

// A model's description as the library takes it: the parameter vector's
// attribute "model", an integer vector of the model's code and then what
// the model needs to know of the columns; none for the one-factor model.
struct ModelCode {
  int code = 1;
  std::vector<int> details;
};
ModelCode modelCode(SEXP parameters);

// The pairs in a fixed number of stretches of whole rows (pairs (a, .) of
// consecutive a), each about as long as the others. A pass over the pairs in
// their order adds each stretch into a vector of its own, and the stretches
// are then summed in order: the pairs are read once and in sequence, and the
// sums do not depend on how the stretches are shared among threads.
constexpr int kStretches = 32;

struct Stretches {
  std::vector<int> first;  // first row a of each stretch, then d
  explicit Stretches(int d) {
    const double total = 0.5 * static_cast<double>(d) * (d - 1);
    first.push_back(0);
    double done = 0.0;
    for (int a = 0; a < d; ++a) {
      done += static_cast<double>(d - 1 - a);
      const int count = static_cast<int>(first.size());
      if (count < kStretches && done >= total * count / kStretches && a + 1 < d) {
        first.push_back(a + 1);
      }
    }
    first.push_back(d);
  }
  int size() const { return static_cast<int>(first.size()) - 1; }
};

// The pairs by stretches of rows, each stretch handed to one call,
// body(first, last, out) for its rows [first, last) and its own vector of
// `width` doubles (zeroed), for bodies that keep a row's running sums in
// registers; returns the stretches' vectors, stretch after stretch.
template <typename Body>
std::vector<double> overStretches(int d, int width, int threads, const Stretches& st, Body body) {
  const int count = st.size();
  std::vector<double> parts(static_cast<std::size_t>(count) * width, 0.0);
  [[maybe_unused]] const int team = teamFor(threads, 2.0 * static_cast<double>(d) * (d - 1));
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
#endif
  for (int c = 0; c < count; ++c) {
    body(st.first[c], st.first[c + 1], parts.data() + static_cast<R_xlen_t>(c) * width);
  }
  checkInterrupt();
  return parts;
}

// body(a, b, q, out) for every pair of d columns, out the stretch's own
// vector of `width` doubles (zeroed); returns the stretches' vectors,
// stretch after stretch.
template <typename Body>
std::vector<double> overPairs(int d, int width, int threads, const Stretches& st, Body body) {
  return overStretches(d, width, threads, st, [&](int first, int last, double* out) {
    for (int a = first; a < last; ++a) {
      R_xlen_t q = pairIndex(a, a + 1, d);
      for (int b = a + 1; b < d; ++b, ++q) body(a, b, q, out);
    }
  });
}

}  // namespace trellisk

#endif
