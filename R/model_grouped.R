# The grouped model of the pairs' tail dependence (see fit_model.R for what
# a model provides, groups.R for its structure): a loading g_j per column
# and a share gamma_k per group, lambda_ab = g_a g_b within a group and
# g_a gamma_k gamma_l g_b across groups k and l.
#
# Not every share is identified. A group of one column has no pair within
# it, so its share and its column's loading enter only as their product:
# the share is held at 1 (the column hangs on the common factor itself, its
# loading taking the product). With two groups every pair across them has
# the factor gamma_1 gamma_2, identified only as a product: the second
# group's share is held at 1 (the first group's factor then carries their
# product). From three groups on, the others are identified. Held shares
# are not parameters; free ones follow the loadings in psi.
grouped_model <- function(structure) {
  force(structure)
  function(d, names) {
    index <- structure$index
    k <- structure$count
    sizes <- tabulate(index, k)
    free <- sizes >= 2L
    if (k == 2L) free[2L] <- FALSE
    shares <- which(free)
    # The position in psi of each group's share, 0 for a held one.
    slot <- integer(k)
    slot[shares] <- d + seq_along(shares)
    share_of <- function(psi) {
      gamma <- rep(1, k)
      gamma[shares] <- psi[slot[shares]]
      gamma
    }
    model <- list(label = "grouped", count = d + length(shares),
         names = c(names, paste0("group ", structure$labels[shares])),
         unit = "parameters", per = "one loading per column and one share per group",
         lower = 0, upper = 1, groups = structure, held = which(!free), slot = slot,
         shares = share_of,
         value = function(psi, a, b) {
           gamma <- share_of(psi)
           ka <- index[a]
           kb <- index[b]
           psi[a] * psi[b] * ifelse(ka == kb, 1, gamma[ka] * gamma[kb])
         },
         rows = function(psi, a, b) {
           gamma <- share_of(psi)
           ka <- index[a]
           kb <- index[b]
           across <- ka != kb
           s <- ifelse(across, gamma[ka] * gamma[kb], 1)
           ga <- psi[a]
           gb <- psi[b]
           sa <- ifelse(across, slot[ka], 0L)
           sb <- ifelse(across, slot[kb], 0L)
           list(column = cbind(a, b, sa, sb),
                value = cbind(gb * s, ga * s, ifelse(sa > 0, ga * gb * gamma[kb], 0),
                              ifelse(sb > 0, ga * gb * gamma[ka], 0)))
         },
         start = function(estimates, used, known = NULL) {
           c(start_loadings(estimates, used, d, known), rep(grouped_start_share, length(shares)))
         },
         native = function(psi) {
           structure(psi, model = c(2L, d, index, ifelse(slot > 0L, slot, 0L)))
         },
         theta = function(psi, code) theta_of_loading(psi, code),
         slope = function(theta, code) theta_slope(theta, code),
         simulate = function(n, psi, code) {
           gamma <- share_of(psi)
           rtrellisk_ev(n, theta_of_loading(pmin(psi[seq_len(d)], model_top), code), code,
                        block = Inf, groups = index, group_theta = theta_of_loading(gamma, code))
         })
    model$jwj <- function(w, psi, a, b) grouped_jwj(w, psi, a, b, index, slot, d, model$count)
    model
  }
}
grouped_start_share <- 0.8

# `groups` of fit_trellisk(): labels (see check_groups()), or one whole
# number k, the groups of average-linkage clustering of 1 - lambda cut at k,
# from the estimate itself.
fit_groups <- function(groups, x, margins, min_rows) {
  x <- check_observations(x)
  d <- ncol(x)
  nms <- default_names(colnames(x), d)
  if (is_number(groups) && length(groups) == 1L && d != 1L) {
    k <- check_whole(groups, "groups", 1, "positive")
    if (k > d) fail("`groups` asks for ", k, " groups of ", d, " columns; at most ", d)
    td <- suppressWarnings(tail_estimate(x, check_margins(margins), "diagonal",
                                         check_min_rows(min_rows), scaled = TRUE)$estimate)
    labels <- stats::cutree(cluster_tree(pair_estimate_matrix(td)), k = k)
    return(check_groups(structure(labels, names = nms), nms, d))
  }
  check_groups(groups, nms, d)
}

# The grouped fit's object: the one-factor fit's, with the groups, the
# groups' parameters (held shares at the family's top) and a class of its
# own for the methods whose answers depend on the structure.
grouped_fit <- function(fit, structure) {
  d <- fit$d
  code <- fit$code
  labels <- structure$labels
  model <- grouped_model(structure)(d, names(fit$coefficients)[seq_len(d)])
  # Held shares are 1, at the family's top.
  group_theta <- structure(theta_of_loading(model$shares(unname(fit$loadings)), code),
                           names = labels)
  fit$groups <- structure(labels[structure$index], names = names(fit$coefficients)[seq_len(d)])
  fit$group_theta <- group_theta
  fit$held_groups <- labels[model$held]
  class(fit) <- c("trellisk_grouped_fit", class(fit))
  fit
}

