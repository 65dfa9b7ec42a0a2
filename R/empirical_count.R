#' The data's own count of joint exceedances
#'
#' How many of the chosen columns exceed their T-year levels in the same
#' block, counted in the data themselves: the share of blocks in which at
#' least \eqn{k} columns exceed their empirical \eqn{1 - 1/T} quantile, with
#' binomial intervals. Beside [exceedance_count()] of a fit it shows whether
#' the model's structure holds where the questions are asked: pairwise
#' coefficients do not pin down the law of the count, the model's structure
#' does, and this is the check of it.
#'
#' Column \eqn{j} exceeds in a block when its pseudo-observation there
#' (its rank among the column's observed blocks, ties averaged, over the
#' number of those blocks plus one, as [pobs()] makes it) is above its
#' non-exceedance probability \eqn{p_j = 1 - 1/T_j}: the same copula-scale
#' levels as the model's. The count is taken on the blocks where every
#' chosen column is observed; blocks with a gap in any of them are left out
#' and counted (`attr(, "dropped")`), never filled in. The intervals are
#' Clopper-Pearson intervals for a binomial share over those blocks: they
#' take the blocks as independent (with serially dependent blocks they are
#' too narrow). The levels are estimated, which fixes how many blocks each
#' column exceeds in and so makes the count vary less than a binomial one:
#' the intervals are conservative (coverage 0.985-1.00 of the package's
#' exact limit values at \eqn{n = 200}, six columns, 400 replicates).
#' On data with exactly equal values across columns (a singular component,
#' as the package's own model and its block maxima have), the ranks' levels
#' bias the shares by a term of order \eqn{1/\sqrt{n}}{1/sqrt(n)}, as they bias
#' [tail_dependence()] there (\eqn{P(N \ge 1)}{P(N >= 1)} 0.291 against the exact
#' 0.279 at \eqn{n = 200} in the same check; a logistic model, without such
#' values, showed no bias).
#'
#' @param x Block maxima: a numeric matrix or data frame (or `ts`, `zoo`,
#'   `xts`), one block per row, one column per site; `NA` for a gap.
#' @param period,prob Return periods \eqn{T > 1} in blocks, or
#'   non-exceedance probabilities in \eqn{(0, 1)}: give exactly one, one
#'   value for all chosen columns or one per column, as for
#'   [exceedance_count()].
#' @param columns The columns to count over, by name or index; all by
#'   default.
#' @param level The confidence level of the intervals.
#'
#' @return A data frame of class `"trellisk_empirical_count"` with one row
#'   per \eqn{k = 0, \dots, m}{k = 0, ..., m} (\eqn{m} the chosen columns):
#'   `k`, `blocks` (the blocks in which at least \eqn{k} columns exceed),
#'   `at_least` (their share, the estimate of \eqn{P(N \ge k)}{P(N >= k)}),
#'   `lower` and `upper`. Attributes: `n` (the blocks counted over),
#'   `dropped` (blocks left out for gaps), `columns`, `prob` and `level`.
#'   `plot()` draws \eqn{P(N \ge k)}{P(N >= k)} for \eqn{k \ge 1}{k >= 1}
#'   with its intervals, and with `model =` (an [exceedance_count()] result
#'   over the same columns and levels) the model's beside it with its band.
#'
#' @seealso [exceedance_count()] for the model's law of the count.
#' @export
#' @examples
#' set.seed(1)
#' theta <- c(a = 0.5, b = 0.6, c = 0.7, d = 0.8, e = 0.9)
#' y <- rtrellisk_ev(500, theta, "linear", block = Inf)
#' fit <- fit_trellisk(y, "linear")
#' data_count <- empirical_count(y, period = 10)
#' data_count
#' model_count <- exceedance_count(fit, period = 10)
#' plot(data_count, model = model_count)
empirical_count <- function(x, period = NULL, prob = NULL, columns = NULL, level = 0.95) {
  check_given(missing(x))
  x <- check_observations(x, min_cols = 1L)
  level <- check_level(level)
  idx <- check_columns(columns, list(d = ncol(x), names = colnames(x)), "columns")
  z <- check_levels(period, prob, length(idx), matrix_ok = FALSE)[1L, ]
  p <- exp(-z)
  observed <- rowSums(is.na(x[, idx, drop = FALSE])) == 0L
  n <- sum(observed)
  if (n == 0L) fail("no block has every chosen column observed, so there is nothing to count")
  counts <- integer(n)
  for (i in seq_along(idx)) {
    # Each column on its own observed blocks, as its empirical margin.
    col <- x[, idx[i]]
    seen <- !is.na(col)
    u <- rank(col[seen]) / (sum(seen) + 1)
    exceed <- logical(length(col))
    exceed[seen] <- u > p[i]
    counts <- counts + exceed[observed]
  }
  m <- length(idx)
  blocks <- rev(cumsum(rev(tabulate(counts + 1L, m + 1L))))
  out <- data.frame(k = 0:m, blocks = blocks, at_least = blocks / n)
  out <- cbind(out, binomial_interval(blocks, n, level))
  structure(out, class = c("trellisk_empirical_count", "data.frame"), n = n,
            dropped = nrow(x) - n, columns = default_names(colnames(x), ncol(x))[idx],
            prob = p, level = level)
}

