# The fit's optimisation in the library against a plain R optimisation of
# the same objective (L-BFGS-B on [0, 1]^d with R's own objective, gradient
# and start), and the fit on one thread against several.

plain_loadings <- function(td, weights, weight_cov = NULL) {
  lam <- unname(coef(td))
  d <- td$d
  a <- td$pairs$a
  b <- td$pairs$b
  if (weights == "diagonal") {
    # The weights of the asymptotic covariance, n times the estimates'.
    w <- 1 / (td$n * unname(td$var))
    fn <- function(g) sum(w * (lam - g[a] * g[b])^2)
  } else {
    # The weights of the model's covariance at the fit.
    winv <- solve(td$n * unname(weight_cov))
    fn <- function(g) {
      r <- lam - g[a] * g[b]
      drop(t(r) %*% winv %*% r)
    }
  }
  # The start: the leading eigenvector of the matrix of estimates.
  m <- matrix(0, d, d)
  m[cbind(a, b)] <- lam
  m[cbind(b, a)] <- lam
  e <- eigen(m, symmetric = TRUE)
  g0 <- pmin(pmax(abs(e$vectors[, 1]) * sqrt(e$values[1]), 0.01), 0.99)
  opt <- stats::optim(g0, fn, method = "L-BFGS-B", lower = 0, upper = 1,
                      control = list(fnscale = fn(g0), factr = 1e2, maxit = 5000L))
  list(loadings = opt$par, objective = opt$value)
}

test_that("the library's optimisation finds the minimum that R's finds", {
  set.seed(31)
  x <- rtrellisk_ev(300, c(0.3, 0.5, 0.7, 0.8, 0.9), "linear", block = Inf)
  boundary <- x
  boundary[, 5] <- 1 - x[, 1]          # a loading of 0
  wide <- rtrellisk_ev(40, seq(0.2, 0.9, length.out = 12), "power", block = Inf)
  # With a loading on the boundary the minimum is flat along the others
  # (one residual near -1 dominates): there the objective and the boundary
  # are compared, elsewhere the loadings themselves.
  cases <- list(list(x, "diagonal", TRUE), list(x, "full", TRUE),
                list(boundary, "diagonal", FALSE), list(boundary, "full", FALSE),
                list(wide, "diagonal", TRUE))
  for (case in cases) {
    fit <- fit_trellisk(case[[1]], "linear", weights = case[[2]])
    expect_true(fit$convergence$converged)
    want <- plain_loadings(fit$tail, case[[2]], fit$weight_cov)
    expect_equal(fit$objective, want$objective, tolerance = 1e-7, label = case[[2]])
    expect_identical(unname(fit$boundary), want$loadings <= 0 | want$loadings >= 1)
    if (case[[3]]) {
      expect_equal(unname(fit$loadings), want$loadings, tolerance = 1e-5, label = case[[2]])
    }
  }
})

test_that("the fit is the same on one thread and on several", {
  set.seed(32)
  x <- rtrellisk_ev(40, seq(0.2, 0.9, length.out = 30), "linear", block = Inf)  # streamed
  x[sample(length(x), 60)] <- NA
  old <- options(Trellisk.threads = 1L)
  on.exit(options(old))
  one <- fit_trellisk(x, "linear")
  for (threads in c(2L, 4L)) {
    options(Trellisk.threads = threads)
    several <- fit_trellisk(x, "linear")
    expect_identical(several$coefficients, one$coefficients)
    expect_identical(several$vcov, one$vcov)
    expect_identical(several$test$statistic, one$test$statistic)
    expect_identical(several$test$parameter, one$test$parameter)
  }
})