grouped_structure_of <- function(fit) {
  labels <- names(fit$group_theta)
  list(index = match(fit$groups, labels), labels = labels, count = length(labels))
}

#' @export
fitted.trellisk_grouped_fit <- function(object, ...) {
  d <- object$d
  tail_dependence_model(object$coefficients[seq_len(d)], object$family, groups = unname(object$groups),
                        group_theta = object$group_theta)
}

#' @export
print.trellisk_grouped_fit <- function(x, digits = 3L, max = 20L, ...) {
  digits <- check_whole(digits, "digits", 1, "positive")
  max <- check_count(max, "max")
  cat(sprintf("Grouped tail model, %s family: %d columns in %d groups, n = %d\n", x$family, x$d,
              length(x$group_theta), x$n))
  cat(sprintf("Margins: %s; weights: %s\n", margins_words(x$margins), x$weights))
  if (!is.null(serial_line(x))) cat(serial_line(x), "\n", sep = "")
  d <- x$d
  sizes <- table(factor(x$groups, levels = names(x$group_theta)))
  se <- rep(NA_real_, length(x$group_theta))
  names(se) <- names(x$group_theta)
  free <- setdiff(names(x$group_theta), x$held_groups)
  if (length(free)) se[free] <- x$std.error[paste0("group ", free)]
  tab <- cbind(columns = as.vector(sizes), group_theta = x$group_theta, std.error = se)
  shown <- seq_len(min(nrow(tab), max))
  print(tab[shown, , drop = FALSE], digits = digits)
  more_line(nrow(tab) - length(shown), "group", "summary()$coefficients")
  if (length(x$held_groups)) {
    cat("Held at the family's top (the group's factor is the common one): ",
        paste(quoted(x$held_groups, max = 5L), collapse = ", "),
        " (a group of one column; with two groups, the second)\n", sep = "")
  }
  cols <- seq_len(min(d, max))
  ctab <- cbind(theta = x$coefficients[seq_len(d)], std.error = x$std.error[seq_len(d)])
  rownames(ctab) <- paste0(names(x$groups), " [", x$groups, "]")
  print(ctab[cols, , drop = FALSE], digits = digits)
  more_line(d - length(cols), "column", "summary()$coefficients")
  cat(test_line(x$test, "Grouped-model"), "\n", sep = "")
  if (!x$convergence$converged) {
    cat("The optimiser did not converge: ", x$convergence$message, "\n", sep = "")
  }
  invisible(x)
}


# J'WJ of the grouped model by blocks, each pair's four entries (its two
# loadings, and across groups its two free shares) summed into the cells
# they meet: the loadings' block as the one-factor model's, the loadings
# against the shares and the shares against each other by sums over the
# pairs grouped by cell. J'v for the optimiser comes from the generic
# route; this is the sandwich's and the comparison's, once a fit.
grouped_jwj <- function(w, psi, a, b, index, slot, d, m) {
  g <- psi[seq_len(d)]
  gamma <- rep(1, length(slot))
  gamma[slot > 0L] <- psi[slot[slot > 0L]]
  ka <- index[a]
  kb <- index[b]
  # Only the pairs across groups meet the shares; they are taken in their
  # order, and every other pair's value is the one-factor model's.
  across <- which(ka != kb)
  s <- rep(1, length(a))
  s[across] <- gamma[ka[across]] * gamma[kb[across]]
  va <- g[b] * s
  vb <- g[a] * s
  rm(s)
  out <- matrix(0, m, m)
  half <- numeric(d * d)
  half[(b - 1L) * d + a] <- w * va^2
  half[(a - 1L) * d + b] <- w * vb^2
  dim(half) <- c(d, d)
  loadings <- pair_matrix(w * va * vb, a, b, d)
  diag(loadings) <- rowSums(half)
  rm(half)
  out[seq_len(d), seq_len(d)] <- loadings
  rm(loadings)
  if (m == d) return(out)
  a <- a[across]
  b <- b[across]
  w <- w[across]
  va <- va[across]
  vb <- vb[across]
  sa <- slot[ka[across]]
  sb <- slot[kb[across]]
  ab <- g[a] * g[b]
  ua <- ab * gamma[kb[across]]
  ub <- ab * gamma[ka[across]]
  rm(ab, ka, kb, across)
  # Each cell's terms summed in the pairs' order, each kind of term on its
  # own and onto the cell in this order; a held share (slot 0) has no cell.
  # A term of 0 adds nothing to its sum, so none is left out.
  on_a <- which(sa > 0L)
  on_b <- which(sb > 0L)
  both <- on_a[sb[on_a] > 0L]
  # Each kind added as soon as it is summed: a sum's labels (one string a
  # cell) would otherwise be held eight times over.
  add <- function(use, row, col, value) {
    if (!length(use)) return(invisible())
    term <- rowsum(value, (col[use] - 1L) * m + row[use], reorder = FALSE)
    at <- as.integer(rownames(term))
    out[at] <<- out[at] + term[, 1L]
  }
  add(on_a, a, sa, w[on_a] * va[on_a] * ua[on_a])
  add(on_b, a, sb, w[on_b] * va[on_b] * ub[on_b])
  add(on_a, b, sa, w[on_a] * vb[on_a] * ua[on_a])
  add(on_b, b, sb, w[on_b] * vb[on_b] * ub[on_b])
  add(on_a, sa, sa, w[on_a] * ua[on_a]^2)
  add(on_b, sb, sb, w[on_b] * ub[on_b]^2)
  cross <- w[both] * ua[both] * ub[both]
  add(both, sa, sb, cross)
  add(both, sb, sa, cross)
  # The loadings' rows against the shares' columns, mirrored.
  out[d + seq_len(m - d), seq_len(d)] <- t(out[seq_len(d), d + seq_len(m - d)])
  out
}

