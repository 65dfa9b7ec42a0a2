# Joint exceedances under the grouped model's limit: here at one level z
# for all the chosen columns (grouped_levels_law() takes one per column).
#
# Common shocks on [0, z] number N ~ Poisson(z); group k's shocks are those
# of them that reach it (Binomial(N, gamma_k)) and its own (Poisson((1 -
# gamma_k) z)), M_k in all. Given M_k = m, group k's columns exceed
# independently, column j with probability 1 - exp(-c_j z) (1 - g_j)^m,
# and given N the groups are independent. So the count is a Poisson
# mixture over N of the convolution over groups of each group's mixture
# over M_k of Poisson-binomial laws: sums of positive terms, exact up to
# the Poisson tails left out (below 1e-16, as for the one-factor model).
#
# With `slopes`, also the law's derivatives in each column's c_j and each
# group's share, exact, at a cost of the order of (states x columns x
# count) rather than that many laws: given the shocks the columns are
# independent, so with U_m the joint law of the count and M_k = m (group
# k's shocks), the law without column j given m is U_m deconvolved by
# column j's Bernoulli (forwards where its chance is at most 1/2,
# backwards above, both stable), and d law / d q_j(m) is its step down.
# A share moves only its group's law of M_k given N, whose derivative is
# one of binomial and Poisson laws; the other groups enter through the
# convolution of their laws, from both sides.
grouped_count_law <- function(c, index, share, z, slopes = FALSE) {
  count <- length(c)
  # A group's own shocks, at rate (1 - gamma) z <= z, need no more states
  # than the common ones.
  states <- exceedance_states(z)
  top <- 2L * states
  groups <- sort(unique(index))
  cols_of <- lapply(groups, function(k) which(index == k))
  # Each group's Poisson-binomial law given m shocks, m = 0, ..., top.
  laws <- lapply(cols_of, function(cols) {
    # Column j stays below its level with probability exp(-c_j z) c_j^m:
    # its own clock does not ring, and none of the m shocks reaches it.
    t(vapply(0:top, function(m) poisson_binomial(1 - exp(-c[cols] * z) * c[cols]^m),
             numeric(length(cols) + 1L)))
  })
  m_law_of <- function(n, gamma) {
    convolve_laws(stats::dbinom(0:n, n, gamma), stats::dpois(0:states, (1 - gamma) * z))
  }
  out <- numeric(count + 1L)
  if (slopes) {
    sizes <- lengths(cols_of)
    # Per group: A[m, ] = sum over n of P(N = n) P(M_k = m | n) times the
    # other groups' law given n, and the share's term of the law's slope.
    a <- lapply(sizes, function(s) matrix(0, top + 1L, count - s + 1L))
    d_share <- matrix(0, count + 1L, length(groups))
  }
  for (n in 0:states) {
    weight <- stats::dpois(n, z)
    if (weight == 0) next
    law <- 1
    given <- vector("list", length(groups))
    m_laws <- vector("list", length(groups))
    # The groups' law before each group, for the slopes.
    before <- vector("list", length(groups))
    for (i in seq_along(groups)) {
      gamma <- share[groups[i]]
      m_law <- m_law_of(n, gamma)
      given[[i]] <- drop(m_law %*% laws[[i]][seq_along(m_law), , drop = FALSE])
      m_laws[[i]] <- m_law
      before[[i]] <- law
      law <- convolve_laws(law, given[[i]])
    }
    out <- out + weight * law
    if (!slopes) next
    # The other groups' law given n, group by group: those before it times
    # those after it.
    after <- 1
    for (i in rev(seq_along(groups))) {
      others <- convolve_short(before[[i]], after)
      after <- convolve_short(given[[i]], after)
      rows <- seq_along(m_laws[[i]])
      a[[i]][rows, ] <- a[[i]][rows, ] + (weight * m_laws[[i]]) %o% others
      gamma <- share[groups[i]]
      d_m <- numeric(length(rows))
      # d/d gamma of Binomial(n, gamma) * Poisson((1 - gamma) z).
      if (n > 0L) {
        step <- c(0, stats::dbinom(0:(n - 1L), n - 1L, gamma)) - c(stats::dbinom(0:(n - 1L), n - 1L, gamma), 0)
        d_m <- d_m + n * convolve_laws(step, stats::dpois(0:states, (1 - gamma) * z))
      }
      own <- stats::dpois(0:states, (1 - gamma) * z)
      d_own <- c(0, own[-length(own)]) - own
      d_m <- d_m - z * convolve_laws(stats::dbinom(0:n, n, gamma), d_own)
      d_given <- drop(d_m %*% laws[[i]][rows, , drop = FALSE])
      d_share[, i] <- d_share[, i] + weight * convolve_short(others, d_given)
    }
  }
  if (!slopes) return(out)
  # U[m, ] per group: the joint law of the count and M_k = m.
  u <- lapply(seq_along(groups), function(i) {
    l <- laws[[i]]
    u <- matrix(0, top + 1L, count + 1L)
    for (y in seq_len(ncol(l))) {
      at <- y - 1L + seq_len(ncol(a[[i]]))
      u[, at] <- u[, at] + a[[i]] * l[, y]
    }
    u
  })
  # Every column at once, in the groups' order: the sum over m of dq_j(m)
  # times the law without j given m, stepped down once at the end.
  order <- unlist(cols_of)
  co <- c[order]
  owner <- rep(seq_along(groups), lengths(cols_of))
  # Rows: the columns; columns: the count.
  slope <- matrix(0, count, count)
  for (m in 0:top) {
    um <- t(vapply(seq_along(groups), function(i) u[[i]][m + 1L, ], numeric(count + 1L)))
    q <- 1 - exp(-co * z) * co^m
    dq <- exp(-co * z) * (z * co^m - (if (m == 0L) 0 else m * co^(m - 1L)))
    slope <- slope + deconvolve_bernoulli(um[owner, , drop = FALSE], q) * dq
  }
  d_c <- matrix(0, count + 1L, count)
  d_c[, order] <- t(cbind(0, slope) - cbind(slope, 0))
  list(law = out, c = d_c, share = d_share)
}

