# Joint exceedances under the grouped model's limit, at one level z for all
# the chosen columns.
#
# Common shocks on [0, z] number N ~ Poisson(z); group k's shocks are those
# of them that reach it (Binomial(N, gamma_k)) and its own (Poisson((1 -
# gamma_k) z)), M_k in all. Given M_k = m, group k's columns exceed
# independently, column j with probability 1 - exp(-c_j z) (1 - g_j)^m,
# and given N the groups are independent. So the count is a Poisson
# mixture over N of the convolution over groups of each group's mixture
# over M_k of Poisson-binomial laws: sums of positive terms, exact up to
# the Poisson tails left out (below 1e-16, as for the one-factor model).
grouped_count_law <- function(c, index, share, z) {
  count <- length(c)
  # A group's own shocks, at rate (1 - gamma) z <= z, need no more states
  # than the common ones.
  states <- exceedance_states(z)
  top <- 2L * states
  groups <- sort(unique(index))
  # Each group's Poisson-binomial law given m shocks, m = 0, ..., top.
  laws <- lapply(groups, function(k) {
    cols <- which(index == k)
    # Column j stays below its level with probability exp(-c_j z) c_j^m:
    # its own clock does not ring, and none of the m shocks reaches it.
    t(vapply(0:top, function(m) poisson_binomial(1 - exp(-c[cols] * z) * c[cols]^m),
             numeric(length(cols) + 1L)))
  })
  out <- numeric(count + 1L)
  for (n in 0:states) {
    weight <- stats::dpois(n, z)
    if (weight == 0) next
    law <- 1
    for (i in seq_along(groups)) {
      gamma <- share[groups[i]]
      reach <- stats::dbinom(0:n, n, gamma)
      own <- stats::dpois(0:states, (1 - gamma) * z)
      m_law <- convolve_laws(reach, own)
      law <- convolve_laws(law, drop(m_law %*% laws[[i]][seq_along(m_law), , drop = FALSE]))
    }
    out <- out + weight * law
  }
  out
}

# The law of a sum of independent Bernoulli(q_j).
poisson_binomial <- function(q) {
  law <- 1
  for (p in q) law <- c(law * (1 - p), 0) + c(0, law * p)
  law
}

convolve_laws <- function(a, b) {
  out <- numeric(length(a) + length(b) - 1L)
  for (i in seq_along(a)) {
    at <- i - 1L + seq_along(b)
    out[at] <- out[at] + a[i] * b
  }
  out
}

# The model and one level for the grouped answers of a vector of theta.
grouped_request <- function(object, period, prob, columns, family, groups, group_theta, cond = NULL) {
  if (inherits(object, "trellisk_fit")) {
    fail("`groups` and `group_theta` go with a vector of theta; a grouped fit carries its own")
  }
  if (is.null(family)) fail("`groups` needs a vector of theta with `family`")
  code <- check_family(family)
  theta <- check_theta(object, code, arg = "object")
  d <- length(theta)
  structure <- grouped_structure(groups, group_theta, names(theta), d, code)
  if (is.null(structure)) fail("`group_theta` needs `groups`")
  model <- list(d = d, names = names(theta))
  cols <- check_columns(columns, model, "columns")
  all <- c(cols, cond)
  z <- check_levels(period, prob, length(all), matrix_ok = FALSE)[1L, ]
  if (length(unique(z)) > 1L) {
    fail("the grouped model's answers take one period for all the columns concerned so far")
  }
  c <- .Call(Trellisk_generatorVecCPP, rep.int(1, d), 1L, unname(theta), code)
  list(c = c, index = structure$index, share = structure$share, cols = cols, model = model, z = z[1L])
}

grouped_count <- function(object, period, prob, columns, family, groups, group_theta) {
  r <- grouped_request(object, period, prob, columns, family, groups, group_theta)
  probability <- grouped_count_law(r$c[r$cols], r$index[r$cols], r$share, r$z)
  data.frame(k = seq_along(probability) - 1L, probability = probability,
             at_least = at_least_law(probability))
}

grouped_joint <- function(object, period, prob, columns, given, family, groups, group_theta) {
  model <- list(d = length(object), names = names(object))
  cols <- check_columns(columns, model, "columns")
  cond <- check_given_columns(given, cols, model)
  r <- grouped_request(object, period, prob, columns, family, groups, group_theta, cond)
  all_exceed <- function(cols) {
    law <- grouped_count_law(r$c[cols], r$index[cols], r$share, r$z)
    law[length(law)]
  }
  p <- all_exceed(c(r$cols, cond))
  if (length(cond)) p <- p / all_exceed(cond)
  out <- data.frame(probability = p, period = 1 / p)
  attr(out, "row.names") <- level_labels(period, prob, matrix(r$z, 1L))
  out
}

