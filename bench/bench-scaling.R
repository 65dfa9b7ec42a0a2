# Thread scaling of the largest calls: the full covariance at d = 150,
# Thread scaling of the largest calls: the full covariance at d = 150,
# n = 500 (11 175 pairs, a 1 GB result), the same with gaps (5% of the
# cells) and under serial = "hac" at d = 110 (5995 pairs, a 288 MB result,
# about a second on one thread), and the fit at d = 2000, n = 50
# (1 999 000 pairs), on 1, 4 and 8 threads set by options(Trellisk.threads),
# the counts taken in turn within each round so that a busy machine slows
# them alike. Each time is the fastest of the rounds; the ratios are 1
# thread over k.
scaling_sample <- function(n, d, seed) {
  set.seed(seed)
  rtrellisk_ev(n, seq(0.2, 0.9, length.out = d), "linear", block = 10)
}
scaling_times <- function(f, counts, rounds) {
  times <- matrix(NA_real_, rounds, length(counts))
  for (i in seq_len(rounds)) {
    for (j in seq_along(counts)) {
      options(Trellisk.threads = counts[j])
      gc()
      times[i, j] <- system.time(f())[["elapsed"]]
    }
  }
  apply(times, 2, min)
}
scaling_line <- function(what, counts, times, targets) {
  ratios <- times[1] / times[-1]
  cat(sprintf("%s: %s s on %s threads; 1 / k: %s  (targets %s)\n", what,
              paste(sprintf("%.3f", times), collapse = " / "), paste(counts, collapse = " / "),
              paste(sprintf("%.2f", ratios), collapse = " / "), targets))
}
old <- options(Trellisk.threads = 1L)
counts <- c(1L, 4L, 8L)
x150 <- scaling_sample(500, 150, 1)
full <- scaling_times(function() invisible(tail_dependence(x150, cov = "full")), counts, 3)
scaling_line("tail_dependence(cov = \"full\"), d = 150, n = 500", counts, full, ">= 3 on 8")
rm(x150)
x110 <- scaling_sample(500, 110, 3)
gapped <- x110
set.seed(4)
gapped[sample(length(gapped), length(gapped) %/% 20)] <- NA
full <- scaling_times(function() invisible(suppressWarnings(tail_dependence(gapped, cov = "full"))),
                      counts, 3)
scaling_line("tail_dependence(cov = \"full\"), 5% gaps, d = 110, n = 500", counts, full, ">= 3 on 8")
full <- scaling_times(function() {
  invisible(suppressWarnings(tail_dependence(x110, cov = "full", serial = "hac")))
}, counts, 3)
scaling_line("tail_dependence(cov = \"full\", serial = \"hac\"), d = 110, n = 500", counts, full, ">= 3 on 8")
rm(x110, gapped)
# The fit at d = 2000, n = 50 in both families with a closed inverse
# (power is the default one), on loadings drawn between 0.2 and 0.9 and
# blocks of 25 (many equal rows, as this package's samples have), and the
# variances-only estimate it starts from beside it.
for (family in c("power", "linear")) {
  set.seed(2)
  x2000 <- rtrellisk_ev(50, runif(2000, 0.2, 0.9), family, block = 25)
  fit <- scaling_times(function() invisible(suppressWarnings(fit_trellisk(x2000, family))), counts, 3)
  scaling_line(sprintf("fit_trellisk(, \"%s\"), d = 2000, n = 50", family), counts, fit,
               ">= 2.5 on 4, >= 3 on 8")
  if (family == "power") {
    est <- scaling_times(function() invisible(suppressWarnings(tail_dependence(x2000, cov = "diagonal"))),
                         counts, 3)
    scaling_line("  its estimate, tail_dependence(cov = \"diagonal\")", counts, est, "none")
  }
}
rm(x2000)
options(old)