# The count's law at a level z_j per column. Column j of group k exceeds
# through its own clock (rate c_j z_j) or through a shock that reaches its
# group at a time t <= z_j and then it (probability g_j): common shocks at
# unit rate on t >= 0, each reaching group k with probability gamma_k, and
# group k's own at rate 1 - gamma_k. The distinct levels cut t >= 0 into
# stretches; given the common shocks in each stretch the groups are
# independent, and a group's law is carried from stretch to stretch as the
# joint law of its shocks so far and the count of its columns whose level
# has been passed. So the law is a mixture over the common counts of every
# stretch (at most `grouped_level_mixtures` of them) of the convolution
# over groups: exact up to the Poisson tails left out.
grouped_levels_law <- function(c, index, share, z) {
  count <- length(c)
  levels <- sort(unique(z))
  stretch <- diff(c(0, levels))
  states <- vapply(stretch, exceedance_states, 0)
  mixtures <- prod(states + 1)
  if (mixtures > grouped_level_mixtures) {
    fail("the grouped model's answers at ", length(levels), " distinct periods would mix over ",
         format(mixtures, big.mark = ",", scientific = FALSE), " counts of common shocks (at most ",
         format(grouped_level_mixtures, big.mark = ","), "); use fewer distinct periods")
  }
  at <- match(z, levels)
  groups <- sort(unique(index))
  top <- sum(2 * states)
  # Per group and stretch: the Poisson-binomial law of its columns at that
  # level, given s = 0, ..., top shocks so far (a row each).
  pb <- lapply(groups, function(k) {
    lapply(seq_along(levels), function(i) {
      cols <- which(index == k & at == i)
      if (!length(cols)) return(NULL)
      t(vapply(0:top, function(s) poisson_binomial(1 - exp(-c[cols] * z[cols]) * c[cols]^s),
               numeric(length(cols) + 1L)))
    })
  })
  sizes <- tabulate(match(index, groups), length(groups))
  # Group g's state after stretch i, from its state before and the common
  # shocks n of the stretch: rows its shocks so far, columns its count so
  # far over the levels passed.
  advance <- function(state, g, i, n) {
    gamma <- share[groups[g]]
    m_law <- convolve_laws(stats::dbinom(0:n, n, gamma),
                           stats::dpois(0:states[i], (1 - gamma) * stretch[i]))
    moved <- matrix(0, top + 1L, sizes[g] + 1L)
    for (m in seq_along(m_law)) {
      rows <- seq_len(top + 2L - m)
      moved[rows + m - 1L, ] <- moved[rows + m - 1L, ] + m_law[m] * state[rows, ]
    }
    law_i <- pb[[g]][[i]]
    if (is.null(law_i)) return(moved)
    passed <- matrix(0, top + 1L, sizes[g] + 1L)
    done <- sum(index == groups[g] & at < i)
    for (y in seq_len(ncol(law_i))) {
      cols <- y - 1L + seq_len(done + 1L)
      passed[, cols] <- passed[, cols] + moved[, seq_len(done + 1L), drop = FALSE] * law_i[, y]
    }
    passed
  }
  out <- numeric(count + 1L)
  # Stretch by stretch over the common shocks of each, every group's state
  # made once for each count of the stretches before.
  walk <- function(i, state, weight) {
    if (i > length(levels)) {
      law <- 1
      for (g in seq_along(groups)) law <- convolve_short(law, colSums(state[[g]]))
      out <<- out + weight * law
      return(invisible())
    }
    for (n in 0:states[i]) {
      w <- weight * stats::dpois(n, stretch[i])
      if (w == 0) next
      walk(i + 1L, lapply(seq_along(groups), function(g) advance(state[[g]], g, i, n)), w)
    }
  }
  start <- lapply(sizes, function(s) {
    m <- matrix(0, top + 1L, s + 1L)
    m[1L, 1L] <- 1
    m
  })
  walk(1L, start, 1)
  out
}
grouped_level_mixtures <- 20000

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

