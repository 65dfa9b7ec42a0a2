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
#' boundary count as fixed, as in the fit's own standard errors. Intervals
#' are normal on the logit scale, so that they stay inside \eqn{[0, 1]}, and
#' hold at `level`. They carry the sampling error of the fit only: the
#' probabilities are those of the model's extreme-value limit, which block
#' maxima of finite blocks only approach.
#'
#' @param object A fit from [fit_trellisk()], or a vector of \eqn{\theta}{theta}
#'   (named after the columns) with `family`: the model itself, without
#'   standard errors.
#' @param period Return periods \eqn{T > 1}, in blocks: the level of a
#'   column is its \eqn{1 - 1/T} quantile. One value for all columns, or one
#'   per column (of `columns` and then `given`); for `joint_exceedance()` a
#'   matrix with one such row per set of levels.
#' @param prob Non-exceedance probabilities in \eqn{(0, 1)} instead of
#'   `period`, in the same shapes. Give exactly one of `period` and `prob`.
#' @param columns The columns that must all exceed, by name or index; all by
#'   default.
#' @param given Columns, disjoint from `columns`, given to exceed: the result
#'   is then the conditional probability that `columns` all exceed given
#'   that `given` all exceed.
#' @param level The confidence level of the intervals.
#' @param family With a vector of \eqn{\theta}{theta}: the family, by name
#'   or code 1 to 4.
#'
#' @return `joint_exceedance()`: a data frame with one row per set of
#'   levels and the columns `probability`, `period` (the joint return
#'   period, `1 / probability`) and, for a fit, `std.error`, `lower` and
#'   `upper`. `exceedance_count()`: a data frame with one row per
#'   \eqn{k = 0, \dots, d}{k = 0, ..., d} and the columns `k`,
#'   `probability` (\eqn{P(N = k)}), `at_least` (\eqn{P(N \ge k)}{P(N >= k)})
#'   and, for a fit, `std.error` (of `probability`) and `lower`, `upper` (an
#'   interval for `at_least`).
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
                             level = 0.95, family = NULL) {
  check_given(missing(object))
  model <- exceedance_model(object, family)
  level <- check_level(level)
  cols <- check_columns(columns, model$names, "columns")
  cond <- if (is.null(given)) integer() else check_columns(given, model$names, "given")
  if (length(intersect(cols, cond))) {
    fail("`columns` and `given` must be disjoint, but both hold ",
         quoted(model$names[intersect(cols, cond)]))
  }
  all <- c(cols, cond)
  z <- check_levels(period, prob, length(all), matrix_ok = TRUE)
  rows <- lapply(seq_len(nrow(z)), function(r) {
    joint <- joint_probability(model$c[all], z[r, ])
    grad <- numeric(length(model$c))
    grad[all] <- joint$gradient
    p <- joint$probability
    if (length(cond)) {
      base <- joint_probability(model$c[cond], z[r, length(cols) + seq_along(cond)])
      base_grad <- numeric(length(model$c))
      base_grad[cond] <- base$gradient
      grad <- (grad * base$probability - p * base_grad) / base$probability^2
      p <- p / base$probability
    }
    list(p = p, grad = grad)
  })
  probability <- vapply(rows, `[[`, 0, "p")
  out <- data.frame(probability = probability, period = 1 / probability)
  if (!is.null(model$vcov)) {
    # In the loadings g = 1 - c.
    jac <- -do.call(rbind, lapply(rows, `[[`, "grad"))
    out <- cbind(out, exceedance_interval(probability, jac, model$vcov, level))
  }
  attr(out, "row.names") <- level_labels(period, prob, z)
  out
}

#' @rdname joint_exceedance
#' @export
exceedance_count <- function(object, period = NULL, prob = NULL, level = 0.95, family = NULL) {
  check_given(missing(object))
  model <- exceedance_model(object, family)
  level <- check_level(level)
  d <- length(model$c)
  z <- check_levels(period, prob, d, matrix_ok = FALSE)[1L, ]
  gradient <- !is.null(model$vcov)
  # The work: the shock counts kept at the highest level, times d^2 for
  # every distinct level (the derivatives and, with several levels, the
  # law above each), and as many doubles for the law above each level.
  states <- exceedance_states(max(z))
  levels <- length(unique(z))
  need <- exceedance_count_need(d, states, levels, gradient)
  check_memory(need, c("exceedance_count() over ", d, " columns",
                       if (gradient && levels > 1L) c(" with ", levels, " distinct periods")),
               if (levels > 1L) "use one period for all columns, or fewer distinct periods"
               else "use fewer columns")
  res <- .Call(Trellisk_exceedanceCountCPP, unname(model$c), unname(z), as.integer(gradient))
  probability <- res[, 1L]
  at_least <- rev(cumsum(rev(probability)))
  at_least[1L] <- 1
  out <- data.frame(k = 0:d, probability = probability, at_least = pmin(at_least, 1))
  if (gradient) {
    jac <- -res[, -1L, drop = FALSE]
    jac_at_least <- apply(jac, 2L, function(v) rev(cumsum(rev(v))))
    jac_at_least <- matrix(jac_at_least, d + 1L, d)
    jac_at_least[1L, ] <- 0
    se <- sqrt(pmax(rowSums((jac %*% model$vcov) * jac), 0))
    ci <- exceedance_interval(out$at_least, jac_at_least, model$vcov, level)
    out$std.error <- se
    out$lower <- ci$lower
    out$upper <- ci$upper
  }
  out
}

