# The covariance estimate against its literal reading (literal-estimate.cpp:
# both triangles, the column pair's maxima formed again for every cell, one
# running sum at a time), and the estimate on several threads.
# Run by run.R with the bench directory as the working directory.
suppressPackageStartupMessages(library(Trellisk))
Rcpp::sourceCpp("literal-estimate.cpp")
estimate <- function(x) .Call("Trellisk_estimCov_ev_CPP", x, PACKAGE = "Trellisk")

cat("cores (parallel::detectCores()):", parallel::detectCores(), "\n")
set.seed(1)
options(Trellisk.threads = 1L)
cat("\nliteral baseline / estimate, one thread (seconds, fastest run):\n")
for (shape in list(c(4000, 30), c(5000, 40))) {
  x <- matrix(runif(shape[1] * shape[2]), shape[1], shape[2])
  x[sample(length(x), 3)] <- NaN
  stopifnot(identical(estimate(x), literalEstimate(x)))
  baseline <- fastest(function() literalEstimate(x), 2)
  ours <- fastest(function() estimate(x), 10)
  cat(sprintf("  d = %2d, n = %5d: baseline %7.3f s, estimate %7.4f s, ratio %6.1fx\n",
              shape[2], shape[1], baseline, ours, baseline / ours))
}

cat("\nestimate on 1, 2, 4 and 8 threads:\n")
for (shape in list(c(5000, 40), c(10000, 60))) {
  x <- matrix(runif(shape[1] * shape[2]), shape[1], shape[2])
  options(Trellisk.threads = 1L)
  reference <- estimate(x)
  one <- NA_real_
  for (threads in c(1L, 2L, 4L, 8L)) {
    options(Trellisk.threads = threads)
    stopifnot(identical(estimate(x), reference))
    time <- fastest(function() estimate(x), if (shape[2] > 40) 3 else 10)
    if (threads == 1L) one <- time
    cat(sprintf("  d = %2d, n = %5d, threads %d: %7.4f s, speed-up %4.2fx\n",
                shape[2], shape[1], threads, time, one / time))
  }
}
options(Trellisk.threads = NULL)
