#' Joint exceedances of return levels
#'
#' The chance that several columns exceed their T-year levels in the same
#' block, given that others do, or how many of all the columns exceed at
#' once, under the extreme-value limit of a fitted (or given) one-factor
#' model, with delta-method standard errors for a fit. A T-year level is the
#' \eqn{1 - 1/T} quantile of a column's block maximum, so these
#' probabilities live on the copula's scale and need no model of the
#' margins.
#'
#' @section The model's structure:
#' With \eqn{z_j = -\log p_j}{z_j = -log p_j} (\eqn{p_j} column \eqn{j}'s
#' non-exceedance probability, \eqn{1 - 1/T_j}) and
#' \eqn{c_j = f_j'(1) = 1 - g_j}, the limit's exponent is
#' \eqn{\sum_j c_j z_j + \int_0^\infty (1 - \prod_{j: z_j \ge t} c_j)\,dt}{sum_j c_j z_j + integral over t >= 0 of (1 - prod over j with z_j >= t of c_j)}.
#' So each column exceeds its level through a Poisson clock of its own (rate
#' \eqn{c_j z_j}) or through common shocks that arrive at unit rate on
#' \eqn{t \ge 0}{t >= 0}, each reaching column \eqn{j} (if
#' \eqn{z_j \ge t}{z_j >= t}) independently with probability \eqn{g_j}.
#' Given the shocks the columns are independent, so a joint exceedance is a
#' Poisson mixture of products, and the number of columns exceeding a
#' Poisson mixture of Poisson-binomial laws; the levels cut \eqn{t \ge 0}{t >= 0}
#' into stretches with independent Poisson counts of shocks. The sums are
#' exact up to the Poisson tail left out, below \eqn{10^{-16}}: no
#' inclusion-exclusion over subsets is needed, so any number of columns is
#' computed exactly.
#'
#' With one period for all columns, `exceedance_count()` costs of the order
#' of \eqn{d^2} operations per shock count kept (a few for long periods),
#' its standard errors included: the derivative of a Poisson-binomial law in
#' one column's probability is a difference of the law without that column.
#' With different periods the joint law of the count and the shocks is
#' carried from level to level, exactly, at a cost that grows with the
#' number of distinct periods (of the order of \eqn{d^2} per distinct
#' period and shock count).
#'
#' @section Standard errors:
#' For a fit, the standard errors come from the delta method with the
#' covariance of the loadings (`fit$vcov_loadings`); loadings on the
#' boundary count as fixed, as in the fit's own standard errors. A free
#' loading whose covariance the fit could not give (`NA` in
#' `vcov_loadings`, as when its objective is flat along some direction of
#' the loadings, e.g. loadings identified only through their product) is not
#' taken as fixed: every result that depends on it has an `NA` standard
#' error and interval, with a warning that names it. Intervals are normal on
#' the logit scale, so that they stay inside \eqn{[0, 1]}, and hold at
#' `level`; they are computed from the relative gradient, so that a small
#' probability keeps its interval. A probability below the smallest normal
#' double (about \eqn{2.2 \times 10^{-308}}{2.2e-308}, e.g. at `period =
#' 1e308`) has lost its digits to underflow (it may be 0): its standard error
#' and interval are `NA`, with a warning. They carry the sampling error of
#' the fit only: the probabilities are those of the model's extreme-value
#' limit, which block maxima of finite blocks only approach.
#'
#' @section Thresholds in the data's units:
#' `joint_exceedance(fit, threshold = c(A = 120, B = 80), margins = m)` is
#' the probability that A exceeds 120 and B 80 (in their units) in the same
#' block: each threshold becomes its column's non-exceedance probability
#' under the fitted GEV ([copula_scale()]), and the answer is the fit's at
#' those levels. Its standard error carries both the margins' error and the
#' dependence's, and their correlation: both estimates are means of
#' per-block influences over the same blocks (the loadings' through the
#' fit's weights and bread, each GEV's from its fit), so the probability's
#' influence at each block is their sum through its gradient, and its
#' variance that of a mean (Bartlett-weighted with the fit's lag under
#' `serial = "hac"`). `margins` must be fitted to the same block maxima as
#' the fit (checked: the fit's estimate is taken again from the margins'
#' data), with diagonal weights. `exceedance_count(fit, threshold =, margins
#' =)` counts the columns over their thresholds the same way; the levels'
#' slopes are taken numerically, one count per column or, with more columns
#' than blocks, one per block along its move of the levels (whichever is
#' fewer, at most 2000 so far: beyond, a warning says the standard errors
#' are the dependence's alone). Where two thresholds sit at the same
#' non-exceedance probability the joint probability has a kink in the
#' levels (it peaks there), so the margins' error pulls the estimate down
#' and the delta-method interval is not valid: a warning says so. Measured
#' for two columns at their true 20-block levels (200 replicates): 95%
#' intervals covered 0.915 and 0.860 at \eqn{n = 100}{n = 100} and 400 on this model and
#' 0.850 and 0.825 on a logistic one, with the estimate 7-20% low;
#' percentile and basic intervals from draws of the parameters did no
#' better (0.78; 0.93 falling to 0.88; \code{bench/study-equal-levels.R}). If each threshold is meant as its
#' column's own T-block level, ask with `period = T` instead: that answer
#' is on the copula's scale, and the margins' error does not enter it.
#'
#' @section Groups:
#' With `groups` and `group_theta` (a vector of \eqn{\theta}{theta}) the answers are
#' the grouped model's, exact: at one level for all the columns concerned, a
#' Poisson mixture over the common shocks of the convolution over groups of
#' each group's mixture over the shocks that reach it (those common shocks
#' that do, and its own) of Poisson-binomial laws, sums of positive terms.
#' At different levels the shocks arrive on \eqn{t \ge 0}{t >= 0} as for the
#' one-factor model (common ones at unit rate, each reaching group \eqn{k}
#' with probability \eqn{\gamma_k}{gamma_k}, the group's own at rate
#' \eqn{1 - \gamma_k}{1 - gamma_k}, a shock at \eqn{t} reaching column
#' \eqn{j} of a reached group only if \eqn{z_j \ge t}{z_j >= t}); the
#' mixture is then over the common shocks of every stretch between
#' distinct levels, each group's law carried from stretch to stretch, and
#' its size grows as the product of the stretches' shock counts kept: a
#' few distinct periods (mixtures over more than 20 000 such counts are
#' refused).
#' A grouped fit ([fit_trellisk()] with `groups`) gives the same answers at
#' its parameters, with delta-method standard errors from its covariance of
#' the loadings and free shares through the laws' exact derivatives in
#' them (given the shocks the columns are independent, so a law without one
#' column is the law deconvolved by that column's Bernoulli; a share moves
#' only its group's law of the shocks that reach it), at a cost of the
#' order of the shock counts kept times \eqn{d^2}{d^2}. At different
#' periods the gradient is taken numerically, over at most 100 parameters
#' (the columns' loadings and their groups' shares) so far; beyond, the
#' standard errors are `NA` with a warning. Thresholds in the data's units
#' are not available for groups yet.
#'
#' @section A pair on its own:
#' Two stations need no model: in the extreme-value limit a pair's law at
#' equal levels is set by its coefficient alone,
#' \eqn{P(\textrm{both exceed}) = 1 - 2p + p^{2 - \lambda}}{P(both exceed) = 1 - 2 p + p^(2 - lambda)}
#' (\eqn{p = 1 - 1/T}). `joint_exceedance()` of an estimate from
#' [tail_dependence()] answers this for the pair named by `columns` (two
#' columns, or one with one in `given` for the conditional probability),
#' at equal periods only (at unequal ones the coefficient does not pin the
#' law down), with the delta-method standard error from the estimate's own
#' (so `serial = "hac"` there carries over) and the same logit-scale
#' intervals. An estimate outside \eqn{[0, 1]} is taken at the nearer end.
#'
#' @section Cost:
#' `joint_exceedance()` costs of the order of \eqn{d} operations per shock
#' count kept and per set of levels, with memory of the order of \eqn{d}
#' for a vector of \eqn{\theta}{theta} (which needs no gradient); for a fit
#' the gradient costs as much again and the delta method \eqn{d^2}{d^2} per
#' set of levels. `exceedance_count()` takes at most 46341 columns. Requests
#' whose memory would not fit in what is available are refused before
#' anything large is made, and both functions stop within tens of
#' milliseconds at an interrupt or a time limit.
#'
#' @param object A fit from [fit_trellisk()], or a vector of \eqn{\theta}{theta}
#'   (named after the columns) with `family`: the model itself, without
#'   standard errors. For `joint_exceedance()` also an estimate from
#'   [tail_dependence()], for one pair (see A pair on its own).
#' @param period Return periods \eqn{T > 1}, in blocks: the level of a
#'   column is its \eqn{1 - 1/T} quantile. One value for all columns, or one
#'   per column (of `columns` and then `given`); for `joint_exceedance()` a
#'   matrix with one such row per set of levels.
#' @param prob Non-exceedance probabilities in \eqn{(0, 1)} instead of
#'   `period`, in the same shapes. Give exactly one of `period` and `prob`.
#' @param columns The columns that must all exceed, by name or index; all by
#'   default. For `exceedance_count()`, the columns whose exceedances are
#'   counted (the standard errors still carry the fit's covariance of their
#'   loadings).
#' @param given Columns, disjoint from `columns`, given to exceed: the result
#'   is then the conditional probability that `columns` all exceed given
#'   that `given` all exceed.
#' @param level The confidence level of the intervals.
#' @param family With a vector of \eqn{\theta}{theta}: the family, by name
#'   or code 1 to 4.
#' @param groups,group_theta With a vector of \eqn{\theta}{theta}: the grouped
#'   model of [rtrellisk_ev()] (see Groups).
#' @param threshold Instead of `period` or `prob`:
#'   thresholds in the data's units, one value for all columns or one per
#'   column (named after the columns, which then need not be given in
#'   `columns`), or a matrix with one row per set; with `margins`. See
#'   Thresholds in the data's units.
#' @param margins With `threshold`: a fit from [fit_margins()] to the same
#'   block maxima as the fit.
#'
#' @return `joint_exceedance()`: a data frame with one row per set of
#'   levels and the columns `probability`, `period` (the joint return
#'   period, `1 / probability`) and, for a fit, `std.error`, `lower` and
#'   `upper`. `exceedance_count()`: a data frame with one row per
#'   \eqn{k = 0, \dots, d}{k = 0, ..., d} and the columns `k`,
#'   `probability` (\eqn{P(N = k)}) and, for a fit, its `std.error`,
#'   `lower` and `upper`, then `at_least` (\eqn{P(N \ge k)}{P(N >= k)}) and,
#'   for a fit, its own `at_least_se`, `at_least_lower` and `at_least_upper`.
#'   \eqn{N} counts the exceedances among `columns` (all by default).
#'
#' @seealso [fit_trellisk()], [ptrellisk_ev()] for the model's distribution
#'   function itself.
#' @export
#' @examples
#' set.seed(1)
#' theta <- c(a = 0.5, b = 0.6, c = 0.7, d = 0.8, e = 0.9)
#' y <- rtrellisk_ev(300, theta, "linear", block = Inf)
#' fit <- fit_trellisk(y, "linear")
#' # All five exceed their 100-year levels in the same year:
#' joint_exceedance(fit, period = 100)
#' # b exceeds its 50-year level, given that a does:
#' joint_exceedance(fit, period = 50, columns = "b", given = "a")
#' # How many of the five exceed their 50-year level at once:
#' exceedance_count(fit, period = 50)
#' # The model itself, for several periods:
#' joint_exceedance(theta, period = cbind(10, 10, 10, 10, 10), family = "linear")
joint_exceedance <- function(object, period = NULL, prob = NULL, columns = NULL, given = NULL,
                             level = 0.95, family = NULL, threshold = NULL, margins = NULL,
                             groups = NULL, group_theta = NULL) {
  check_given(missing(object))
  if (!is.null(groups) || !is.null(group_theta)) {
    return(grouped_joint(object, period, prob, columns, given, family, groups, group_theta))
  }
  if (inherits(object, "trellisk_grouped_fit")) {
    if (!is.null(threshold) || !is.null(margins)) fail("thresholds of a grouped fit are not available yet")
    return(grouped_fit_joint(object, period, prob, columns, given, check_level(level)))
  }
  if (!is.null(threshold) || !is.null(margins)) {
    if (is.null(threshold) || is.null(margins) || !is.null(period) || !is.null(prob)) {
      fail("thresholds in the data's units need `threshold` and `margins` (a fit_margins() fit), ",
           "without `period` or `prob`")
    }
    return(threshold_exceedance(object, threshold, margins, columns, given, check_level(level),
                                family))
  }
  if (inherits(object, "trellisk_tail")) {
    if (!is.null(family)) fail("`family` has no place with an estimate; leave it out")
    return(pair_exceedance(object, period, prob, columns, given, check_level(level)))
  }
  model <- exceedance_model(object, family)
  level <- check_level(level)
  cols <- check_columns(columns, model, "columns")
  cond <- check_given_columns(given, cols, model)
  all <- c(cols, cond)
  z <- check_levels(period, prob, length(all), matrix_ok = TRUE)
  gradient <- !is.null(model$vcov)
  states <- exceedance_states(max(z))
  distinct <- if (gradient) max(apply(z, 1L, function(r) length(unique(r)))) else 1L
  check_memory(joint_exceedance_need(length(all), model$d, nrow(z), states, distinct, gradient,
                          !is.null(model$known)),
               c("joint_exceedance() over ", length(all), " columns",
                 if (gradient) " with standard errors"),
               if (gradient) "use fewer columns or fewer distinct periods"
               else "use fewer columns")
  sub <- length(cols) + seq_along(cond)
  rows <- lapply(seq_len(nrow(z)), function(r) {
    joint_row(model, all, cond, z[r, ], z[r, sub], gradient)
  })
  probability <- vapply(rows, `[[`, 0, "p")
  out <- data.frame(probability = probability, period = 1 / probability)
  labels <- level_labels(period, prob, z)
  if (!gradient) {
    attr(out, "row.names") <- labels
    return(out)
  }
  # In the loadings g = 1 - c; the sign does not change a standard error.
  jac <- do.call(rbind, lapply(rows, `[[`, "grad"))
  se <- delta_se(probability, function(i) jac[i, , drop = FALSE], model)
  warn_no_se(se, model, labels)
  out <- cbind(out, logit_interval(probability, se, level))
  attr(out, "row.names") <- labels
  out
}

