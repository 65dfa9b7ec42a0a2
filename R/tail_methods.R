#' Methods for tail-dependence estimates
#'
#' Summaries, intervals, tables and a heat map of a [tail_dependence()]
#' estimate.
#'
#' @param object,x A `"trellisk_tail"` object from [tail_dependence()].
#' @param parm Pairs to include: labels such as `"a-b"` or indices into the
#'   pairs; all pairs by default.
#' @param level Confidence level of the intervals, in (0, 1).
#' @param digits Significant digits to print.
#' @param max Largest number of pairs `print()` shows, for the estimate and
#'   for its summary alike: the first `max` pairs in their order, the rest
#'   counted in one line. The summary itself keeps every pair.
#' @param ... Further arguments: passed to [image()] by `plot()`, ignored
#'   otherwise.
#'
#' @details `confint()` and `summary()` give intervals of \eqn{\lambda}{lambda}
#'   that lie in \eqn{[0, 1]}, where \eqn{\lambda}{lambda} lies for every
#'   extreme-value copula. They are normal intervals on the scale of
#'   \eqn{\sqrt{1 - \lambda}}{sqrt(1 - lambda)}, the root of the distance of
#'   the pair's extremal coefficient from complete dependence, mapped back and
#'   taken into \eqn{[0, 1]}: with \eqn{w = 1 - \hat\lambda}{w = 1 - estimate}
#'   and \eqn{c = z\,\mathrm{se}/2}{c = z se / 2} (\eqn{z} the normal
#'   quantile of `level`), the limits are
#'   \eqn{1 - (\sqrt{w} \pm c/\sqrt{w})^2}{1 - (sqrt(w) -/+ c / sqrt(w))^2}.
#'   The estimates' spread shrinks as dependence grows (about as
#'   \eqn{\sqrt{1 - \lambda}}{sqrt(1 - lambda)} on the package's own models,
#'   faster on a Gumbel copula), and on this scale it is far more even;
#'   mapped back, the intervals reach further below the estimate than above
#'   it, and never past 1. At the ends:
#'   * an estimate at or below 0 gets an interval from 0 (negative estimates
#'     are sampling noise); when even its upper limit falls below 0 the
#'     interval is the point 0;
#'   * the lower limit is held at \eqn{1 - 2z\,\mathrm{se}}{1 - 2 z se} once
#'     \eqn{w} falls below \eqn{c} (an estimate at or next to 1, with a
#'     standard error that is no longer small against \eqn{w}), where it is
#'     largest, so that a higher estimate never lowers it: an estimate of
#'     exactly 1 (two columns in the same order on every row) gets
#'     \eqn{[1 - 2z\,\mathrm{se}, 1]}{[1 - 2 z se, 1]}; with known margins an
#'     estimate above 1 gets the same;
#'   * a pair without an estimate gets `NA` limits.
#'
#'   In Monte Carlo checks (2000 replicates per cell, `bench/study-intervals.R`)
#'   95% intervals covered 0.947 to 0.969 at n = 20 to 200 for
#'   \eqn{\lambda}{lambda} up to 0.59 on a Gumbel copula, and 0.938 to 0.958
#'   at n = 30 to 200 for \eqn{\lambda}{lambda} up to 0.90 on the package's
#'   own limit; plain normal intervals, estimate \eqn{\pm}{+-} z se, reached
#'   outside \eqn{[0, 1]} in 85% of the samples at \eqn{\lambda}{lambda} =
#'   0.13 and n = 20 (below 0) and in 95% at 0.90 (above 1). With strong
#'   dependence and few rows the standard error itself runs high, as the rank
#'   terms of the influence function are estimated from the same few rows (on
#'   a Gumbel copula with \eqn{\lambda}{lambda} = 0.85 it is 1.29 times the
#'   estimates' spread at n = 30 and 1.17 at n = 50), and the intervals cover
#'   more than their level there (0.99 and 0.985; 0.964 at n = 100). With a
#'   singular component (see [tail_dependence()]) the rank-based estimate is
#'   biased and coverage falls short at large n.
#'
#'   `print()` and `summary()` state in one line which margins the
#'   standard errors assume (estimated by ranks, or known uniforms), and,
#'   when the pairs' numbers of common rows differ or some pair has no
#'   estimate, the range of those numbers.
#'
#'   With d columns there are d(d - 1)/2 pairs, so both `print()` methods
#'   show at most `max` pairs (20 by default) and end with a line that counts
#'   the rest, such as `... and 24 965 more pairs (see as.data.frame())`
#'   after a summary; `summary()` still returns all pairs, and
#'   `as.data.frame()` of the estimate or of its summary prints them all.
#'
#' @return `summary()` returns a data frame of class
#'   `"summary.trellisk_tail"` with one row per pair and the columns
#'   `estimate`, `std.error`, `lower`, `upper` (the interval at `level`, see
#'   Details)
#'   and `n` (the pair's number of common rows);
#'   `coef()` the named estimates; `vcov()` their covariance matrix, that is
#'   `object$cov`, the asymptotic covariance divided by `n` (an error for an object made
#'   with `cov = "diagonal"`, which holds the variances alone); `nobs()` the
#'   number of rows of the data (with gaps, each pair's own count is in
#'   `summary()$n`); `confint()` a matrix of lower
#'   and upper limits as [stats::confint()] returns them; `as.data.frame()` one
#'   row per pair with the pair's label, column indices and names, estimate,
#'   standard error and number of common rows `n`; `plot()` invisibly the symmetric d x d matrix of
#'   estimates it draws (diagonal `NA`), its rows and columns in the order
#'   drawn (top to bottom, left to right) and named by the columns.
#'   `print()` returns `x` invisibly.
#'
#' @details `plot()` draws a heat map of the estimates over the d x d grid of
#'   columns: cell (a, b) and (b, a) both show the estimate of the pair, the
#'   diagonal and pairs without an estimate are left blank, and the colour scale on the right runs over
#'   \eqn{[0, 1]}, widened when an estimate falls outside. With up to 12
#'   columns each cell also shows its value; axis labels shrink with `d` up to
#'   30 columns, and above 30 only every k-th column is labelled, k =
#'   `ceiling(d / 30)`, so that about 30 labels show.
#'
#'   The columns run in the order `order` chooses, on both axes:
#'   * `"given"`: as in `x`.
#'   * `"cluster"`: the leaf order of a hierarchical clustering
#'     ([stats::hclust()], average linkage) on the dissimilarity
#'     \eqn{1 - \hat\lambda}{1 - lambda-hat}, as correlation heat maps are
#'     ordered, so that groups of strongly tail-dependent columns show as
#'     blocks along the diagonal. For the ordering alone, a pair without an
#'     estimate (`NA`, see Gaps and staggered records in [tail_dependence()])
#'     counts as the mean of the finite estimates (0 if there is none), and
#'     estimates are taken into \eqn{[0, 1]} so that every dissimilarity
#'     lies in \eqn{[0, 1]}; the cells drawn keep the estimates as they are.
#'   * `"loading"`: decreasing fitted tail loading of `fit`, ties in the
#'     given order; `plot(fit, which = "heatmap")` draws this directly from
#'     a fit (see [trellisk_fit]).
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
#' # Two groups of columns, dependent within and independent between: the
#' # clustered order draws them as two blocks
#' z <- cbind(rtrellisk_ev(200, c(a1 = 0.9, a2 = 0.8, a3 = 0.9), "linear", block = Inf),
#'            rtrellisk_ev(200, c(b1 = 0.8, b2 = 0.9, b3 = 0.8), "linear", block = Inf))
#' tz <- tail_dependence(z[, c(1, 4, 2, 5, 3, 6)])
#' rownames(plot(tz, order = "cluster"))
#' rownames(plot(tz, order = "loading", fit = fit_trellisk(z, "linear")))
NULL

