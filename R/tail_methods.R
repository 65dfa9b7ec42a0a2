#' Methods for tail-dependence estimates
#'
#' Summaries, intervals, tables and a heat map of a [tail_dependence()]
#' estimate.
#'
#' @param object,x A `"trellisk_tail"` object from [tail_dependence()].
#' @param parm Pairs to include: labels such as `"a-b"` or indices into the
#'   pairs; all pairs by default.
#' @param level Confidence level of the normal intervals, in (0, 1).
#' @param digits Significant digits to print.
#' @param max Largest number of pairs to print; the rest are counted.
#' @param ... Further arguments: passed to [image()] by `plot()`, ignored
#'   otherwise.
#'
#' @details `print()` and `summary()` state in one line which margins the
#'   standard errors assume (estimated by ranks, or known uniforms), and,
#'   when the pairs' numbers of common rows differ or some pair has no
#'   estimate, the range of those numbers.
#'
#' @return `summary()` returns a data frame of class
#'   `"summary.trellisk_tail"` with one row per pair and the columns
#'   `estimate`, `std.error`, `lower`, `upper` (normal interval at `level`)
#'   and `n` (the pair's number of common rows);
#'   `coef()` the named estimates; `vcov()` their covariance matrix, that is
#'   the asymptotic covariance divided by `n` (an error for an object made
#'   with `cov = "diagonal"`, which holds the variances alone); `confint()` a matrix of lower
#'   and upper limits as [stats::confint()] returns them; `as.data.frame()` one
#'   row per pair with the pair's label, column indices and names, estimate,
#'   standard error and number of common rows `n`; `plot()` invisibly the symmetric d x d matrix of
#'   estimates it draws (diagonal `NA`). `print()` returns `x` invisibly.
#'
#' @details `plot()` draws a heat map of the estimates over the d x d grid of
#'   columns: cell (a, b) and (b, a) both show the estimate of the pair, the
#'   diagonal and pairs without an estimate are left blank, and the colour scale on the right runs over
#'   \eqn{[0, 1]}, widened when an estimate falls outside. With up to 12
#'   columns each cell also shows its value; axis labels shrink with `d` so that
#'   about 30 columns stay readable.
#'
#' @name trellisk_tail
#' @examples
#' set.seed(3)
#' y <- rtrellisk_ev(400, c(x1 = 0.2, x2 = 0.5, x3 = 0.8, x4 = 0.95), "power", block = 25)
#' td <- tail_dependence(y)
#' s <- summary(td, level = 0.9)
#' s
#' s$std.error
#' confint(td, c("x1-x2", "x3-x4"))
#' sqrt(diag(vcov(td)))
#' head(as.data.frame(td))
#' plot(td)
NULL

#' @rdname trellisk_tail
#' @export
print.trellisk_tail <- function(x, digits = 3L, max = 20L, ...) {
  digits <- check_whole(digits, "digits", 1, "positive")
  max <- check_count(max, "max")
  p <- length(x$estimate)
  cat(sprintf("Pairwise upper tail dependence: %d pairs of %d columns, n = %d\n",
              p, x$d, x$n))
  cat(margins_line(x), "\n", sep = "")
  rows <- rows_line(x)
  if (!is.null(rows)) cat(rows, "\n", sep = "")
  se <- sqrt(x$var / x$n)
  shown <- seq_len(min(p, max))
  tab <- cbind(estimate = x$estimate[shown], std.error = se[shown])
  print(tab, digits = digits)
  if (p > length(shown)) cat(sprintf("... and %d more pairs (see summary())\n", p - length(shown)))
  invisible(x)
}

#' @rdname trellisk_tail
#' @importFrom stats coef
#' @export
coef.trellisk_tail <- function(object, ...) object$estimate

#' @rdname trellisk_tail
#' @importFrom stats vcov
#' @export
vcov.trellisk_tail <- function(object, ...) {
  if (is.null(object$cov)) {
    fail("only the variances were computed (cov = \"diagonal\"); sqrt(diag(vcov())) is ",
         "summary()$std.error, and tail_dependence(x, cov = \"full\") gives the full ",
         "covariance matrix")
  }
  object$cov / object$n
}

# Each pair's number of common rows (objects made before gaps were allowed
# have all n).
pair_rows <- function(x) if (is.null(x$rows)) rep.int(x$n, length(x$estimate)) else x$rows

# One line on the pairs' rows when they differ from pair to pair or some pair
# has no estimate; NULL otherwise.
rows_line <- function(x) {
  rows <- pair_rows(x)
  missing <- sum(is.na(x$estimate))
  if (all(rows == x$n) && !missing) return(NULL)
  paste0("Pairwise complete: pairs use ",
         if (min(rows) == max(rows)) rows[1L] else paste(min(rows), "to", max(rows)),
         " of the ", x$n, " rows",
         if (missing) sprintf("; %d pair%s without an estimate (NA)", missing,
                              if (missing > 1L) "s" else ""))
}

# One line on the margins behind the standard errors.
margins_line <- function(x) {
  if (identical(x$margins, "uniform")) {
    "Margins: uniform (known); standard errors treat the values as exact uniforms"
  } else {
    "Margins: estimated by ranks; standard errors allow for the ranking"
  }
}

