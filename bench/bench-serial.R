# serial = "hac" against the independent route on one thread: the full
# covariance at d = 50, n = 2000, the variances at d = 500, n = 100 and the
# fit at d = 500, n = 100 (the streamed route), the lag chosen from the
# data. Run by run.R with the bench directory as the working directory.
suppressPackageStartupMessages(library(Trellisk))

set.seed(4)
options(Trellisk.threads = 1L)
# The fastest of interleaved rounds, so that a disturbance of the machine
# hits both routes alike.
elapsed <- function(f) system.time(f())[["elapsed"]]
compare <- function(label, f, rounds = 3L, iterations = 1L) {
  independent <- hac <- Inf
  for (round in seq_len(rounds)) {
    for (i in seq_len(iterations)) {
      independent <- min(independent, elapsed(function() suppressWarnings(f("independent"))))
      hac <- min(hac, elapsed(function() suppressWarnings(f("hac"))))
    }
  }
  cat(sprintf("%s: independent %.3f s, hac %.3f s, ratio %.2f\n", label, independent, hac,
              hac / independent))
}
wide <- rtrellisk_ev(2000, runif(50, 0.3, 0.9), "linear", block = Inf)
compare("tail_dependence(cov = \"full\"), d = 50, n = 2000",
        function(serial) tail_dependence(wide, cov = "full", serial = serial))
many <- rtrellisk_ev(100, runif(500, 0.3, 0.9), "linear", block = Inf)
compare("tail_dependence(cov = \"diagonal\"), d = 500, n = 100",
        function(serial) tail_dependence(many, cov = "diagonal", serial = serial), iterations = 2L)
compare("fit_trellisk(), d = 500, n = 100",
        function(serial) fit_trellisk(many, "linear", serial = serial))
