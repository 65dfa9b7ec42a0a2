# Records with gaps: a network of d = 500 stations and n = 100 years with
# 30% of the values missing at random, against the same data without gaps,
# for the variances alone (cov = "diagonal"), and the peak memory of the
# estimate and of the fit on the gapped data. Run by run.R with the bench
# directory as the working directory.
suppressPackageStartupMessages(library(Trellisk))

set.seed(3)
options(Trellisk.threads = 1L)
x <- rtrellisk_ev(100, runif(500, 0.3, 0.9), "linear", block = Inf)
gappy <- x
gappy[sample(length(x), 0.3 * length(x))] <- NA
# Interleaved rounds, so that a disturbance of the machine hits both.
with_gaps <- complete <- Inf
for (round in 1:3) {
  with_gaps <- min(with_gaps, fastest(function() suppressWarnings(tail_dependence(gappy, cov = "diagonal")), 2))
  complete <- min(complete, fastest(function() tail_dependence(x, cov = "diagonal"), 2))
}
cat(sprintf(paste0("tail_dependence(cov = \"diagonal\"), d = 500, n = 100 (124750 pairs), one thread, ",
                   "fastest of 6:\n  30%% missing %.3f s, complete %.3f s, ratio %.2f\n"),
            with_gaps, complete, with_gaps / complete))

# Peak resident memory, each in a fresh R process: the high-water mark
# (VmHWM) of the whole process, and its growth over loading the package and
# making the data.
peak <- function(call) {
  child(c(
    "set.seed(3); x <- rtrellisk_ev(100, runif(500, 0.3, 0.9), 'linear', block = Inf)",
    "x[sample(length(x), 0.3 * length(x))] <- NA",
    "before <- hwm()",
    sprintf("seconds <- system.time(out <- suppressWarnings(%s))[['elapsed']]", call),
    "cat(seconds, before, hwm(), '\\n')"
  ))
}
if (have_hwm()) {
  cat("Peak resident memory on the gapped data (d = 500, n = 100, 30% missing):\n")
  for (call in c("summary(tail_dependence(x, cov = 'diagonal'))", "fit_trellisk(x, 'linear')")) {
    v <- peak(call)
    cat(sprintf("  %-48s %6.2f s, peak %4.0f MB (%4.0f MB above the data loaded)\n",
                call, v[1], v[3] / 1e6, (v[3] - v[2]) / 1e6))
  }
}
options(Trellisk.threads = NULL)
