# The widest fit a 24 GB machine holds: fit_trellisk() at d = 20 000 columns
# (2e8 pairs), n = 50, in a fresh R process, with its time, the growth of the
# resident high-water mark over the call (bytes a pair) and the budget it
# passed. Some 13 GB at its peak and minutes of work: run alone, on its own
# (not part of `make bench`), with TRELLISK_BENCH_WIDEST_D to change d and
# TRELLISK_BENCH_WIDEST_THREADS the threads (default 8):
#   R_LIBS=.lib Rscript bench/bench-widest.R
d <- as.integer(Sys.getenv("TRELLISK_BENCH_WIDEST_D", "20000"))
threads <- as.integer(Sys.getenv("TRELLISK_BENCH_WIDEST_THREADS", "8"))
script <- tempfile(fileext = ".R")
writeLines(c(
  "suppressPackageStartupMessages(library(Trellisk))",
  sprintf("options(Trellisk.threads = %dL)", threads),
  sprintf("d <- %d; p <- d * (d - 1) / 2", d),
  "set.seed(3)",
  "x <- rtrellisk_ev(50, seq(0.2, 0.95, length.out = d), 'linear', block = Inf)",
  "kb <- function(key) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(key, readLines('/proc/self/status'), value = TRUE))) * 1024",
  "budget <- Trellisk:::fit_need(d, 50, 'streamed', theta_copy = FALSE)",
  "have <- Trellisk:::available_memory()",
  "invisible(gc()); r0 <- kb('^VmRSS'); cat('5', file = '/proc/self/clear_refs')",
  "t <- system.time(f <- suppressWarnings(fit_trellisk(x, 'linear')))[['elapsed']]",
  "peak <- kb('^VmHWM') - r0",
  "cat(sprintf('d = %d, n = 50, %d threads: fit %.1f s, peak %.2f GB above the data (%.1f bytes a pair), budget %.2f GB of %.2f GB available; converged %s, test p-value %.3g\\n',",
  "            d, getOption('Trellisk.threads'), t, peak / 1e9, peak / p, budget / 1e9, have / 1e9, f$convergence$converged, f$test$p.value))"),
  script)
status <- system2(file.path(R.home("bin"), "Rscript"), script)
if (status != 0) cat("bench-widest.R: the fit's process ended with status", status, "\n")
