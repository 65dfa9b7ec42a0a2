#' Methods for fitted one-factor tail models
#'
#' Summaries, intervals, fitted values, a diagnostic plot and simulation
#' from a [fit_trellisk()] fit.
#'
#' @param object,x A `"trellisk_fit"` object from [fit_trellisk()].
#' @param parm Coordinates to include: names or indices; all by default.
#' @param level Confidence level of the normal intervals, in (0, 1).
#' @param digits Significant digits to print.
#' @param max Largest number of columns `print()` shows, for the fit and for
#'   its summary alike: the first `max` columns in their order, the rest
#'   counted in one line. The summary's table keeps every column.
#' @param which What `plot()` draws: `"fit"`, the estimated against the
#'   fitted \eqn{\lambda}{lambda}; or `"heatmap"`, the heat map of the
#'   estimates, `plot(x$tail, order = "loading", fit = x, ...)`, its columns
#'   by decreasing fitted loading (see [trellisk_tail]).
#' @param label For `plot(which = "fit")`: how many pairs to name, those
#'   with the largest standardised residuals \eqn{|\hat\lambda - \lambda(\hat\theta)| / \mathrm{se}(\hat\lambda)}{|estimate - fitted| / se(estimate)}
#'   (5 by default; 0 for none). Where the one-factor test rejects, they show
#'   which pairs (a sector, a region) the single factor does not explain.
#' @param nsim Number of samples to draw.
#' @param seed `NULL`, or an integer passed to [set.seed()] before drawing,
#'   as [stats::simulate()] does: R's random stream is restored afterwards.
#' @param block Block size of the samples, as for [rtrellisk_ev()]: `Inf`
#'   (the default) for exact samples of the fitted extreme-value limit.
#' @param blocks The rows of each simulated set: the fit's number of blocks
#'   by default; event sets for a flood model take many more.
#' @param margins For `simulate()`: a fit from [fit_margins()] to the same
#'   columns, to give the samples in the data's units ([data_scale()]).
#' @param uncertainty For `simulate()`: `TRUE` draws each set from its own
#'   parameters, drawn first from their joint normal approximation, so that
#'   the sets carry the parameters' error too. With `margins` fitted to the
#'   fit's own blocks (a one-factor fit with diagonal weights) the loadings
#'   and every column's GEV parameters are drawn together, from the
#'   per-block influences behind the standard errors at thresholds of
#'   [joint_exceedance()]: the margins' correlation with each other (the
#'   same years at every station) and with the loadings is kept, and under
#'   `serial = "hac"` the blocks' serial dependence too. Each set then takes
#'   n normals (n + lag under "hac") from R's stream before its samples,
#'   and a new n should a column's scale come out at or below 0. Otherwise
#'   (margins from other blocks, a grouped fit, full weights) a warning says
#'   so and the loadings (their covariance `vcov()`) and each column's GEV
#'   (its `vcov()` in the margins) are drawn independently.
#' @param ... Further arguments: passed by `plot()` to [plot.default()]
#'   (`which = "fit"`) or to the heat map of the estimates (`which =
#'   "heatmap"`, where `order = "cluster"` or `"given"` overrides the order
#'   by loading), ignored otherwise.
#'
#' @details With hundreds of columns the tables would run to hundreds of
#'   lines, so `print()` of a fit and of its summary shows at most `max`
#'   columns (20 by default) and ends with a line such as
#'   `... and 280 more columns (see summary()$coefficients)`; likewise the
#'   line on loadings on the boundary names at most `max` of them.
#'
#' @return `coef()` the estimated \eqn{\theta}{theta}; `vcov()` their
#'   covariance matrix (`NA` in the rows and columns of boundary loadings);
#'   `nobs()` the number of rows (blocks) fitted;
#'   `confint()` a matrix of lower and upper normal limits, stopped at the
#'   ends of the family's range of \eqn{\theta}{theta} (a normal interval
#'   may reach past them, the parameter cannot); `fitted()` the
#'   model's pairwise \eqn{\lambda}{lambda} at the estimate, equal to
#'   `tail_dependence_model(coef(fit), fit$family)`; `residuals()` the
#'   estimates minus the fitted values; `summary()` an object of class
#'   `"summary.trellisk_fit"` with the table `coefficients` (estimate,
#'   standard error, interval, loading), the test and the convergence;
#'   `plot()` invisibly a data frame of what it draws: the estimates against
#'   the fitted values, with the estimates' intervals at `level` (those of
#'   [confint()] of the estimate, see [trellisk_tail]) and
#'   the identity line (with `which = "heatmap"`, the matrix of estimates in
#'   the order drawn, as `plot()` of a [tail_dependence()] estimate returns
#'   it); `simulate()` a list of `nsim` matrices, each `n` x `d`
#'   like the data, drawn from the fitted model by [rtrellisk_ev()], with the
#'   attribute `"seed"` as [stats::simulate()] sets it. `print()` returns its
#'   argument invisibly.
#'
#' @name trellisk_fit
#' @examples
#' set.seed(2)
#' theta <- c(x1 = 0.4, x2 = 0.6, x3 = 0.8, x4 = 0.9)
#' fit <- fit_trellisk(rtrellisk_ev(400, theta, "power", block = Inf), "power")
#' coef(fit)
#' sqrt(diag(vcov(fit)))
#' confint(fit, level = 0.9)
#' cbind(estimate = coef(fit$tail), fitted = fitted(fit), residual = residuals(fit))
#' summary(fit)
#' print(summary(fit), max = 2)
#' plot(fit)
#' plot(fit, which = "heatmap")
#' sims <- simulate(fit, nsim = 2, seed = 1)
#' identical(sims, simulate(fit, nsim = 2, seed = 1))
#' # Refit to the simulated data: a parametric bootstrap
#' coef(fit_trellisk(sims[[1]], "power"))
NULL