#' @rdname joint_exceedance
#' @export
exceedance_count <- function(object, period = NULL, prob = NULL, columns = NULL, level = 0.95,
                             family = NULL, groups = NULL, group_theta = NULL, threshold = NULL,
                             margins = NULL) {
  check_given(missing(object))
  if (!is.null(threshold) || !is.null(margins)) {
    if (is.null(threshold) || is.null(margins) || !is.null(period) || !is.null(prob)) {
      fail("thresholds in the data's units need `threshold` and `margins` (a fit_margins() fit), ",
           "without `period` or `prob`")
    }
    return(threshold_count(object, threshold, margins, columns, check_level(level), family))
  }
  if (!is.null(groups) || !is.null(group_theta)) {
    return(grouped_count(object, period, prob, columns, family, groups, group_theta))
  }
  if (inherits(object, "trellisk_grouped_fit")) {
    return(grouped_fit_count(object, period, prob, columns, check_level(level)))
  }
  model <- exceedance_model(object, family, max_columns = exceedance_max_columns,
                            fun = "exceedance_count()")
  level <- check_level(level)
  cols <- check_columns(columns, model, "columns")
  m <- length(cols)
  z <- check_levels(period, prob, m, matrix_ok = FALSE)[1L, ]
  gradient <- !is.null(model$vcov)
  levels <- length(unique(z))
  check_memory(exceedance_count_need(m, exceedance_states(max(z)), levels, gradient, !is.null(model$known)),
               c("exceedance_count() over ", m, " columns",
                 if (gradient) c(" with standard errors",
                                 if (levels > 1L) c(" and ", levels, " distinct periods"))),
               if (gradient && levels > 1L) "use one period for all columns, or fewer distinct periods"
               else "use fewer columns")
  res <- .Call(Trellisk_exceedanceCountCPP, model$c[cols], unname(z), as.integer(gradient))
  probability <- res[, 1L]
  out <- data.frame(k = 0:m, probability = probability, at_least = at_least_law(probability))
  if (!gradient) return(out)
  # The derivatives over the chosen columns, placed among all the fit's
  # loadings, as the delta method takes them.
  slopes <- function(i) {
    if (m == model$d) return(res[i, -1L, drop = FALSE])
    g <- matrix(0, length(i), model$d)
    g[, cols] <- res[i, -1L, drop = FALSE]
    g
  }
  both <- count_se(probability, out$at_least, slopes, model)
  se <- both$exactly
  se_at_least <- both$at_least
  warn_no_se(list(se = c(se$se, se_at_least$se), blind = c(se$blind, se_at_least$blind),
                  tiny = c(se$tiny, se_at_least$tiny)),
             # Either may underflow without the other.
             model, c(paste0("P(N = ", 0:m, ")"), paste0("P(N >= ", 0:m, ")")))
  ci <- logit_interval(probability, se, level)
  ci_at_least <- logit_interval(out$at_least, se_at_least, level)
  data.frame(k = out$k, probability = probability, std.error = ci$std.error, lower = ci$lower,
             upper = ci$upper, at_least = out$at_least, at_least_se = ci_at_least$std.error,
             at_least_lower = ci_at_least$lower, at_least_upper = ci_at_least$upper)
}

