# Answers in the data's units at d = 500 and 2000 columns of n = 100
# annual maxima, each step once, in a fresh process (its peak resident
# memory included): the margins, the dependence fit, a joint probability at
# thresholds of three columns and the count over every column's 50-year
# level, both with standard errors that carry the margins' error, and event
# sets of 1e5 blocks in the data's units, without and with the parameters'
# uncertainty. Set TRELLISK_BENCH_UNITS_D to run other sizes.
sizes <- as.numeric(strsplit(Sys.getenv("TRELLISK_BENCH_UNITS_D", "500,2000"), ",")[[1]])
for (d in sizes) {
  out <- child(c(
    sprintf("d <- %d; n <- 100", d),
    "set.seed(26)",
    "u <- rtrellisk_ev(n, stats::runif(d, 0.4, 0.9), 'linear', block = Inf)",
    "xi <- stats::runif(d, -0.1, 0.2)",
    "x <- sweep(sweep((-log(u))^rep(-xi, each = n) - 1, 2, xi, '/'), 2, stats::runif(d, 5, 20), '*') + 50",
    "colnames(x) <- paste0('S', seq_len(d))",
    "t <- function(e) system.time(e)[['elapsed']]",
    "a <- t(m <- fit_margins(x))",
    "b <- t(fit <- suppressWarnings(fit_trellisk(x, 'linear')))",
    "lv <- return_level(m, 50, profile = FALSE)$estimate",
    "c3 <- t(joint_exceedance(fit, threshold = setNames(lv[1:3], colnames(x)[1:3]), margins = m))",
    "cn <- t(suppressWarnings(exceedance_count(fit, threshold = setNames(lv, colnames(x)), margins = m)))",
    "s1 <- t(simulate(fit, nsim = 1, seed = 1, blocks = 1e5, margins = m))",
    "s2 <- t(simulate(fit, nsim = 1, seed = 1, blocks = 1e5, margins = m, uncertainty = TRUE))",
    "cat(a, b, c3, cn, s1, s2, hwm() / 2^30, '\\n')"))
  cat(sprintf(paste0("d = %d, n = 100: fit_margins %.2f s, fit_trellisk %.2f s, joint_exceedance at ",
                     "3 thresholds %.2f s, exceedance_count at %d thresholds %.2f s (%.2f of the fit), ",
                     "simulate 1e5 blocks in data units %.2f s, with uncertainty %.2f s; peak %.2f GB\n"),
              d, out[1], out[2], out[3], d, out[4], out[4] / out[2], out[5], out[6], out[7]))
}
