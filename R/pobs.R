#' Pseudo-observations
#'
#' Puts each column of `x` on the uniform scale by its ranks: `rank(x[, j]) /
#' (n + 1)`, ties getting the average of their ranks. The result lies strictly
#' inside \eqn{(0, 1)}. [tail_dependence()] ranks its input in exactly this way
#' (its default `margins = "ranks"`), so it gives the same result for `x` and
#' for `pobs(x)` on complete data. With gaps it ranks each pair on the rows
#' where both columns are observed, which no single ranking of the columns
#' reproduces, so `pobs()` refuses missing values: give `tail_dependence()`
#' the data themselves.
#'
#' @param x A numeric matrix, data frame or time series (one observation per
#'   row), or a numeric vector or one-dimensional array (one column), without
#'   missing values.
#'
#' @return A numeric matrix of the same dimensions and dimnames as `x` (a
#'   vector for a vector `x`).
#'
#' @seealso [tail_dependence()]
#' @export
#' @examples
#' x <- cbind(a = c(3.1, 0.2, 5.5, 0.2), b = c(10, 20, 30, 40))
#' pobs(x)
#'
#' # Block maxima of data on any scale, then their tail dependence:
#' set.seed(1)
#' z <- matrix(rexp(2000 * 3), ncol = 3) + rexp(2000)  # a common shock
#' blocks <- rep(seq_len(200), each = 10)
#' maxima <- apply(z, 2, function(col) tapply(col, blocks, max))
#' tail_dependence(maxima)  # the same as tail_dependence(pobs(maxima))
pobs <- function(x) {
  check_given(missing(x))
  if (inherits(x, "integer64")) x <- integer64_double(x, "x")
  # A one-dimensional array (what tapply() returns) is a vector too.
  if (is_number(x) && length(dim(x)) <= 1L) {
    if (anyNA(x)) fail("`x` must not contain missing values, not NA (element ", which(is.na(x))[1L], ")")
    u <- .Call(Trellisk_pseudoObsCPP, matrix(as.double(x)))
    return(as.vector(u))
  }
  x <- check_observations(x, min_cols = 1L, expected = "a numeric vector, matrix or data frame")
  if (anyNA(x)) {
    k <- which(is.na(x))[1L]
    cell <- cell_of(k, nrow(x))
    fail("`x` must not contain missing values, not NA (row ", cell[1L], ", column ", cell[2L],
         ")")
  }
  r <- .Call(Trellisk_pseudoObsCPP, x)
  dimnames(r) <- dimnames(x)
  r
}
