# The covariance with margins estimated by ranks against the one with known
# uniform margins (both through tail_dependence(), the ranking included), and
# the variances alone for many columns, with the peak memory of a process
# that computes them. Run by run.R with the bench directory as the working
# directory.
suppressPackageStartupMessages(library(Trellisk))

set.seed(1)
options(Trellisk.threads = 1L)
cat("tail_dependence(x) (ranks) over tail_dependence(x, \"uniform\"), one thread, fastest of 10:\n")
for (shape in list(c(4000, 30), c(3000, 60))) {
  x <- matrix(runif(shape[1] * shape[2]), shape[1], shape[2])
  # Interleaved rounds, so that a disturbance of the machine hits both.
  ranks <- uniform <- Inf
  for (round in 1:3) {
    ranks <- min(ranks, fastest(function() tail_dependence(x), 4))
    uniform <- min(uniform, fastest(function() tail_dependence(x, "uniform"), 4))
  }
  cat(sprintf("  d = %2d, n = %4d: ranks %7.4f s, uniform %7.4f s, ratio %4.2f\n",
              shape[2], shape[1], ranks, uniform, ranks / uniform))
}

# Peak resident memory is read in a fresh R process: the growth of its
# high-water mark (VmHWM) over what loading the package and making the data
# took.
if (have_hwm()) {
  v <- child(c(
    "set.seed(2); x <- matrix(rexp(100 * 500), 100)",
    "before <- hwm()",
    "seconds <- system.time(td <- tail_dependence(x, cov = 'diagonal'))[['elapsed']]",
    "s <- summary(td); ci <- confint(td)",
    "cat(length(td$estimate), seconds, before, hwm(), '\\n')"
  ))
  cat(sprintf(paste0("\ncov = \"diagonal\", d = 500, n = 100 (%d pairs), with summary() and confint():\n",
                     "  %.2f s; peak resident memory %.0f MB (%.0f MB above the data loaded)\n"),
              as.integer(v[1]), v[2], v[4] / 1e6, (v[4] - v[3]) / 1e6))
}
options(Trellisk.threads = NULL)
