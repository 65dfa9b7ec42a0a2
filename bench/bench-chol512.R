# The fit's Cholesky factorisation with 512-bit vectors against 256-bit
# ones (TRELLISK_NO_AVX512 set), n = 50, one thread: the whole fit and its
# sandwich (the factorisation of J'WJ, its solves and the covariance) timed
# alone on inputs of the fit's size, the two kernels taken in turn within
# each round so that a busy machine slows them alike; each time the fastest
# of the rounds. The two give the same doubles (test-estimate.R). Where the
# processor has no 512-bit vectors both columns time the 256-bit kernel.
# Beside them, what else of the fit is its own (neither the estimate nor
# the pass over the pairs for its moments): one pass of the objective and
# its gradient, and the start's power iteration, at the same size.
# TRELLISK_BENCH_CHOL (column counts, comma-separated) replaces the default
# sizes.
sizes <- as.integer(strsplit(Sys.getenv("TRELLISK_BENCH_CHOL", "2000,5000"), ",")[[1]])
old <- options(Trellisk.threads = 1L)
old_env <- Sys.getenv("TRELLISK_NO_AVX512", unset = NA)
kernels <- c(wide = "", narrow = "1")
cat("n = 50, one thread; seconds, the fastest of 2 rounds; 512-bit / 256-bit as 256 over 512\n")
for (d in sizes) {
  set.seed(3)
  x <- rtrellisk_ev(50, seq(0.2, 0.95, length.out = d), "linear", block = Inf)
  p <- d * (d - 1) / 2
  weights <- runif(p, 0.5, 2)
  loadings <- seq(0.2, 0.95, length.out = d)
  moments <- .Call("Trellisk_fitMomentsCPP", matrix(runif(50 * d), 50, d), 1L, weights, loadings,
                   PACKAGE = "Trellisk")
  free <- rep(1, d)
  times <- array(NA_real_, c(2, 2, 2), list(NULL, c("fit", "sandwich"), names(kernels)))
  for (round in 1:2) {
    for (k in names(kernels)) {
      Sys.setenv(TRELLISK_NO_AVX512 = kernels[[k]])
      gc()
      times[round, "fit", k] <- system.time(suppressWarnings(fit_trellisk(x, "linear")))[["elapsed"]]
      gc()
      times[round, "sandwich", k] <- system.time(.Call("Trellisk_fitSandwichCPP", weights, loadings,
                                                       free, moments, PACKAGE = "Trellisk"))[["elapsed"]]
    }
  }
  best <- apply(times, c(2, 3), min)
  lam <- runif(p, 0.05, 0.8)
  passes <- vapply(1:3, function(i) {
    c(system.time(.Call("Trellisk_fitObjectiveCPP", lam, weights, loadings,
                        PACKAGE = "Trellisk"))[["elapsed"]],
      system.time(.Call("Trellisk_fitStartCPP", lam, weights, d, PACKAGE = "Trellisk"))[["elapsed"]])
  }, numeric(2))
  cat(sprintf("d = %d: objective and gradient %.4f s a pass, start %.3f s\n", d,
              min(passes[1, ]), min(passes[2, ])))
  cat(sprintf("d = %d: fit %.2f s (512-bit) / %.2f s (256-bit), %.2f x; sandwich %.2f / %.2f s, %.2f x, %.0f%% / %.0f%% of the fit\n",
              d, best["fit", "wide"], best["fit", "narrow"], best["fit", "narrow"] / best["fit", "wide"],
              best["sandwich", "wide"], best["sandwich", "narrow"],
              best["sandwich", "narrow"] / best["sandwich", "wide"],
              100 * best["sandwich", "wide"] / best["fit", "wide"],
              100 * best["sandwich", "narrow"] / best["fit", "narrow"]))
  rm(x, weights, moments, lam)
}
if (is.na(old_env)) Sys.unsetenv("TRELLISK_NO_AVX512") else Sys.setenv(TRELLISK_NO_AVX512 = old_env)
options(old)
