#' Methods for fitted GEV margins
#'
#' Summaries, estimates, covariances, intervals and diagnostic plots of a
#' [fit_margins()] fit.
#'
#' @param object,x A `"trellisk_margins"` object from [fit_margins()].
#' @param parm Columns to include: names or indices; all by default (for
#'   `plot()`, the first three fitted columns).
#' @param level Confidence level of the intervals, in (0, 1).
#' @param digits Significant digits to print.
#' @param max Largest number of columns `print()` shows, for the fit and
#'   its summary alike; the rest are counted in one line. The summary keeps
#'   every column.
#' @param which What `plot()` draws for each column: `"return"`, the
#'   return-level plot, and `"quantile"`, the quantile plot; both by
#'   default, side by side.
#' @param method For `confint()`: `"normal"` (the default) or `"profile"`
#'   (maximum-likelihood margins only). See Details.
#' @param ... Further arguments: passed by `plot()` to [plot.default()],
#'   ignored otherwise.
#'
#' @details `print()` and `summary()` show at most `max` columns (20 by
#'   default) and end with a line such as
#'   `... and 480 more columns (see summary())`; they name the columns that
#'   were not fitted and, for maximum likelihood, those whose shape is below
#'   -0.5, and say what one block is where it is known.
#'
#'   `confint()` gives normal intervals, estimate \eqn{\pm z}{+-z} standard
#'   error, the scale's held above 0; with `method = "profile"`, for
#'   maximum-likelihood margins, profile-likelihood intervals (the
#'   parameters whose deviance, the likelihood maximised over the other
#'   two, stays below the \eqn{\chi^2_1}{chi-squared(1)} quantile of
#'   `level`), which the field prefers for the shape, whose likelihood is
#'   skewed on short records. Their ends are found as those of
#'   [return_level()]'s profile intervals (see its section Intervals),
#'   the scale's on the log scale; they are `NA` for a column whose shape is
#'   below -0.5, where the likelihood is not regular. For a return level,
#'   [return_level()] gives both kinds.
#'
#'   `plot()` draws, per column, the return-level plot, the fitted return
#'   level against the period on a log scale with its delta-method band at
#'   `level` and the observed maxima at their empirical periods
#'   \eqn{1 / (1 - i / (k + 1))}{1 / (1 - i / (k + 1))} (the i-th smallest of
#'   k), and the quantile plot, the observed maxima against the fitted
#'   GEV's quantiles at \eqn{i / (k + 1)}{i / (k + 1)}, with the identity
#'   line. On a good fit the points follow the curve and the line.
#'
#' @return `coef()` the `d` x 3 matrix of estimates, one row per column of
#'   the data, columns `location`, `scale`, `shape`; `vcov()` a 3 x 3 x `k`
#'   array, one 3 x 3 covariance of (location, scale, shape) per column
#'   asked for (all `d` by default), named by the columns in its third
#'   dimension, so that `vcov(m)[, , "A"]` is column A's matrix (an array
#'   even for one column: `vcov(m, "A")[, , 1]`); `nobs()` the number of
#'   blocks (rows) of the data (each column's own count is in
#'   `summary()$n`); `confint()` a matrix with one row per column and
#'   parameter, labelled `"A:location"`, ..., and the lower and upper limits
#'   as [stats::confint()] returns them; `summary()` a data frame of class
#'   `"summary.trellisk_margins"`, one row per column, with each
#'   parameter's estimate and standard error, the column's number of
#'   observed blocks `n` and its `status`; `plot()` invisibly a list, per
#'   column drawn, of the data frames it drew (`return` and `quantile`).
#'   `print()` returns its argument invisibly.
#'
#' @name trellisk_margins
#' @examples
#' set.seed(3)
#' q <- function(u, mu, sigma, xi) mu + sigma * ((-log(u))^-xi - 1) / xi
#' y <- cbind(A = q(runif(50), 100, 20, 0.1), B = q(runif(50), 50, 5, -0.2))
#' m <- fit_margins(y, block = "year")
#' summary(m)
#' coef(m)
#' vcov(m)[, , "A"]
#' confint(m, "B", level = 0.9)
#' confint(m, "B", level = 0.9, method = "profile")
#' nobs(m)
#' plot(m)
NULL

