# The estimate with margins estimated by ranks, against a plain reading of
# its influence function, and its companions (variances alone, mean maxima,
# pseudo-observations) against what they must equal.

# The influences of every pair, from the plain reading in helper-tail.R.
influences_in_r <- function(u) {
  pairs <- which(upper.tri(diag(ncol(u))), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  sapply(seq_len(nrow(pairs)), function(q) {
    pair_influence_in_r(u[, pairs[q, 1]], u[, pairs[q, 2]])$psi
  })
}

ranks_cov <- function(u) native("Trellisk_estimCovRanks_ev_CPP", u)
nextafter_up <- function(v) v + v * .Machine$double.eps
variances <- function(u, ranks) native("Trellisk_estimVar_ev_CPP", u, ranks)

test_that("the covariance with ranks is the mean cross product of the influences", {
  set.seed(21)
  cases <- list(
    # ties within columns, and a column tied with another row by row
    round(matrix(rnorm(40 * 4), 40) * 2),
    cbind(c(1, 1, 2, 3, 3, 3), c(1, 1, 2, 3, 3, 3), c(6, 5, 4, 3, 2, 1)),
    matrix(rexp(2 * 3), 2),
    matrix(runif(300 * 5), 300)
  )
  for (x in cases) {
    u <- apply(x, 2L, rank) / (nrow(x) + 1)
    f <- influences_in_r(u)
    want <- crossprod(f) / nrow(u)
    got <- ranks_cov(u)
    expect_equal(got, want, tolerance = 1e-12)
    expect_identical(got, t(got))
    expect_identical(variances(u, 1L), diag(got))
  }
})

test_that("the variances alone are the full covariance's diagonal, for either margins", {
  set.seed(22)
  for (shape in list(c(500, 9), c(3, 2), c(257, 4))) {
    x <- matrix(runif(prod(shape)), shape[1])
    x[sample(length(x), 2)] <- NaN
    expect_identical(variances(x, 0L), diag(native("Trellisk_estimCov_ev_CPP", x)))
    expect_identical(variances(x, 1L), diag(ranks_cov(x)))
  }
  # No pairs, and no rows.
  expect_identical(dim(ranks_cov(matrix(0.5, 4, 1))), c(0L, 0L))
  expect_identical(variances(matrix(0.5, 4, 1), 1L), numeric())
  expect_true(all(is.nan(ranks_cov(matrix(numeric(), 0, 3)))))
  expect_true(all(is.nan(variances(matrix(numeric(), 0, 3), 1L))))
})

test_that("a NaN spoils only its own pairs, as in the estimate", {
  set.seed(23)
  x <- matrix(runif(50 * 4), 50)
  x[7, 4] <- NaN  # column 4 is the b of pairs (1, 4), (2, 4), (3, 4)
  v <- ranks_cov(x)
  spoiled <- c(3, 5, 6)
  expect_true(all(is.nan(v[spoiled, ])))
  expect_false(anyNA(v[-spoiled, -spoiled]))
})

test_that("the result does not depend on the number of threads", {
  set.seed(24)
  x <- round(matrix(runif(1000 * 23), 1000) * 300)
  old <- options(Trellisk.threads = 1L)
  on.exit(options(old))
  one <- ranks_cov(x)
  one_var <- variances(x, 1L)
  for (threads in c(2L, 3L, 8L)) {
    options(Trellisk.threads = threads)
    expect_identical(ranks_cov(x), one)
    expect_identical(variances(x, 1L), one_var)
    expect_identical(variances(x, 0L), diag(native("Trellisk_estimCov_ev_CPP", x)))
  }
})

test_that("columns that only look like ranks are sorted, and both routes agree with the reading", {
  # Pseudo-observations give their order back from their ranks; a column
  # whose values are of that form but whose runs do not match their ranks,
  # or a value one step off, is sorted instead.
  set.seed(26)
  n <- 60
  ties <- apply(round(matrix(rnorm(n * 3), n) * 2), 2L, rank) / (n + 1)
  look_alike <- rep(c(1, 3), each = n / 2) / (n + 1)  # two runs with the wrong ranks
  nudged <- ties[, 1]
  nudged[5] <- nextafter_up(nudged[5])
  u <- cbind(ties, look_alike, nudged, rank(runif(n)) / (n + 2))
  want <- crossprod(influences_in_r(u)) / n
  expect_equal(ranks_cov(u), want, tolerance = 1e-12)
  expect_identical(variances(u, 1L), diag(ranks_cov(u)))
})

test_that("the distinct values are counted per column, gaps left out", {
  n <- 40
  u <- apply(round(matrix(sin(1:(n * 2)) * 3), n), 2L, rank) / (n + 1)
  cases <- list(
    u, cbind(u, rep(c(1, 3), each = n / 2) / (n + 1)),
    cbind(c(-0, 0, 1, NA, NaN, 1), c(NA, NA, NA, NA, NA, NA), c(2, 1, 2, 1, 2, 3)),
    matrix(numeric(), 0, 2), matrix(c(0.5, NaN), 2, 1)
  )
  for (x in cases) {
    want <- apply(x, 2L, function(v) length(unique(v[!is.na(v)])))
    expect_identical(native("Trellisk_distinctValuesCPP", x), as.integer(want))
  }
})

test_that("the full covariance over a divisor is the covariance divided, on any team", {
  set.seed(27)
  x <- round(matrix(runif(300 * 9), 300) * 40)
  u <- native("Trellisk_pseudoObsCPP", x)
  # Gaps, and a column on two rows: its pairs have no estimate (NA cells).
  gapped <- x
  gapped[sample(length(x), 200)] <- NA
  gapped[-(1:2), 9] <- NA
  old <- options(Trellisk.threads = 1L)
  on.exit(options(old))
  # Each covariance's arguments before the divisor, the covariance itself
  # (over 1), and the same over 300 from one thread.
  calls <- list(
    list("Trellisk_tailCovCPP", u, 0L, want = native("Trellisk_estimCov_ev_CPP", u)),
    list("Trellisk_tailCovCPP", u, 1L, want = ranks_cov(u)),
    list("Trellisk_pairwiseCovCPP", gapped, 1L, 3L),
    list("Trellisk_pairwiseCovCPP", gapped / 41, 0L, 3L),
    list("Trellisk_serialCovCPP", u, 1L, 3L, 4L),
    list("Trellisk_serialCovCPP", gapped, 1L, 3L, 4L),
    list("Trellisk_serialCovCPP", gapped / 41, 0L, 3L, 4L)
  )
  run <- function(call, divisor) {
    call$want <- NULL
    do.call(native, c(call, divisor))
  }
  want <- lapply(calls, function(call) if (is.null(call$want)) run(call, 1) else call$want)
  expect_true(all(is.na(want[[3]][, 36])))
  for (threads in c(1L, 2L, 3L, 8L)) {
    options(Trellisk.threads = threads)
    for (i in seq_along(calls)) {
      expect_identical(run(calls[[i]], 1), want[[i]], label = sprintf("call %d, %d threads", i, threads))
      expect_identical(run(calls[[i]], 300), want[[i]] / 300,
                       label = sprintf("call %d over 300, %d threads", i, threads))
    }
  }
  # No rows: every sum is empty, every cell NaN; no pairs: 0 x 0.
  expect_true(all(is.nan(native("Trellisk_tailCovCPP", matrix(numeric(), 0, 3), 0L, 2))))
  expect_identical(dim(native("Trellisk_tailCovCPP", matrix(0.5, 3, 1), 1L, 2)), c(0L, 0L))
})

test_that("pseudo-observations and mean maxima are those of rank() and mean()", {
  set.seed(25)
  x <- cbind(round(rnorm(200) * 3), rexp(200), c(-0, 0, rep(1, 198)), 1:200)
  u <- native("Trellisk_pseudoObsCPP", x)
  expect_identical(u, apply(x, 2L, rank) / 201)
  expect_identical(dim(native("Trellisk_pseudoObsCPP", matrix(numeric(), 0, 2))), c(0L, 2L))
  # NaN is ranked after every number rather than crashing the sort.
  z <- native("Trellisk_pseudoObsCPP", cbind(c(NaN, 2, 1, NaN)))
  expect_identical(z[2:3], c(2, 1) / 5)
  m <- native("Trellisk_meanMaximaCPP", u)
  expect_equal(m, c(mean(pmax(u[, 1], u[, 2])), mean(pmax(u[, 1], u[, 3])),
                    mean(pmax(u[, 1], u[, 4])), mean(pmax(u[, 2], u[, 3])),
                    mean(pmax(u[, 2], u[, 4])), mean(pmax(u[, 3], u[, 4]))), tolerance = 1e-12)
})
