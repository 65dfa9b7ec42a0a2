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
#' * [ptrellisk()], [ptrellisk_ev()], [tail_dependence_model()]: the model's
#'   distribution function, that of its block maxima and limit, and its
#'   tail dependence;
#' * [generator()] and [trellisk_families]: the generator families and their
#'   parameter ranges.
#'
#' The option `Trellisk.threads` sets the number of threads of the compiled
#' library (results do not depend on it), and `Trellisk.memory` the memory
#' (in bytes) taken as available when large requests are checked (a
#' request may take four fifths of it less 256 MB). The
#' library's long loops look at R's interrupt flag and time limits: a user's
#' interrupt stays an interrupt, and a limit of [setTimeLimit()] ends them
#' with R's own error, which [tryCatch()] and [try()] catch.
#'
#' @keywords internal
#' @useDynLib Trellisk, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