# P(columns `all` exceed | columns `cond` exceed) at the levels `z` (of
# `all`, `cond` last, whose own are `z_cond`), from the library's joint
# probability, and with `gradient` its derivatives in all d coefficients.
joint_row <- function(model, all, cond, z, z_cond, gradient) {
  joint <- .Call(Trellisk_jointExceedanceCPP, model$c[all], z, as.integer(gradient))
  p <- joint[1L]
  base <- if (length(cond)) .Call(Trellisk_jointExceedanceCPP, model$c[cond], z_cond,
                                  as.integer(gradient))
  if (!gradient) return(list(p = if (length(cond)) p / base[1L] else p))
  grad <- numeric(model$d)
  grad[all] <- joint[-1L]
  if (length(cond)) {
    base_grad <- numeric(model$d)
    base_grad[cond] <- base[-1L]
    grad <- (grad * base[1L] - p * base_grad) / base[1L]^2
    p <- p / base[1L]
  }
  list(p = p, grad = grad)
}

# The library's limit on the count's columns: its result with derivatives
# is a (d + 1) x (d + 1) matrix, whose entries an int must index.
exceedance_max_columns <- 46341L

# R's evaluator looks at interrupts and time limits only every thousand or
# so steps, which a loop of few long steps (a block of a matrix product)
# can stretch to many seconds; Sys.sleep(0) runs that look at once.
check_interrupts <- function() Sys.sleep(0)

