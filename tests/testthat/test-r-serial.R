# serial = "hac" and the check behind serial = "independent", by Monte
# Carlo on weekly-type maxima of a max-autoregressive series (a model the
# package does not sample; bench/study-serial.R has the long version), and
# the arguments, records and printing.

# Maxima of blocks of 5 days of X_t = max(a X_{t-1}, (1 - a) Z_t) per column
# on the Frechet scale, the columns' innovations tied by a Gumbel copula
# (helper-gumbel.R). The process is max-linear in the innovations, so the
# block maxima have the innovations' tail dependence, lambda, for any a.
serial_maxima <- function(n, d, a, lambda, block = 5L) {
  days <- n * block
  z <- -1 / log(rgumbel_copula(days, d, 1 / log2(2 - lambda)))
  x <- z
  if (a > 0) for (t in 2:days) x[t, ] <- pmax(a * x[t - 1, ], (1 - a) * z[t, ])
  dim(x) <- c(block, n, d)
  apply(x, c(2, 3), max)
}

serial_warning <- function(expr) {
  found <- FALSE
  value <- withCallingHandlers(expr, warning = function(w) {
    if (grepl("serially dependent", conditionMessage(w))) found <<- TRUE
    invokeRestart("muffleWarning")
  })
  list(value = value, warned = found)
}

test_that("the intervals cover with serial = \"hac\" on dependent blocks, and also on independent ones", {
  set.seed(231)
  reps <- 150L
  lambda <- 0.5
  cover <- matrix(NA, reps, 3, dimnames = list(NULL, c("independent", "hac", "hac_iid")))
  warned <- logical(reps)
  for (r in seq_len(reps)) {
    # a = 0.85: the weekly maxima's lag-1 autocorrelation is about 0.6.
    x <- serial_maxima(300, 3, 0.85, lambda)
    plain <- serial_warning(tail_dependence(x, cov = "diagonal"))
    warned[r] <- plain$warned
    hac <- tail_dependence(x, cov = "diagonal", serial = "hac")
    iid <- tail_dependence(serial_maxima(300, 3, 0, lambda), cov = "diagonal", serial = "hac")
    within <- function(td) {
      ci <- confint(td, "V1-V2")
      ci[1] <= lambda && lambda <= ci[2]
    }
    cover[r, ] <- c(within(plain$value), within(hac), within(iid))
  }
  band <- 3 * sqrt(0.95 * 0.05 / reps)
  rate <- colMeans(cover)
  # The kernel's bias in finite samples leaves strongly dependent blocks
  # somewhat short of 0.95 (0.92 at n = 100 to 400 in bench/study-serial.R,
  # 400 replicates); independent blocks cover at the level.
  expect_gt(rate[["hac"]], 0.9 - 3 * sqrt(0.9 * 0.1 / reps))
  expect_lt(abs(rate[["hac_iid"]] - 0.95), band)
  # Treated as independent, the same blocks cover clearly less.
  expect_lt(rate[["independent"]], 0.95 - band)
  # and the check speaks up on (nearly) every such sample.
  expect_gt(mean(warned), 0.9)
})

test_that("the serial check is silent on independent blocks but for 2% of samples at most", {
  set.seed(232)
  reps <- 400L
  warned <- vapply(seq_len(reps), function(r) {
    x <- rtrellisk_ev(80, c(0.3, 0.6, 0.8, 0.9), "linear", block = Inf)
    x[sample(length(x), 30)] <- NA
    serial_warning(suppressMessages(tail_dependence(x, cov = "diagonal")))$warned
  }, logical(1))
  expect_lt(mean(warned), 0.02 + 3 * sqrt(0.02 * 0.98 / reps))
})

