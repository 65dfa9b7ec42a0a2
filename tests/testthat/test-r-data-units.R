test_that("data_scale() is each column's GEV quantile and copula_scale() its distribution function", {
  set.seed(1)
  truth <- rbind(A = c(50, 10, 0.2), B = c(80, 15, -0.2), C = c(30, 5, 0))
  u <- rtrellisk_ev(200, c(A = 0.6, B = 0.8, C = 0.7), "linear", block = Inf)
  # Plain GEV quantiles, Gumbel at shape 0.
  q <- function(p, par) {
    if (par[3] == 0) par[1] - par[2] * log(-log(p)) else par[1] + par[2] * ((-log(p))^(-par[3]) - 1) / par[3]
  }
  x <- sapply(1:3, function(j) q(u[, j], truth[j, ]))
  colnames(x) <- rownames(truth)
  m <- fit_margins(x)
  est <- coef(m)
  expect_equal(data_scale(u, m), sapply(1:3, function(j) q(u[, j], est[j, ])),
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(copula_scale(data_scale(u, m), m), u, tolerance = 1e-12)
  # Columns are matched by name, in any order.
  expect_equal(data_scale(u[, c("C", "A")], m), data_scale(u, m)[, c("C", "A")])
  # Beyond the ends of the support: probabilities 0 and 1.
  lower_end <- est["A", 1] - est["A", 2] / est["A", 3]
  expect_identical(unname(copula_scale(c(A = lower_end - 1), m)), 0)
  expect_error(data_scale(cbind(Z = 0.5), m), "column \"Z\", which the margins do not have")
})

test_that("simulate() gives event sets in the data's units, reproducibly", {
  set.seed(2)
  theta <- c(A = 0.5, B = 0.7, C = 0.8, D = 0.6)
  u <- rtrellisk_ev(300, theta, "linear", block = Inf)
  x <- 40 + 8 * ((-log(u))^-0.1 - 1) / 0.1
  m <- fit_margins(x)
  fit <- suppressWarnings(fit_trellisk(x, "linear"))
  sets <- simulate(fit, nsim = 2, seed = 7, blocks = 20000, margins = m)
  expect_identical(dim(sets[[1]]), c(20000L, 4L))
  expect_identical(sets, simulate(fit, nsim = 2, seed = 7, blocks = 20000, margins = m))
  # The margins: the fitted GEV's quantiles, within Monte Carlo error.
  p <- c(0.5, 0.9)
  for (j in 1:4) {
    expect_true(all(abs(stats::ecdf(sets[[1]][, j])(data_scale(matrix(p, 2, 4, dimnames = list(NULL, names(theta))), m)[, j]) - p) <
                      4 * sqrt(p * (1 - p) / 20000)))
  }
  # The dependence: the event set's pairwise estimates are the fit's.
  td <- tail_dependence(sets[[1]])
  expect_true(all(abs(coef(td) - fitted(fit)) < 4 * sqrt(td$var)))
  wide <- simulate(fit, nsim = 1, seed = 7, blocks = 300, margins = m, uncertainty = TRUE)[[1]]
  expect_false(isTRUE(all.equal(wide, simulate(fit, nsim = 1, seed = 7, blocks = 300, margins = m)[[1]])))
  expect_error(simulate(fit, uncertainty = NA), "`uncertainty` must be TRUE or FALSE")
})

test_that("simulate(uncertainty = TRUE) draws loadings and margins jointly, with the standard errors' covariance", {
  set.seed(2)
  theta <- c(A = 0.5, B = 0.7, C = 0.8, D = 0.6)
  u <- rtrellisk_ev(300, theta, "linear", block = Inf)
  x <- 40 + 8 * ((-log(u))^-0.1 - 1) / 0.1
  m <- fit_margins(x)
  for (serial in c("independent", "hac")) {
    fit <- suppressWarnings(fit_trellisk(x, "linear", serial = serial, lag = if (serial == "hac") 3))
    f <- Trellisk:::joint_draw_factor(fit, m, 1:4)
    # The loadings' block of the draws' covariance is the fit's own vcov.
    bartlett <- stats::toeplitz(pmax(1 - (0:299) / (f$lag + 1), 0))
    a <- cbind(f$loadings, f$gev)
    target <- crossprod(a, bartlett %*% a)
    expect_equal(target[1:4, 1:4], fit$vcov_loadings, tolerance = 1e-8, ignore_attr = TRUE)
    # The draws: loadings A, B and the locations of A and B, whose
    # covariances (cross-station included) the independent draw left out.
    R <- 4000
    draws <- t(replicate(R, {
      z <- Trellisk:::draw_joint(fit, m, 1:4, f)
      c(Trellisk:::loading_map(z$par$theta[1:2], 1L, fit$code), z$gev[1:2, 1])
    }))
    keep <- c(1, 2, 5, 8)
    s <- target[keep, keep]
    centre <- c(fit$loadings[1:2], coef(m)[1:2, 1])
    emp <- crossprod(sweep(draws, 2, centre)) / R
    mcse <- sqrt((outer(diag(s), diag(s)) + s^2) / R)
    expect_true(all(abs(emp - s) < 4 * mcse))
  }
  expect_gt(abs(stats::cov2cor(s)[3, 4]), 0.1)
  # Margins from other blocks: said, and drawn independently.
  m_short <- fit_margins(x[1:200, ])
  expect_warning(simulate(fit, nsim = 1, seed = 1, margins = m_short, uncertainty = TRUE),
                 "draws the loadings and the margins independently: the margins have 200 blocks and the fit 300")
})
