# Monte Carlo study of the intervals of tail_dependence() at small n: the
# coverage of nominal 95% intervals of lambda, the share of intervals that
# reach outside [0, 1], and the reported standard error over the spread of
# the estimates, for the intervals of confint() ("root scale") against plain
# normal intervals estimate -/+ z se ("normal", the intervals before they
# were built on the sqrt(1 - lambda) scale).
#
# Run: R_LIBS=.lib Rscript bench/study-intervals.R [replicates]
# (2000 replicates per cell by default, four processes, about half a minute).
#
# Models: a Gumbel copula (not a model the package samples; the sampler of
# tests/testthat/helper-gumbel.R) with beta from weak to very strong
# dependence, and the package's own extreme-value limit (linear family,
# theta_a = theta_b), whose samples have a singular component (rows where
# both columns are equal), which biases the rank-based estimate downwards
# (see bench/study-singular.R). With R replicates the coverage has a Monte
# Carlo standard error of sqrt(c (1 - c) / R), 0.0049 at c = 0.95 and
# R = 2000.
suppressPackageStartupMessages(library(Trellisk))
here <- local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", args[grepl("^--file=", args)])
  if (length(file)) dirname(normalizePath(file[1])) else "bench"
})
source(file.path(here, "..", "tests", "testthat", "helper-gumbel.R"))
args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args)) as.integer(args[1]) else 2000L

cells <- rbind(
  expand.grid(model = "gumbel", par = c(1.1, 1.5, 2, 3, 5, 10), n = c(20, 30, 50, 100, 200),
              stringsAsFactors = FALSE),
  expand.grid(model = "own", par = c(0.36, 0.6, 0.85, 0.95), n = c(20, 30, 50, 100, 200),
              stringsAsFactors = FALSE))

one_cell <- function(i) {
  cell <- cells[i, ]
  set.seed(1000 + i)
  if (cell$model == "gumbel") {
    truth <- 2 - 2^(1 / cell$par)
    draw <- function() qnorm(rgumbel_copula(cell$n, 2, cell$par))
  } else {
    truth <- cell$par^2
    draw <- function() rtrellisk_ev(cell$n, c(a = cell$par, b = cell$par), "linear", block = Inf)
  }
  z <- qnorm(0.975)
  runs <- replicate(replicates, {
    td <- suppressWarnings(tail_dependence(draw()))
    est <- coef(td)
    se <- sqrt(td$var)
    ci <- confint(td)
    c(est, se, ci[1], ci[2])
  })
  est <- runs[1, ]
  se <- runs[2, ]
  data.frame(model = cell$model, par = cell$par, lambda = round(truth, 3), n = cell$n,
             se_sd = mean(se) / sd(est),
             normal = mean(abs(est - truth) <= z * se),
             normal_out = mean(est - z * se < 0 | est + z * se > 1),
             root_scale = mean(runs[3, ] <= truth & truth <= runs[4, ]),
             width = mean(runs[4, ] - runs[3, ]) / mean(2 * z * se))
}

out <- do.call(rbind, parallel::mclapply(seq_len(nrow(cells)), one_cell, mc.cores = 4L))
cat(sprintf("%d replicates per cell; coverage of nominal 95%% intervals (MC SE %.4f at 0.95)\n",
            replicates, sqrt(0.95 * 0.05 / replicates)))
cat("normal_out: share of normal intervals reaching outside [0, 1];",
    "width: mean width of the root-scale intervals over that of the normal ones\n")
print(out, digits = 3, row.names = FALSE)
