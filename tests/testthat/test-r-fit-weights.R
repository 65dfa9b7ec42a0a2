# Monte Carlo checks of the full weights and of the test's size, short
# versions of bench/study-weights.R, on the logistic (Gumbel) copula, which
# the package does not sample (helper-gumbel.R): every pair's tail
# dependence 2 - 2^(1 / beta), a one-factor structure. Bands are three Monte
# Carlo standard errors, sqrt(c (1 - c) / R) for a proportion c over R
# replicates (for coverage pooled over dependent coordinates, R replicates
# alone, which is the wider band).

band <- function(nominal, replicates) nominal + c(-3, 3) * sqrt(nominal * (1 - nominal) / replicates)

test_that("full weights cover theta and hold the test's size on a model the package does not sample", {
  set.seed(20230301)
  replicates <- 150L
  theta <- sqrt(2 - 2^(1 / 1.6))
  runs <- replicate(replicates, {
    x <- rgumbel_copula(200, 10, 1.6)
    x[sample(length(x), 0.2 * length(x))] <- NA
    fit <- suppressWarnings(fit_trellisk(x, "linear", weights = "full"))
    ci <- confint(fit)
    c(covered = mean(ci[, 1] <= theta & theta <= ci[, 2]), reject = fit$test$p.value < 0.05)
  })
  # Coverage averaged over the 10 coordinates of each replicate: its
  # standard error is at most that of one coordinate over R replicates.
  coverage <- mean(runs["covered", ])
  expect_true(coverage > band(0.95, replicates)[1] && coverage < band(0.95, replicates)[2],
              label = paste("coverage", coverage))
  # Before, these weights covered about 0.6 here and the test's size was
  # about 0.06; the size is at most 0.05 plus three standard errors.
  size <- mean(runs["reject", ])
  expect_lt(size, band(0.05, replicates)[2])
})

test_that("the diagonal test holds its size, by either route", {
  set.seed(20230302)
  replicates <- 300L
  # d = 22: 231 pairs over 200 rows, the streamed route; d = 10: 45 pairs,
  # through the covariance. Both estimate tr(M^2) by the U-statistic, whose
  # formula test-r-fit.R checks against plain R; here the size stays within
  # three Monte Carlo standard errors of 5% (the long study gives 0.03-0.04
  # at n = 200, against 0.02-0.03 with the plug-in tr(M^2)).
  p <- vapply(seq_len(replicates), function(r) {
    d <- if (r %% 2 == 0) 22L else 10L
    fit_trellisk(rgumbel_copula(200, d, 1.6), "linear")$test$p.value
  }, numeric(1))
  size <- mean(p < 0.05)
  expect_true(size > band(0.05, replicates)[1] && size < band(0.05, replicates)[2],
              label = paste("size", size))
})