# The same, its loop over the shorter law (the sums' order is not that of
# convolve_laws(), whose order the laws' values keep), or for two long laws
# one product with the shifts of one of them.
convolve_short <- function(a, b) {
  if (length(a) > length(b)) {
    keep <- a
    a <- b
    b <- keep
  }
  if (length(a) <= 32L) return(convolve_laws(a, b))
  size <- length(a) + length(b) - 1L
  drop(matrix(rep_len(c(b, numeric(length(a))), size * length(a)), size, length(a)) %*% a)
}

# The laws v_j of ncol(u) - 1 with u[j, ] = v_j convolved with (1 - q_j, q_j),
# one row per q_j: forwards where q_j <= 1/2, backwards from the top
# where q_j > 1/2, so that errors never grow.
deconvolve_bernoulli <- function(u, q) {
  len <- ncol(u) - 1L
  v <- matrix(0, length(q), len)
  if (!len) return(v)
  low <- which(q <= 0.5)
  high <- which(q > 0.5)
  if (length(low)) {
    ql <- q[low]
    ul <- u[low, , drop = FALSE]
    vl <- matrix(0, length(low), len)
    prev <- 0
    for (x in seq_len(len)) {
      prev <- (ul[, x] - ql * prev) / (1 - ql)
      vl[, x] <- prev
    }
    v[low, ] <- vl
  }
  if (length(high)) {
    qh <- q[high]
    uh <- u[high, , drop = FALSE]
    vh <- matrix(0, length(high), len)
    nxt <- 0
    for (x in rev(seq_len(len))) {
      nxt <- (uh[, x + 1L] - (1 - qh) * nxt) / qh
      vh[, x] <- nxt
    }
    v[high, ] <- vh
  }
  v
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
  c <- .Call(Trellisk_generatorVecCPP, rep.int(1, d), 1L, unname(theta), code)
  # Each column's level, by column.
  at <- numeric(d)
  at[all] <- z
  list(c = c, index = structure$index, share = structure$share, cols = cols, model = model, z = at)
}

