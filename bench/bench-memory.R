# The peak memory of each route against the budget it is refused by. Each
# case runs in two fresh R processes: one makes the data and saves it
# (uncompressed, so that reading it back leaves no garbage), the other reads
# it, resets the high-water mark of its resident memory (writing 5 to
# /proc/self/clear_refs, Linux), makes the call and reports VmHWM less the
# resident memory before the call, with the budget that the package's own
# function for the route gives (R/memory.R). Target: every budget above its
# peak and within 1.5 times it. Linux only.
#
# The sizes keep each peak below about 3.5 GB; TRELLISK_BENCH_LARGE=1 adds one
# fit of 11 000 columns (some 3 GB), and TRELLISK_BENCH_ONLY (a regular
# expression) keeps the routes it matches. Run with `make bench` or alone:
#   R_LIBS=.lib Rscript bench/bench-memory.R
cases <- list(
  # tail_dependence(cov = "full")
  list("tail, full, ranks", "d = 120, n = 50", "x <- matrix(runif(50 * 120), 50)",
       "tail_dependence(x, cov = 'full')", "tail_full_need(120, 50, ranks = TRUE, gaps = FALSE)"),
  list("tail, full, ranks", "d = 160, n = 1000", "x <- matrix(runif(1000 * 160), 1000)",
       "tail_dependence(x, cov = 'full')", "tail_full_need(160, 1000, ranks = TRUE, gaps = FALSE)"),
  list("tail, full, ranks", "d = 180, n = 300", "x <- matrix(runif(300 * 180), 300)",
       "tail_dependence(x, cov = 'full')", "tail_full_need(180, 300, ranks = TRUE, gaps = FALSE)"),
  list("tail, full, ranks", "d = 40, n = 50 000", "x <- matrix(runif(5e4 * 40), 5e4)",
       "tail_dependence(x, cov = 'full')", "tail_full_need(40, 5e4, ranks = TRUE, gaps = FALSE)"),
  list("tail, full, uniform", "d = 160, n = 1000", "x <- matrix(runif(1000 * 160), 1000)",
       "tail_dependence(x, 'uniform', cov = 'full')", "tail_full_need(160, 1000, ranks = FALSE, gaps = FALSE)"),
  list("tail, full, uniform", "d = 20, n = 200 000", "x <- matrix(runif(2e5 * 20), 2e5)",
       "tail_dependence(x, 'uniform', cov = 'full')", "tail_full_need(20, 2e5, ranks = FALSE, gaps = FALSE)"),
  list("tail, full, gaps", "d = 160, n = 1000", "x <- matrix(runif(1000 * 160), 1000); x[1, 1] <- NA",
       "tail_dependence(x, cov = 'full')", "tail_full_need(160, 1000, ranks = TRUE, gaps = TRUE)"),
  list("tail, full, gaps", "d = 40, n = 50 000", "x <- matrix(runif(5e4 * 40), 5e4); x[1, 1] <- NA",
       "tail_dependence(x, cov = 'full')", "tail_full_need(40, 5e4, ranks = TRUE, gaps = TRUE)"),
  # tail_dependence(cov = "diagonal")
  list("tail, diagonal, ranks", "d = 3000, n = 50", "x <- matrix(runif(50 * 3000), 50)",
       "tail_dependence(x, cov = 'diagonal')", "tail_diagonal_need(3000, 50, ranks = TRUE, gaps = FALSE)"),
  list("tail, diagonal, ranks", "d = 6000, n = 20", "x <- matrix(runif(20 * 6000), 20)",
       "tail_dependence(x, cov = 'diagonal')", "tail_diagonal_need(6000, 20, ranks = TRUE, gaps = FALSE)"),
  list("tail, diagonal, ranks", "d = 100, n = 100 000", "x <- matrix(runif(1e5 * 100), 1e5)",
       "tail_dependence(x, cov = 'diagonal')", "tail_diagonal_need(100, 1e5, ranks = TRUE, gaps = FALSE)"),
  list("tail, diagonal, uniform", "d = 3000, n = 50", "x <- matrix(runif(50 * 3000), 50)",
       "tail_dependence(x, 'uniform', cov = 'diagonal')", "tail_diagonal_need(3000, 50, ranks = FALSE, gaps = FALSE)"),
  list("tail, diagonal, gaps", "d = 3000, n = 50", "x <- matrix(runif(50 * 3000), 50); x[1, 1] <- NA",
       "tail_dependence(x, cov = 'diagonal')", "tail_diagonal_need(3000, 50, ranks = TRUE, gaps = TRUE)"),
  list("tail, diagonal, gaps", "d = 100, n = 100 000",
       "x <- matrix(runif(1e5 * 100), 1e5); x[1, 1] <- NA",
       "tail_dependence(x, cov = 'diagonal')", "tail_diagonal_need(100, 1e5, ranks = TRUE, gaps = TRUE)"),
  list("tail, diagonal, ranks, 4 threads", "d = 100, n = 100 000", "x <- matrix(runif(1e5 * 100), 1e5)",
       "{ options(Trellisk.threads = 4L); tail_dependence(x, cov = 'diagonal') }",
       "tail_diagonal_need(100, 1e5, ranks = TRUE, gaps = FALSE, threads = 4)"),
  # fit_trellisk(), by route
  list("fit, streamed", "d = 3000, n = 50",
       "x <- rtrellisk_ev(50, seq(0.2, 0.95, length.out = 3000), 'linear', block = Inf)",
       "fit_trellisk(x, 'linear')", "fit_need(3000, 50, 'streamed', ranks = TRUE, gaps = FALSE, theta_copy = FALSE)"),
  list("fit, streamed", "d = 6000, n = 40",
       "x <- rtrellisk_ev(40, seq(0.2, 0.95, length.out = 6000), 'linear', block = Inf)",
       "fit_trellisk(x, 'linear')", "fit_need(6000, 40, 'streamed', ranks = TRUE, gaps = FALSE, theta_copy = FALSE)"),
  list("fit, streamed", "d = 300, n = 3000",
       "x <- rtrellisk_ev(3000, seq(0.2, 0.95, length.out = 300), 'linear', block = Inf)",
       "fit_trellisk(x, 'linear')", "fit_need(300, 3000, 'streamed', ranks = TRUE, gaps = FALSE, theta_copy = FALSE)"),
  list("fit, streamed, 4 threads", "d = 300, n = 3000",
       "x <- rtrellisk_ev(3000, seq(0.2, 0.95, length.out = 300), 'linear', block = Inf)",
       "{ options(Trellisk.threads = 4L); fit_trellisk(x, 'linear') }",
       "fit_need(300, 3000, 'streamed', ranks = TRUE, gaps = FALSE, threads = 4, theta_copy = FALSE)"),
  list("fit, streamed, gaps", "d = 3000, n = 50",
       "x <- rtrellisk_ev(50, seq(0.2, 0.95, length.out = 3000), 'linear', block = Inf); x[1, 1] <- NA",
       "fit_trellisk(x, 'linear')", "fit_need(3000, 50, 'streamed', ranks = TRUE, gaps = TRUE, theta_copy = FALSE)"),
  list("fit, through the covariance", "d = 60, n = 2000",
       "x <- rtrellisk_ev(2000, seq(0.2, 0.95, length.out = 60), 'linear', block = Inf)",
       "fit_trellisk(x, 'linear')", "fit_need(60, 2000, 'cov', ranks = TRUE, gaps = FALSE)"),
  list("fit, through the covariance", "d = 90, n = 5000",
       "x <- rtrellisk_ev(5000, seq(0.2, 0.95, length.out = 90), 'linear', block = Inf)",
       "fit_trellisk(x, 'linear')", "fit_need(90, 5000, 'cov', ranks = TRUE, gaps = FALSE)"),
  list("fit, full weights", "d = 60, n = 2000",
       "x <- rtrellisk_ev(2000, seq(0.2, 0.95, length.out = 60), 'linear', block = Inf)",
       "fit_trellisk(x, 'linear', weights = 'full')", "fit_need(60, 2000, 'full', ranks = TRUE, gaps = FALSE)"),
  list("fit, full weights", "d = 90, n = 5000",
       "x <- rtrellisk_ev(5000, seq(0.2, 0.95, length.out = 90), 'linear', block = Inf)",
       "fit_trellisk(x, 'linear', weights = 'full')", "fit_need(90, 5000, 'full', ranks = TRUE, gaps = FALSE)"),
  # tail_dependence_model()
  list("tail_dependence_model", "d = 3000", "theta <- runif(3000)",
       "tail_dependence_model(theta, 'linear')", "model_need(3000, 0)"),
  list("tail_dependence_model", "d = 4000, named",
       "theta <- setNames(runif(4000), sprintf('station%04d', 1:4000))",
       "tail_dependence_model(theta, 'linear')",
       "model_need(4000, sum(nchar(names(theta), type = 'bytes')))"),
  # simulate() of a fit
  list("simulate", "nsim = 1000 of 500 x 20",
       "fit <- fit_trellisk(rtrellisk_ev(500, seq(0.3, 0.9, length.out = 20), 'linear', block = Inf), 'linear')",
       "simulate(fit, nsim = 1000)", "simulate_need(500, 20, 1000)"),
  list("simulate", "nsim = 10 of 100 000 x 20",
       "fit <- fit_trellisk(rtrellisk_ev(1e5, seq(0.3, 0.9, length.out = 20), 'linear', block = Inf), 'linear')",
       "simulate(fit, nsim = 10)", "simulate_need(1e5, 20, 10)"),
  # exceedance_count() with standard errors, of a fit: R's collector lets
  # the delta method's garbage grow with the heap the session holds, so the
  # fit itself (not a stand-in of its loadings) is in the measuring
  # process; whether its covariance has NA (copied) is read from it.
  list("exceedance_count, one period", "d = 3000",
       paste("fit <- suppressWarnings(fit_trellisk(rtrellisk_ev(100, seq(0.2, 0.95, length.out = 3000),",
             "'linear', block = Inf), 'linear'))"),
       "exceedance_count(fit, 50)",
       paste("exceedance_count_need(3000, Trellisk:::exceedance_states(-log1p(-1 / 50)), 1, TRUE,",
             "any(fit$boundary) || anyNA(fit$vcov_loadings))")),
  list("exceedance_count, 3 periods", "d = 3000",
       paste("fit <- suppressWarnings(fit_trellisk(rtrellisk_ev(100, seq(0.2, 0.95, length.out = 3000),",
             "'linear', block = Inf), 'linear'))"),
       "exceedance_count(fit, rep(c(20, 50, 100), 1000))",
       paste("exceedance_count_need(3000, Trellisk:::exceedance_states(-log1p(-1 / 20)), 3, TRUE,",
             "any(fit$boundary) || anyNA(fit$vcov_loadings))")),
  list("exceedance_count, theta", "d = 40 000", "theta <- rep(0.5, 4e4)",
       "exceedance_count(theta, 10, family = 'linear')",
       "exceedance_count_need(4e4, Trellisk:::exceedance_states(-log1p(-1 / 10)), 1, FALSE)"),
  list("exceedance_count, theta", "d = 40 000, p = exp(-100)", "theta <- runif(4e4, 0.2, 0.9)",
       "exceedance_count(theta, prob = exp(-100), family = 'linear')",
       "exceedance_count_need(4e4, Trellisk:::exceedance_states(100), 1, FALSE)")
)
if (nzchar(Sys.getenv("TRELLISK_BENCH_LARGE"))) {
  cases <- c(cases, list(list(
    "fit, streamed", "d = 11 000, n = 40",
    "x <- rtrellisk_ev(40, seq(0.2, 0.95, length.out = 11000), 'linear', block = Inf)",
    "fit_trellisk(x, 'linear')", "fit_need(11000, 40, 'streamed', ranks = TRUE, gaps = FALSE, theta_copy = FALSE)")))
}