# c_j = f_j'(1) with the names the columns were given (NULL for none; the
# default names "V1", ... are made only where a column is asked for by
# name) and, for a fit, the covariance of the loadings: where it has NA, of
# the `known` loadings only, the boundary loadings held fixed (left out),
# and the free loadings the fit gives no covariance (NA) marked `unknown`,
# so that every result that depends on them is NA downstream. A vector of
# theta longer than `max_columns` is refused by the user's argument before
# anything is made.
exceedance_model <- function(object, family, max_columns = Inf, fun = NULL) {
  if (inherits(object, "trellisk_fit")) {
    if (!is.null(family)) fail("`family` is the fit's own (", object$family, "); leave it out")
    vcov <- object$vcov_loadings
    d <- length(object$loadings)
    unknown <- logical(d)
    known <- NULL
    # Without any NA the fit's own matrix serves, uncopied.
    if (anyNA(vcov)) {
      boundary <- unname(object$boundary)
      known <- which(!boundary & !is.na(diag(vcov)))
      bad <- rowSums(is.na(vcov[known, known, drop = FALSE])) > 0
      known <- known[!bad]
      vcov <- vcov[known, known, drop = FALSE]
      unknown <- !boundary
      unknown[known] <- FALSE
    }
    return(list(c = 1 - unname(object$loadings), names = names(object$loadings), d = d,
                vcov = vcov, known = known, unknown = unknown))
  }
  if (is.null(family)) {
    fail("`object` must be a fit from fit_trellisk(), or a vector of theta with `family`")
  }
  code <- check_family(family)
  if (is_number(object) && length(object) > max_columns) {
    fail("`object` has ", format(length(object), big.mark = " ", scientific = FALSE),
         " values of theta; ", fun, " counts at most ",
         format(max_columns, big.mark = " "), " columns")
  }
  theta <- check_theta(object, code, arg = "object")
  d <- length(theta)
  list(c = generator(rep(1, d), unname(theta), code, "derivative"), names = names(theta), d = d,
       vcov = NULL)
}

