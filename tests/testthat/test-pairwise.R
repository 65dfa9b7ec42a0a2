# Records with gaps: every pair on its own common rows, against the plain
# reading of tail_in_r() (helper-tail.R), and complete pairs untouched by
# gaps elsewhere.

# Staggered starts, an instrument that fails for a stretch, scattered gaps
# and values rounded so that ties are common.
staggered <- function(seed, n = 40L) {
  set.seed(seed)
  x <- round(qnorm(rtrellisk_ev(n, c(a = 0.5, b = 0.7, c = 0.8, d = 0.9), "linear", 10)) * 3)
  x[1:12, "b"] <- NA
  x[1:5, "d"] <- NA
  x[20:26, "c"] <- NA
  x[sample(length(x), 10)] <- NA
  x
}

test_that("estimates, rows and covariance match the plain reading, with ties and gaps", {
  for (seed in 1:3) {
    x <- staggered(seed)
    for (margins in c("ranks", "uniform")) {
      y <- if (margins == "ranks") x else (x - min(x, na.rm = TRUE) + 1) / 40
      want <- tail_in_r(y, ranks = margins == "ranks")
      td <- suppressWarnings(tail_dependence(y, margins))
      expect_equal(unname(td$estimate), want$estimate, tolerance = 1e-12)
      expect_identical(td$rows, as.integer(want$rows))
      # The covariance of the estimates: the asymptotic one over n.
      expect_equal(unname(td$cov), want$cov / nrow(y), tolerance = 1e-12)
      expect_identical(td$var, diag(td$cov))
      diagonal <- suppressWarnings(tail_dependence(y, margins, cov = "diagonal"))
      expect_identical(diagonal$var, td$var)
      expect_identical(diagonal$estimate, td$estimate)
    }
  }
})

test_that("each pair is what its two columns give after na.omit()", {
  x <- staggered(4)
  td <- suppressWarnings(tail_dependence(x))
  s <- summary(td)
  for (q in seq_along(td$estimate)) {
    pair <- na.omit(x[, c(td$pairs$a[q], td$pairs$b[q])])
    alone <- suppressWarnings(summary(tail_dependence(pair)))
    expect_identical(td$estimate[[q]], alone$estimate)
    expect_equal(s$std.error[q], alone$std.error, tolerance = 1e-12)
    expect_identical(s$n[q], nrow(pair))
  }
})

test_that("pairs of complete columns are bit for bit those of the complete data", {
  set.seed(5)
  x <- rtrellisk_ev(120, c(0.3, 0.6, 0.8, 0.9), "power", 20)
  gappy <- cbind(x, x[, 4]^2)
  gappy[sample(120, 30), 5] <- NA
  complete <- c(1, 2, 3, 5, 6, 8)  # the pairs among columns 1 to 4
  for (margins in c("ranks", "uniform")) {
    whole <- tail_dependence(x, margins)
    with_gaps <- tail_dependence(gappy, margins)
    if (margins == "ranks") {
      expect_identical(unname(with_gaps$estimate[complete]), unname(whole$estimate))
      expect_identical(unname(with_gaps$cov[complete, complete]), unname(whole$cov))
    } else {
      # Known margins take R's long-double means and another formula for
      # the covariance on complete data.
      expect_equal(unname(with_gaps$estimate[complete]), unname(whole$estimate),
                   tolerance = 1e-14)
      expect_equal(unname(with_gaps$cov[complete, complete]), unname(whole$cov),
                   tolerance = 1e-12)
    }
  }
})

test_that("pairs without an estimate are NA in the library, with their reason", {
  # Common rows: (1, 2) rows 3 and 6; (1, 3) rows 1 to 3, where column 3 is
  # constant; (2, 3) rows 3 to 5.
  x <- cbind(c(1, 2, 3, NA, NA, 6), c(NA, NA, 5, 4, 3, 2), c(1, 1, 1, 1, 2, NaN))
  out <- native("Trellisk_pairwiseTailCPP", x, 1L, 3L)
  expect_identical(out[, 2], c(2, 3, 3))
  expect_identical(out[, 3], c(1, 3, 0))  # too few rows, b constant, fine
  expect_true(all(is.na(out[1:2, c(1, 4)])))
  expect_false(anyNA(out[3, ]))
  expect_identical(native("Trellisk_pairwiseTailCPP", x, 1L, 2L)[, 3], c(0, 3, 0))
  v <- native("Trellisk_pairwiseCovCPP", x, 1L, 3L, 1)
  expect_true(all(is.na(v[1:2, ])) && all(is.na(v[, 1:2])))
  expect_identical(v[3, 3], out[3, 4])
})

test_that("the result does not depend on the number of threads", {
  set.seed(6)
  x <- round(matrix(rexp(300 * 12), 300) * 10)
  x[sample(length(x), 700)] <- NA
  old <- options(Trellisk.threads = 1L)
  on.exit(options(old))
  one <- list(native("Trellisk_pairwiseTailCPP", x, 1L, 3L),
              native("Trellisk_pairwiseCovCPP", x, 1L, 3L, 1))
  for (threads in c(2L, 5L)) {
    options(Trellisk.threads = threads)
    expect_identical(list(native("Trellisk_pairwiseTailCPP", x, 1L, 3L),
                          native("Trellisk_pairwiseCovCPP", x, 1L, 3L, 1)), one)
  }
})
