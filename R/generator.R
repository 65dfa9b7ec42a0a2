#' Generator functions of the four families
#'
#' Evaluates the value \eqn{f(t; \theta)}, the derivative \eqn{f'(t; \theta)}
#' or the inverse \eqn{f^{-1}(t; \theta)} of a generator family, the three
#' quantities from which the samplers build every coordinate.
#'
#' @param t Numeric vector of points in \eqn{[0, 1]}.
#' @param theta Numeric vector of parameters, inside the family's range (see
#'   [trellisk_families]). `t` and `theta` are recycled against each other.
#' @param family Family name (`"linear"`, `"power"`, `"sine"`, `"exppower"`,
#'   partial matching allowed) or code 1 to 4.
#' @param what Which quantity: `"value"`, `"derivative"` or `"inverse"`.
#'
#' @return A numeric vector as long as the longer of `t` and `theta` (empty if
#'   either is empty), with the names and dimensions of `t` when it is at
#'   least as long as `theta`, and the names of `theta` when `theta` is the
#'   longer. The inverse maps \eqn{[f(0), 1]} onto \eqn{[0, 1]}. Points below
#'   \eqn{f(0)} (which is \eqn{\theta} for the linear family and
#'   \eqn{e^{-1/\theta}} for the exppower family, 0 otherwise) are the image
#'   of no point of \eqn{[0, 1]}; there the formula's own result is returned
#'   (a negative number for the linear family, mostly `NaN` for exppower).
#'   At \eqn{\theta = 1} the linear and power generators are constant and
#'   their inverse is infinite or zero.
#'
#' @seealso [trellisk_families] for the formulas and parameter ranges.
#' @export
#' @examples
#' t <- seq(0, 1, by = 0.25)
#' generator(t, 0.5, "power")
#' generator(t, 0.5, "power", "derivative")
#' # The inverse undoes the value:
#' generator(generator(t, 1, "sine"), 1, "sine", "inverse")
#' # Vectorised over theta as well: one curve per parameter
#' outer(t, c(0.2, 0.5, 0.8), function(t, th) generator(t, th, "linear"))
generator <- function(t, theta, family, what = c("value", "derivative", "inverse")) {
  check_given(missing(t), missing(theta), missing(family))
  code <- check_family(family)
  if (!is.character(what) || length(what) < 1L || anyNA(what)) {
    fail("`what` must be one of \"value\", \"derivative\", \"inverse\", not ", describe(what))
  }
  what <- tryCatch(match.arg(what, c("value", "derivative", "inverse")),
                   error = function(e) {
                     fail("`what` must be one of \"value\", \"derivative\", \"inverse\", not ",
                          describe(what))
                   })
  if (!is_number(t)) fail("`t` must be a numeric vector, not ", describe(t))
  bad <- which(is.na(t) | t < 0 | t > 1)
  if (length(bad)) {
    fail("`t` must lie in [0, 1], not ", describe(t[[bad[1L]]]), " (element ", bad[1L], ")")
  }
  theta <- check_theta(theta, code, allow_empty = TRUE)

  len <- if (length(t) && length(theta)) max(length(t), length(theta)) else 0L
  quantity <- switch(what, derivative = 1L, value = 2L, inverse = 3L)
  out <- .Call(Trellisk_generatorVecCPP, rep_len(as.double(t), len), quantity,
               rep_len(unname(theta), len), code)
  if (len == length(t)) {
    attributes(out) <- attributes(t)[intersect(names(attributes(t)), c("names", "dim", "dimnames"))]
  } else if (length(theta) > length(t)) {
    names(out) <- names(theta)
  }
  out
}