#' @rdname trellisk_margins
#' @export
print.trellisk_margins <- function(x, digits = 3L, max = 20L, ...) {
  digits <- check_whole(digits, "digits", 1, "positive")
  max <- check_count(max, "max")
  cat(sprintf("GEV margins by %s: %d %s, n = %d blocks\n", method_words(x$method), x$d,
              plural(x$d, "column"), x$n))
  cat(block_line(x$block), "\n", sep = "")
  shown <- seq_len(min(x$d, max))
  tab <- cbind(x$coefficients, se.location = x$std.error[, 1L], se.scale = x$std.error[, 2L],
               se.shape = x$std.error[, 3L], n = x$blocks)
  if (length(shown)) print(tab[shown, , drop = FALSE], digits = digits)
  more_line(x$d - length(shown), "column", "summary()")
  status_lines(x, max)
  invisible(x)
}

# Lines naming the columns not fitted and those whose likelihood is not
# regular, at most `max` of each.
status_lines <- function(x, max) {
  out <- x$status != "fitted"
  if (any(out)) {
    cat(sprintf("Not fitted (NA): %s\n",
                listed(sprintf("%s (%s)", x$names[out], x$status[out]), max)))
  }
  if (length(x$nonregular)) {
    cat(sprintf("Shape below -0.5, standard errors not to be trusted: %s\n",
                listed(x$nonregular, max)))
  }
}

listed <- function(items, max) {
  shown <- items[seq_len(min(length(items), max))]
  rest <- length(items) - length(shown)
  paste0(paste(shown, collapse = ", "),
         if (rest > 0) sprintf(" and %s more", formatC(rest, format = "d", big.mark = " ")))
}

#' @rdname trellisk_margins
#' @export
coef.trellisk_margins <- function(object, ...) object$coefficients

#' @rdname trellisk_margins
#' @export
vcov.trellisk_margins <- function(object, parm, ...) {
  if (missing(parm)) return(object$vcov)
  object$vcov[, , check_parm(parm, object$names, "column"), drop = FALSE]
}

#' @rdname trellisk_margins
#' @export
nobs.trellisk_margins <- function(object, ...) object$n

#' @rdname trellisk_margins
#' @export
confint.trellisk_margins <- function(object, parm, level = 0.95, method = c("normal", "profile"),
                                     ...) {
  level <- check_level(level)
  method <- check_choice(method, c("normal", "profile"), "method")
  if (method == "profile" && object$method != "ml") {
    fail("`method` = \"profile\" needs margins fitted by maximum likelihood (method = \"ml\"), ",
         "not by L-moments, which have no likelihood")
  }
  idx <- if (missing(parm)) seq_len(object$d) else check_parm(parm, object$names, "column")
  est <- t(object$coefficients[idx, , drop = FALSE])
  se <- t(object$std.error[idx, , drop = FALSE])
  labels <- paste0(rep(object$names[idx], each = 3L), ":", rownames(est))
  ci <- normal_interval(as.vector(est), as.vector(se), level, labels)
  scale <- seq(2L, length(labels), by = 3L)
  ci[scale, 1L] <- pmax(ci[scale, 1L], 0)
  if (method == "profile") {
    for (r in seq_along(idx)) {
      j <- idx[r]
      par <- object$coefficients[j, ]
      rows <- 3L * (r - 1L) + 1:3
      ci[rows, ] <- if (anyNA(par) || par[3L] < -0.5) NA_real_
                    else par_profile(object$data[, j], par, object$std.error[j, ], level)
    }
  }
  ci
}

#' @rdname trellisk_margins
#' @export
summary.trellisk_margins <- function(object, ...) {
  est <- object$coefficients
  se <- object$std.error
  out <- data.frame(location = est[, 1L], se.location = se[, 1L], scale = est[, 2L],
                    se.scale = se[, 2L], shape = est[, 3L], se.shape = se[, 3L],
                    n = unname(object$blocks), status = unname(object$status),
                    row.names = object$names, stringsAsFactors = FALSE)
  structure(out, class = c("summary.trellisk_margins", "data.frame"), method = object$method,
            block = object$block, rows = object$n, nonregular = object$nonregular)
}