check_level <- function(level) {
  if (!is_number(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    fail("`level` must be a single number strictly between 0 and 1, not ", describe(level))
  }
  level
}

check_parm <- function(parm, labels) {
  if (is.character(parm) && !anyNA(parm)) {
    unknown <- setdiff(parm, labels)
    if (length(unknown)) {
      fail("`parm` must name pairs such as \"", labels[1L], "\", not \"", unknown[1L], "\"")
    }
    return(match(parm, labels))
  }
  if (is_number(parm) && !anyNA(parm) && all(parm == floor(parm)) &&
      all(parm >= 1 & parm <= length(labels))) {
    return(as.integer(parm))
  }
  fail("`parm` must be pair labels or indices 1 to ", length(labels), ", not ", describe(parm))
}

#' @rdname trellisk_tail
#' @importFrom stats confint qnorm
#' @export
confint.trellisk_tail <- function(object, parm, level = 0.95, ...) {
  level <- check_level(level)
  labels <- names(object$estimate)
  idx <- if (missing(parm)) seq_along(labels) else check_parm(parm, labels)
  z <- qnorm((1 + level) / 2)
  se <- sqrt(object$var[idx] / object$n)
  est <- object$estimate[idx]
  probs <- c((1 - level) / 2, (1 + level) / 2)
  ci <- cbind(est - z * se, est + z * se)
  dimnames(ci) <- list(labels[idx], paste(format(100 * probs, trim = TRUE, digits = 3L), "%"))
  ci
}

#' @rdname trellisk_tail
#' @export
summary.trellisk_tail <- function(object, level = 0.95, ...) {
  level <- check_level(level)
  ci <- confint(object, level = level)
  out <- data.frame(estimate = unname(object$estimate),
                    std.error = sqrt(unname(object$var) / object$n),
                    lower = ci[, 1L], upper = ci[, 2L], n = pair_rows(object),
                    row.names = names(object$estimate))
  structure(out, class = c("summary.trellisk_tail", "data.frame"), level = level,
            n = object$n, d = object$d, margins = margins_line(object),
            rows = rows_line(object))
}

#' @rdname trellisk_tail
#' @export
print.summary.trellisk_tail <- function(x, digits = 3L, ...) {
  digits <- check_whole(digits, "digits", 1, "positive")
  cat(sprintf("Pairwise upper tail dependence (n = %d, d = %d)\n", attr(x, "n"), attr(x, "d")))
  if (!is.null(attr(x, "margins"))) cat(attr(x, "margins"), "\n", sep = "")
  if (!is.null(attr(x, "rows"))) cat(attr(x, "rows"), "\n", sep = "")
  cat(sprintf("Normal %s%% confidence intervals\n",
              format(100 * attr(x, "level"), digits = 3L)))
  print(structure(as.data.frame(unclass(x), row.names = row.names(x)),
                  level = NULL, n = NULL, d = NULL, margins = NULL, rows = NULL),
        digits = digits)
  invisible(x)
}

#' @rdname trellisk_tail
#' @param row.names,optional Ignored; present for compatibility with the
#'   generic.
#' @export
as.data.frame.trellisk_tail <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(pair = names(x$estimate), x$pairs, estimate = unname(x$estimate),
             std.error = sqrt(unname(x$var) / x$n), n = pair_rows(x), stringsAsFactors = FALSE)
}

#' @rdname trellisk_tail
#' @param main Plot title.
#' @param col Colours of the scale, low to high.
#' @importFrom graphics image axis box layout mtext par text
#' @importFrom grDevices hcl.colors
#' @export
plot.trellisk_tail <- function(x, main = "Upper tail dependence",
                               col = hcl.colors(64L, "YlOrRd", rev = TRUE), ...) {
  d <- x$d
  lam <- matrix(NA_real_, d, d, dimnames = list(x$names, x$names))
  lam[cbind(x$pairs$a, x$pairs$b)] <- x$estimate
  lam[cbind(x$pairs$b, x$pairs$a)] <- x$estimate
  finite <- x$estimate[is.finite(x$estimate)]
  zlim <- range(c(0, 1, finite))

  old <- par(no.readonly = TRUE)
  on.exit(par(old))
  layout(matrix(1:2, 1L), widths = c(5, 1))
  cex <- min(1, 20 / d)
  margin <- 1 + 0.55 * max(nchar(x$names)) * cex
  par(mar = c(margin, margin, 3, 1))
  # Row a of the matrix is drawn from the top down, as it is printed.
  image(seq_len(d), seq_len(d), t(lam)[, d:1, drop = FALSE], zlim = zlim, col = col,
        axes = FALSE, xlab = "", ylab = "", main = main, ...)
  axis(1, at = seq_len(d), labels = x$names, las = 2, cex.axis = cex, tick = FALSE)
  axis(2, at = seq_len(d), labels = rev(x$names), las = 1, cex.axis = cex, tick = FALSE)
  box()
  if (d <= 12L) {
    cells <- which(!is.na(lam), arr.ind = TRUE)
    text(cells[, "col"], d + 1 - cells[, "row"], formatC(lam[cells], digits = 2, format = "f"),
         cex = 0.8 * cex)
  }
  par(mar = c(margin, 1, 3, 3))
  scale <- seq(zlim[1L], zlim[2L], length.out = length(col))
  image(1, scale, matrix(scale, 1L), col = col, axes = FALSE, xlab = "", ylab = "")
  axis(4, las = 1)
  box()
  mtext(expression(hat(lambda)), side = 3, line = 0.5)
  invisible(lam)
}