# The names of columns `idx`, "V<j>" where none was given.
model_column_names <- function(model, idx) {
  nms <- if (is.null(model$names)) rep.int("", length(idx)) else model$names[idx]
  blank <- is.na(nms) | !nzchar(nms)
  nms[blank] <- paste0("V", idx[blank])
  nms
}

# Columns by name or index, unique, as indices. A name must pick one
# column: a name that several columns carry is refused, not read as the
# first of them.
check_columns <- function(columns, model, arg) {
  d <- model$d
  if (is.null(columns)) return(seq_len(d))
  if (is.character(columns) && !anyNA(columns)) {
    nms <- default_names(model$names, d)
    idx <- match(columns, nms)
    if (anyNA(idx)) {
      fail("`", arg, "` names no column ", quoted(columns[is.na(idx)][1L]), "; the columns are ",
           quoted(utils::head(nms, 5L)), if (d > 5L) ", ..." else "")
    }
    carried <- nms[nms %in% columns]
    shared <- unique(carried[duplicated(carried)])
    if (length(shared)) {
      where <- which(nms == shared[1L])
      fail("`", arg, "` names ", quoted(shared), ", which ",
           if (length(shared) == 1L) "several columns carry"
           else "are each carried by several columns",
           " (", quoted(shared[1L]), " is columns ", paste(utils::head(where, 5L), collapse = ", "),
           if (length(where) > 5L) ", ..." else "", "); give the columns by index instead")
    }
  } else if (is_number(columns) && !anyNA(columns) && all(columns == floor(columns)) &&
             all(columns >= 1) && all(columns <= d)) {
    idx <- as.integer(columns)
  } else {
    fail("`", arg, "` must be column names or indices from 1 to ", d, ", not ",
         describe(columns))
  }
  if (!length(idx)) fail("`", arg, "` must name at least one column")
  if (anyDuplicated(idx)) {
    fail("`", arg, "` names column ", quoted(model_column_names(model, idx[duplicated(idx)][1L])),
         " twice")
  }
  idx
}