# TRELLISK_BENCH_ONLY, a regular expression, keeps the routes it matches.
only <- Sys.getenv("TRELLISK_BENCH_ONLY")
if (nzchar(only)) cases <- Filter(function(cs) grepl(only, cs[[1]]), cases)

# One case: the peak of `call` in bytes over what its data took, and the
# budget, both from the measuring process.
measure <- function(make, call, budget) {
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  data <- tempfile(fileext = ".rds")
  maker <- tempfile(fileext = ".R")
  on.exit(unlink(c(data, maker)), add = TRUE)
  writeLines(c("suppressPackageStartupMessages(library(Trellisk))", "set.seed(1)", make,
               sprintf("saveRDS(mget(ls()), %s, compress = FALSE)", deparse(data))), maker)
  system2(rscript, c("--vanilla", maker), env = env)
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "suppressPackageStartupMessages(library(Trellisk))",
    "status <- function(key) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep(paste0('^', key, ':'), readLines('/proc/self/status'), value = TRUE))) * 1024",
    sprintf("list2env(readRDS(%s), globalenv())", deparse(data)),
    "invisible(gc())",
    "cat('5', file = '/proc/self/clear_refs')",
    "before <- status('VmRSS')",
    sprintf("result <- suppressWarnings(%s)", call),
    "peak <- status('VmHWM') - before",
    sprintf("cat(peak, Trellisk:::%s, '\\n')", budget)), script)
  out <- suppressWarnings(system2(rscript, c("--vanilla", script), stdout = TRUE, env = env))
  if (!length(out)) return(c(NA_real_, NA_real_))
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}

if (file.exists("/proc/self/clear_refs") && file.exists("/proc/self/status")) {
  cat("Peak memory of each route above its data (VmHWM growth over the call, fresh R, one thread\n",
      "unless said) against its budget (R/memory.R); target: 1 < budget / peak <= 1.5\n\n", sep = "")
  cat(sprintf("%-34s %-26s %10s %10s %7s\n", "route", "size", "peak MB", "budget MB", "ratio"))
  ratios <- numeric()
  for (cs in cases) {
    v <- measure(cs[[3]], cs[[4]], cs[[5]])
    ratios <- c(ratios, v[2] / v[1])
    cat(sprintf("%-34s %-26s %10.1f %10.1f %7.2f\n", cs[[1]], cs[[2]], v[1] / 1e6, v[2] / 1e6,
                v[2] / v[1]))
  }
  cat(sprintf("\nbudget / peak from %.2f to %.2f over %d cases\n", min(ratios, na.rm = TRUE),
              max(ratios, na.rm = TRUE), sum(!is.na(ratios))))
} else {
  cat("bench-memory.R: no /proc/self/clear_refs here (Linux only); skipped\n")
}