test_that("the fit's theta intervals cover with serial = \"hac\"", {
  set.seed(233)
  reps <- 100L
  lambda <- 0.5
  theta <- sqrt(lambda)  # linear family: lambda_ab = theta_a theta_b
  cover <- matrix(NA, reps, 2, dimnames = list(NULL, c("independent", "hac")))
  for (r in seq_len(reps)) {
    x <- serial_maxima(300, 4, 0.85, lambda)
    fits <- list(suppressWarnings(fit_trellisk(x, "linear")), fit_trellisk(x, "linear", serial = "hac"))
    cover[r, ] <- vapply(fits, function(f) {
      ci <- confint(f, 1)
      ci[1] <= theta && theta <= ci[2]
    }, logical(1))
  }
  # The kernel's bias in finite samples leaves the fit short of 0.95 at
  # this n (0.91 at n = 300, 0.89 at n = 120 in bench/study-serial.R, 400
  # replicates), against about 0.78 treated as independent.
  band <- 3 * sqrt(0.9 * 0.1 / reps)
  expect_gt(mean(cover[, "hac"]), 0.9 - band)
  expect_lt(mean(cover[, "independent"]), mean(cover[, "hac"]))
})

test_that("the fit's streamed and covariance routes agree under serial = \"hac\"", {
  set.seed(234)
  x <- serial_maxima(60, 5, 0.7, 0.4)
  x[sample(length(x), 15)] <- NA
  route <- Trellisk:::fit_route(x, Trellisk:::check_fit_family("linear"), "ranks", "diagonal")
  expect_true(route$through_cov)
  route$serial <- list(serial = "hac", lag = 3L)
  est <- Trellisk:::fit_estimates(route, 3L)
  opt <- Trellisk:::fit_optimise(Trellisk:::fit_objective(est, "diagonal"), est)
  through_cov <- Trellisk:::fit_sandwich_cov(est, opt, "ranks")
  streamed <- Trellisk:::fit_sandwich_streamed(est, opt, "ranks")
  for (part in c("vg", "trace_m", "trace_m2")) {
    expect_equal(c(streamed[[part]]), c(through_cov[[part]]), tolerance = 1e-9)
  }
  fit <- fit_trellisk(x, "linear", serial = "hac", lag = 3)
  expect_identical(fit$lag, 3L)
  expect_equal(unname(fit$vcov_loadings), unname(through_cov$vg), tolerance = 1e-12)
})

test_that("serial and lag are checked, recorded and printed", {
  set.seed(235)
  x <- rtrellisk_ev(50, c(a = 0.4, b = 0.7, c = 0.9, d = 0.6), "linear", block = 10)
  cases <- list(
    list(list(serial = "ar"), "`serial` must be"),
    list(list(lag = 2), "`lag` is used only with serial = \"hac\""),
    list(list(serial = "hac", lag = 50), "`lag` must be NULL .* from 0 to 49"),
    list(list(serial = "hac", lag = 1.5), "`lag` must be NULL"),
    list(list(serial = "hac", lag = -1), "`lag` must be NULL"))
  for (case in cases) {
    expect_error(do.call(tail_dependence, c(list(x), case[[1]])), case[[2]])
    expect_error(do.call(fit_trellisk, c(list(x, "linear"), case[[1]])), case[[2]])
  }
  td <- tail_dependence(x, serial = "hac")
  expect_identical(td$serial, "hac")
  expect_true(td$lag_auto && is.integer(td$lag) && td$lag >= 0 && td$lag <= 25)
  expect_output(print(td), sprintf("Bartlett kernel \\(Newey-West\\) with lag %d \\(chosen from the data\\)", td$lag))
  expect_output(print(summary(tail_dependence(x, serial = "hac", lag = 2))), "with lag 2 \\(given\\)")
  expect_false(any(grepl("Rows:", capture.output(print(tail_dependence(x))))))
  fit <- fit_trellisk(x, "linear", serial = "hac", lag = 2)
  expect_output(print(fit), "with lag 2 \\(given\\)")
  expect_output(print(summary(fit)), "with lag 2")
  expect_match(fit$test$method, "Bartlett kernel with lag 2, plug-in traces")
  # Downstream standard errors follow the fit's.
  plain <- fit_trellisk(x, "linear")
  p1 <- joint_exceedance(fit, period = 10)
  p0 <- joint_exceedance(plain, period = 10)
  expect_false(isTRUE(all.equal(p1, p0)))
})