#' @rdname trellisk_tail
#' @export
print.trellisk_tail <- function(x, digits = 3L, max = 20L, ...) {
  digits <- check_whole(digits, "digits", 1, "positive")
  max <- check_count(max, "max")
  est <- tail_values(x, "estimate")
  p <- length(est)
  cat(sprintf("Pairwise upper tail dependence: %d %s of %d columns, n = %d\n",
              p, plural(p, "pair"), x$d, x$n))
  cat(margins_line(x), "\n", sep = "")
  if (!is.null(serial_line(x))) cat(serial_line(x), "\n", sep = "")
  rows <- rows_line(x)
  if (!is.null(rows)) cat(rows, "\n", sep = "")
  shown <- seq_len(min(p, max))
  if (length(shown)) {
    tab <- cbind(estimate = est[shown], std.error = sqrt(tail_values(x, "var")[shown]))
    rownames(tab) <- pair_label_at(x$names, shown)
    print(tab, digits = digits)
  }
  more_line(p - length(shown), "pair", "summary()")
  invisible(x)
}

plural <- function(k, what) if (k == 1) what else paste0(what, "s")

# The line that counts what print() left out, if it left anything out; the
# thousands are spaced, as counts of pairs reach the hundreds of thousands.
more_line <- function(more, what, see) {
  if (more > 0) {
    cat(sprintf("... and %s more %s (see %s)\n", formatC(more, format = "d", big.mark = " "),
                plural(more, what), see))
  }
}