#' @rdname trellisk_margins
#' @export
print.summary.trellisk_margins <- function(x, digits = 3L, max = 20L, ...) {
  digits <- check_whole(digits, "digits", 1, "positive")
  max <- check_count(max, "max")
  d <- nrow(x)
  cat(sprintf("GEV margins by %s (n = %d blocks, d = %d)\n", method_words(attr(x, "method")),
              attr(x, "rows"), d))
  cat(block_line(attr(x, "block")), "\n", sep = "")
  shown <- seq_len(min(d, max))
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  attr(tab, "row.names") <- attr(x, "row.names")
  if (length(shown)) print(tab[shown, , drop = FALSE], digits = digits)
  more_line(d - length(shown), "column", "as.data.frame()")
  status_lines(list(status = x$status, names = rownames(x),
                    nonregular = attr(x, "nonregular")), max)
  invisible(x)
}

#' @rdname trellisk_margins
#' @importFrom graphics lines points polygon
#' @export
plot.trellisk_margins <- function(x, parm, level = 0.95, which = c("return", "quantile"), ...) {
  level <- check_level(level)
  if (!is.character(which) || !length(which) || anyNA(which) ||
      !all(which %in% c("return", "quantile"))) {
    fail("`which` must be \"return\", \"quantile\" or both, not ", describe(which))
  }
  which <- unique(which)
  fitted <- which(x$status == "fitted")
  idx <- if (missing(parm)) utils::head(fitted, 3L) else check_parm(parm, x$names, "column")
  bad <- setdiff(idx, fitted)
  if (length(bad)) {
    fail("`parm` names ", plural(length(bad), "column"), " that ", if (length(bad) == 1L) "was"
         else "were", " not fitted: ", quoted(x$names[bad]))
  }
  old <- par(mfrow = c(length(idx), length(which)))
  on.exit(par(old))
  z <- qnorm((1 + level) / 2)
  args <- list(...)
  out <- lapply(idx, function(j) {
    v <- sort(x$data[!is.na(x$data[, j]), j])
    k <- length(v)
    p <- seq_len(k) / (k + 1)
    par_j <- x$coefficients[j, ]
    drawn <- list()
    if ("return" %in% which) {
      period <- exp(seq(log(1.1), log(max(1000, 10 * k)), length.out = 100L))
      est <- rl_quantile(par_j, period)
      g <- rl_gradient(par_j, period)
      se <- sqrt(pmax(rowSums((g %*% x$vcov[, , j]) * g), 0))
      emp <- 1 / (1 - p)
      defaults <- list(x = period, y = est, type = "n", log = "x",
                       ylim = range(est - z * se, est + z * se, v, finite = TRUE),
                       xlab = paste0("return period (", if (is.null(x$block)) "blocks"
                                     else paste0(x$block, "s"), ")"),
                       ylab = "return level", main = paste0(x$names[j], ": return levels"))
      defaults[names(args)] <- args
      do.call(graphics::plot.default, defaults)
      polygon(c(period, rev(period)), c(est - z * se, rev(est + z * se)), col = "grey85",
              border = NA)
      lines(period, est)
      points(emp, v, pch = 20)
      drawn$return <- data.frame(period = period, estimate = est, lower = est - z * se,
                                 upper = est + z * se)
    }
    if ("quantile" %in% which) {
      model <- par_j[1L] + par_j[2L] * rl_a(par_j[3L], -log(p))$a
      defaults <- list(x = model, y = v, pch = 20, xlab = "fitted GEV quantile",
                       ylab = "observed maximum", main = paste0(x$names[j], ": quantiles"))
      defaults[names(args)] <- args
      do.call(graphics::plot.default, defaults)
      abline(0, 1, lty = 2)
      drawn$quantile <- data.frame(fitted = model, observed = v)
    }
    drawn
  })
  names(out) <- x$names[idx]
  invisible(out)
}