# `given` as indices (none for NULL), disjoint from the columns `cols`.
check_given_columns <- function(given, cols, model) {
  cond <- if (is.null(given)) integer() else check_columns(given, model, "given")
  both <- intersect(cols, cond)
  if (length(both)) {
    fail("`columns` and `given` must be disjoint, but both hold ",
         quoted(model_column_names(model, both)))
  }
  cond
}

# -log of the non-exceedance probabilities: one row per set of levels, one
# column per column. The library's sums need a level of at most 700 (a
# non-exceedance probability of at least exp(-700)), as it states it.
check_levels <- function(period, prob, k, matrix_ok) {
  if (is.null(period) == is.null(prob)) {
    fail("give exactly one of `period` (return periods T > 1) and `prob` (non-exceedance ",
         "probabilities in (0, 1))")
  }
  arg <- if (is.null(prob)) "period" else "prob"
  v <- if (is.null(prob)) period else prob
  if (!is_number(v) || !length(v) || anyNA(v) || any(!is.finite(v))) {
    fail("`", arg, "` must be finite numbers, not ", describe(v))
  }
  if (is.null(prob) && any(v <= 1)) fail("`period` must be above 1 (in blocks), not ", describe(v[v <= 1][1L]))
  if (!is.null(prob) && any(v <= 0 | v >= 1)) {
    fail("`prob` must lie strictly between 0 and 1, not ", describe(v[v <= 0 | v >= 1][1L]))
  }
  if (is.matrix(v)) {
    if (!matrix_ok) fail("`", arg, "` must be one value, or one per column, not a matrix")
    if (ncol(v) == 1L) v <- matrix(v, nrow(v), k)
    if (ncol(v) != k) fail("`", arg, "` has ", ncol(v), " columns; ", k, " are needed (one per column)")
  } else {
    if (length(v) != 1L && length(v) != k) {
      fail("`", arg, "` must be one value or one per column (", k, "), not ", length(v), " values",
           if (matrix_ok) "; for several sets of levels use a matrix with a row per set" else "")
    }
    v <- matrix(v, 1L, k)
  }
  z <- if (is.null(prob)) -log1p(-1 / v) else -log(v)
  if (any(z > kernel_size("max_level"))) {
    fail("`", arg, "` asks for a level beyond what the limit's sums can tell (a non-exceedance ",
         "probability below exp(-700))")
  }
  dim(z) <- dim(v)
  z
}

