# Monte Carlo study of the fit's full weights and of its one-factor test, the
# long version of the checks in tests/testthat/test-r-fit-weights.R. Run from
# the repository root:
#   R_LIBS=.lib Rscript bench/study-weights.R [replicates] [cores]
# Figures: theta's 95% coverage (mean, min and max over the d coordinates),
# the largest |bias| / SD over the coordinates, and the test's size at 5%,
# each over R replicates; Monte Carlo standard error sqrt(c (1 - c) / R).
suppressPackageStartupMessages(library(Trellisk))
args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args) >= 1) as.integer(args[1]) else 1000L
cores <- if (length(args) >= 2) as.integer(args[2]) else 4L
options(Trellisk.threads = 1L)

# The logistic (Gumbel) copula, an extreme-value copula the package does
# not sample (rgumbel_copula(), the tests' own): every pair's tail
# dependence 2 - 2^(1 / beta), a one-factor structure with g = sqrt of it.
here <- local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", args[grepl("^--file=", args)])
  if (length(file)) dirname(normalizePath(file[1])) else "bench"
})
source(file.path(here, "..", "tests", "testthat", "helper-gumbel.R"))

theta10 <- seq(0.35, 0.9, length.out = 10)
truths <- list(
  model = list(draw = function(n) rtrellisk_ev(n, theta10, "linear", block = Inf), theta = theta10),
  logistic = list(draw = function(n) rgumbel_copula(n, 10, 1.6),
                  theta = rep(sqrt(2 - 2^(1 / 1.6)), 10))
)

one_cell <- function(truth, n, gaps, weights, seed) {
  tr <- truths[[truth]]
  runs <- parallel::mclapply(seq_len(replicates), function(r) {
    set.seed(seed + r)
    x <- tr$draw(n)
    if (gaps > 0) x[sample(length(x), round(gaps * length(x)))] <- NA
    fit <- suppressWarnings(fit_trellisk(x, "linear", weights = weights))
    ci <- suppressWarnings(confint(fit))
    c(est = unname(coef(fit)), covered = unname(ci[, 1] <= tr$theta & tr$theta <= ci[, 2]),
      reject = fit$test$p.value < 0.05)
  }, mc.cores = cores)
  runs <- do.call(cbind, runs)
  est <- runs[grep("^est", rownames(runs)), , drop = FALSE]
  cov <- rowMeans(runs[grep("^covered", rownames(runs)), , drop = FALSE], na.rm = TRUE)
  bias <- (rowMeans(est) - tr$theta) / apply(est, 1, sd)
  size <- mean(runs["reject", ], na.rm = TRUE)
  cat(sprintf("%-8s %-8s n = %4d gaps %3.0f%%: coverage %.3f [%.3f, %.3f]  max|bias|/SD %.2f  size %.3f\n",
              truth, weights, n, 100 * gaps, mean(cov), min(cov), max(cov), max(abs(bias)), size))
  invisible(c(coverage = mean(cov), size = size))
}

cat(sprintf("R = %d replicates; MC SE of a coverage near 0.95: %.4f, of a size near 0.05: %.4f\n",
            replicates, sqrt(0.95 * 0.05 / replicates), sqrt(0.05 * 0.95 / replicates)))
what <- if (length(args) >= 3) args[3] else "all"
if (what %in% c("all", "full")) {
  cat("-- weights = \"full\", d = 10\n")
  seed <- 1000L
  for (truth in names(truths)) for (n in c(100L, 200L, 400L)) for (gaps in c(0, 0.2)) {
    seed <- seed + 100000L
    one_cell(truth, n, gaps, "full", seed)
  }
}
if (what %in% c("all", "test")) {
  cat("-- weights = \"diagonal\", d = 10: the test's size\n")
  seed <- 5000L
  for (truth in names(truths)) for (n in c(100L, 200L, 400L)) for (gaps in c(0, 0.2)) {
    seed <- seed + 100000L
    one_cell(truth, n, gaps, "diagonal", seed)
  }
}