# c_j = f_j'(1) and the names of the columns, with the loadings' covariance
# for a fit (boundary loadings, NA there, held fixed).
exceedance_model <- function(object, family) {
  if (inherits(object, "trellisk_fit")) {
    if (!is.null(family)) fail("`family` is the fit's own (", object$family, "); leave it out")
    vcov <- unname(object$vcov_loadings)
    vcov[is.na(vcov)] <- 0
    return(list(c = 1 - unname(object$loadings), names = names(object$loadings), vcov = vcov))
  }
  if (is.null(family)) {
    fail("`object` must be a fit from fit_trellisk(), or a vector of theta with `family`")
  }
  code <- check_family(family)
  theta <- check_theta(object, code, arg = "object")
  d <- length(theta)
  list(c = generator(rep(1, d), unname(theta), code, "derivative"),
       names = default_names(names(theta), d), vcov = NULL)
}

# Columns by name or index, unique, as indices.
check_columns <- function(columns, nms, arg) {
  if (is.null(columns)) return(seq_along(nms))
  if (is.character(columns) && !anyNA(columns)) {
    idx <- match(columns, nms)
    if (anyNA(idx)) {
      fail("`", arg, "` names no column ", quoted(columns[is.na(idx)][1L]), "; the columns are ",
           quoted(utils::head(nms, 5L)), if (length(nms) > 5L) ", ..." else "")
    }
  } else if (is_number(columns) && !anyNA(columns) && all(columns == floor(columns)) &&
             all(columns >= 1) && all(columns <= length(nms))) {
    idx <- as.integer(columns)
  } else {
    fail("`", arg, "` must be column names or indices from 1 to ", length(nms), ", not ",
         describe(columns))
  }
  if (!length(idx)) fail("`", arg, "` must name at least one column")
  if (anyDuplicated(idx)) fail("`", arg, "` names column ", quoted(nms[idx[duplicated(idx)][1L]]),
                               " twice")
  idx
}

# -log of the non-exceedance probabilities: one row per set of levels, one
# column per column. The limit's sums need a level below 700 (a
# non-exceedance probability above exp(-700)).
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
  if (any(z > 700)) {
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

# The largest shock count kept: P(Poisson(mean) > s) < 1e-16, from the
# geometric bound on the terms after s.
exceedance_states <- function(mean) {
  s <- ceiling(mean)
  repeat {
    k <- s + 1
    ratio <- mean / (k + 1)
    if (ratio < 1 && -mean + k * log(mean) - lgamma(k + 1) - log1p(-ratio) < log(1e-16)) {
      return(s + 1)
    }
    s <- s + 1
  }
}

# P(every column exceeds) for the coefficients c and levels z, with its
# gradient in c: the Poisson mixture over the shock counts, level by level.
joint_probability <- function(c, z) {
  lv <- sort(unique(z))
  m <- length(lv)
  grp <- match(z, lv)
  states <- exceedance_states(max(lv))
  s <- seq_len(states) - 1L
  q <- vapply(seq_along(c), function(j) exceed_given(c[j], z[j], s), numeric(states))
  dq <- vapply(seq_along(c), function(j) exceed_slope(c[j], z[j], s), numeric(states))
  dim(q) <- dim(dq) <- c(states, length(c))
  h <- vapply(seq_len(m), function(i) apply(q[, grp == i, drop = FALSE], 1L, prod), numeric(states))
  dim(h) <- c(states, m)
  # The shocks of each stretch between levels: the law of S' given S.
  step <- lapply(seq_len(m), function(i) {
    mean <- lv[i] - if (i > 1L) lv[i - 1L] else 0
    t <- outer(s, s, function(a, b) ifelse(b >= a, stats::dpois(b - a, mean), 0))
    t
  })
  alpha <- matrix(0, states, m)
  v <- c(1, numeric(states - 1L))
  for (i in seq_len(m)) {
    alpha[, i] <- drop(v %*% step[[i]])
    v <- alpha[, i] * h[, i]
  }
  beta <- matrix(1, states, m)
  if (m > 1L) {
    for (i in (m - 1L):1L) beta[, i] <- drop(step[[i + 1L]] %*% (h[, i + 1L] * beta[, i + 1L]))
  }
  gradient <- numeric(length(c))
  for (i in seq_len(m)) {
    idx <- which(grp == i)
    weight <- alpha[, i] * beta[, i]
    for (t in seq_along(idx)) {
      others <- q[, idx[-t], drop = FALSE]
      rest <- if (ncol(others)) apply(others, 1L, prod) else rep(1, states)
      gradient[idx[t]] <- sum(weight * rest * dq[, idx[t]])
    }
  }
  list(probability = sum(v), gradient = gradient)
}

# The chance that a column exceeds given k shocks below its level, and its
# derivative in c, as the library computes them.
exceed_given <- function(c, z, k) {
  ifelse(k == 0, -expm1(-c * z), if (c == 0) 1 else -expm1(k * log(c) - c * z))
}

exceed_slope <- function(c, z, k) {
  e <- exp(-c * z)
  if (c == 0) return(ifelse(k == 0, z, ifelse(k == 1, -1, 0)))
  ifelse(k == 0, z * e, e * (z * c^k - k * c^(k - 1)))
}

# Standard errors by the delta method and logit-scale intervals of p.
exceedance_interval <- function(p, jac, vcov, level) {
  se <- sqrt(pmax(rowSums((jac %*% vcov) * jac), 0))
  z <- stats::qnorm((1 + level) / 2)
  inside <- p > 0 & p < 1
  half <- ifelse(inside, z * se / (p * (1 - p)), 0)
  logit <- ifelse(inside, stats::qlogis(p), 0)
  data.frame(std.error = se,
             lower = ifelse(inside, stats::plogis(logit - half), p),
             upper = ifelse(inside, stats::plogis(logit + half), p))
}

