# The pairs' labels at d = 2000 (1 999 000 pairs): tail_dependence(cov =
# "diagonal"), summary() and as.data.frame() of it; and the peak memory of
# the full covariance at d = 120 (7140 pairs, 408 MB a copy) against one
# and two copies of it. tail_dependence() makes every label, as a plain
# character vector; summary() and as.data.frame() reuse them. Each measure
# runs in a fresh R process: a heap already grown by other benchmarks would
# change what R's collections cost. Run by run.R with the
# bench directory as the working directory.
suppressPackageStartupMessages(library(Trellisk))

one_thread <- function(lines) child(c("options(Trellisk.threads = 1L)", lines))

# Fastest of three fresh processes, for each step.
timing <- Reduce(pmin, lapply(1:3, function(i) one_thread(c(
  "set.seed(1); x <- matrix(runif(50 * 2000), 50)",
  "s <- function(expr) system.time(expr)[['elapsed']]",
  "first <- s(td <- tail_dependence(x, cov = 'diagonal'))",
  "summ <- s(sm <- summary(td))",
  "df <- s(tab <- as.data.frame(td))",
  "rm(sm, tab)",
  "again <- s(td <- tail_dependence(x, cov = 'diagonal'))",
  "cat(first, summ, df, again, '\\n')"
))))
cat("cov = \"diagonal\", d = 2000, n = 50 (1 999 000 pairs), one thread, fastest of 3 processes:\n")
cat(sprintf(paste0("  tail_dependence() %.2f s (%.2f s again, with R's string cache and heap grown);",
                   " summary() %.2f s; as.data.frame() %.2f s\n"),
            timing[1], timing[4], timing[2], timing[3]))

if (have_hwm()) {
  # The growth of the high-water mark (VmHWM) over what loading the package
  # and making the data took.
  cat("\nPeak memory of tail_dependence(x), cov = \"full\", d = 120, n = 50 (7140 pairs):\n")
  for (route in c("ranks", "uniform", "ranks, gaps")) {
    v <- one_thread(c(
                 "set.seed(2); x <- matrix(runif(50 * 120), 50)",
                 if (grepl("gaps", route)) "x[1, 1] <- NA",
                 "invisible(gc()); before <- hwm()",
                 sprintf("td <- tail_dependence(x, '%s')", sub(",.*", "", route)),
                 "cat(hwm() - before, '\\n')"))
    copy <- 8 * 7140^2
    cat(sprintf("  %-12s %5.0f MB above the data: %.2f copies of the result (1 copy %.0f MB, 2 copies %.0f MB)\n",
                route, v / 1e6, v / copy, copy / 1e6, 2 * copy / 1e6))
  }
}
