gev_q <- function(p) 40 + 8 * ((-log(p))^-0.1 - 1) / 0.1

threshold_fixture <- function(n, seed) {
  set.seed(seed)
  x <- gev_q(rtrellisk_ev(n, c(A = 0.5, B = 0.7, C = 0.8, D = 0.6), "linear", block = Inf))
  list(x = x, margins = fit_margins(x), fit = suppressWarnings(fit_trellisk(x, "linear")))
}

test_that("thresholds in the data's units are the probability route at the GEVs' levels, with both errors", {
  f <- threshold_fixture(300, 2)
  thr <- c(A = 70, B = 75)
  j <- joint_exceedance(f$fit, threshold = thr, margins = f$margins)
  p <- joint_exceedance(f$fit, prob = copula_scale(thr, f$margins), columns = c("A", "B"))
  expect_identical(j$probability, p$probability)
  expect_identical(rownames(j), "A > 70, B > 75")
  # The loadings' influences give the fit's own sandwich.
  psi <- Trellisk:::loading_influences(f$fit, f$margins)
  expect_equal(crossprod(psi$influence) / 300^2, f$fit$vcov_loadings, tolerance = 1e-10,
               ignore_attr = TRUE)
  # A second route: the joint covariance of (A's and B's GEV, the loadings)
  # from the stacked influences, and a numerical gradient of the answer.
  phi <- cbind(Trellisk:::margin_influence(f$margins, 1) * 300 / f$margins$blocks[1],
               Trellisk:::margin_influence(f$margins, 2) * 300 / f$margins$blocks[2], psi$influence)
  v <- crossprod(phi) / 300^2
  answer <- function(par) {
    m <- f$margins
    m$coefficients[1, ] <- par[1:3]
    m$coefficients[2, ] <- par[4:6]
    g <- stats::setNames(par[-(1:6)], names(f$fit$loadings))
    joint_exceedance(g, prob = copula_scale(thr, m), columns = c("A", "B"), family = "linear")$probability
  }
  par <- c(f$margins$coefficients[1, ], f$margins$coefficients[2, ], f$fit$loadings)
  grad <- vapply(seq_along(par), function(i) {
    h <- 1e-6 * max(abs(par[i]), 1e-3)
    up <- par
    down <- par
    up[i] <- par[i] + h
    down[i] <- par[i] - h
    (answer(up) - answer(down)) / (2 * h)
  }, 0)
  expect_equal(j$std.error, sqrt(drop(grad %*% v %*% grad)), tolerance = 1e-5)
  expect_gt(j$std.error, p$std.error)
  # B's threshold at A's level under B's own fitted GEV.
  same <- data_scale(c(B = unname(copula_scale(c(A = 70), f$margins))), f$margins)
  expect_warning(joint_exceedance(f$fit, threshold = c(A = 70, same), margins = f$margins), "kink")
})

test_that("thresholds are refused where they cannot be answered", {
  f <- threshold_fixture(120, 3)
  other <- fit_margins(f$x[1:100, ])
  cases <- list(
    list(quote(joint_exceedance(f$fit, threshold = c(A = 70))), "need `threshold` and `margins`"),
    list(quote(joint_exceedance(f$fit, threshold = c(A = 70, B = 70), margins = f$margins, period = 10)),
         "without `period` or `prob`"),
    list(quote(joint_exceedance(f$fit, threshold = c(A = 70, B = 70), margins = other)),
         "must come from the same blocks"),
    list(quote(joint_exceedance(f$fit, threshold = c(A = 1e6, B = 70), margins = f$margins)),
         "outside its column's fitted range"),
    list(quote(joint_exceedance(f$fit, threshold = c(A = 70, B = NA), margins = f$margins)),
         "`threshold` must be finite numbers")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("the intervals at thresholds cover the model's joint probability", {
  # The long version, 400 replicates at n = 100 to 400: bench/study-thresholds.R.
  theta <- c(A = 0.5, B = 0.7, C = 0.8, D = 0.6)
  p <- c(1 - 1 / 10, 1 - 1 / 20)
  truth <- joint_exceedance(theta, prob = p, columns = c("A", "B"), family = "linear")$probability
  thr <- c(A = gev_q(p[1]), B = gev_q(p[2]))
  replicates <- 150
  covered <- vapply(seq_len(replicates), function(r) {
    f <- threshold_fixture(150, 700 + r)
    j <- joint_exceedance(f$fit, threshold = thr, margins = f$margins)
    j$lower <= truth && truth <= j$upper
  }, TRUE)
  band <- 0.95 + c(-3, 3) * sqrt(0.95 * 0.05 / replicates)
  expect_true(mean(covered) > band[1] && mean(covered) < band[2], label = format(mean(covered)))
})

test_that("a count at thresholds is the probability route's, its P(N = k) and P(N >= k) with both errors", {
  f <- threshold_fixture(300, 2)
  thr <- c(A = 70, B = 75, C = 60, D = 65)
  n <- exceedance_count(f$fit, threshold = thr, margins = f$margins)
  p <- exceedance_count(f$fit, prob = unname(copula_scale(thr, f$margins)))
  expect_identical(n$probability, p$probability)
  # Its last row is the joint exceedance of all four, with the same error.
  j <- joint_exceedance(f$fit, threshold = thr, margins = f$margins)
  expect_equal(n$std.error[5], j$std.error, tolerance = 1e-5)
  expect_equal(n$at_least_se[5], j$std.error, tolerance = 1e-5)
  expect_true(all(n$std.error[-1] > p$std.error[-1]))
  expect_identical(n$at_least_se[1], 0)
})

test_that("the margins' part of a count's influences is the same by column and by block", {
  # More columns than blocks takes one law per block along its direction;
  # both routes are the same first-order derivative.
  set.seed(3)
  k <- 7L
  c_load <- stats::runif(k, 0.2, 0.8)
  z <- -log(stats::runif(k, 0.9, 0.99))
  law_at <- function(zz) .Call(Trellisk:::Trellisk_exceedanceCountCPP, c_load, zz, 0L)[, 1L]
  slopes <- matrix(stats::rnorm(5 * k, sd = 0.01), 5)
  slopes[2, ] <- 0
  by_column <- Trellisk:::margin_law_influence(law_at, z, slopes, "column")
  by_block <- Trellisk:::margin_law_influence(law_at, z, slopes, "block")
  expect_identical(dim(by_block), c(5L, k + 1L))
  expect_equal(by_block, by_column, tolerance = 1e-6)
  expect_true(all(by_block[2, ] == 0) && any(by_block[1, ] != 0))
})
