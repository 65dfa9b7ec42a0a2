# The one-factor fit against the estimate it fits, and at scale: the fit
# (diagonal weights) at d = 50, n = 2000 over tail_dependence() with its
# full covariance on the same data, and the fit at d = 500, n = 100
# (124 750 pairs, whose full covariance would take 124 GB) over the fit at
# d = 50, n = 2000, with the peak memory of the large fit measured in a
# child process (growth of VmHWM over what loading the package and making
# the data took). One thread, as set by options(Trellisk.threads).
limit_sample <- function(n, d, seed) {
  set.seed(seed)
  theta <- stats::setNames(seq(0.2, 0.95, length.out = d), sprintf("s%03d", seq_len(d)))
  rtrellisk_ev(n, theta, "linear", block = Inf)
}

x50 <- limit_sample(2000, 50, 1)
x500 <- limit_sample(100, 500, 2)
res <- bench::mark(
  tail_dependence = tail_dependence(x50),
  fit_50 = fit_trellisk(x50, "linear"),
  fit_500 = fit_trellisk(x500, "linear"),
  check = FALSE, min_iterations = 3L, max_iterations = 5L, time_unit = "s", filter_gc = FALSE
)
med <- stats::setNames(as.numeric(res$median), as.character(res$expression))

peak <- if (have_hwm()) {
  child(c(
    "set.seed(2)",
    "theta <- seq(0.2, 0.95, length.out = 500)",
    "x <- rtrellisk_ev(100, theta, 'linear', block = Inf)",
    "before <- hwm()",
    "fit <- fit_trellisk(x, 'linear')",
    "cat(hwm() - before, hwm(), as.integer(fit$convergence$converged), '\\n')"
  ))
} else {
  c(NA, NA, NA)
}

cat("Median seconds: tail_dependence(x) at d = 50, n = 2000: ", format(med[["tail_dependence"]], digits = 3),
    "; fit_trellisk(x) there: ", format(med[["fit_50"]], digits = 3),
    "; fit_trellisk(x) at d = 500, n = 100: ", format(med[["fit_500"]], digits = 3), "\n", sep = "")
cat(sprintf("fit (d = 50, n = 2000) / tail_dependence (same data):  %.2f  (target <= 2)\n",
            med[["fit_50"]] / med[["tail_dependence"]]))
cat(sprintf("fit (d = 500, n = 100) / fit (d = 50, n = 2000):       %.2f  (target <= 2)\n",
            med[["fit_500"]] / med[["fit_50"]]))
cat(sprintf("peak memory of the fit at d = 500, n = 100: %.0f MB above the data (VmHWM %.0f MB in all; target < 1 GB)\n",
            peak[1] / 1e6, peak[2] / 1e6))

# A national network: d = 2000 stations, n = 50 years (1 999 000 pairs). The
# fit on one thread over tail_dependence(cov = "diagonal") on the same data,
# the fit on 4 threads over 1 (with the results compared), and the peak
# memory of the fit in a child process.
x2000 <- limit_sample(50, 2000, 3)

old <- options(Trellisk.threads = 1L)
td_2000 <- fastest(function() suppressWarnings(tail_dependence(x2000, cov = "diagonal")), 3)
fit_2000 <- fastest(function() suppressWarnings(fit_trellisk(x2000, "linear")), 3)
one <- suppressWarnings(fit_trellisk(x2000, "linear"))
options(Trellisk.threads = 4L)
fit_2000_4 <- fastest(function() suppressWarnings(fit_trellisk(x2000, "linear")), 3)
four <- suppressWarnings(fit_trellisk(x2000, "linear"))
options(old)
same <- identical(one$coefficients, four$coefficients) && identical(one$vcov, four$vcov) &&
  identical(one$test, four$test)

peak_2000 <- if (have_hwm()) {
  child(c(
    "set.seed(3)",
    "x <- rtrellisk_ev(50, seq(0.2, 0.95, length.out = 2000), 'linear', block = Inf)",
    "before <- hwm()",
    "fit <- suppressWarnings(fit_trellisk(x, 'linear'))",
    "cat(hwm() - before, hwm(), '\\n')"
  ))
} else {
  c(NA, NA)
}
cat(sprintf(paste0("\nd = 2000, n = 50 (1 999 000 pairs), fastest of 3: tail_dependence(cov = \"diagonal\") %.2f s, ",
                   "fit %.2f s on 1 thread, %.2f s on 4\n"), td_2000, fit_2000, fit_2000_4))
cat(sprintf("fit / tail_dependence(cov = \"diagonal\") (d = 2000, n = 50, 1 thread): %.2f  (target <= 3)\n",
            fit_2000 / td_2000))
cat(sprintf("fit on 1 thread / on 4 threads (d = 2000, n = 50): %.2f  (target >= 2.5); identical results: %s\n",
            fit_2000 / fit_2000_4, same))
cat(sprintf("peak memory of the fit at d = 2000, n = 50: %.0f MB above the data (VmHWM %.0f MB in all; target < 1 GB)\n",
            peak_2000[1] / 1e6, peak_2000[2] / 1e6))
