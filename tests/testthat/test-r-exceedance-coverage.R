# Monte Carlo checks of the joint exceedances, with fixed seeds: the
# frequencies of joint exceedances and of the count of exceeding columns in
# samples of the limit, and the coverage of the intervals of a fit. Every
# band is a number of Monte Carlo standard errors of the figure around its
# value: sqrt(c (1 - c) / R) for a proportion c over R draws.

test_that("samples of the limit exceed jointly as often as the model says", {
  set.seed(20261224)
  theta <- c(0.4, 0.6, 0.8, 0.9)
  period <- c(5, 10, 10, 20)
  draws <- 40000L
  x <- rtrellisk_ev(draws, theta, "linear", block = Inf)
  over <- sweep(x, 2, 1 - 1 / period, `>`)
  # All four; columns 2 and 3 given column 4; and every count.
  freq <- c(mean(rowSums(over) == 4), sum(over[, 2] & over[, 3] & over[, 4]) / sum(over[, 4]),
            tabulate(rowSums(over) + 1L, 5L) / draws)
  model <- c(joint_exceedance(theta, period = period, family = "linear")$probability,
             joint_exceedance(theta, period = period[c(2, 3, 4)], columns = 2:3, given = 4,
                              family = "linear")$probability,
             exceedance_count(theta, period = period, family = "linear")$probability)
  # The conditional frequency rests on the draws in which column 4 exceeds.
  base <- c(draws, sum(over[, 4]), rep(draws, 5))
  band <- 4 * sqrt(model * (1 - model) / base)
  expect_true(all(abs(freq - model) < band),
              label = paste(format(freq, digits = 3), format(model, digits = 3), collapse = "; "))
})

test_that("the intervals of a fit cover the joint exceedance and the count at their level", {
  set.seed(20261225)
  theta <- c(a = 0.5, b = 0.7, c = 0.8, d = 0.9)
  truth_joint <- joint_exceedance(theta, period = 20, family = "linear")$probability
  truth_count <- exceedance_count(theta, period = 20, family = "linear")$at_least[3]
  replicates <- 300L
  covered <- replicate(replicates, {
    fit <- fit_trellisk(rtrellisk_ev(400, theta, "linear", block = Inf), "linear")
    j <- joint_exceedance(fit, period = 20)
    n <- exceedance_count(fit, period = 20)[3, ]
    c(j$lower <= truth_joint & truth_joint <= j$upper,
      n$at_least_lower <= truth_count & truth_count <= n$at_least_upper)
  })
  coverage <- rowMeans(covered)
  band <- 0.95 + c(-3, 3) * sqrt(0.95 * 0.05 / replicates)
  expect_true(all(coverage > band[1] & coverage < band[2]),
              label = paste(format(coverage, digits = 3), collapse = " "))
})
