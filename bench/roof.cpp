// The machine's arithmetic roof for the covariance kernel's mix of work:
// independent multiply chains and add chains on 256-bit (and, where the
// processor has it, 512-bit) vectors, interleaved in one loop, so that the
// multiply and add pipes are all busy at once, as they are in the kernel's
// register tile, which multiplies and adds separately. No multiply-add is
// fused, as in the package. Not part of the package; compiled with
// Rcpp::sourceCpp().
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <Rcpp.h>
#include <cstring>
#ifdef _OPENMP
#include <omp.h>
#endif

// [[Rcpp::plugins(openmp)]]

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ROOF_X86 1
#endif

namespace {

#ifdef ROOF_X86
typedef double Quad __attribute__((vector_size(32)));
typedef double Octet __attribute__((vector_size(64)));

// Seven multiply chains and seven add chains, the two constants in the last
// two of the sixteen 256-bit registers: more chains than a multiply's
// latency times the pipes that take it, so the pipes, not the chains'
// latencies, set the pace. Returns a sum of the chains so that none is
// optimised away.
__attribute__((target("avx2"), noinline)) double chains256(long iterations, double seed) {
  const Quad cm = {1.0 + 1e-15, 1.0 + 1e-15, 1.0 + 1e-15, 1.0 + 1e-15};
  const Quad ca = {1e-9, 1e-9, 1e-9, 1e-9};
  Quad s = {seed, seed, seed, seed};
  Quad m0 = s, m1 = s + 1, m2 = s + 2, m3 = s + 3, m4 = s + 4, m5 = s + 5, m6 = s + 6;
  Quad a0 = s, a1 = s - 1, a2 = s - 2, a3 = s - 3, a4 = s - 4, a5 = s - 5, a6 = s - 6;
  for (long i = 0; i < iterations; ++i) {
    m0 = m0 * cm; a0 = a0 + ca;
    m1 = m1 * cm; a1 = a1 + ca;
    m2 = m2 * cm; a2 = a2 + ca;
    m3 = m3 * cm; a3 = a3 + ca;
    m4 = m4 * cm; a4 = a4 + ca;
    m5 = m5 * cm; a5 = a5 + ca;
    m6 = m6 * cm; a6 = a6 + ca;
  }
  const Quad t = ((m0 + m1) + (m2 + m3)) + ((m4 + m5) + m6) + ((a0 + a1) + (a2 + a3)) +
                 ((a4 + a5) + a6);
  return t[0] + t[1] + t[2] + t[3];
}
constexpr double kFlops256 = 14.0 * 4.0;  // per iteration

// 256-bit vectors again, but with the 32 registers of AVX-512's encoding:
// ten chains of each. What sixteen registers cost the roof above.
__attribute__((target("avx512f,avx512vl"), noinline)) double chains256x32(long iterations,
                                                                          double seed) {
  const Quad cm = {1.0 + 1e-15, 1.0 + 1e-15, 1.0 + 1e-15, 1.0 + 1e-15};
  const Quad ca = {1e-9, 1e-9, 1e-9, 1e-9};
  Quad s = {seed, seed, seed, seed};
  Quad m0 = s, m1 = s + 1, m2 = s + 2, m3 = s + 3, m4 = s + 4;
  Quad m5 = s + 5, m6 = s + 6, m7 = s + 7, m8 = s + 8, m9 = s + 9;
  Quad a0 = s, a1 = s - 1, a2 = s - 2, a3 = s - 3, a4 = s - 4;
  Quad a5 = s - 5, a6 = s - 6, a7 = s - 7, a8 = s - 8, a9 = s - 9;
  for (long i = 0; i < iterations; ++i) {
    m0 = m0 * cm; a0 = a0 + ca;
    m1 = m1 * cm; a1 = a1 + ca;
    m2 = m2 * cm; a2 = a2 + ca;
    m3 = m3 * cm; a3 = a3 + ca;
    m4 = m4 * cm; a4 = a4 + ca;
    m5 = m5 * cm; a5 = a5 + ca;
    m6 = m6 * cm; a6 = a6 + ca;
    m7 = m7 * cm; a7 = a7 + ca;
    m8 = m8 * cm; a8 = a8 + ca;
    m9 = m9 * cm; a9 = a9 + ca;
  }
  const Quad t = (((m0 + m1) + (m2 + m3)) + ((m4 + m5) + (m6 + m7))) + (m8 + m9) +
                 (((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7))) + (a8 + a9);
  return t[0] + t[1] + t[2] + t[3];
}
constexpr double kFlops256x32 = 20.0 * 4.0;

// The same with twelve chains of each on 512-bit vectors (32 registers).
__attribute__((target("avx512f"), noinline)) double chains512(long iterations, double seed) {
  Octet cm, ca, s;
  for (int l = 0; l < 8; ++l) {
    cm[l] = 1.0 + 1e-15;
    ca[l] = 1e-9;
    s[l] = seed;
  }
  Octet m0 = s, m1 = s + 1, m2 = s + 2, m3 = s + 3, m4 = s + 4, m5 = s + 5;
  Octet m6 = s + 6, m7 = s + 7, m8 = s + 8, m9 = s + 9, m10 = s + 10, m11 = s + 11;
  Octet a0 = s, a1 = s - 1, a2 = s - 2, a3 = s - 3, a4 = s - 4, a5 = s - 5;
  Octet a6 = s - 6, a7 = s - 7, a8 = s - 8, a9 = s - 9, a10 = s - 10, a11 = s - 11;
  for (long i = 0; i < iterations; ++i) {
    m0 = m0 * cm; a0 = a0 + ca;
    m1 = m1 * cm; a1 = a1 + ca;
    m2 = m2 * cm; a2 = a2 + ca;
    m3 = m3 * cm; a3 = a3 + ca;
    m4 = m4 * cm; a4 = a4 + ca;
    m5 = m5 * cm; a5 = a5 + ca;
    m6 = m6 * cm; a6 = a6 + ca;
    m7 = m7 * cm; a7 = a7 + ca;
    m8 = m8 * cm; a8 = a8 + ca;
    m9 = m9 * cm; a9 = a9 + ca;
    m10 = m10 * cm; a10 = a10 + ca;
    m11 = m11 * cm; a11 = a11 + ca;
  }
  const Octet t = (((m0 + m1) + (m2 + m3)) + ((m4 + m5) + (m6 + m7))) + ((m8 + m9) + (m10 + m11)) +
                  (((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7))) + ((a8 + a9) + (a10 + a11));
  double r = 0.0;
  for (int l = 0; l < 8; ++l) r += t[l];
  return r;
}
constexpr double kFlops512 = 24.0 * 8.0;
#endif

}  // namespace