#' @rdname trellisk_tail
#' @importFrom stats coef
#' @export
coef.trellisk_tail <- function(object, ...) object$estimate

# What the pairs' order implies is made when read, not kept: the pairs'
# table, the rows of complete records (every pair on all n), and the labels
# that name the estimates and variances. An estimate saved before keeps its
# own. The package itself reads the values through tail_values(), unnamed.
#' @export
`$.trellisk_tail` <- function(x, name) tail_part(x, name, exact = FALSE)

#' @export
`[[.trellisk_tail` <- function(x, i, exact = TRUE) {
  if (is.character(i) && length(i) == 1L && !is.na(i)) return(tail_part(x, i, exact))
  .subset2(x, i, exact = exact)
}

tail_part <- function(x, name, exact) {
  if (identical(name, "pairs")) return(tail_pairs(x))
  if (identical(name, "rows")) return(tail_rows(x))
  value <- .subset2(x, name, exact = exact)
  if (is.null(value) || !is.null(names(value))) return(value)
  if (!isTRUE(exact)) name <- names(unclass(x))[pmatch(name, names(unclass(x)))]
  if (name %in% c("estimate", "var")) names(value) <- tail_labels(x)
  value
}

# The estimates or variances as the library made them, in the pairs' order
# and without names.
tail_values <- function(x, name) unname(.subset2(x, name))

# The pairs' labels: the covariance's own, or made now, unless they would
# not fit in memory (checked already where `checked`).
tail_labels <- function(x, checked = FALSE) {
  cov <- .subset2(x, "cov")
  if (!is.null(cov)) return(dimnames(cov)[[1L]])
  if (!checked) check_labels(x)
  pair_labels(.subset2(x, "names"))
}

# Refuses labels that would not fit in memory, before anything is made for
# them.
check_labels <- function(x) {
  if (!is.null(.subset2(x, "cov"))) return(invisible())
  nms <- .subset2(x, "names")
  d <- length(nms)
  need <- labels_need(d, sum(nchar(nms, "bytes")))
  check_memory(need, c("the labels of the ", formatC(d * (d - 1) / 2, format = "f", digits = 0L,
                                                     big.mark = " "), " pairs"),
               names_advice(nms, need, paste0(
                 "read the values without them, in the pairs' order, as unclass(x)$estimate ",
                 "and unclass(x)$var (x$pairs gives each pair's columns)")))
}

tail_pairs <- function(x) {
  kept <- .subset2(x, "pairs")
  if (is.null(kept)) pair_table(.subset2(x, "names")) else kept
}

tail_rows <- function(x) {
  kept <- .subset2(x, "rows")
  if (!is.null(kept)) return(kept)
  d <- .subset2(x, "d")
  rep.int(.subset2(x, "n"), d * (d - 1) / 2)
}

#' @rdname trellisk_tail
#' @importFrom stats vcov
#' @export
vcov.trellisk_tail <- function(object, ...) {
  if (is.null(object$cov)) {
    fail("only the variances were computed (cov = \"diagonal\"); sqrt(diag(vcov())) is ",
         "summary()$std.error, and tail_dependence(x, cov = \"full\") gives the full ",
         "covariance matrix")
  }
  object$cov
}

#' @rdname trellisk_tail
#' @importFrom stats nobs
#' @export
nobs.trellisk_tail <- function(object, ...) object$n

# One line on the pairs' rows when they differ from pair to pair or some pair
# has no estimate; NULL otherwise.
rows_line <- function(x, rows = x$rows) {
  missing <- sum(is.na(tail_values(x, "estimate")))
  if (all(rows == x$n) && !missing) return(NULL)
  paste0("Pairwise complete: pairs use ",
         if (min(rows) == max(rows)) rows[1L] else paste(min(rows), "to", max(rows)),
         " of the ", x$n, " rows",
         if (missing) sprintf("; %d pair%s without an estimate (NA)", missing,
                              if (missing > 1L) "s" else ""))
}

