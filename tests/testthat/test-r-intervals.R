# The intervals of lambda: built on the sqrt(1 - lambda) scale, inside
# [0, 1], with the rules at the ends; their coverage at small n; and the
# warning on data with a singular component (columns exactly equal on many
# rows), where the rank-based estimate is biased.

test_that("intervals are normal on the sqrt(1 - lambda) scale and stay in [0, 1]", {
  set.seed(5)
  td <- tail_dependence(qnorm(rgumbel_copula(300, 4, beta = 1.7)))
  se <- sqrt(td$var)
  for (level in c(0.95, 0.8)) {
    ci <- confint(td, level = level)
    root <- sqrt(1 - td$estimate)
    half <- qnorm((1 + level) / 2) * se / (2 * root)
    # Symmetric about the estimate's root, half-width z se / (2 sqrt(w)).
    expect_equal(unname(sqrt(1 - ci[, 1])), unname(root + half), tolerance = 1e-12)
    expect_equal(unname(sqrt(1 - ci[, 2])), unname(root - half), tolerance = 1e-12)
    s <- summary(td, level = level)
    expect_identical(cbind(s$lower, s$upper), unname(ci))
  }
  # Longer below the estimate than above it.
  expect_true(all(td$estimate - ci[, 1] > ci[, 2] - td$estimate))
  expect_match(capture.output(summary(td))[3], "sqrt\\(1 - lambda\\) scale, within \\[0, 1\\]")
  # The fit's plot draws the same intervals.
  fit <- fit_trellisk(qnorm(rgumbel_copula(300, 4, beta = 1.7)), "power")
  grDevices::pdf(NULL)
  drawn <- plot(fit)
  grDevices::dev.off()
  expect_identical(drawn$upper, unname(confint(fit$tail)[, 2]))
})

test_that("the ends: estimates at or beyond 0 and 1, and missing ones", {
  z <- qnorm(0.975)
  se <- 0.05
  cases <- data.frame(
    est = c(0, -0.05, -0.4, 1, 1 - 0.01, 1.02, NA),
    lower = c(0, 0, 0, 1 - 2 * z * se, 1 - 2 * z * se, 1 - 2 * z * se, NA),
    upper = c(1 - (1 - z * se / 2)^2, 1 - (sqrt(1.05) - z * se / 2 / sqrt(1.05))^2, 0, 1, 1,
              1, NA))
  ci <- Trellisk:::lambda_interval(cases$est, rep(se, nrow(cases)), 0.95)
  expect_equal(ci$lower, cases$lower, tolerance = 1e-12)
  expect_equal(ci$upper, cases$upper, tolerance = 1e-12)
  # Both limits rise with the estimate, over the whole range, the held lower
  # limit near 1 included; none leaves [0, 1].
  grid <- seq(-0.5, 1.05, by = 0.001)
  sweep <- Trellisk:::lambda_interval(grid, rep(0.08, length(grid)), 0.95)
  expect_true(all(diff(sweep$lower) >= 0) && all(diff(sweep$upper) >= 0))
  expect_true(all(sweep$lower >= 0 & sweep$lower <= sweep$upper & sweep$upper <= 1))
  # A pair of columns in the same order on every row: an estimate of 1.
  # (Rows in rising order: the serial check speaks up.)
  x <- cbind(a = 1:40, b = (1:40)^2)
  expect_warning(td <- tail_dependence(x), "the rows look serially dependent")
  expect_identical(unname(coef(td)), 1)
  expect_equal(unname(confint(td)[1, ]), c(1 - 2 * z * sqrt(td$var[[1]]), 1))
})

test_that("every pair's intervals in confint() and summary() are those of the formula in R", {
  # 80 200 pairs, a few of them without an estimate, and a gap that makes
  # the rows differ.
  set.seed(8)
  x <- matrix(runif(25 * 401), 25)
  x[1:22, 7] <- NA
  td <- suppressWarnings(tail_dependence(x, cov = "diagonal"))
  whole <- Trellisk:::lambda_interval(unname(td$estimate), sqrt(unname(td$var)), 0.9)
  ci <- confint(td, level = 0.9)
  expect_identical(unname(ci), cbind(whole$lower, whole$upper))
  expect_identical(dimnames(ci), list(names(td$estimate), c("5 %", "95 %")))
  s <- summary(td, level = 0.9)
  expect_identical(s$lower, whole$lower)
  expect_identical(s$upper, whole$upper)
  expect_identical(s$n, td$rows)
  # What the order implies, made when read, is what was kept before.
  ab <- which(upper.tri(diag(401)), arr.ind = TRUE)
  ab <- ab[order(ab[, 1]), ]
  expect_identical(td$pairs$a, unname(ab[, 1]))
  expect_identical(td[["pairs"]]$name_b, paste0("V", ab[, 2]))
  complete <- suppressWarnings(tail_dependence(x[, -7], cov = "diagonal"))
  expect_null(unclass(complete)$rows)
  expect_identical(complete$rows, rep.int(25L, length(complete$estimate)))
})

