# The streamed fit's test traces by probes (beyond exact_trace_rows
# observations) against the exact route through the n x n matrix, which
# both take on the same estimate and optimum here.

probe_case <- function(x, margins = "ranks", serial = "independent", lag = NULL, groups = NULL) {
  model <- if (is.null(groups)) Trellisk:::one_factor_model else
    Trellisk:::grouped_model(Trellisk:::fit_groups(groups, x, margins, 3L))
  route <- Trellisk:::fit_route(x, "linear", margins, "diagonal", model)
  route$serial <- Trellisk:::check_serial(serial, lag, nrow(x))
  est <- suppressWarnings(Trellisk:::fit_estimates(route, 3L))
  opt <- Trellisk:::fit_optimise(Trellisk:::fit_objective(est, "diagonal"), est)
  list(est = est, opt = opt, margins = margins,
       exact = Trellisk:::fit_sandwich_streamed(est, opt, margins, traces = "exact"),
       probes = Trellisk:::fit_sandwich_streamed(est, opt, margins, traces = "probes"))
}

probe_sample <- function(n, d, gaps = 0, seed = 1) {
  set.seed(seed)
  x <- rtrellisk_ev(n, seq(0.25, 0.9, length.out = d), "linear", block = Inf)
  if (gaps > 0) x[sample(length(x), gaps * length(x))] <- NA
  x
}

test_that("the probes give the exact route's sandwich and tr(M), and tr(M^2) within their stated error", {
  cases <- list(
    # n above d, and n below d; every route of the streamed fit.
    list(x = probe_sample(150, 30)),
    list(x = probe_sample(140, 200)),
    list(x = probe_sample(160, 40, gaps = 0.15)),
    list(x = probe_sample(150, 30), margins = "uniform"),
    list(x = probe_sample(150, 30), serial = "hac", lag = 3),
    list(x = probe_sample(150, 30, gaps = 0.1), serial = "hac", lag = 2),
    list(x = probe_sample(150, 30), groups = rep(1:3, each = 10))
  )
  for (case in cases) {
    r <- do.call(probe_case, case)
    hac <- !is.null(case$lag)
    label <- paste(nrow(case$x), ncol(case$x), case$margins, case$serial, !is.null(case$groups))
    if (hac) {
      # The window sums taken per pair instead of on G and H: to rounding.
      expect_equal(r$probes$vg, r$exact$vg, tolerance = 1e-12, label = label)
      expect_equal(r$probes$trace_m, r$exact$trace_m, tolerance = 1e-12, label = label)
    } else {
      expect_identical(r$probes$vg, r$exact$vg, label = label)
      expect_identical(r$probes$trace_m, r$exact$trace_m, label = label)
    }
    se <- r$probes$trace_m2_se
    expect_true(se > 0 && se < 0.06 * r$probes$trace_m2, label = label)
    expect_lt(abs(r$probes$trace_m2 - r$exact$trace_m2), 4 * se, label = label)
    # The plug-in differs by the same amount (its diagonal is exact).
    expect_equal(r$probes$trace_m2_plug - r$exact$trace_m2_plug,
                 (r$probes$trace_m2 - r$exact$trace_m2) * if (hac) 1 else (nrow(case$x) - 1) / nrow(case$x),
                 tolerance = 1e-6, label = label)
  }
})

test_that("tr(M^2) by probes is unbiased, with the standard error it states", {
  r <- probe_case(probe_sample(150, 30, gaps = 0.1))
  draws <- t(vapply(1:150, function(seed) {
    p <- Trellisk:::fit_sandwich_probed(r$est, r$opt, r$margins, seed = seed)
    c(p$trace_m2, p$trace_m2_se)
  }, numeric(2)))
  exact <- r$exact$trace_m2
  spread <- stats::sd(draws[, 1])
  expect_lt(abs(mean(draws[, 1]) - exact), 3 * spread / sqrt(nrow(draws)))
  # The stated error against the spread over seeds: the spread's own Monte
  # Carlo error is about 1 / sqrt(2 * 150), some 6%.
  expect_gt(mean(draws[, 2]) / spread, 0.8)
  expect_lt(mean(draws[, 2]) / spread, 1.2)
})

test_that("the fit with probes is the same on 1, 2 and 3 threads, and says how tr(M^2) was found", {
  x <- probe_sample(200, 25, gaps = 0.1)
  fits <- lapply(1:3, function(threads) {
    old <- options(Trellisk.threads = threads)
    on.exit(options(old))
    list(suppressWarnings(fit_trellisk(x, "linear")),
         suppressWarnings(fit_trellisk(x, "linear", serial = "hac", lag = 2)))
  })
  fits <- lapply(fits, lapply, function(f) { f$call <- NULL; f })
  expect_identical(fits[[2]], fits[[1]])
  expect_identical(fits[[3]], fits[[1]])
  expect_match(fits[[1]][[1]]$test$method, "tr\\(M\\^2\\) estimated from 16 random probes, relative standard error [0-9.]+%")
  expect_match(fits[[1]][[2]]$test$method, "plug-in traces; tr\\(M\\^2\\) estimated from 16 random probes")
  # The same on a second call: the probes are drawn under the fit's own seed.
  again <- suppressWarnings(fit_trellisk(x, "linear"))
  again$call <- NULL
  expect_identical(again, fits[[1]][[1]])
  # At most exact_trace_rows observations keep the exact traces.
  small <- suppressWarnings(fit_trellisk(x[seq_len(Trellisk:::exact_trace_rows), ], "linear"))
  expect_no_match(small$test$method, "probes")
})

test_that("the streamed fit's memory no longer counts n x n", {
  # d = 500, n = 100 000: the n x n route would need 160 GB.
  need <- Trellisk:::fit_need(500, 1e5, "streamed", ranks = TRUE, gaps = FALSE, threads = 4)
  exact <- Trellisk:::fit_need(500, Trellisk:::exact_trace_rows, "streamed", ranks = TRUE, gaps = FALSE, threads = 4)
  expect_lt(need, 8e9)
  expect_gt(need, 8 * 1e5 * 500 * 3)
  expect_lt(exact, need)
})