# The grouped model against the one-factor model on the same estimate, the
# latter the grouped model with every share at 1, on the boundary of the
# shares' range. D = T_one - T_grouped has no chi-squared law there (nor
# with diagonal weights anywhere): its null law is that of the local
# quadratic problem, max over u >= 0 of -(u'Mu + 2 b'u), with Z ~ N(0,
# Sigma) through the estimates' influences (multipliers xi_t, one per
# block), b = J_gamma' P_1 Z and M = J_gamma' P_1 J_gamma, P_1 the one-factor
# fit's projection. Drawn `comparison_draws` times under a seed of its own.
# Begun before the grouped fit's sandwich, whose pass over the pairs (on
# the streamed route) gives H at the one-factor fit as well: `finish` takes
# it, or makes it itself where the route has no such pass.
grouped_comparison <- function(est, opt, route) {
  d <- est$d
  one <- est
  one$model <- one_factor_model(d, route$model$names[seq_len(d)])
  opt_one <- fit_optimise(fit_objective(one, "diagonal"), one)
  statistic <- est$n * (opt_one$objective - opt$objective)
  shares <- route$model$count - d
  why <- if (route$weights != "diagonal") "with full weights" else
    if (isTRUE(est$lag > 0)) "with serial = \"hac\"" else if (shares == 0L) "no share is free"
  psi0 <- c(opt_one$g, rep(1, shares))
  finish <- function(h) {
    if (is.null(why)) {
      null <- comparison_null(est, route$model, psi0, opt_one, route$margins, h)
      if (!length(null)) why <- "where the one-factor fit's information is singular"
    }
    list(one_factor = c(objective = opt_one$objective, parameters = length(opt_one$free)),
         statistic = statistic, shares = shares,
         p.value = if (is.null(why)) (1 + sum(null >= statistic - 1e-10 * abs(statistic))) /
           (length(null) + 1) else NA_real_,
         draws = if (is.null(why)) length(null) else 0L, why = why)
  }
  list(points = if (is.null(why)) matrix(as.vector(route$model$native(psi0))), finish = finish)
}
comparison_draws <- 999L

# a^-1 b for a symmetric positive definite a, by its Cholesky factor.
chol2inv_solve <- function(a, b) {
  r <- chol(a)
  backsolve(r, backsolve(r, b, transpose = TRUE))
}

# h: H at psi0 (n x m), or NULL to make it here.
comparison_null <- function(est, model, psi0, opt_one, margins, h = NULL) {
  n <- est$n
  d <- est$d
  ab <- pair_index(d)
  a <- ab$a
  b <- ab$b
  if (is.null(h)) {
    # H alone, without the n x n G: no probes.
    h <- .Call(Trellisk_fitProbeMomentsCPP, est$data, margin_code(margins), est$w_all,
               model$native(psi0), matrix(0, n, 0L), 0L)[, seq_len(model$count), drop = FALSE]
  }
  free <- opt_one$free
  gam <- d + seq_len(model$count - d)
  jwj <- model_jwj(model, est$w_all, psi0, a, b)
  h1 <- h[, free, drop = FALSE]
  cross <- jwj[free, gam, drop = FALSE]
  # B_1 J_1'W J_gamma by one factorisation, not B_1 itself.
  solved <- tryCatch(chol2inv_solve(jwj[free, free, drop = FALSE], cross), error = function(e) NULL)
  if (is.null(solved)) return(numeric())
  l <- t(h[, gam, drop = FALSE]) - crossprod(solved, t(h1))
  m <- jwj[gam, gam, drop = FALSE] - crossprod(cross, solved)
  with_own_seed({
    xi <- matrix(stats::rnorm(n * comparison_draws), n)
    lin <- l %*% xi / sqrt(n)
    # Coordinate descent for min over u >= 0 of u'Mu + 2 lin'u, every draw
    # at once.
    u <- matrix(0, nrow(m), comparison_draws)
    for (sweep in seq_len(200L)) {
      last <- u
      for (i in seq_len(nrow(m))) {
        rest <- lin[i, ] + colSums(m[i, -i] * u[-i, , drop = FALSE])
        u[i, ] <- pmax(0, -rest / m[i, i])
      }
      if (max(abs(u - last)) < 1e-12) break
    }
    pmax(-(colSums(u * (m %*% u)) + 2 * colSums(u * lin)), 0)
  })
}