test_that("the compiled limits are R's formula bit for bit, and summary() and confint() what plain R makes", {
  # Every end and gap, NA and NaN apart in both arguments: each limit the
  # same double, NA and NaN told apart.
  est <- c(0.3, 0, -0.05, -0.4, 1, 0.99, 1.02, NA, NaN, NA, NaN, 0.5, 0.5, 0.5, Inf, -Inf, -0, 0.2)
  se <- c(0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, NA, NaN, NaN, NA, 0, Inf, NaN, 0.1, 0.1, 0.1, -0)
  for (z in c(qnorm(0.975), qnorm(0.55), 0)) {
    want <- Trellisk:::lambda_limits(est, se, z)
    both <- native("Trellisk_intervalLimitsCPP", est, se, z, 0L)
    expect_identical(both, want)
    expect_true(identical(both, want, single.NA = FALSE))
    ci <- native("Trellisk_intervalLimitsCPP", est, se, z, 1L)
    expect_true(identical(ci, cbind(want$lower, want$upper), single.NA = FALSE))
  }
  # summary() and confint() as data.frame(), structure() and cbind() make
  # them: the same values, names and attributes, in the same order.
  plain_summary <- function(td, level) {
    est <- unname(td$estimate)
    se <- sqrt(unname(td$var))
    ci <- Trellisk:::lambda_interval(est, se, level)
    out <- data.frame(estimate = est, std.error = se, lower = ci$lower, upper = ci$upper,
                      n = td$rows)
    attr(out, "row.names") <- names(td$estimate)
    structure(out, class = c("summary.trellisk_tail", "data.frame"), level = level, n = td$n,
              d = td$d, margins = Trellisk:::margins_line(td), serial = Trellisk:::serial_line(td),
              rows = Trellisk:::rows_line(td))
  }
  plain_confint <- function(td, level) {
    ci <- Trellisk:::lambda_interval(unname(td$estimate), sqrt(unname(td$var)), level)
    ci <- cbind(ci$lower, ci$upper)
    dimnames(ci) <- list(names(td$estimate), Trellisk:::interval_names(level))
    ci
  }
  set.seed(12)
  x <- rtrellisk_ev(60, c(a = 0.2, b = 0.5, c = 0.8, d = 0.95), "power", block = 25)
  gapped <- x
  gapped[c(1, 5, 9), 2] <- NA
  gapped[1:50, 3] <- NA
  fits <- suppressWarnings(list(
    full = tail_dependence(x), diagonal = tail_dependence(x, cov = "diagonal"),
    gaps = tail_dependence(gapped, cov = "diagonal", min_rows = 12),
    uniform = tail_dependence(x, "uniform", cov = "diagonal"),
    hac = tail_dependence(x, serial = "hac", cov = "diagonal")))
  for (td in fits) {
    for (level in c(0.95, 0.8)) {
      s <- summary(td, level = level)
      want <- plain_summary(td, level)
      expect_identical(s, want)
      expect_identical(names(attributes(s)), names(attributes(want)))
      expect_identical(confint(td, level = level), plain_confint(td, level))
    }
  }
  expect_match(attr(summary(fits$gaps), "rows"), "without an estimate")
  expect_match(attr(summary(fits$hac), "serial"), "Bartlett")
})

test_that("small-n intervals cover at their level, inside [0, 1]", {
  # 400 replicates per cell: the coverage of a 95% interval has a Monte
  # Carlo standard error of sqrt(0.95 * 0.05 / 400) = 0.011, and [0.917,
  # 0.983] is 3 of them either side. Weak dependence (where plain normal
  # intervals go below 0 in most samples at n = 30) and moderate dependence
  # on a Gumbel copula, which the package does not sample, and strong
  # dependence on the package's own limit.
  set.seed(2031)
  cells <- list(
    list(draw = function() rgumbel_copula(30, 2, beta = 1.1), truth = 2 - 2^(1 / 1.1)),
    list(draw = function() rgumbel_copula(30, 2, beta = 2), truth = 2 - 2^(1 / 2)),
    list(draw = function() rtrellisk_ev(50, c(0.95, 0.95), "linear", block = Inf),
         truth = 0.95^2))
  for (cell in cells) {
    runs <- replicate(400L, {
      ci <- suppressWarnings(confint(tail_dependence(cell$draw())))
      c(ci[1] <= cell$truth && cell$truth <= ci[2], ci[1] >= 0 && ci[2] <= 1)
    })
    expect_true(all(runs[2, ] == 1))
    expect_gt(mean(runs[1, ]), 0.917)
    expect_lt(mean(runs[1, ]), 0.983)
  }
})

