# The streamed moments of the one-factor fit against a plain computation:
# the scaled influences of every pair written out in R from their formula,
# G = sum_q w_q Y_q Y_q' and H = sum_q w_q Y_q J_q' from them.

# Y_q(k) = (M_k - m + A_k + B_k) / (1 - m)^2 with ranks, (M_k - m) / (1 - m)^2
# with known margins; ties take column a.
plain_influence <- function(u, a, b, ranks) {
  n <- nrow(u)
  xa <- u[, a]
  xb <- u[, b]
  from_a <- xb <= xa
  big <- ifelse(from_a, xa, xb)
  m <- mean(big)
  y <- big - m
  if (ranks) {
    y <- y + vapply(seq_len(n), function(k) sum(((xa[k] <= xa) - xa)[from_a]) / n, 0) +
      vapply(seq_len(n), function(k) sum(((xb[k] <= xb) - xb)[!from_a]) / n, 0)
  }
  y / (1 - m)^2
}

plain_moments <- function(u, ranks, w, g) {
  d <- ncol(u)
  a <- rep.int(seq_len(d - 1L), (d - 1L):1L)
  b <- sequence((d - 1L):1L, from = 2:d)
  y <- vapply(seq_along(a), function(q) plain_influence(u, a[q], b[q], ranks), numeric(nrow(u)))
  jac <- matrix(0, length(a), d)
  jac[cbind(seq_along(a), a)] <- g[b]
  jac[cbind(seq_along(a), b)] <- g[a]
  list(G = y %*% (w * t(y)), H = y %*% (w * jac), Y = y)
}

test_that("G and H are the weighted products of the influences, with ranks or known margins", {
  set.seed(5)
  # Ties in a column (rounded values) and in the pairs' maxima.
  x <- matrix(round(runif(9 * 4), 1), 9, 4)
  u <- .Call("Trellisk_pseudoObsCPP", x, PACKAGE = "Trellisk")
  w <- c(2, 0.5, 1, 3, 0.25, 1.5)
  g <- c(0.2, 0.9, 0.5, 0.7)
  for (ranks in c(TRUE, FALSE)) {
    got <- .Call("Trellisk_fitMomentsCPP", u, as.integer(ranks), w, g, PACKAGE = "Trellisk")
    want <- plain_moments(u, ranks, w, g)
    expect_identical(dim(got), c(9L, 13L))
    expect_equal(got[, 1:9], want$G, tolerance = 1e-12)
    expect_identical(got[, 1:9], t(got[, 1:9]))
    expect_equal(got[, 10:13], want$H, tolerance = 1e-12)
    # The influences are those of the covariance estimate.
    entry <- if (ranks) "Trellisk_estimCovRanks_ev_CPP" else "Trellisk_estimCov_ev_CPP"
    expect_equal(crossprod(want$Y) / 9, .Call(entry, u, PACKAGE = "Trellisk"), tolerance = 1e-12)
  }
})

test_that("the moments do not depend on the number of threads", {
  set.seed(6)
  u <- matrix(runif(30 * 9), 30, 9)
  w <- runif(36) + 0.5
  g <- runif(9)
  one <- .Call("Trellisk_fitMomentsCPP", u, 1L, w, g, PACKAGE = "Trellisk")
  old <- options(Trellisk.threads = 2L)
  on.exit(options(old))
  expect_identical(.Call("Trellisk_fitMomentsCPP", u, 1L, w, g, PACKAGE = "Trellisk"), one)
})

test_that("weights and loadings too short are refused by name before anything is read", {
  u <- matrix(runif(12), 4, 3)
  expect_error(.Call("Trellisk_fitMomentsCPP", u, 1L, c(1, 1), c(0.5, 0.5, 0.5), PACKAGE = "Trellisk"),
               "^`weights` has 2 values; 3 are needed \\(one per pair of columns of pseudoObs\\)$")
  expect_error(.Call("Trellisk_fitMomentsCPP", u, 0L, c(1, 1, 1), c(0.5, 0.5), PACKAGE = "Trellisk"),
               "^`loadings` has 2 values; 3 are needed \\(one per column of pseudoObs\\)$")
  # No pairs, or no observations: zeros of the right shape.
  expect_identical(.Call("Trellisk_fitMomentsCPP", matrix(0.5, 3, 1), 1L, numeric(), 0.5,
                         PACKAGE = "Trellisk"), matrix(0, 3, 4))
  expect_identical(.Call("Trellisk_fitMomentsCPP", matrix(0, 0, 3), 1L, c(1, 1, 1), c(1, 1, 1),
                         PACKAGE = "Trellisk"), matrix(0, 0, 3))
})
