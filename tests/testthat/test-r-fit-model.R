# The fit's engine for a model it does not know: one defined here, plugged in
# through the model interface (R/fit_model.R) with nothing of the engine
# changed. Equal loadings: one parameter g for every column,
# lambda_ab = g^2, whose diagonal-weights estimate and sandwich have closed
# forms: g^2 = sum(w lambda.hat) / sum(w), and, with J = 2 g for every pair,
# V = w' C w / (2 g sum(w))^2, C the estimates' covariance (vcov()).

equal_loadings <- function(d, names) {
  list(label = "equal-loadings", count = 1L, names = "g", unit = "loadings",
       per = "one loading for every column", lower = 0, upper = 1,
       value = function(g, a, b) rep(g^2, length(a)),
       rows = function(g, a, b) {
         list(column = matrix(1L, length(a), 1L), value = matrix(2 * g, length(a), 1L))
       },
       start = function(estimates, used) sqrt(min(max(mean(estimates[used]), 0.01), 0.99)),
       simulate = function(n, g, code) rtrellisk_ev(n, rep(min(g, 0.99), d), code, block = Inf))
}

fit_equal <- function(x, ...) {
  suppressWarnings(Trellisk:::fit_with_model(x, "linear", equal_loadings, ...))
}

test_that("a model defined outside the engine fits, with its sandwich and test", {
  set.seed(5)
  same <- rtrellisk_ev(300, rep(0.6, 6), "linear", block = Inf)
  # More pairs (190) than observations: the library's streamed route knows
  # only its own models, so this one goes through the covariance.
  wide <- rtrellisk_ev(60, rep(0.5, 20), "linear", block = Inf)
  gappy <- same
  gappy[sample(length(same), 150)] <- NA
  for (x in list(same, wide, gappy)) {
    fit <- fit_equal(x)
    lam <- coef(fit$tail)
    w <- 1 / diag(vcov(fit$tail))
    g <- unname(fit$loadings)
    expect_equal(g^2, sum(w * lam) / sum(w), tolerance = 1e-7)
    expect_equal(unname(fit$vcov_loadings[1, 1]),
                 drop(crossprod(w, vcov(fit$tail) %*% w)) / (2 * g * sum(w))^2, tolerance = 1e-8)
    expect_identical(names(coef(fit)), "g")
    expect_equal(unname(fit$test$statistic), nrow(x) * fit$objective)
    expect_true(all(is.finite(fit$test$parameter)) && fit$test$p.value > 0 && fit$test$p.value < 1)
    expect_match(fit$test$method, "^Test of the equal-loadings tail structure")
  }
  # Loadings from 0.2 to 0.9 are far from equal: the test says so.
  unequal <- rtrellisk_ev(300, seq(0.2, 0.9, length.out = 6), "linear", block = Inf)
  expect_lt(fit_equal(unequal)$test$p.value, 1e-4)
  full <- fit_equal(same, weights = "full")
  expect_true(is.finite(full$std.error) && full$std.error > 0)
  expect_equal(unname(coef(full)), unname(coef(fit_equal(same))), tolerance = 0.05)
})

test_that("the one-factor model gives the same fit in R as through the library's routes", {
  set.seed(8)
  x <- rtrellisk_ev(150, seq(0.3, 0.9, length.out = 6), "sine", block = Inf)
  in_r <- function(d, names) {
    model <- Trellisk:::one_factor_model(d, names)
    model[c("native", "jt", "jwj")] <- NULL
    model
  }
  for (weights in c("diagonal", "full")) {
    lib <- fit_trellisk(x, "sine", weights = weights)
    r <- Trellisk:::fit_with_model(x, "sine", in_r, weights = weights)
    expect_equal(r$coefficients, lib$coefficients, tolerance = 1e-6)
    expect_equal(r$vcov, lib$vcov, tolerance = 1e-5)
    expect_equal(r$test$p.value, lib$test$p.value, tolerance = 1e-5)
  }
})

test_that("the library refuses a model it does not know", {
  g <- structure(c(0.5, 0.5, 0.5), model = 99L)
  expect_error(.Call("Trellisk_fitObjectiveCPP", c(0.2, 0.2, 0.2), c(1, 1, 1), g, PACKAGE = "Trellisk"),
               "names model 99, which the library does not know")
  expect_error(.Call("Trellisk_fitObjectiveCPP", c(0.2, 0.2, 0.2), c(1, 1, 1),
                     structure(c(0.5, 0.5, 0.5), model = "one"), PACKAGE = "Trellisk"),
               "attribute \"model\" of the parameters must be a vector of whole numbers")
})