# One line on the margins behind the standard errors.
margins_line <- function(x) {
  paste0("Margins: ", margins_words(x$margins), "; standard errors ",
         if (identical(x$margins, "uniform")) "treat the values as exact uniforms"
         else "allow for the ranking")
}

# One line on the rows' serial dependence behind the standard errors, for
# serial = "hac"; NULL for the default, independent rows (and for objects
# made before the choice existed), which the printouts leave unsaid.
serial_line <- function(x) {
  if (!identical(x$serial, "hac")) return(NULL)
  paste0("Rows: serially dependent, Bartlett kernel (Newey-West) with lag ", x$lag,
         if (isTRUE(x$lag_auto)) " (chosen from the data)" else " (given)",
         " (serial = \"hac\")")
}



#' @rdname trellisk_tail
#' @importFrom stats confint qnorm
#' @export
confint.trellisk_tail <- function(object, parm, level = 0.95, ...) {
  level <- check_level(level)
  est <- tail_values(object, "estimate")
  var <- tail_values(object, "var")
  if (missing(parm)) {
    # Every pair: no named subsets, and the labels themselves as row names,
    # made last (see summary()).
    check_labels(object)
    ci <- interval_limits(est, sqrt(var), level, TRUE)
    rm(est, var)
    dimnames(ci) <- list(tail_labels(object, checked = TRUE), interval_names(level))
    return(ci)
  }
  labels <- tail_labels(object)
  idx <- check_parm(parm, labels, "pair")
  ci <- lambda_interval(est[idx], sqrt(var[idx]), level)
  ci <- cbind(ci$lower, ci$upper)
  dimnames(ci) <- list(labels[idx], interval_names(level))
  ci
}

# The intervals of every pair, as lambda_interval() gives them, in one
# compiled pass: a p x 2 matrix of lower and upper limits, or (`matrix`
# FALSE) a list of the two.
interval_limits <- function(estimate, se, level, matrix) {
  .Call(Trellisk_intervalLimitsCPP, estimate, se, qnorm((1 + level) / 2), matrix)
}

# The intervals of lambda at `level`, as lists of lower and upper limits.
# They are normal on the scale of sqrt(1 - lambda), the root of the distance
# of the pair's extremal coefficient from complete dependence, and taken
# into [0, 1], where the lambda of every extreme-value copula lies. The
# estimates' standard deviation shrinks as dependence grows: about as
# sqrt(1 - lambda) on the package's own models (0.90, 0.82, 0.57, 0.38 times
# sqrt(n) at lambda = 0.13, 0.36, 0.72, 0.90) and faster, about as 1 - lambda,
# on a Gumbel copula (0.91, 0.53, 0.20 at lambda = 0.12, 0.59, 0.85). On the
# root scale the spread is stable for the first and far less uneven for the
# second, the upper limit cannot pass 1, and the interval is longer below
# the estimate than above it, as the estimates' distribution is near 1; the
# scale of log(1 - lambda), which would suit the second, undercovers the
# first (0.90 to 0.93 at lambda = 0.72 to 0.90 from n = 30 on). With w = 1 -
# estimate and c = z se / 2 the interval is 1 - (sqrt(w) -/+ c / sqrt(w))^2:
# - The lower limit 1 - (sqrt(w) + c / sqrt(w))^2 is largest at w = c and
#   would fall again as the estimate rises further, where se is no longer
#   small against w (an estimate at or next to 1, which samples with a
#   singular component reach) and the scale's delta method has broken down.
#   A higher estimate must not lower the lower limit, so for w below c it
#   stays at that largest value, 1 - 2 z se: an estimate of exactly 1 gets
#   [1 - 2 z se, 1].
# - The upper limit is 1 once c / sqrt(w) reaches sqrt(w).
# - An estimate at or below 0 gets an interval from 0 (w >= 1 is no special
#   case on this scale); if even its upper limit is below 0, the interval is
#   the point 0, the value of [0, 1] nearest the data.
# - With known margins an estimate may exceed 1 (w < 0): its interval is
#   that of w = 0.
lambda_interval <- function(est, se, level) lambda_limits(est, se, qnorm((1 + level) / 2))