// [[Rcpp::export]]
bool roofHas512() {
#ifdef ROOF_X86
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

// GFLOP/s of `threads` threads each running `iterations` of the chains at
// `bits` (256 or 512; 256 with `wide`: the 32-register chains), the whole
// team's multiplies and adds over the wall time from a common start to the
// last thread's end.
// [[Rcpp::export]]
double roofGflops(int bits, int threads, double iterations, bool wide = false) {
#ifndef ROOF_X86
  return NA_REAL;
#else
  if ((bits == 512 || wide) && !roofHas512()) return NA_REAL;
  const long its = static_cast<long>(iterations);
  std::vector<double> sink(threads > 0 ? threads : 1);
  double start = 0.0, end = 0.0;
  int team = 1;
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
#endif
  {
    int t = 0;
#ifdef _OPENMP
    t = omp_get_thread_num();
#pragma omp single
    team = omp_get_num_threads();
#pragma omp barrier
#pragma omp master
    start = omp_get_wtime();
#endif
    sink[t] = bits == 512 ? chains512(its, 1.0 + t)
              : wide      ? chains256x32(its, 1.0 + t)
                          : chains256(its, 1.0 + t);
#ifdef _OPENMP
#pragma omp barrier
#pragma omp master
    end = omp_get_wtime();
#endif
  }
  double check = 0.0;
  for (double s : sink) check += s;
  if (!(check == check)) Rcpp::stop("the chains lost their values");
  const double flops =
      (bits == 512 ? kFlops512 : wide ? kFlops256x32 : kFlops256) * iterations * team;
  return flops / (end - start) / 1e9;
#endif
}