#' @rdname trellisk_fit
#' @export
print.trellisk_fit <- function(x, digits = 3L, max = 20L, ...) {
  digits <- check_whole(digits, "digits", 1, "positive")
  max <- check_count(max, "max")
  cat(sprintf("One-factor tail model, %s family: %d columns, n = %d\n", x$family, x$d, x$n))
  cat(sprintf("Margins: %s; weights: %s\n",
              margins_words(x$margins), x$weights))
  if (!is.null(serial_line(x))) cat(serial_line(x), "\n", sep = "")
  d <- length(x$coefficients)
  shown <- seq_len(min(d, max))
  tab <- cbind(theta = x$coefficients, std.error = x$std.error, loading = x$loadings)
  if (length(shown)) print(tab[shown, , drop = FALSE], digits = digits)
  more_line(d - length(shown), "column", "summary()$coefficients")
  cat(test_line(x$test), "\n", sep = "")
  if (!x$convergence$converged) {
    cat("The optimiser did not converge: ", x$convergence$message, "\n", sep = "")
  }
  invisible(x)
}

test_line <- function(test, what = "One-factor") {
  par <- test$parameter
  dist <- if (length(par) == 1L) {
    sprintf("chi-squared, df = %s", format(par[["df"]], digits = 4L))
  } else {
    sprintf("%s x chi-squared, df = %s", format(par[["scale"]], digits = 4L),
            format(par[["df"]], digits = 4L))
  }
  sprintf("%s test: n Q = %s (%s), p-value = %s", what,
          format(test$statistic, digits = 4L), dist, format.pval(test$p.value, digits = 3L))
}

#' @rdname trellisk_fit
#' @export
coef.trellisk_fit <- function(object, ...) object$coefficients

#' @rdname trellisk_fit
#' @export
vcov.trellisk_fit <- function(object, ...) object$vcov

#' @rdname trellisk_fit
#' @export
nobs.trellisk_fit <- function(object, ...) object$n

#' @rdname trellisk_fit
#' @export
confint.trellisk_fit <- function(object, parm, level = 0.95, ...) {
  level <- check_level(level)
  nms <- names(object$coefficients)
  idx <- if (missing(parm)) seq_along(nms) else check_parm(parm, nms, "coordinate")
  # A normal interval may reach past the family's range; the parameter
  # cannot, so the interval stops at the range's ends.
  fam <- family_table[object$code, ]
  normal_interval(object$coefficients[idx], object$std.error[idx], level, nms[idx],
                  fam$lower, fam$upper)
}