# Clopper-Pearson: the beta quantiles that bound a binomial share.
binomial_interval <- function(k, n, level) {
  alpha <- 1 - level
  data.frame(lower = ifelse(k == 0, 0, stats::qbeta(alpha / 2, k, n - k + 1)),
             upper = ifelse(k == n, 1, stats::qbeta(1 - alpha / 2, k + 1, n - k)))
}

#' @export
print.trellisk_empirical_count <- function(x, digits = 3L, ...) {
  p <- attr(x, "prob")
  cols <- attr(x, "columns")
  cat("Blocks in which at least k of ", length(cols), " columns exceed their empirical ",
      if (length(unique(p)) == 1L) paste0(format(p[1L], digits = digits), " quantile")
      else "quantiles", "\n", sep = "")
  cat("over ", attr(x, "n"), " blocks with every column observed",
      if (attr(x, "dropped") > 0) paste0(" (", attr(x, "dropped"), " with gaps left out)"),
      "; ", format(100 * attr(x, "level")), "% Clopper-Pearson intervals, blocks taken as ",
      "independent\n", sep = "")
  print(as.data.frame(unclass(x), row.names = NULL, optional = TRUE)[, names(x)], digits = digits,
        row.names = FALSE)
  invisible(x)
}

#' @param model For `plot()`: an [exceedance_count()] result over the same
#'   columns and levels, drawn as a line with its band (`at_least_lower`,
#'   `at_least_upper`) where it has one.
#' @param ... For `plot()`: further arguments to [graphics::plot()].
#' @rdname empirical_count
#' @export
plot.trellisk_empirical_count <- function(x, model = NULL, ...) {
  m <- nrow(x) - 1L
  if (m < 1L) fail("there is no k >= 1 to plot")
  keep <- x$k >= 1L
  if (!is.null(model)) {
    if (!is.data.frame(model) || is.null(model$at_least) || nrow(model) != nrow(x)) {
      fail("`model` must be an exceedance_count() result over the same ", m, " columns (",
           m + 1L, " rows)")
    }
  }
  values <- c(x$at_least[keep], x$upper[keep], if (!is.null(model)) model$at_least[keep])
  positive <- values[values > 0]
  floor_y <- if (length(positive)) min(positive) / 2 else 1e-3
  ylim <- c(floor_y, 1)
  clip <- function(v) pmax(v, floor_y)
  graphics::plot(x$k[keep], clip(x$at_least[keep]), log = "y", ylim = ylim, pch = 19,
                 xlab = "k", ylab = "P(N >= k)", ...)
  graphics::arrows(x$k[keep], clip(x$lower[keep]), x$k[keep], clip(x$upper[keep]),
                   angle = 90, code = 3, length = 0.03)
  if (!is.null(model)) {
    k <- x$k[keep]
    if (!is.null(model$at_least_lower)) {
      graphics::polygon(c(k, rev(k)), clip(c(model$at_least_lower[keep], rev(model$at_least_upper[keep]))),
                        col = grDevices::adjustcolor("steelblue", 0.25), border = NA)
    }
    graphics::lines(k, clip(model$at_least[keep]), col = "steelblue", lwd = 2)
    graphics::legend("topright", c("data", "model"), pch = c(19, NA), lty = c(NA, 1),
                     col = c("black", "steelblue"), lwd = c(NA, 2), bty = "n")
  }
  invisible(x)
}
