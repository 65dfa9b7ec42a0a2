# joint_exceedance() at thresholds in the data's units.
#
# The thresholds become non-exceedance probabilities through each column's
# fitted GEV, p_j = F_j(x_j), and the joint probability is the fit's at
# those levels. Its error has two sources that the same blocks estimate:
# the loadings and the margins. Both estimates are, to first order, means
# of per-block influences over the same rows: the loadings' (g - g0 =
# sum_t psi_t / n, psi = Z W J B from the pairs' influences Z, the fit's
# weights W and its bread B) and each column's GEV's (its influences over
# its observed blocks). The joint probability's influence at block t is
# their sum through the gradient, v_t = P_g' psi_t + sum_j P_pj F_j'
# phi_jt, and its variance is that of a mean: sum_t v_t^2 / n^2, or the
# fit's Bartlett-weighted sum with serial = "hac".
threshold_exceedance <- function(object, threshold, margins, columns, given, level, family) {
  check_gev_margins(margins)
  model <- exceedance_model(object, family)
  if (is.null(columns) && is.null(given) && !is.null(names(threshold)) && !is.matrix(threshold)) {
    columns <- names(threshold)
  }
  if (is.matrix(threshold) && is.null(columns) && is.null(given) && !is.null(colnames(threshold))) {
    columns <- colnames(threshold)
  }
  cols <- check_columns(columns, model, "columns")
  cond <- check_given_columns(given, cols, model)
  all <- c(cols, cond)
  nms <- model_column_names(model, all)
  values <- threshold_matrix(threshold, length(all))
  prob <- threshold_prob(values, nms, margins)
  out <- joint_exceedance(object, prob = prob, columns = cols, given = if (length(cond)) cond,
                          level = level, family = family)
  attr(out, "row.names") <- threshold_labels(values, nms)
  if (is.null(model$vcov)) return(out)
  se <- threshold_se(object, margins, model, all, cond, -log(prob), nms)
  if (any(apply(prob, 1L, function(r) anyDuplicated(signif(r, 10)) > 0))) {
    warning("some thresholds sit at equal non-exceedance probabilities, where the joint ",
            "probability has a kink in the levels: its delta-method interval there ",
            "under-covers (about 0.85 for 0.95) and the estimate is biased low; if each ",
            "threshold is meant as its column's own T-block level, ask with `period = T` ",
            "instead, which the margins' error does not enter", call. = FALSE)
  }
  ci <- se_interval(out$probability, se, level)
  out$std.error <- ci$std.error
  out$lower <- ci$lower
  out$upper <- ci$upper
  out
}

threshold_matrix <- function(threshold, k) {
  if (!is.numeric(threshold) || !length(threshold) || anyNA(threshold) || any(!is.finite(threshold))) {
    fail("`threshold` must be finite numbers in the data's units, not ", describe(threshold))
  }
  if (is.matrix(threshold)) {
    if (ncol(threshold) == 1L) threshold <- matrix(threshold, nrow(threshold), k)
    if (ncol(threshold) != k) {
      fail("`threshold` has ", ncol(threshold), " columns; ", k, " are needed (one per column)")
    }
    return(unname(threshold))
  }
  if (length(threshold) != 1L && length(threshold) != k) {
    fail("`threshold` must be one value or one per column (", k, "), not ", length(threshold),
         " values; for several sets use a matrix with a row per set")
  }
  matrix(unname(threshold), 1L, k)
}

# The thresholds' non-exceedance probabilities under the columns' GEVs,
# each strictly inside (0, 1).
threshold_prob <- function(values, nms, margins) {
  prob <- copula_scale(structure(values, dimnames = list(NULL, nms)), margins)
  if (any(prob <= 0 | prob >= 1)) {
    fail("a threshold lies outside its column's fitted range (its GEV gives it probability ",
         "0 or 1 of being exceeded)")
  }
  prob
}

threshold_labels <- function(values, nms) {
  apply(values, 1L, function(r) paste(paste0(nms, " > ", format(r)), collapse = ", "))
}