#' @rdname trellisk_fit
#' @importFrom stats fitted
#' @export
fitted.trellisk_fit <- function(object, ...) {
  tail_dependence_model(object$coefficients, object$family)
}

#' @rdname trellisk_fit
#' @importFrom stats residuals
#' @export
residuals.trellisk_fit <- function(object, ...) {
  tail_values(object$tail, "estimate") - fitted(object)
}

#' @rdname trellisk_fit
#' @export
summary.trellisk_fit <- function(object, level = 0.95, ...) {
  level <- check_level(level)
  ci <- confint(object, level = level)
  tab <- data.frame(theta = unname(object$coefficients), std.error = unname(object$std.error),
                    lower = ci[, 1L], upper = ci[, 2L], loading = unname(object$loadings),
                    row.names = names(object$coefficients))
  structure(list(coefficients = tab, test = object$test, convergence = object$convergence,
                 boundary = object$boundary, loadings = object$loadings, level = level,
                 family = object$family, margins = object$margins, weights = object$weights,
                 serial = object$serial, lag = object$lag, lag_auto = object$lag_auto,
                 n = object$n, d = object$d,
                 structure = if (inherits(object, "trellisk_grouped_fit")) "Grouped" else "One-factor"),
            class = "summary.trellisk_fit")
}

#' @rdname trellisk_fit
#' @export
print.summary.trellisk_fit <- function(x, digits = 3L, max = 20L, ...) {
  digits <- check_whole(digits, "digits", 1, "positive")
  max <- check_count(max, "max")
  what <- if (is.null(x$structure)) "One-factor" else x$structure
  cat(sprintf("%s tail model, %s family (n = %d, d = %d)\n", what, x$family, x$n, x$d))
  cat(sprintf("Margins: %s; weights: %s; normal %s%% intervals\n",
              margins_words(x$margins), x$weights,
              format(100 * x$level, digits = 3L)))
  if (!is.null(serial_line(x))) cat(serial_line(x), "\n", sep = "")
  d <- nrow(x$coefficients)
  shown <- seq_len(min(d, max))
  if (length(shown)) print(x$coefficients[shown, , drop = FALSE], digits = digits)
  more_line(d - length(shown), "column", "summary()$coefficients")
  # Free loadings whose standard errors are NA are not held fixed by anything.
  others_na <- anyNA(x$coefficients$std.error[!x$boundary])
  if (any(x$boundary)) cat(boundary_line(x$loadings, x$boundary, max, others_na), "\n", sep = "")
  if (others_na) cat(free_na_line(any(x$boundary)), "\n", sep = "")
  cat(test_line(x$test, if (what == "Grouped") "Grouped-model" else what), "\n", sep = "")
  conv <- x$convergence
  evaluations <- as.integer(conv$counts[[1L]])
  cat(sprintf("Optimiser (L-BFGS-B): %s after %d %s (%s)\n",
              if (conv$converged) "converged" else "did NOT converge",
              evaluations, plural(evaluations, "evaluation"), conv$message))
  invisible(x)
}

# Names at most max of the boundary loadings: a network of hundreds of
# stations may have as many on the boundary.
boundary_line <- function(loadings, boundary, max, others_na = FALSE) {
  k <- sum(boundary)
  at <- paste0(names(loadings)[boundary], " at ", format(loadings[boundary]))
  listed <- at[seq_len(min(k, max))]
  rest <- k - length(listed)
  if (rest > 0) {
    count <- formatC(rest, format = "d", big.mark = " ")
    listed <- c(listed, if (length(listed)) paste("and", count, "more")
                        else paste(count, plural(rest, "column")))
  }
  held <- if (others_na) "the test holds" else "the other standard errors and the test hold"
  if (k == 1L) {
    sprintf(paste0("Loading on the boundary of [0, 1] (%s): its standard error is NA, ",
                   "because an estimate on the boundary has no normal limit; %s it fixed."),
            listed, held)
  } else {
    sprintf(paste0("Loadings on the boundary of [0, 1] (%s): their standard errors are NA, ",
                   "because an estimate on the boundary has no normal limit; %s them fixed."),
            paste(listed, collapse = ", "), held)
  }
}