# The count's law over some columns at their levels z: at one level by
# the mixture over the common shocks alone, else stretch by stretch.
grouped_law <- function(c, index, share, z) {
  if (length(unique(z)) == 1L) grouped_count_law(c, index, share, z[1L])
  else grouped_levels_law(c, index, share, z)
}

grouped_count <- function(object, period, prob, columns, family, groups, group_theta) {
  r <- grouped_request(object, period, prob, columns, family, groups, group_theta)
  probability <- grouped_law(r$c[r$cols], r$index[r$cols], r$share, r$z[r$cols])
  data.frame(k = seq_along(probability) - 1L, probability = probability,
             at_least = at_least_law(probability))
}

grouped_joint <- function(object, period, prob, columns, given, family, groups, group_theta) {
  model <- list(d = length(object), names = names(object))
  cols <- check_columns(columns, model, "columns")
  cond <- check_given_columns(given, cols, model)
  r <- grouped_request(object, period, prob, columns, family, groups, group_theta, cond)
  all_exceed <- function(cols) {
    law <- grouped_law(r$c[cols], r$index[cols], r$share, r$z[cols])
    law[length(law)]
  }
  p <- all_exceed(c(r$cols, cond))
  if (length(cond)) p <- p / all_exceed(cond)
  out <- data.frame(probability = p, period = 1 / p)
  attr(out, "row.names") <- level_labels(period, prob, matrix(r$z[c(r$cols, cond)], 1L))
  out
}

# The answers of a grouped fit: the same laws at its parameters, with
# delta-method standard errors from the fit's covariance of its loadings
# and free shares (boundary ones held fixed, free ones without a
# covariance making their answers NA, as for the one-factor fit), through
# the laws' exact derivatives in them.
grouped_fit_answer <- function(fit, period, prob, columns, given, level, what) {
  d <- fit$d
  model <- list(d = d, names = names(fit$coefficients)[seq_len(d)])
  cols <- check_columns(columns, model, "columns")
  cond <- check_given_columns(given, cols, model)
  all <- c(cols, cond)
  z <- check_levels(period, prob, length(all), matrix_ok = FALSE)[1L, ]
  level_of <- numeric(d)
  level_of[all] <- z
  equal <- length(unique(z)) == 1L
  s <- grouped_structure_of(fit)
  grouped <- grouped_model(s)(d, model$names)
  psi <- unname(fit$loadings)
  share <- grouped$shares(psi)
  uncertainty <- exceedance_model(fit, NULL)
  count <- length(if (what == "count") cols else all)
  check_memory(8 * (as.double(count) + 1) * (5 * grouped$count + 3 * count +
                                             3 * (2 * exceedance_states(max(z)) + 1)),
               c("the standard errors of a grouped fit's answer over ", count, " columns"),
               "use fewer columns")
  # The law over `which` and its gradient in all the fit's parameters.
  law_at <- function(which) {
    if (!equal) return(grouped_levels_slopes(psi, which, s$index, level_of, grouped, fit$boundary))
    r <- grouped_count_law(1 - psi[which], s$index[which], share, z[1L], slopes = TRUE)
    grad <- matrix(0, length(r$law), grouped$count)
    grad[, which] <- -r$c
    slot <- grouped$slot[sort(unique(s$index[which]))]
    free <- slot > 0L
    grad[, slot[free]] <- r$share[, free, drop = FALSE]
    list(law = r$law, grad = grad)
  }
  labels <- level_labels(period, prob, matrix(z, 1L))
  # Standard errors NA throughout (a gradient not taken).
  none <- function(p) list(se = rep(NA_real_, length(p)), rel = rep(NA_real_, length(p)))
  if (what == "count") {
    r <- law_at(cols)
    value <- r$law
    at_least <- at_least_law(value)
    if (is.null(r$grad)) {
      return(list(value = value, at_least = at_least, se = none(value), se_at_least = none(value),
                  labels = labels))
    }
    both <- count_se(value, at_least, function(i) r$grad[i, , drop = FALSE], uncertainty)
    warn_no_se(list(se = c(both$exactly$se, both$at_least$se),
                    blind = c(both$exactly$blind, both$at_least$blind),
                    tiny = c(both$exactly$tiny, both$at_least$tiny)),
               uncertainty, c(paste0("P(N = ", seq_along(value) - 1L, ")"),
                              paste0("P(N >= ", seq_along(value) - 1L, ")")))
    return(list(value = value, at_least = at_least, se = both$exactly, se_at_least = both$at_least,
                labels = labels))
  }
  joint <- law_at(all)
  value <- utils::tail(joint$law, 1L)
  base <- if (length(cond)) law_at(cond)
  if (is.null(joint$grad) || (length(cond) && is.null(base$grad))) {
    if (length(cond)) value <- value / utils::tail(base$law, 1L)
    return(list(value = value, se = none(value), labels = labels))
  }
  grad <- joint$grad[length(joint$law), ]
  if (length(cond)) {
    p0 <- utils::tail(base$law, 1L)
    grad <- (grad * p0 - value * base$grad[length(base$law), ]) / p0^2
    value <- value / p0
  }
  se <- delta_se(value, function(i) matrix(grad, 1L), uncertainty)
  warn_no_se(se, uncertainty, labels)
  list(value = value, se = se, labels = labels)
}