# The standard errors of the joint probabilities at levels z (one row per
# set), from the loadings' and the margins' per-block influences.
threshold_se <- function(object, margins, model, all, cond, z, nms) {
  psi <- loading_influences(object, margins)
  n <- object$n
  k <- length(all)
  sub <- if (length(cond)) length(all) - length(cond) + seq_along(cond) else integer()
  cols <- margin_columns(nms, k, margins, "the fit")
  apply(z, 1L, function(zr) {
    row <- joint_row(model, all, cond, zr, zr[sub], TRUE)
    # d P / d g = -d P / d c, on the free loadings the influences cover.
    v <- drop(psi$influence %*% (-row$grad[psi$free]))
    prob_of <- function(zz) joint_row(model, all, cond, zz, zz[sub], FALSE)$p
    slopes <- vapply(seq_len(k), function(i) margin_slope(margins, cols[i], exp(-zr[i]), n), numeric(n))
    v <- drop(margin_law_influence(prob_of, zr, matrix(slopes, n), start = matrix(v)))
    sqrt(long_run_sum(v, object$lag)) / n
  })
}

# (f(x + h e_i) - f(x - h e_i)) / (2 h).
central_difference <- function(f, x, i, h) {
  up <- x
  down <- x
  up[i] <- x[i] + h
  down[i] <- x[i] - h
  (f(up) - f(down)) / (2 * h)
}

# Column j's per-block influence on F_j at its level p, on the scale of a
# mean over all n blocks: its GEV's influences (over its own observed
# blocks) through F_j's gradient.
margin_slope <- function(margins, j, p, n) {
  phi <- margin_influence(margins, j)
  drop(phi %*% gev_cdf_gradient(margins, j, p)) * n / margins$blocks[j]
}

# The gradient of F_j at its quantile for p, in (location, scale, shape).
gev_cdf_gradient <- function(margins, j, p) {
  par <- margins$coefficients[j, ]
  x <- gev_quantile(p, par[1L], par[2L], par[3L])
  cdf_at <- function(q) gev_cdf(x, q[1L], q[2L], q[3L])
  vapply(1:3, function(i) central_difference(cdf_at, par, i, 1e-6 * max(abs(par[i]), 1e-3)), 0)
}

# sum_t v_t^2, or with a Bartlett lag the kernel-weighted sum of the
# products of rows up to `lag` apart.
long_run_sum <- function(v, lag) {
  total <- sum(v * v)
  if (!isTRUE(lag > 0)) return(total)
  n <- length(v)
  for (l in seq_len(min(lag, n - 1L))) {
    total <- total + 2 * (1 - l / (lag + 1)) * sum(v[-seq_len(l)] * v[seq_len(n - l)])
  }
  total
}

# The loadings' per-block influences (n x free), psi = Z W J B, from the
# data kept by the margins: the fit's estimate is taken again from them
# (and must be the fit's, to the bit), and Z W J from the library's moments
# of the fit's weights at its loadings.
loading_influences <- function(object, margins) {
  if (!identical(object$weights, "diagonal")) {
    fail("standard errors at thresholds need a fit with diagonal weights so far")
  }
  x <- margins$data[, names(object$loadings), drop = FALSE]
  if (nrow(x) != object$n) {
    fail("the margins and the fit must come from the same blocks: the margins have ", nrow(x),
         " rows, the fit ", object$n)
  }
  est <- tail_estimate(x, object$margins, "diagonal", object$tail$min_rows, scaled = FALSE,
                       serial = object$serial, lag = object$lag)
  if (!identical(tail_values(est$estimate, "estimate"), tail_values(object$tail, "estimate"))) {
    fail("the margins' data do not give the fit's estimate: fit both to the same block maxima")
  }
  w <- 1 / tail_values(est$estimate, "var")
  w[!is.finite(w)] <- 0
  n <- object$n
  d <- object$d
  check_memory(8 * (3 * as.double(n) * (d + 1) + 2 * as.double(d)^2),
               c("standard errors at thresholds over n = ", n, " blocks"), "use fewer blocks")
  # H alone (and diag G), without the n x n G: no probes.
  moments <- .Call(Trellisk_fitProbeMomentsCPP, est$data, as.integer(object$margins == "ranks"), w,
                   unname(object$loadings), matrix(0, n, 0L), 0L)
  free <- which(!object$boundary)
  g <- unname(object$loadings)
  pairs <- pair_index(d)
  wm <- pair_matrix(w, pairs$a, pairs$b, d)
  jwj <- wm * tcrossprod(g)
  diag(jwj) <- drop(wm %*% g^2)
  bread <- safe_inverse(jwj[free, free, drop = FALSE])
  list(influence = moments[, free, drop = FALSE] %*% bread, free = free)
}

