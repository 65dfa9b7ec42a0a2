# Monte Carlo check of the pairwise-complete standard errors: on staggered
# records with gaps (the package's own limit), and on heavily rounded values
# of a Gumbel copula (helper-gumbel.R), which the package does not sample.
# coverage_study() is in helper-coverage.R.

# The variances alone suffice for the intervals.
gap_study <- function(draw, truth, replicates) {
  coverage_study(draw, truth, replicates, function(x) tail_dependence(x, cov = "diagonal"))
}

# R = 1000 replicates (about a second in all): the coverage of a 95%
# interval has a Monte Carlo standard error of sqrt(0.95 * 0.05 / 1000) =
# 0.0069, so [0.926, 0.974] is 3.5 of them either side; the ratio of
# standard errors has a relative standard error of about
# 1 / sqrt(2 (R - 1)) = 0.022, so [0.92, 1.08] is 3.5 of them.
replicates <- 1000L

expect_study <- function(study) expect_within_bands(study, c(0.92, 1.08), c(0.926, 0.974))

test_that("with staggered records and gaps the standard errors match the spread", {
  set.seed(2031)
  theta <- c(a = 0.5, b = 0.7, c = 0.8, d = 0.9)
  n <- 400L
  draw <- function() {
    x <- rtrellisk_ev(n, theta, "linear", block = Inf)
    x[1:100, "b"] <- NA          # opened later
    x[301:n, "d"] <- NA          # closed earlier
    x[sample(length(x), 0.1 * length(x))] <- NA
    x
  }
  expect_study(gap_study(draw, tail_dependence_model(theta, "linear"), replicates))
})

test_that("with heavily rounded values the ties' standard errors match the spread", {
  set.seed(2032)
  beta <- 1.5
  # Gumbel margins on a scale of 4 per unit, rounded: about 30 distinct
  # values in 300.
  draw <- function() round(-4 * log(-log(rgumbel_copula(300, 3, beta))))
  expect_study(gap_study(draw, rep(2 - 2^(1 / beta), 3), replicates))
})