level_labels <- function(period, prob, z) {
  v <- if (is.null(prob)) period else prob
  key <- if (is.null(prob)) "T = " else "p = "
  if (!is.matrix(v)) v <- matrix(v, 1L)
  apply(v, 1L, function(r) {
    u <- unique(r)
    paste0(key, if (length(u) == 1L) format(u) else paste(format(r), collapse = ", "))
  })
}

# The number of shock counts the library keeps, for the memory budgets:
# P(Poisson(mean) > s) below its tail cut, from the geometric bound on the
# terms after s.
exceedance_states <- function(mean) {
  s <- ceiling(mean)
  repeat {
    k <- s + 1
    ratio <- mean / (k + 1)
    if (ratio < 1 && -mean + k * log(mean) - lgamma(k + 1) - log1p(-ratio) < log(kernel_size("tail"))) {
      return(s + 1)
    }
    s <- s + 1
  }
}

# Delta-method standard errors of p, the rows of whose gradient in the
# loadings rows_of(i) gives (the sign does not matter), from the relative
# gradient (gradient / p): squares of a small probability's gradient would
# underflow to 0. The products run in blocks of rows of about 2^24
# multiply-adds, from the last block to the first, with a look at
# interrupts between them. Where a result
# depends on a loading without a covariance (`blind`), or lies below the
# smallest normal double (`tiny`, its digits lost), its standard error is NA.
delta_se <- function(p, rows_of, model) {
  n <- length(p)
  d <- model$d
  rel <- numeric(n)
  blind <- logical(n)
  block <- max(1L, as.integer(2^24 %/% max(1, d)^2))
  unknown <- which(model$unknown)
  for (start in rev(seq.int(1L, n, by = block))) {
    i <- start:min(n, start + block - 1L)
    g <- rows_of(i)
    if (length(unknown)) blind[i] <- rowSums(g[, unknown, drop = FALSE] != 0) > 0
    if (!is.null(model$known)) g <- g[, model$known, drop = FALSE]
    g <- g / p[i]
    rel[i] <- sqrt(pmax(rowSums((g %*% model$vcov) * g), 0))
    check_interrupts()
  }
  tiny <- !(p >= .Machine$double.xmin)
  se <- p * rel
  se[blind | tiny] <- NA_real_
  list(se = se, rel = rel, blind = blind, tiny = tiny)
}

# The delta method's standard errors of P(N = k) and of P(N >= k) from one
# product: with V = F F' (F from V's pivoted Cholesky factor), the row
# r_k = (G_k / p_k) F, G_k the gradient of p_k = P(N = k), has the norm of
# p_k's relative standard error. The gradient of A_k = P(N >= k) is the sum
# of those of p_i, i >= k, so its relative row c_k = (G_k + A_{k+1} ...) / A_k
# follows from the last k back: c_k = (p_k / A_k) r_k + (A_{k+1} / A_k)
# c_{k+1}, every factor in [0, 1], so that neither tiny probabilities nor
# their gradients underflow. Rows come a block at a time from the last;
# A_0 = 1 whatever the loadings.
count_se <- function(p, at_least, slopes, model) {
  n <- length(p)
  factor <- vcov_factor(model$vcov)
  unknown <- which(model$unknown)
  block <- max(1L, as.integer(2^24 %/% max(1, model$d)^2))
  rel <- rel_at <- numeric(n)
  blind <- blind_at <- logical(n)
  carry <- numeric(ncol(factor))
  carry_blind <- FALSE
  for (start in rev(seq.int(1L, n, by = block))) {
    i <- start:min(n, start + block - 1L)
    g <- slopes(i)
    if (length(unknown)) blind[i] <- rowSums(g[, unknown, drop = FALSE] != 0) > 0
    if (!is.null(model$known)) g <- g[, model$known, drop = FALSE]
    r <- (g / p[i]) %*% factor
    rel[i] <- row_norms(r)
    for (k in rev(seq_along(i))) {
      row <- i[k]
      own <- if (p[row] > 0 && all(is.finite(r[k, ]))) (p[row] / at_least[row]) * r[k, ] else 0
      beyond <- if (row < n) at_least[row + 1L] / at_least[row] else 0
      carry <- own + beyond * carry
      rel_at[row] <- row_norms(matrix(carry, 1L))
      carry_blind <- carry_blind || blind[row]
      blind_at[row] <- carry_blind
    }
    check_interrupts()
  }
  rel_at[1L] <- 0
  blind_at[1L] <- FALSE
  list(exactly = se_parts(p, rel, blind), at_least = se_parts(at_least, rel_at, blind_at))
}