# At different levels: the law over `which` at its columns' levels, and its
# gradient in the parameters it involves (its columns' loadings and their
# groups' free shares, those on the boundary held) by central differences,
# over at most `grouped_se_parameters` of them (NA beyond, with a warning).
grouped_levels_slopes <- function(psi, which, index, level_of, grouped, boundary) {
  law_of <- function(par) grouped_levels_law(1 - par[which], index[which], grouped$shares(par), level_of[which])
  law <- law_of(psi)
  grad <- matrix(0, length(law), grouped$count)
  slots <- grouped$slot[unique(index[which])]
  involved <- c(which, slots[slots > 0L])
  involved <- involved[!boundary[involved]]
  if (length(involved) > grouped_se_parameters) {
    warning("standard errors of a grouped fit's answer at different periods are taken over at ",
            "most ", grouped_se_parameters, " parameters so far; this one involves ",
            length(involved), ": ask for fewer `columns`, or one period", call. = FALSE)
    return(list(law = law, grad = NULL))
  }
  h <- 1e-6
  for (i in involved) {
    up <- psi
    down <- psi
    up[i] <- min(psi[i] + h, 1)
    down[i] <- max(psi[i] - h, 0)
    grad[, i] <- (law_of(up) - law_of(down)) / (up[i] - down[i])
  }
  list(law = law, grad = grad)
}
grouped_se_parameters <- 100L

grouped_fit_joint <- function(fit, period, prob, columns, given, level) {
  r <- grouped_fit_answer(fit, period, prob, columns, given, level, "joint")
  out <- cbind(data.frame(probability = r$value, period = 1 / r$value),
               logit_interval(r$value, r$se, level))
  attr(out, "row.names") <- r$labels
  out
}

grouped_fit_count <- function(fit, period, prob, columns, level) {
  r <- grouped_fit_answer(fit, period, prob, columns, NULL, level, "count")
  probability <- r$value
  ci <- logit_interval(probability, r$se, level)
  ci_at <- logit_interval(r$at_least, r$se_at_least, level)
  data.frame(k = seq_along(probability) - 1L, probability = probability, std.error = ci$std.error,
             lower = ci$lower, upper = ci$upper, at_least = r$at_least, at_least_se = ci_at$std.error,
             at_least_lower = ci_at$lower, at_least_upper = ci_at$upper)
}