# The same at the normal quantile z of the level.
lambda_limits <- function(est, se, z) {
  w <- 1 - est
  c <- z * se / 2
  held <- pmax(w, c)
  lower <- 1 - (sqrt(held) + c / sqrt(held))^2
  lower[held == 0] <- 1
  root <- sqrt(pmax(w, 0))
  upper <- 1 - pmax(root - c / root, 0)^2
  upper[root == 0] <- 1
  list(lower = pmin(pmax(lower, 0), 1), upper = pmin(pmax(upper, 0), 1))
}

interval_names <- function(level) {
  probs <- c((1 - level) / 2, (1 + level) / 2)
  paste(format(100 * probs, trim = TRUE, digits = 3L), "%")
}

# The normal intervals est -/+ z se at `level`, as confint() gives them,
# clipped to [lower, upper] (a parameter's range).
normal_interval <- function(est, se, level, labels, lower = -Inf, upper = Inf) {
  z <- qnorm((1 + level) / 2)
  ci <- cbind(pmax(est - z * se, lower), pmin(est + z * se, upper))
  dimnames(ci) <- list(labels, interval_names(level))
  ci
}

#' @rdname trellisk_tail
#' @export
summary.trellisk_tail <- function(object, level = 0.95, ...) {
  level <- check_level(level)
  check_labels(object)
  # The interval of confint(), without its named subsets: with millions of
  # pairs those cost more than the rest.
  est <- tail_values(object, "estimate")
  se <- sqrt(tail_values(object, "var"))
  ci <- interval_limits(est, se, level, FALSE)
  rows <- object$rows
  lines <- list(margins_line(object), serial_line(object), rows_line(object, rows))
  # The data frame as data.frame() would make it, without its copies, and
  # the labels as row names without its search for duplicates; two pairs of
  # names can give one label ("a-b" with "c", "a" with "b-c"), and the rows
  # stay apart all the same. The labels come last: once their millions of
  # strings are made, each of R's collections visits them all, so nothing
  # that allocates is left to follow.
  out <- list(estimate = est, std.error = se, lower = ci$lower, upper = ci$upper, n = rows)
  rm(est, se, ci, rows)
  class(out) <- c("summary.trellisk_tail", "data.frame")
  attr(out, "row.names") <- tail_labels(object, checked = TRUE)
  attr(out, "level") <- level
  attr(out, "n") <- object$n
  attr(out, "d") <- object$d
  attr(out, "margins") <- lines[[1L]]
  attr(out, "serial") <- lines[[2L]]
  attr(out, "rows") <- lines[[3L]]
  out
}

#' @rdname trellisk_tail
#' @export
print.summary.trellisk_tail <- function(x, digits = 3L, max = 20L, ...) {
  digits <- check_whole(digits, "digits", 1, "positive")
  max <- check_count(max, "max")
  cat(sprintf("Pairwise upper tail dependence (n = %d, d = %d)\n", attr(x, "n"), attr(x, "d")))
  if (!is.null(attr(x, "margins"))) cat(attr(x, "margins"), "\n", sep = "")
  if (!is.null(attr(x, "serial"))) cat(attr(x, "serial"), "\n", sep = "")
  if (!is.null(attr(x, "rows"))) cat(attr(x, "rows"), "\n", sep = "")
  cat(sprintf("%s%% confidence intervals, normal on the sqrt(1 - lambda) scale, within [0, 1]\n",
              format(100 * attr(x, "level"), digits = 3L)))
  p <- nrow(x)
  shown <- seq_len(min(p, max))
  if (length(shown)) {
    tab <- as.data.frame(lapply(unclass(x), `[`, shown))
    attr(tab, "row.names") <- row.names(x)[shown]
    print(tab, digits = digits)
  }
  more_line(p - length(shown), "pair", "as.data.frame()")
  invisible(x)
}

#' @rdname trellisk_tail
#' @param row.names,optional Ignored; present for compatibility with the
#'   generic.
#' @export
as.data.frame.trellisk_tail <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(pair = tail_labels(x), x$pairs, estimate = tail_values(x, "estimate"),
             std.error = sqrt(tail_values(x, "var")), n = x$rows, stringsAsFactors = FALSE)
}

