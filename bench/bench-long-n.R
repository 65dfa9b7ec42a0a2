# Long records: the fit with diagonal weights at d = 500 (124 750 pairs)
# for n from 1000 to 20 000 over tail_dependence(cov = "diagonal") on the
# same data (the estimate with the variances the fit weighs by), fastest of
# interleaved rounds; the growth of the fit's time in n; the test's traces
# by probes against the exact ones through the n x n matrix on the same
# estimate and optimum (n = 2000); and, with TRELLISK_BENCH_LONG=1, the fit
# at n = 100 000 in a child process with its peak memory (some 5 GB, a few
# minutes). Four threads, as set by options(Trellisk.threads).
suppressPackageStartupMessages(library(Trellisk))

old_threads <- options(Trellisk.threads = 4L)
long_sample <- function(n, d = 500, seed = 2) {
  set.seed(seed)
  rtrellisk_ev(n, seq(0.2, 0.95, length.out = d), "linear", block = Inf)
}
elapsed <- function(f) system.time(f())[["elapsed"]]

fit_times <- list()
for (n in c(1000, 4000, 20000)) {
  x <- long_sample(n)
  estimate <- fit <- Inf
  for (round in 1:2) {
    estimate <- min(estimate, elapsed(function() suppressWarnings(tail_dependence(x, cov = "diagonal"))))
    fit <- min(fit, elapsed(function() suppressWarnings(fit_trellisk(x, "linear"))))
  }
  fit_times[[as.character(n)]] <- fit
  cat(sprintf("d = 500, n = %5d: tail_dependence(cov = \"diagonal\") %.2f s, fit %.2f s, fit / estimate %.2f%s\n",
              n, estimate, fit, fit / estimate, if (n == 20000) "  (target <= 3)" else ""))
}
cat(sprintf("growth of the fit's time in n (n = 4000 to 20 000): n^%.2f  (target: linear)\n",
            log(fit_times[["20000"]] / fit_times[["4000"]]) / log(5)))

# The traces' two routes on one estimate and optimum.
x <- long_sample(2000)
route <- Trellisk:::fit_route(x, "linear", "ranks", "diagonal")
route$serial <- Trellisk:::check_serial("independent", NULL, nrow(x))
est <- suppressWarnings(Trellisk:::fit_estimates(route, 3L))
opt <- Trellisk:::fit_optimise(Trellisk:::fit_objective(est, "diagonal"), est)
exact_time <- elapsed(function() exact <<- Trellisk:::fit_sandwich_streamed(est, opt, "ranks", traces = "exact"))
probe_time <- elapsed(function() probes <<- Trellisk:::fit_sandwich_streamed(est, opt, "ranks", traces = "probes"))
cat(sprintf(paste0("sandwich and traces at d = 500, n = 2000: exact (n x n) %.2f s, probes %.2f s, ratio %.1f; ",
                   "tr(M^2) off by %+.2f%% (stated standard error %.2f%%); sandwich identical: %s\n"),
            exact_time, probe_time, exact_time / probe_time,
            100 * (probes$trace_m2 / exact$trace_m2 - 1), 100 * probes$trace_m2_se / probes$trace_m2,
            identical(exact$vg, probes$vg)))
rm(x, est, opt, exact, probes)

if (identical(Sys.getenv("TRELLISK_BENCH_LONG"), "1") && have_hwm()) {
  out <- child(c(
    "options(Trellisk.threads = 4L)",
    "set.seed(2)",
    "x <- rtrellisk_ev(1e5, seq(0.2, 0.95, length.out = 500), 'linear', block = Inf)",
    "before <- hwm()",
    "estimate <- system.time(td <- suppressWarnings(tail_dependence(x, cov = 'diagonal')))[['elapsed']]",
    "rm(td); invisible(gc())",
    "fit <- system.time(f <- suppressWarnings(fit_trellisk(x, 'linear')))[['elapsed']]",
    "cat(estimate, fit, hwm() - before, hwm(), Trellisk:::fit_need(500, 1e5, 'streamed', threads = 4), '\\n')"
  ))
  cat(sprintf(paste0("d = 500, n = 100 000: estimate %.0f s, fit %.0f s (fit / estimate %.2f); peak %.2f GB above ",
                     "the data (VmHWM %.2f GB; the budget's need %.2f GB)\n"),
              out[1], out[2], out[2] / out[1], out[3] / 1e9, out[4] / 1e9, out[5] / 1e9))
}
options(old_threads)
