#' Trellisk: one-factor copulas, exact sampling and tail dependence
#'
#' Trellisk samples d-dimensional copulas built from one common uniform
#' factor and, per coordinate, a one-parameter generator from one of four
#' families, and their block-maximum (extreme-value) variant, from R's random
#' stream or from supplied uniforms. From block maxima it estimates all
#' pairwise upper tail-dependence coefficients with their asymptotic
#' covariance.
#'
#' * [rtrellisk()], [rtrellisk_ev()]: samples and block-maximum samples;
#' * [tail_dependence()], with [pobs()] for data not on the uniform scale:
#'   pairwise tail dependence, its standard errors and confidence intervals;
#' * [ptrellisk()], [ptrellisk_ev()], [tail_dependence_model()]: the model's
#'   distribution function, that of its block maxima and limit, and its
#'   tail dependence;
#' * [generator()] and [trellisk_families]: the generator families and their
#'   parameter ranges.
#'
#' @keywords internal
#' @useDynLib Trellisk, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