#' @rdname trellisk_tail
#' @param main Plot title.
#' @param col Colours of the scale, low to high.
#' @param order Order of the columns on the axes: `"given"`, `"cluster"` or
#'   `"loading"` (see Details).
#' @param fit For `order = "loading"` only: a [fit_trellisk()] fit to the
#'   same columns as `x` (by name, in any order), whose loadings order them.
#' @importFrom graphics image axis box layout mtext par text
#' @importFrom grDevices hcl.colors
#' @importFrom stats as.dist hclust
#' @export
plot.trellisk_tail <- function(x, main = "Upper tail dependence",
                               col = hcl.colors(64L, "YlOrRd", rev = TRUE),
                               order = c("given", "cluster", "loading"), fit = NULL, ...) {
  order <- check_choice(order, c("given", "cluster", "loading"), "order")
  est <- tail_values(x, "estimate")
  if (!any(is.finite(est))) {
    fail("`x` has nothing to plot: every estimate is NA (",
         format(length(est), big.mark = ","), " pairs; see summary(x) for why)")
  }
  d <- x$d
  lam <- pair_estimate_matrix(x)
  if (order == "loading") {
    perm <- loading_order(x, fit)
  } else {
    if (!is.null(fit)) {
      fail("`fit` orders the columns only with order = \"loading\", not with order = \"",
           order, "\"")
    }
    perm <- if (order == "cluster") cluster_order(lam) else seq_len(d)
  }
  lam <- lam[perm, perm, drop = FALSE]
  nms <- rownames(lam)
  finite <- est[is.finite(est)]
  zlim <- range(c(0, 1, finite))

  old <- par(no.readonly = TRUE)
  on.exit(par(old))
  layout(matrix(1:2, 1L), widths = c(5, 1))
  # Past 30 columns the labels would overprint one another at any size
  # still legible, so only every step-th column is labelled.
  step <- max(1L, ceiling(d / 30))
  at <- seq(1L, d, by = step)
  cex <- min(1, 20 / length(at))
  margin <- 1 + 0.55 * max(nchar(nms[at])) * cex
  par(mar = c(margin, margin, 3, 1))
  # Row a of the matrix is drawn from the top down, as it is printed.
  image(seq_len(d), seq_len(d), t(lam)[, d:1, drop = FALSE], zlim = zlim, col = col,
        axes = FALSE, xlab = "", ylab = "", main = main, ...)
  axis(1, at = at, labels = nms[at], las = 2, cex.axis = cex, tick = FALSE)
  axis(2, at = d + 1 - at, labels = nms[at], las = 1, cex.axis = cex, tick = FALSE)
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

# The leaf order of average-linkage clustering on 1 - lambda. hclust() takes
# no missing dissimilarity, and a pair without an estimate says nothing of
# how close its columns are, so it counts as a typical pair: the mean of the
# finite estimates. Estimates outside [0, 1] (sampling noise) are clamped so
# that no dissimilarity is negative.
cluster_order <- function(lam) cluster_tree(lam)$order

cluster_tree <- function(lam) {
  vals <- lam[upper.tri(lam)]
  finite <- is.finite(vals)
  fill <- if (any(finite)) mean(vals[finite]) else 0
  lam[!is.finite(lam)] <- fill
  dis <- 1 - pmin(pmax(lam, 0), 1)
  diag(dis) <- 0
  hclust(as.dist(dis), method = "average")
}

# The d x d matrix of an estimate's pairs, NA on the diagonal.
pair_estimate_matrix <- function(x) {
  d <- x$d
  lam <- matrix(NA_real_, d, d, dimnames = list(x$names, x$names))
  ab <- pair_index(d)
  est <- tail_values(x, "estimate")
  lam[cbind(ab$a, ab$b)] <- est
  lam[cbind(ab$b, ab$a)] <- est
  lam
}

loading_order <- function(x, fit) {
  if (is.null(fit)) {
    fail("order = \"loading\" needs `fit`, a fit_trellisk() fit to the columns of `x`")
  }
  if (!inherits(fit, "trellisk_fit")) {
    fail("`fit` must be a \"trellisk_fit\" object from fit_trellisk(), not ", describe(fit))
  }
  g <- fit$loadings
  if (length(g) != x$d || !setequal(names(g), x$names)) {
    absent <- setdiff(x$names, names(g))
    fail("`fit` must be a fit to the same columns as `x`: ",
         if (length(absent)) paste0("it has no column \"", absent[1L], "\"")
         else sprintf("it has %d columns, `x` %d", length(g), x$d))
  }
  # order() keeps ties in the given order.
  order(-g[x$names])
}
