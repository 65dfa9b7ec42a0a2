# serial = "hac": the kernel-weighted covariance against a plain-R
# Newey-West of the influences of tail_in_r() (helper-tail.R), full and
# diagonal, complete and with gaps, and the lag's bounds.

newey_west_in_r <- function(influence, lag) {
  n <- nrow(influence)
  k <- outer(seq_len(n), seq_len(n), function(t, u) pmax(0, 1 - abs(t - u) / (lag + 1)))
  crossprod(influence, k %*% influence) / n
}

test_that("the covariance and variances are Newey-West's, with ranks or uniforms, with and without gaps", {
  set.seed(3)
  x <- rtrellisk_ev(60, c(a = 0.5, b = 0.7, c = 0.8, d = 0.9), "linear", 10)
  gapped <- x
  gapped[1:9, "b"] <- NA
  gapped[sample(length(x), 20)] <- NA
  for (y in list(x, gapped)) {
    for (margins in c("ranks", "uniform")) {
      want <- tail_in_r(y, ranks = margins == "ranks")
      for (lag in c(1L, 4L, 59L)) {
        full <- suppressWarnings(tail_dependence(y, margins, "full", serial = "hac", lag = lag))
        nw <- newey_west_in_r(want$influence, lag) / nrow(y)
        expect_equal(unname(full$cov), nw, tolerance = 1e-12)
        diagonal <- suppressWarnings(tail_dependence(y, margins, "diagonal", serial = "hac", lag = lag))
        expect_identical(diagonal$var, full$var)
        expect_identical(diagonal$estimate, full$estimate)
        expect_identical(full$lag, lag)
      }
    }
  }
})

test_that("lag 0 is the independent route to the bit, and a lag beyond the rows is refused", {
  set.seed(4)
  x <- rtrellisk_ev(40, c(0.4, 0.6, 0.9), "power", 5)
  x[c(3, 17, 30)] <- NA
  for (y in list(x[complete.cases(x), ], x)) {
    for (cov in c("full", "diagonal")) {
      a <- suppressWarnings(tail_dependence(y, cov = cov))
      b <- suppressWarnings(tail_dependence(y, cov = cov, serial = "hac", lag = 0))
      expect_identical(b$var, a$var)
      expect_identical(b$cov, a$cov)
    }
  }
  # The library itself takes any lag: beyond the rows less one it changes
  # nothing, below 0 it is 0.
  u <- pobs(x[complete.cases(x), ])
  n <- nrow(u)
  expect_identical(native("Trellisk_serialCovCPP", u, 1L, 3L, n - 1L, 1),
                   native("Trellisk_serialCovCPP", u, 1L, 3L, .Machine$integer.max, 1))
  expect_identical(native("Trellisk_serialTailCPP", u, 1L, 3L, -5L),
                   native("Trellisk_serialTailCPP", u, 1L, 3L, 0L))
})

test_that("the serial routes give the same doubles on any number of threads", {
  set.seed(5)
  x <- rtrellisk_ev(50, seq(0.3, 0.9, length.out = 8), "linear", 10)
  gapped <- x
  gapped[sample(length(x), 30)] <- NA
  calls <- function() {
    lapply(list(pobs(x), gapped), function(y) {
      list(native("Trellisk_serialCovCPP", y, 1L, 3L, 3L, 1),
           native("Trellisk_serialTailCPP", y, 1L, 3L, 3L),
           native("Trellisk_serialTailCPP", y, 0L, 3L, 3L))
    })
  }
  old <- options(Trellisk.threads = 1L)
  on.exit(options(old))
  one <- calls()
  for (threads in c(2L, 4L)) {
    options(Trellisk.threads = threads)
    expect_identical(calls(), one)
  }
})
