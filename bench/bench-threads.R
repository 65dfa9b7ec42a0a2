# Small fits on many threads: a d = 30 fit (435 pairs) on 1 thread, on 4 and
# on every processor. Its passes are too small to pay for a team, so asking
# for more threads must not make it slower, also on a machine busy with
# other work, where a team larger than the free processors waits on every
# thread at every pass. Fastest of 10, in seconds.
small_fit <- function(n, seed) {
  set.seed(seed)
  rtrellisk_ev(n, seq(0.3, 0.9, length.out = 30), "linear", block = 10)
}
all_threads <- max(4L, parallel::detectCores(), na.rm = TRUE)
old <- options(Trellisk.threads = 1L)
for (n in c(100L, 1000L)) {
  x <- small_fit(n, 30)
  times <- vapply(c(1L, 4L, all_threads), function(k) {
    options(Trellisk.threads = k)
    fastest(function() fit_trellisk(x, "linear"), 10)
  }, numeric(1))
  cat(sprintf("fit (d = 30, n = %4d): %.4f s on 1 thread, %.4f s on 4, %.4f s on %d; %d / 1: %.2f%s\n",
              n, times[1], times[2], times[3], all_threads, all_threads, times[3] / times[1],
              if (n == 100L) "  (target <= 1.5)" else ""))
}
options(old)
