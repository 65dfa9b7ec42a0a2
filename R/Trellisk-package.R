#' Trellisk: one-factor copulas for joint extremes
#'
#' Trellisk samples d-dimensional copulas built from one common uniform
#' factor and, per coordinate, a one-parameter generator from one of four
#' families, their block-maximum (extreme-value) variant and its exact
#' limit, from R's random stream or from supplied uniforms. It evaluates the
#' model's distribution functions. From block maxima, with margins
#' estimated by ranks or known to be uniform, it estimates all pairwise
#' upper tail-dependence coefficients with their asymptotic covariance, also
#' from records with gaps, and fits the one-factor model to them with
#' standard errors and a test of the one-factor structure.
#'
#' * [rtrellisk()], [rtrellisk_ev()]: samples, block-maximum samples and
#'   samples of the limit;
#' * [tail_dependence()], with [pobs()] and [block_maxima()] for data as
#'   they come: pairwise tail dependence, its standard errors and confidence
#'   intervals, on ranks or known margins, with gaps taken pairwise;
#' * [fit_trellisk()]: the one-factor fit, its standard errors and test;
#' * [fit_margins()], [return_level()]: GEV margins per column of block
#'   maxima and their return levels in the data's units, with intervals;
#' * [ptrellisk()], [ptrellisk_ev()], [tail_dependence_model()]: the model's
#'   distribution function, that of its block maxima and limit, and its
#'   tail dependence;
#' * [generator()] and [trellisk_families]: the generator families and their
#'   parameter ranges.
#'
#' The option `Trellisk.threads` sets the number of threads of the compiled
#' library (see Threads below; results do not depend on it), and
#' `Trellisk.memory` the memory (in bytes) taken as available when large
#' requests are checked (a request may take four fifths of it less
#' 256 MB). The library's long loops look at R's interrupt flag
#' and time limits: a user's interrupt stays an interrupt, and a limit of
#' [setTimeLimit()] ends them with R's own error, which [tryCatch()] and
#' [try()] catch.
#'
#' @section Threads:
#' `options(Trellisk.threads = k)` lets the library use up to `k` threads;
#' the default is 1. A request above what the machine and OpenMP can give
#' is capped, at each call, at the least of the processors this R process
#' may run on (`omp_get_num_procs()`), OpenMP's thread limit
#' (`omp_get_thread_limit()`) and default team size (`omp_get_max_threads()`),
#' and the environment variables `OMP_THREAD_LIMIT` and `OMP_NUM_THREADS`
#' (the first number of a list) as they are at the call, so that
#' `Sys.setenv()` in the session takes effect. Without OpenMP the library
#' runs on one thread.
#'
#' A forked child (of [parallel::mclapply()], [parallel::mcparallel()] or
#' future's multicore plan) runs on one thread whatever the option, while
#' the parent keeps its count: OpenMP's threads are not carried into a child
#' and would wait for ever there. A pass whose work is too small to pay for
#' waking the threads (under about a tenth of a millisecond a thread) runs
#' on one, as do the many small passes of a fit of a few dozen columns.
#'
#' Every result is the same to the bit on any number of threads, on however
#' many OpenMP actually starts (fewer under a limit or with
#' `OMP_DYNAMIC=true`) and in a forked child. On a machine whose processors
#' are busy with other work, ask for no more threads than are free: OpenMP's
#' idle threads wait by spinning, and a team larger than the free processors
#' can make a call many times slower than one thread would. With GNU OpenMP,
#' `OMP_WAIT_POLICY=passive` set before R starts makes idle threads sleep
#' instead, and `OMP_DYNAMIC=true` lets OpenMP start fewer threads when the
#' load is high.
#'
#' @keywords internal
#' @useDynLib Trellisk, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
