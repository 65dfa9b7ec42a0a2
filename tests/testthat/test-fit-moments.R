# The streamed moments of the one-factor fit against a plain computation:
# the scaled influences of every pair written out in R from their formula,
# G = sum_q w_q Y_q Y_q' and H = sum_q w_q Y_q J_q' from them.

# The influences Y_q from the plain reading of tail_in_r() (helper-tail.R),
# which also covers records with gaps: zero off a pair's rows.
plain_moments <- function(u, ranks, w, g) {
  d <- ncol(u)
  a <- rep.int(seq_len(d - 1L), (d - 1L):1L)
  b <- sequence((d - 1L):1L, from = 2:d)
  y <- tail_in_r(u, ranks)$influence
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

test_that("with gaps the moments take each pair on its own rows", {
  set.seed(7)
  x <- round(matrix(rnorm(30 * 4), 30, 4) * 2)
  x[1:8, 2] <- NA
  x[sample(120, 12)] <- NA
  w <- c(2, 0.5, 1, 3, 0.25, 1.5)
  g <- c(0.2, 0.9, 0.5, 0.7)
  for (ranks in c(TRUE, FALSE)) {
    y <- if (ranks) x else (x + 10) / 20
    got <- .Call("Trellisk_fitMomentsCPP", y, as.integer(ranks), w, g, PACKAGE = "Trellisk")
    want <- plain_moments(y, ranks, w, g)
    expect_equal(got[, 1:30], want$G, tolerance = 1e-12)
    expect_equal(got[, 31:34], want$H, tolerance = 1e-12)
  }
  # A pair of weight 0 (one without an estimate) adds nothing.
  w[2] <- 0
  got <- .Call("Trellisk_fitMomentsCPP", x, 1L, w, g, PACKAGE = "Trellisk")
  expect_equal(got[, 31:34], plain_moments(x, TRUE, w, g)$H, tolerance = 1e-12)
})

test_that("the moments do not depend on the number of threads", {
  set.seed(6)
  u <- matrix(runif(30 * 9), 30, 9)
  w <- runif(36) + 0.5
  g <- runif(9)
  gappy <- u
  gappy[sample(length(u), 40)] <- NA
  one <- .Call("Trellisk_fitMomentsCPP", u, 1L, w, g, PACKAGE = "Trellisk")
  one_gappy <- .Call("Trellisk_fitMomentsCPP", gappy, 1L, w, g, PACKAGE = "Trellisk")
  old <- options(Trellisk.threads = 2L)
  on.exit(options(old))
  expect_identical(.Call("Trellisk_fitMomentsCPP", u, 1L, w, g, PACKAGE = "Trellisk"), one)
  expect_identical(.Call("Trellisk_fitMomentsCPP", gappy, 1L, w, g, PACKAGE = "Trellisk"), one_gappy)
  # Long columns: a row of pairs (a, .) comes in several batches on one
  # thread and on two, and H's columns are shared out among the threads.
  set.seed(8)
  u <- .Call("Trellisk_pseudoObsCPP", matrix(runif(1000 * 70), 1000), PACKAGE = "Trellisk")
  w <- runif(2415) + 0.5
  g <- runif(70)
  options(Trellisk.threads = 1L)
  # Against the plain computation with known margins (whose influences are
  # quick to write out in R), and one thread against several with ranks.
  known <- .Call("Trellisk_fitMomentsCPP", u, 0L, w, g, PACKAGE = "Trellisk")
  want <- plain_moments(u, FALSE, w, g)
  expect_equal(known[, 1:1000], want$G, tolerance = 1e-12)
  expect_equal(known[, 1001:1070], want$H, tolerance = 1e-12)
  one <- .Call("Trellisk_fitMomentsCPP", u, 1L, w, g, PACKAGE = "Trellisk")
  for (threads in c(2L, 3L, 8L)) {
    options(Trellisk.threads = threads)
    expect_identical(.Call("Trellisk_fitMomentsCPP", u, 1L, w, g, PACKAGE = "Trellisk"), one)
  }
})

test_that("many pairs: one team over many rows of pairs, and several teams", {
  # 26 335 pairs of 128 rows: two teams' stretches of rows, each running
  # its wavefront on over many batches.
  set.seed(9)
  n <- 128
  d <- 230
  u <- .Call("Trellisk_pseudoObsCPP", matrix(runif(n * d), n), PACKAGE = "Trellisk")
  w <- runif(d * (d - 1) / 2) + 0.5
  g <- runif(d)
  a <- rep.int(seq_len(d - 1L), (d - 1L):1L)
  b <- sequence((d - 1L):1L, from = 2:d)
  # Known margins' influences at once for all pairs: each pair's centred
  # maximum over (1 - m)^2.
  maxima <- pmax(u[, a], u[, b])
  m <- colMeans(maxima)
  y <- sweep(maxima, 2, m) / rep((1 - m)^2, each = n)
  h <- matrix(0, n, d)
  h[, 1:(d - 1)] <- t(rowsum(w * g[b] * t(y), a))
  h[, 2:d] <- h[, 2:d] + t(rowsum(w * g[a] * t(y), b))
  old <- options(Trellisk.threads = 1L)
  on.exit(options(old))
  known <- .Call("Trellisk_fitMomentsCPP", u, 0L, w, g, PACKAGE = "Trellisk")
  expect_equal(known[, 1:n], y %*% (w * t(y)), tolerance = 1e-12)
  expect_equal(known[, n + 1:d], unname(h), tolerance = 1e-12)
  one <- .Call("Trellisk_fitMomentsCPP", u, 1L, w, g, PACKAGE = "Trellisk")
  for (threads in c(3L, 8L)) {
    options(Trellisk.threads = threads)
    expect_identical(.Call("Trellisk_fitMomentsCPP", u, 1L, w, g, PACKAGE = "Trellisk"), one)
  }
  # A grouped model's shares take terms from every pair of a batch.
  options(Trellisk.threads = 1L)
  set.seed(10)
  x <- rtrellisk_ev(60, seq(0.3, 0.9, length.out = 24), "linear", block = Inf)
  groups <- rep(1:3, length.out = 24)
  fit <- function() suppressWarnings(fit_trellisk(x, "linear", groups = groups))
  want <- fit()
  for (threads in c(3L, 8L)) {
    options(Trellisk.threads = threads)
    got <- fit()
    expect_identical(vcov(got), vcov(want))
    expect_identical(got$test, want$test)
  }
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

test_that("every pair's influences are those of the plain formula, with gaps, on any thread count", {
  set.seed(8)
  x <- round(matrix(rnorm(30 * 4), 30, 4) * 2)
  gappy <- x
  gappy[1:8, 2] <- NA
  gappy[sample(120, 12)] <- NA
  for (ranks in c(TRUE, FALSE)) {
    for (y in list(x, gappy)) {
      y <- if (ranks) y else (y + 10) / 20
      if (ranks && !anyNA(y)) y <- .Call("Trellisk_pseudoObsCPP", y, PACKAGE = "Trellisk")
      got <- .Call("Trellisk_fitInfluencesCPP", y, as.integer(ranks), PACKAGE = "Trellisk")
      expect_equal(got, tail_in_r(y, ranks)$influence, tolerance = 1e-12)
      old <- options(Trellisk.threads = 3L)
      expect_identical(.Call("Trellisk_fitInfluencesCPP", y, as.integer(ranks), PACKAGE = "Trellisk"), got)
      options(old)
    }
  }
})

test_that("further points of a model give their H from the same pass, each as its own call", {
  set.seed(12)
  u <- matrix(runif(40 * 8), 40, 8)
  u[sample(length(u), 20)] <- NA
  w <- runif(28) + 0.5
  model <- c(2L, 8L, rep(1:3, c(3, 3, 2)), 9L, 10L, 0L)
  point <- function(v) structure(v, model = model)
  p1 <- point(c(runif(8), 0.7, 0.8))
  p2 <- point(c(runif(8), 1, 1))
  moments <- function(psi) .Call("Trellisk_fitMomentsCPP", u, 1L, w, psi, PACKAGE = "Trellisk")
  both <- p1
  attr(both, "points") <- matrix(as.vector(p2))
  for (threads in c(1L, 3L, 8L)) {
    old <- options(Trellisk.threads = threads)
    got <- moments(both)
    options(old)
    expect_identical(got[, 1:50], moments(p1))
    expect_identical(got[, 51:60], moments(p2)[, 41:50])
  }
  attr(both, "points") <- matrix(1, 3, 1)
  expect_error(moments(both), "\"points\" of the parameters must be a double matrix with one row per")
})
