# Monte Carlo checks of the fit's statistical claims, with fixed seeds: the
# recovery of theta and the coverage of its intervals, the size of the
# one-factor test under the model and its power against two independent
# groups. Every band is three Monte Carlo standard errors of the figure
# around its nominal value: sqrt(c (1 - c) / R) for a proportion c over R
# replicates.

mc_band <- function(nominal, replicates) nominal + c(-3, 3) * sqrt(nominal * (1 - nominal) / replicates)

test_that("theta is recovered, its 95% intervals cover, and the test holds its size under the model", {
  set.seed(20260101)
  theta <- c(0.3, 0.5, 0.7, 0.8, 0.9)
  replicates <- 300L
  runs <- replicate(replicates, {
    x <- rtrellisk_ev(1000, theta, "linear", block = Inf)
    diagonal <- fit_trellisk(x, "linear")
    full <- fit_trellisk(x, "linear", weights = "full")
    known <- fit_trellisk(x, "linear", margins = "uniform", weights = "full")
    covers <- function(fit) unname(confint(fit)[, 1] <= theta & theta <= confint(fit)[, 2])
    c(estimate = unname(coef(diagonal)), se = unname(diagonal$std.error),
      covered = covers(diagonal), covered_full = covers(full), covered_known = covers(known),
      reject = diagonal$test$p.value < 0.05, reject_full = full$test$p.value < 0.05,
      converged = diagonal$convergence$converged && full$convergence$converged)
  })
  expect_true(all(runs["converged", ] == 1))
  # The mean estimate lies within three of its Monte Carlo standard errors
  # of the truth, up to a finite-sample bias of order 1/n (from the ranks
  # and the estimated weights) of at most half a standard error of one
  # estimate: a bias that keeps a 95% interval's coverage above 92%
  # (pnorm(1.96 - 0.5) - pnorm(-1.96 - 0.5)), whereas a fault in the fit
  # (a wrong inverse, scale or weight) moves it by far more.
  est <- runs[grep("^estimate", rownames(runs)), ]
  se <- runs[grep("^se", rownames(runs)), ]
  mc_se <- apply(est, 1, sd) / sqrt(replicates)
  error <- rowMeans(est) - theta
  if (nzchar(Sys.getenv("TRELLISK_MC_REPORT"))) cat("\nmean error", error, "mean se", rowMeans(se))
  expect_true(all(abs(error) < 3 * mc_se + 0.5 * rowMeans(se)), label = paste(error, collapse = " "))
  band <- mc_band(0.95, replicates)
  for (what in c("^covered[0-9]", "^covered_full[0-9]", "^covered_known[0-9]")) {
    coverage <- rowMeans(runs[grep(what, rownames(runs)), ])
    expect_length(coverage, 5L)
    expect_true(all(coverage > band[1] & coverage < band[2]), label = paste(what, paste(coverage, collapse = " ")))
    if (nzchar(Sys.getenv("TRELLISK_MC_REPORT"))) cat("\n", what, coverage)
  }
  band <- mc_band(0.05, replicates)
  for (what in c("reject", "reject_full")) {
    size <- mean(runs[what, ])
    expect_true(size > band[1] && size < band[2], label = paste(what, size))
    if (nzchar(Sys.getenv("TRELLISK_MC_REPORT"))) cat("\n", what, size)
  }
})

test_that("the test rejects two independent groups of columns", {
  set.seed(20260102)
  replicates <- 40L
  group <- c(0.7, 0.8, 0.9)
  rejected <- replicate(replicates, {
    x <- cbind(rtrellisk_ev(500, group, "linear", block = Inf),
               rtrellisk_ev(500, group, "linear", block = Inf))
    c(fit_trellisk(x, "linear")$test$p.value, fit_trellisk(x, "linear", weights = "full")$test$p.value) < 0.05
  })
  # A power of 0.95 or more would put the rate above this band's lower end
  # with probability about 0.999.
  power <- rowMeans(rejected)
  if (nzchar(Sys.getenv("TRELLISK_MC_REPORT"))) cat("\npower", power)
  expect_true(all(power >= mc_band(0.95, replicates)[1]), label = paste(power, collapse = " "))
})