# The answers of a grouped fit: the same laws at its parameters, with
# delta-method standard errors from the fit's covariance of its loadings
# and free shares, the gradient taken numerically over the parameters the
# answer involves (the chosen columns' loadings and their groups' shares).
grouped_fit_answer <- function(fit, period, prob, columns, given, level, what) {
  d <- fit$d
  model <- list(d = d, names = names(fit$coefficients)[seq_len(d)])
  cols <- check_columns(columns, model, "columns")
  cond <- check_given_columns(given, cols, model)
  all <- c(cols, cond)
  z <- check_levels(period, prob, length(all), matrix_ok = FALSE)[1L, ]
  if (length(unique(z)) > 1L) {
    fail("the grouped model's answers take one period for all the columns concerned so far")
  }
  z <- z[1L]
  s <- grouped_structure_of(fit)
  model <- grouped_model(s)(d, model$names)
  psi <- unname(fit$loadings)
  law_at <- function(par, which) grouped_count_law(1 - par[which], s$index[which], model$shares(par), z)
  answer <- if (what == "count") function(par) law_at(par, cols) else function(par) {
    joint <- utils::tail(law_at(par, all), 1L)
    if (length(cond)) joint / utils::tail(law_at(par, cond), 1L) else joint
  }
  value <- answer(psi)
  slots <- model$slot[unique(s$index[all])]
  involved <- c(all, slots[slots > 0L])
  involved <- involved[!fit$boundary[involved]]
  se <- grouped_se(answer, psi, involved, fit$vcov_loadings, value, at_least = what == "count")
  list(value = value, se = se$se, se_at_least = se$at_least,
       labels = level_labels(period, prob, matrix(z, 1L)))
}
grouped_se_parameters <- 100L

# With `at_least` (a count's law), also those of P(N >= k), whose
# gradients are the reverse cumulative sums of P(N = k)'s.
grouped_se <- function(answer, psi, involved, vcov, value, at_least = FALSE) {
  none <- list(se = rep(NA_real_, length(value)), at_least = rep(NA_real_, length(value)))
  if (length(involved) > grouped_se_parameters) {
    warning("standard errors of a grouped fit's answer are taken over at most ",
            grouped_se_parameters, " parameters so far; this one involves ", length(involved),
            ": ask for fewer `columns`", call. = FALSE)
    return(none)
  }
  v <- vcov[involved, involved, drop = FALSE]
  if (anyNA(v)) return(none)
  grad <- vapply(involved, function(i) {
    h <- 1e-6
    up <- psi
    down <- psi
    up[i] <- min(psi[i] + h, 1)
    down[i] <- max(psi[i] - h, 0)
    (answer(up) - answer(down)) / (up[i] - down[i])
  }, numeric(length(value)))
  grad <- matrix(grad, nrow = length(value))
  norm <- function(g) sqrt(pmax(rowSums((g %*% v) * g), 0))
  out <- list(se = norm(grad))
  if (at_least) {
    cum <- apply(grad, 2L, function(col) rev(cumsum(rev(col))))
    cum <- matrix(cum, nrow = length(value))
    cum[1L, ] <- 0
    out$at_least <- norm(cum)
  }
  out
}

grouped_fit_joint <- function(fit, period, prob, columns, given, level) {
  r <- grouped_fit_answer(fit, period, prob, columns, given, level, "joint")
  out <- cbind(data.frame(probability = r$value, period = 1 / r$value),
               se_interval(r$value, r$se, level))
  attr(out, "row.names") <- r$labels
  out
}

grouped_fit_count <- function(fit, period, prob, columns, level) {
  r <- grouped_fit_answer(fit, period, prob, columns, NULL, level, "count")
  probability <- r$value
  at_least <- at_least_law(probability)
  ci <- se_interval(probability, r$se, level)
  ci_at <- se_interval(at_least, r$se_at_least, level)
  data.frame(k = seq_along(probability) - 1L, probability = probability, std.error = ci$std.error,
             lower = ci$lower, upper = ci$upper, at_least = at_least, at_least_se = ci_at$std.error,
             at_least_lower = ci_at$lower, at_least_upper = ci_at$upper)
}