#' Compare a grouped fit with the one-factor fit
#'
#' `anova()` of a one-factor fit and a grouped fit of the same data (or of a
#' grouped fit alone) tests the one-factor structure against the grouped
#' one on the same estimate: \eqn{D = T_1 - T_G}{D = T_1 - T_G}, the drop in
#' the fits' statistics \eqn{nQ}{n Q} (diagonal weights). The one-factor
#' model is the grouped one with every free share \eqn{\gamma_k = 1}{gamma_k = 1}, on
#' the boundary of the shares' range, so \eqn{D} has no chi-squared law; its
#' p-value is from the null law of the local quadratic problem: \eqn{D} is
#' drawn as \eqn{\max_{u \ge 0} -(u^\top M u + 2 b^\top u)}{max over u >= 0 of -(u'Mu + 2 b'u)} with
#' \eqn{b = J_\gamma^\top P_1 Z}{b = J_gamma' P_1 Z}, \eqn{M = J_\gamma^\top P_1 J_\gamma}{M = J_gamma' P_1 J_gamma},
#' \eqn{P_1} the one-factor fit's projection and \eqn{Z} normal with the
#' estimates' covariance, through their per-block influences (999 draws
#' under a seed of their own, at the fit). Not with full weights or `serial
#' = "hac"` (its p-value is then `NA`, with the reason).
#'
#' Monte Carlo size at 5\% (d = 9 in three groups, 400 replicates, fixed
#' seeds): 0.025 at \eqn{n = 200} and 0.048 at \eqn{n = 800} on a logistic
#' model (which the package does not sample), 0.025 with 20\% gaps; on the
#' package's own one-factor model 0.010 and 0.020, held down by its
#' singular component as the one-factor test's size is (see
#' [fit_trellisk()]).
#'
#' @param object A fit from [fit_trellisk()]: the one-factor fit, or the
#'   grouped fit (`groups =`).
#' @param ... The other fit, for `anova(one, grouped)`.
#' @return A data frame of class `"anova"`: one row per model with its
#'   parameters and statistic, and on the grouped row \eqn{D} and its
#'   p-value.
#' @importFrom stats anova
#' @export
anova.trellisk_fit <- function(object, ...) {
  fits <- c(list(object), list(...))
  grouped <- Filter(function(f) inherits(f, "trellisk_grouped_fit"), fits)
  if (length(grouped) != 1L || length(fits) > 2L) {
    fail("anova() compares one grouped fit with the one-factor fit: give the grouped fit, ",
         "and the one-factor fit of the same data if you have it")
  }
  g <- grouped[[1L]]
  other <- Filter(function(f) !inherits(f, "trellisk_grouped_fit"), fits)
  if (length(other)) {
    one <- other[[1L]]
    if (!inherits(one, "trellisk_fit") || !identical(tail_values(one$tail, "estimate"), tail_values(g$tail, "estimate")) ||
        !identical(one$weights, g$weights)) {
      fail("the two fits must be of the same data with the same margins and weights")
    }
  }
  cmp <- g$extra
  if (!is.null(cmp$why)) warning("the comparison has no p-value ", cmp$why, call. = FALSE)
  out <- data.frame(parameters = c(cmp$one_factor[["parameters"]], sum(!g$boundary)),
                    statistic = c(g$n * cmp$one_factor[["objective"]], g$n * g$objective),
                    D = c(NA, cmp$statistic), p.value = c(NA, cmp$p.value),
                    row.names = c("one-factor", "grouped"))
  names(out) <- c("Parameters", "n Q", "D", "Pr(>D)")
  structure(out, heading = c("Comparison of the one-factor and grouped tail models on one estimate\n",
                             paste0("D = drop in n Q; p-value from ", cmp$draws,
                                    " draws of its null law on the shares' boundary\n")),
            class = c("anova", "data.frame"))
}