# Why free loadings have NA standard errors: the sandwich's bread, the
# inverse of the objective's curvature in them, does not exist.
free_na_line <- function(boundary) {
  paste0("The standard errors of the ", if (boundary) "other" else "free",
         " loadings are NA too: the objective is flat along some direction of them ",
         "(e.g. loadings identified only through their product), so their covariance ",
         "is not defined; nothing holds them fixed.")
}

#' @rdname trellisk_fit
#' @importFrom graphics abline segments
#' @export
plot.trellisk_fit <- function(x, level = 0.95, which = c("fit", "heatmap"), label = 5L, ...) {
  which <- check_choice(which, c("fit", "heatmap"), "which")
  if (which == "heatmap") {
    args <- list(...)
    if (is.null(args$order)) args$order <- "loading"
    if (identical(check_choice(args$order, c("given", "cluster", "loading"), "order"),
                  "loading")) {
      args$fit <- x
    }
    return(do.call(plot.trellisk_tail, c(list(x$tail), args)))
  }
  level <- check_level(level)
  label <- check_count(label, "label")
  est <- x$tail$estimate
  fit <- fitted(x)
  ci <- lambda_interval(est, sqrt(x$tail$var), level)
  lower <- ci$lower
  upper <- ci$upper
  range <- range(0, 1, lower, upper, finite = TRUE)
  args <- list(...)
  defaults <- list(x = fit, y = est, xlim = range(0, 1, fit), ylim = range, pch = 20,
                   xlab = "fitted lambda", ylab = "estimated lambda",
                   main = sprintf("%s fit (%s family)",
                                  if (inherits(x, "trellisk_grouped_fit")) "Grouped" else "One-factor",
                                  x$family))
  defaults[names(args)] <- args
  do.call(graphics::plot.default, defaults)
  segments(fit, lower, fit, upper, col = "grey50")
  abline(0, 1, lty = 2)
  standardised <- (est - fit) / sqrt(x$tail$var)
  shown <- utils::head(order(abs(standardised), decreasing = TRUE, na.last = NA), label)
  if (length(shown)) {
    graphics::text(fit[shown], est[shown], names(est)[shown], pos = ifelse(standardised[shown] > 0, 3, 1),
                   cex = 0.75, col = "firebrick")
  }
  invisible(data.frame(fitted = fit, estimate = est, lower = lower, upper = upper,
                       std.residual = unname(standardised), row.names = names(est)))
}

#' @rdname trellisk_fit
#' @importFrom stats simulate
#' @export
simulate.trellisk_fit <- function(object, nsim = 1, seed = NULL, block = Inf, blocks = object$n,
                                  margins = NULL, uncertainty = FALSE, ...) {
  nsim <- check_count(nsim, "nsim")
  block <- check_block_or_limit(block)
  blocks <- check_count(blocks, "blocks")
  if (!is.null(margins)) check_gev_margins(margins)
  if (!isTRUE(uncertainty) && !isFALSE(uncertainty)) {
    fail("`uncertainty` must be TRUE or FALSE, not ", describe(uncertainty))
  }
  check_memory(simulate_need(blocks, object$d, nsim),
               c("simulate() of ", format(nsim, big.mark = ",", scientific = FALSE),
                 " samples of ", blocks, " x ", object$d),
               "use a smaller nsim or fewer blocks, or simulate in batches")
  draw <- event_set_drawer(object, margins, uncertainty, blocks, block)
  # The convention of stats::simulate(): a given seed leaves R's stream
  # where it was.
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = globalenv())
  } else {
    saved <- get(".Random.seed", envir = globalenv())
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
  }
  out <- lapply(seq_len(nsim), function(i) draw())
  attr(out, "seed") <- state
  out
}
