# Monte Carlo study of the intervals of return_level(): coverage of 95%
# delta-method intervals (maximum likelihood and L-moments) and of the
# profile-likelihood intervals (maximum likelihood) of the 10- and
# 100-block levels of a GEV(10, 2, 0.1), at n = 100 and 400 blocks, with
# the share of misses above the interval. Each replicate is a column of
# one matrix, so one fit_margins() call fits them all.
#
# Run: R_LIBS=.lib Rscript bench/study-return-levels.R [replicates]
# (400 by default, about a minute; the profile is the slow part). The
# coverage's Monte Carlo standard error is sqrt(c (1 - c) / R), 0.011 at
# c = 0.95 and R = 400.
suppressPackageStartupMessages(library(Trellisk))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1]) else 400L
q <- function(u, mu, sigma, xi) mu + sigma * ((-log(u))^-xi - 1) / xi
set.seed(26)
for (n in c(100, 400)) {
  y <- matrix(q(runif(n * reps), 10, 2, 0.1), n)
  m <- fit_margins(y)
  l <- fit_margins(y, method = "lmoments")
  for (period in c(10, 100)) {
    truth <- q(1 - 1 / period, 10, 2, 0.1)
    rm_ <- return_level(m, period, profile = n <= 100)
    rl_ <- return_level(l, period)
    cover <- function(lo, up) sprintf("%.3f (above %.3f)", mean(lo <= truth & truth <= up),
                                      mean(up < truth))
    cat(sprintf("n = %d, period %d: ml delta %s, lmoments delta %s%s\n", n, period,
                cover(rm_$lower, rm_$upper), cover(rl_$lower, rl_$upper),
                if (n <= 100) paste0(", ml profile ", cover(rm_$profile.lower, rm_$profile.upper))
                else ""))
  }
}