# exceedance_count() at thresholds in the data's units: the count at the
# GEVs' levels, its standard errors from the same per-block influences as
# the joint probability's, the slopes in the levels taken numerically.
threshold_count <- function(object, threshold, margins, columns, level, family) {
  check_gev_margins(margins)
  model <- exceedance_model(object, family, max_columns = exceedance_max_columns,
                            fun = "exceedance_count()")
  if (is.null(columns) && !is.null(names(threshold))) columns <- names(threshold)
  cols <- check_columns(columns, model, "columns")
  nms <- model_column_names(model, cols)
  values <- threshold_matrix(threshold, length(cols))
  if (nrow(values) != 1L) fail("`threshold` must be one set of thresholds for a count, not a matrix")
  prob <- threshold_prob(values, nms, margins)[1L, ]
  out <- exceedance_count(object, prob = unname(prob), columns = cols, level = level, family = family)
  if (is.null(model$vcov)) return(out)
  n <- object$n
  if (min(length(cols), n) > threshold_count_columns) {
    warning("standard errors of a count at thresholds are taken over at most ",
            threshold_count_columns, " columns or blocks so far; these are the dependence's alone",
            call. = FALSE)
    return(out)
  }
  z <- -log(prob)
  psi <- loading_influences(object, margins)
  count_at <- function(zz, gradient) .Call(Trellisk_exceedanceCountCPP, model$c[cols], zz, as.integer(gradient))
  res <- count_at(z, TRUE)
  grad_g <- matrix(0, nrow(res), model$d)
  grad_g[, cols] <- -res[, -1L, drop = FALSE]
  v <- psi$influence %*% t(grad_g[, psi$free, drop = FALSE])
  mcols <- margin_columns(nms, length(cols), margins, "the fit")
  law_at <- function(zz) count_at(zz, FALSE)[, 1L]
  slopes <- vapply(seq_along(cols), function(i) margin_slope(margins, mcols[i], prob[i], n), numeric(n))
  v <- margin_law_influence(law_at, z, matrix(slopes, n), start = v)
  at_least_v <- t(apply(v, 1L, function(r) rev(cumsum(rev(r)))))
  at_least_v[, 1L] <- 0
  se <- apply(v, 2L, function(col) sqrt(long_run_sum(col, object$lag))) / n
  se_at <- apply(at_least_v, 2L, function(col) sqrt(long_run_sum(col, object$lag))) / n
  ci <- se_interval(out$probability, se, level)
  ci_at <- se_interval(out$at_least, se_at, level)
  out$std.error <- ci$std.error
  out$lower <- ci$lower
  out$upper <- ci$upper
  out$at_least_se <- ci_at$std.error
  out$at_least_lower <- ci_at$lower
  out$at_least_upper <- ci_at$upper
  out
}
threshold_count_columns <- 2000L

# The margins' part of each block's influence on a law at levels z (a
# vector-valued law_at(z)): the law's derivative along that block's move of
# the levels, slopes[t, j] = d p_j at block t. One law per column (the
# slope in each level), or, with more columns than blocks, one per block
# (the slope along each block's direction), whichever is fewer; `by` forces
# one for the tests. The terms are added onto `start` (the loadings' part,
# n x the law's length), one column's or one block's at a time.
margin_law_influence <- function(law_at, z, slopes, by = NULL, start = NULL) {
  n <- nrow(slopes)
  k <- ncol(slopes)
  if (is.null(by)) by <- if (k <= n) "column" else "block"
  if (by == "column") {
    out <- if (is.null(start)) 0 else start
    for (i in seq_len(k)) {
      # d law / d p_i = d law / d z_i * d z_i / d p_i, z = -log p.
      dp <- central_difference(law_at, z, i, 1e-6 * max(z[i], 1e-8)) * (-exp(z[i]))
      out <- out + outer(slopes[, i], dp)
    }
    return(out)
  }
  out <- start
  for (t in seq_len(n)) {
    dz <- -exp(z) * slopes[t, ]
    # No level moves by more than 1e-6 of itself.
    size <- max(abs(dz) / pmax(z, 1e-8))
    row <- if (size == 0) 0 else {
      h <- 1e-6 / size
      (law_at(z + h * dz) - law_at(z - h * dz)) / (2 * h)
    }
    if (is.null(out)) out <- matrix(0, n, length(law_at(z)))
    out[t, ] <- out[t, ] + row
  }
  out
}
