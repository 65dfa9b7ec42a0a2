# Monte Carlo check of the standard errors with margins estimated by ranks:
# reported standard error against the spread of the estimates over
# replicates, and the coverage of nominal 95% intervals, for a sample of the
# package's own extreme-value limit and for a Gumbel copula, which the
# package does not sample (rgumbel_copula() of helper-gumbel.R).

# With R = 300 replicates the coverage of a 95% interval has a Monte Carlo
# standard error of sqrt(0.95 * 0.05 / 300) = 0.0126, so [0.91, 0.985] is
# about 3 standard errors either side; the ratio of standard errors has a
# relative standard error of about 1 / sqrt(2 (R - 1)) = 0.041, so [0.85,
# 1.15] is about 3.5 of them.
replicates <- 300L

test_that("rank-based standard errors match the spread and cover at 95%", {
  set.seed(2027)
  theta <- c(a = 0.4, b = 0.7, c = 0.9)
  own <- coverage_study(function() rtrellisk_ev(400, theta, "linear", block = Inf),
                        tail_dependence_model(theta, "linear"), replicates)
  gumbel <- coverage_study(function() qnorm(rgumbel_copula(400, 3, beta = 1.5)),
                           rep(2 - 2^(1 / 1.5), 3), replicates)
  for (study in list(own = own, gumbel = gumbel)) {
    expect_within_bands(study, c(0.85, 1.15), c(0.91, 0.985))
  }
})

test_that("with exact uniforms the known-margin standard errors are the right ones", {
  # The same check, fewer replicates, for margins = "uniform": the known
  # margins' covariance is right there, and the rank-based one would be too
  # small. R = 200 gives the coverage a standard error of 0.0154: the band
  # [0.90, 0.99] is about 3 of them.
  set.seed(2028)
  u <- function() rgumbel_copula(400, 2, beta = 2)
  runs <- replicate(200L, {
    tu <- tail_dependence(u(), margins = "uniform")
    ci <- confint(tu)
    ci[1, 1] <= 2 - sqrt(2) && 2 - sqrt(2) <= ci[1, 2]
  })
  expect_gt(mean(runs), 0.90)
  expect_lt(mean(runs), 0.99)
})
