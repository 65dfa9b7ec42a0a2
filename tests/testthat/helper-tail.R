# What the tail-dependence estimator targets on block maxima of the linear
# family. The copula's diagonal there is C(x, x) = l x + (1 - l) x^2 with
# l = theta_a * theta_b, so a block of m gives the diagonal C(x^(1/m), x^(1/m))^m,
# the mean of the pair's maximum is 1 minus its integral, and the estimate
# converges to 3 - 1 / (1 - mean). As m grows this tends to l itself.
lambda_linear_block <- function(theta_a, theta_b, block) {
  l <- theta_a * theta_b
  diagonal <- function(x) (l * x^(1 / block) + (1 - l) * x^(2 / block))^block
  mean_max <- 1 - stats::integrate(diagonal, 0, 1, rel.tol = 1e-10)$value
  3 - 1 / (1 - mean_max)
}

# The influences of every row on pair (ua, ub), divided by (1 - m)^2, read
# off the definition term by term. With ranks the margins' own noise adds,
# for row i, the mean over the rows l whose maximum is in column a of
# 1{u_ia < u_la} + 1/2 1{u_ia = u_la, l != i} + 1{l = i} - u_la (average
# ranks move a tied value by half a step), and the same for column b.
pair_influence_in_r <- function(ua, ub, ranks = TRUE) {
  n <- length(ua)
  from_a <- ua >= ub
  maxima <- ifelse(from_a, ua, ub)
  m <- mean(maxima)
  psi <- maxima - m
  if (ranks) {
    below <- function(u) {
      s <- outer(u, u, "<") + 0.5 * outer(u, u, "==")
      diag(s) <- 1
      s
    }
    psi <- psi + (drop(below(ua) %*% from_a) - sum(from_a * ua)) / n +
      (drop(below(ub) %*% !from_a) - sum((!from_a) * ub)) / n
  }
  list(m = m, psi = psi / (1 - m)^2)
}

# Pairwise-complete estimates in plain R: each pair on its common rows,
# ranked there, its influences put on the scale of all n rows.
tail_in_r <- function(x, ranks = TRUE) {
  n <- nrow(x)
  d <- ncol(x)
  a <- rep.int(seq_len(d - 1L), (d - 1L):1L)
  b <- sequence((d - 1L):1L, from = 2:d)
  influence <- matrix(0, n, length(a))
  estimate <- rows <- numeric(length(a))
  for (q in seq_along(a)) {
    keep <- !is.na(x[, a[q]]) & !is.na(x[, b[q]])
    k <- sum(keep)
    margin <- function(v) if (ranks) rank(v) / (k + 1) else v
    f <- pair_influence_in_r(margin(x[keep, a[q]]), margin(x[keep, b[q]]), ranks)
    influence[keep, q] <- n / k * f$psi
    estimate[q] <- 3 - 1 / (1 - f$m)
    rows[q] <- k
  }
  list(estimate = estimate, rows = rows, cov = crossprod(influence) / n, influence = influence)
}