# F with F F' = V, from the pivoted Cholesky factor (V may be singular).
vcov_factor <- function(v) {
  if (!length(v)) return(matrix(0, 0L, 0L))
  r <- suppressWarnings(chol(v, pivot = TRUE))
  rank <- attr(r, "rank")
  f <- matrix(0, nrow(v), rank)
  f[attr(r, "pivot"), ] <- t(r[seq_len(rank), , drop = FALSE])
  f
}

# Each row's Euclidean norm, scaled first so that the squares of tiny
# gradients do not underflow.
row_norms <- function(x) {
  if (!ncol(x)) return(numeric(nrow(x)))
  top <- apply(abs(x), 1L, max)
  out <- top * sqrt(rowSums((x / pmax(top, .Machine$double.xmin))^2))
  out[top == 0] <- 0
  out
}

se_parts <- function(p, rel, blind) {
  tiny <- !(p >= .Machine$double.xmin)
  se <- p * rel
  se[blind | tiny] <- NA_real_
  list(se = se, rel = rel, blind = blind, tiny = tiny)
}

# P(N >= k) from P(N = k): reverse cumulative sums, exactly 1 at k = 0.
at_least_law <- function(probability) {
  at_least <- pmin(rev(cumsum(rev(probability))), 1)
  at_least[1L] <- 1
  at_least
}

# logit_interval() from standard errors alone (NA where there is none).
se_interval <- function(p, se, level) logit_interval(p, list(se = se, rel = se / p), level)

# Intervals normal on the logit scale, whose half-width z se / (p (1 - p))
# is z rel / (1 - p); NA where the standard error is.
logit_interval <- function(p, s, level) {
  q <- stats::qnorm((1 + level) / 2)
  inside <- p > 0 & p < 1
  half <- q * s$rel / (1 - p)
  logit <- stats::qlogis(p)
  lower <- ifelse(inside, stats::plogis(logit - half), p)
  upper <- ifelse(inside, stats::plogis(logit + half), p)
  none <- is.na(s$se)
  lower[none] <- NA_real_
  upper[none] <- NA_real_
  data.frame(std.error = s$se, lower = lower, upper = upper)
}

# One warning for each reason standard errors are NA.
warn_no_se <- function(s, model, labels) {
  if (any(s$blind)) {
    warning("standard errors and intervals are NA where they depend on the loadings of ",
            quoted(model_column_names(model, which(model$unknown))), ": the fit gives these free ",
            "loadings no covariance (NA in `vcov_loadings`), as its objective is flat along ",
            "some direction of them (e.g. loadings identified only through their product); ",
            "they are not held fixed", call. = FALSE)
  }
  tiny <- unique(labels[s$tiny & !s$blind])
  if (length(tiny)) {
    shown <- paste(utils::head(tiny, 5L), collapse = ", ")
    if (length(tiny) > 5L) shown <- paste0(shown, " and ", length(tiny) - 5L, " more")
    warning("standard errors and intervals are NA at ", shown, ": the probability there lies ",
            "below the smallest normal double (", format(.Machine$double.xmin, digits = 3L),
            "), where underflow has taken its digits", call. = FALSE)
  }
}