# The warning on equal columns is given once per session.
rearm <- function() assign("shown", FALSE, envir = Trellisk:::equal_note)

test_that("columns exactly equal on many rows draw one warning; other data none", {
  set.seed(8)
  rearm()
  y <- rtrellisk_ev(400, c(a = 0.6, b = 0.8, c = 0.9, d = 0.5), "linear", block = 50)
  share <- mean(apply(y, 1L, anyDuplicated) > 0)
  warned <- character()
  td <- withCallingHandlers(tail_dependence(y), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_length(warned, 1L)
  expect_match(warned, paste0("^", format(100 * share, digits = 2L), "% of the rows hold columns ",
                              "with exactly equal values \\(pair [a-d]-[a-d] in [0-9]+% of its rows\\)"))
  expect_match(warned, "margins = \"uniform\" has no such bias")
  # Once per session; the fit warns as well; with gaps the shares are of
  # each pair's rows.
  expect_no_warning(tail_dependence(y))
  rearm()
  expect_warning(fit_trellisk(y, "linear"), "exactly equal values")
  g <- y
  g[1:200, "c"] <- NA
  rearm()
  expect_warning(tail_dependence(g), "pair [a-d]-[a-d] in [0-9]+% of its rows")
  rearm()
  # Silent: known margins, continuous data, a pair that is seldom equal, and
  # the pseudo-observations (each column ranked on its own: no equal values
  # left, the bias stays).
  expect_no_warning(tail_dependence(y, margins = "uniform"))
  expect_no_warning(tail_dependence(rgumbel_copula(400, 3, beta = 3)))
  expect_no_warning(tail_dependence(rtrellisk_ev(400, c(0.3, 0.3), "linear", block = Inf)))
  expect_no_warning(tail_dependence(pobs(y)))
  # Back to the suite's state (see helper-equal.R).
  assign("shown", TRUE, envir = Trellisk:::equal_note)
})

test_that("equal rows are counted between neighbouring values, as a plain reading counts them", {
  reading <- function(x) {
    d <- ncol(x)
    found <- integer()
    rows <- 0
    for (i in seq_len(nrow(x))) {
      j <- which(!is.na(x[i, ]))
      j <- j[order(x[i, j])]  # ties keep the columns' order
      same <- which(diff(x[i, j]) == 0)
      rows <- rows + (length(same) > 0)
      a <- j[same]
      b <- j[same + 1L]
      found <- c(found, (a - 1) * d - a * (a - 1) / 2 + (b - a))
    }
    counts <- table(found)
    list(rows = rows, pair = as.numeric(names(counts)), count = as.vector(counts))
  }
  set.seed(9)
  gappy <- round(matrix(rnorm(60 * 6), 60))
  gappy[sample(length(gappy), 40)] <- NA
  cases <- list(rtrellisk_ev(80, c(0.6, 0.8, 0.9, 0.5, 0.7), "linear", block = 10), gappy,
                cbind(c(0, -0, NaN, 1), c(-0, 0, NaN, 1), c(1, 1, 1, NA)),
                matrix(runif(20), 10), matrix(numeric(), 0, 3))
  for (x in cases) {
    got <- Trellisk:::equal_rows(x)
    want <- reading(x)
    expect_equal(got$rows, want$rows)
    expect_equal(got$pair, want$pair)
    expect_identical(got$count, want$count)
  }
})

test_that("a singular component biases the rank estimate and not the known-margin one", {
  # The claim of the warning: at lambda = 0.72, with 56% of the rows equal,
  # the rank-based estimate sits about 0.65 of its standard deviation low at
  # any n, the known-margin one is unbiased. 300 replicates at n = 400: the
  # mean of the estimates has a Monte Carlo standard error of sd / sqrt(300)
  # = 0.058 sd, so a bias beyond -0.35 sd is 5 of them from the expected
  # -0.65, and the known-margin bias stays within 3 of them (0.17 sd).
  set.seed(2032)
  runs <- replicate(300L, {
    y <- rtrellisk_ev(400, c(0.8, 0.9), "linear", block = Inf)
    c(coef(suppressWarnings(tail_dependence(y))), coef(tail_dependence(y, margins = "uniform")))
  })
  bias <- (rowMeans(runs) - 0.72) / apply(runs, 1L, sd)
  expect_lt(bias[1], -0.35)
  expect_lt(abs(bias[2]), 0.17)
})
