# The one-factor fit: its formulas against the plain p x p computations on
# small inputs, the methods against one another, and its refusals.

pair_index <- function(d) {
  list(a = rep.int(seq_len(d - 1L), (d - 1L):1L), b = sequence((d - 1L):1L, from = 2:d))
}

jacobian <- function(g) {
  d <- length(g)
  ix <- pair_index(d)
  p <- length(ix$a)
  jac <- matrix(0, p, d)
  jac[cbind(seq_len(p), ix$a)] <- g[ix$b]
  jac[cbind(seq_len(p), ix$b)] <- g[ix$a]
  jac
}

test_that("standard errors and the test's traces match the direct p x p formulas", {
  set.seed(21)
  theta <- c(0.5, 0.6, 0.7, 0.8, 0.9)
  x <- rtrellisk_ev(80, theta, "power", block = Inf)
  # Up to n pairs the fit goes through the p x p covariance; with more pairs
  # than observations it streams over the pairs (the n x n route).
  wide <- rtrellisk_ev(25, seq(0.3, 0.7, length.out = 8), "power", block = Inf)
  # With gaps, by either route, the same formulas hold with each pair's
  # covariance from its own rows.
  gappy <- x
  gappy[sample(length(x), 40)] <- NA
  wide_gappy <- wide
  wide_gappy[sample(length(wide), 12)] <- NA
  data <- list(x = x, wide = wide, gappy = gappy, wide_gappy = wide_gappy)
  cases <- data.frame(margins = c("ranks", "uniform", "ranks", "ranks", "uniform", "ranks"),
                      data = c("x", "x", "wide", "gappy", "gappy", "wide_gappy"))
  for (k in seq_len(nrow(cases))) {
    margins <- cases$margins[k]
    y <- data[[cases$data[k]]]
    # 25 rows are few: the estimate says so.
    fit <- suppressWarnings(fit_trellisk(y, "power", margins = margins))
    td <- suppressWarnings(tail_dependence(y, margins = margins, cov = "full"))
    n <- nrow(y)
    g <- unname(fit$loadings)
    expect_false(any(fit$boundary), label = paste(cases[k, ], collapse = " "))
    jac <- jacobian(g)
    # The asymptotic covariance, n times the estimates'.
    sigma <- n * unname(td$cov)
    w <- diag(1 / diag(sigma))
    bread <- solve(t(jac) %*% w %*% jac)
    v <- bread %*% t(jac) %*% w %*% sigma %*% w %*% jac %*% bread / n
    expect_equal(unname(fit$vcov_loadings), v, tolerance = 1e-8)
    m <- sigma %*% w - sigma %*% w %*% jac %*% bread %*% t(jac) %*% w
    tr1 <- sum(diag(m))
    # tr(M^2) by the U-statistic over distinct blocks: K = Z P Z', Z the
    # influences (Sigma = Z'Z / n), without K's diagonal.
    z <- tail_in_r(y, margins == "ranks")$influence
    k <- z %*% (w - w %*% jac %*% bread %*% t(jac) %*% w) %*% t(z)
    expect_equal(sum(k^2) / n^2, sum(diag(m %*% m)), tolerance = 1e-8)
    tr2 <- (sum(k^2) - sum(diag(k)^2)) / (n * (n - 1))
    expect_equal(unname(fit$test$parameter), c(tr2 / tr1, tr1^2 / tr2), tolerance = 1e-8)
    r <- coef(td) - g[pair_index(ncol(y))$a] * g[pair_index(ncol(y))$b]
    expect_equal(unname(fit$test$statistic), n * sum(r^2 / diag(sigma)), tolerance = 1e-10)
    expect_equal(fit$test$p.value,
                 pchisq(n * sum(r^2 / diag(sigma)) / (tr2 / tr1), tr1^2 / tr2, lower.tail = FALSE),
                 tolerance = 1e-8)
    # At the minimum the gradient J'W r vanishes.
    expect_lt(max(abs(t(jac) %*% (r / diag(sigma)))), 1e-5)
  }
  # Full weights: W the inverse of the model's covariance, the sandwich and
  # the test's traces with the data's.
  for (y in list(x, gappy)) {
    full <- suppressWarnings(fit_trellisk(y, "power", weights = "full"))
    td <- suppressWarnings(tail_dependence(y))
    g <- unname(full$loadings)
    jac <- jacobian(g)
    sigma <- 80 * unname(td$cov)
    winv <- solve(80 * unname(full$weight_cov))
    bread <- solve(t(jac) %*% winv %*% jac)
    expect_equal(unname(full$vcov_loadings),
                 bread %*% t(jac) %*% winv %*% sigma %*% winv %*% jac %*% bread / 80, tolerance = 1e-8)
    r <- coef(td) - g[pair_index(5)$a] * g[pair_index(5)$b]
    expect_lt(max(abs(t(jac) %*% winv %*% r)), 1e-5)
    expect_equal(unname(full$test$statistic), 80 * drop(t(r) %*% winv %*% r), tolerance = 1e-8)
    pm <- winv - winv %*% jac %*% bread %*% t(jac) %*% winv
    z <- tail_in_r(y)$influence
    k <- z %*% pm %*% t(z)
    tr1 <- sum(diag(k)) / 80
    tr2 <- (sum(k^2) - sum(diag(k)^2)) / (80 * 79)
    expect_equal(unname(full$test$parameter), c(tr2 / tr1, tr1^2 / tr2), tolerance = 1e-8)
    # The model's covariance is the data's, up to the noise of both.
    expect_gt(cor(c(full$weight_cov), c(td$cov)), 0.8)
  }
  # R's random stream is left as it was.
  set.seed(5)
  before <- runif(1)
  set.seed(5)
  fit_trellisk(x, "power", weights = "full")
  expect_identical(runif(1), before)
  expect_identical(fit_trellisk(x, "power", weights = "full"), fit_trellisk(x, "power", weights = "full"))
})

test_that("the sine family maps loadings to theta and carries the standard errors by the delta method", {
  set.seed(22)
  theta <- c(a = 0.8, b = 1.1, c = 1.3, d = 1.5)
  x <- rtrellisk_ev(300, theta, "sine", block = Inf)
  fit <- fit_trellisk(x, "sine")
  lin <- fit_trellisk(x, "linear")
  # The loadings do not depend on the family; theta is their inverse.
  expect_equal(fit$loadings, lin$loadings)
  expect_equal(1 - generator(1, coef(fit), "sine", "derivative"), fit$loadings, tolerance = 1e-12)
  # d theta / d g by a central difference of the inverse.
  inverse <- function(g) uniroot(function(t) 1 - t / tan(t) - g, c(1e-8, pi / 2), tol = 1e-14)$root
  slope <- vapply(fit$loadings, function(g) (inverse(g + 1e-6) - inverse(g - 1e-6)) / 2e-6, 0)
  expect_equal(fit$std.error, lin$std.error * slope, tolerance = 1e-5)
})

test_that("the methods agree with one another and with tail_dependence_model()", {
  set.seed(23)
  theta <- c(u = 0.3, v = 0.6, w = 0.7, z = 0.9)
  x <- rtrellisk_ev(200, theta, "linear", block = Inf)
  for (weights in c("diagonal", "full")) {
    fit <- fit_trellisk(x, "linear", weights = weights)
    expect_identical(coef(fit), fit$coefficients)
    expect_named(coef(fit), names(theta))
    expect_identical(fitted(fit), tail_dependence_model(coef(fit), "linear"))
    expect_identical(residuals(fit), coef(fit$tail) - fitted(fit))
    expect_identical(names(fitted(fit)), names(coef(tail_dependence(x))))
    expect_equal(sqrt(diag(vcov(fit))), fit$std.error)
    ci <- confint(fit, level = 0.9)
    # The interval stops at the end of the range [0, 1].
    expect_equal(unname(ci[, 2]), unname(pmin(coef(fit) + qnorm(0.95) * fit$std.error, 1)))
    expect_identical(confint(fit, "w"), confint(fit)["w", , drop = FALSE])
    s <- summary(fit)
    expect_identical(s$coefficients$theta, unname(coef(fit)))
    expect_true(fit$convergence$converged)
    expect_s3_class(fit$test, "htest")
    expect_match(fit$test$method, "one-factor tail structure")
    expect_identical(fit$test$data.name, "x")
    out <- capture.output(print(fit), print(s), print(fit$test))
    expect_true(any(grepl("One-factor test: n Q = ", out)))
    grDevices::pdf(NULL)
    drawn <- plot(fit)
    grDevices::dev.off()
    expect_identical(drawn$fitted, unname(fitted(fit)))
    expect_identical(drawn$estimate, unname(coef(fit$tail)))
    expect_equal(drawn$std.residual, unname(residuals(fit) / sqrt(fit$tail$var)))
  }
  expect_error(confint(fit, "nope"), "`parm` must name coordinates such as \"u\", not \"nope\"")
})

test_that("a loading on the boundary gets NA standard errors, and summary() says why", {
  set.seed(24)
  x <- rtrellisk_ev(300, c(0.8, 0.8, 0.8, 0.5), "linear", block = Inf)
  # A column against the first one's reverse: negative estimates, loading 0.
  x[, 4] <- 1 - x[, 1]
  fit <- fit_trellisk(x, "linear")
  expect_identical(unname(fit$boundary), c(FALSE, FALSE, FALSE, TRUE))
  expect_identical(unname(fit$loadings[4]), 0)
  expect_true(is.na(fit$std.error[4]))
  expect_true(all(is.finite(fit$std.error[1:3])))
  expect_true(all(is.na(confint(fit)[4, ])))
  # The test holds the boundary loading fixed: the traces of M with the
  # Jacobian's columns of the free loadings only.
  sigma <- nrow(x) * unname(tail_dependence(x)$cov)
  w <- diag(1 / diag(sigma))
  jac <- jacobian(unname(fit$loadings))[, 1:3]
  pm <- w - w %*% jac %*% solve(t(jac) %*% w %*% jac) %*% t(jac) %*% w
  k <- tail_in_r(x)$influence %*% pm %*% t(tail_in_r(x)$influence)
  tr1 <- sum(diag(k)) / 300
  tr2 <- (sum(k^2) - sum(diag(k)^2)) / (300 * 299)
  expect_equal(unname(fit$test$parameter), c(tr2 / tr1, tr1^2 / tr2), tolerance = 1e-8)
  expect_output(print(summary(fit)), "Loading on the boundary of \\[0, 1\\] \\(V4 at 0\\): its standard error is NA, because an estimate on the boundary has no normal limit")
  # The sine family's stand-in for a loading of 0 has a loading of 0.
  sine <- fit_trellisk(x, "sine")
  expect_equal(unname(fitted(sine)), unname(fitted(fit)), tolerance = 1e-12)
  expect_identical(unname(fitted(sine)[c(3, 5, 6)]), c(0, 0, 0))
})

test_that("simulate() draws from the fitted model, reproducibly by seed", {
  set.seed(25)
  fit <- fit_trellisk(rtrellisk_ev(50, c(a = 0.5, b = 0.6, c = 0.9), "power", block = Inf), "power")
  before <- .Random.seed
  s1 <- simulate(fit, nsim = 3, seed = 7)
  expect_identical(.Random.seed, before)
  expect_identical(simulate(fit, nsim = 3, seed = 7), s1)
  expect_length(s1, 3L)
  expect_identical(dim(s1[[1]]), c(50L, 3L))
  expect_identical(colnames(s1[[1]]), c("a", "b", "c"))
  set.seed(7)
  expect_identical(unclass(s1)[1:3], lapply(1:3, function(i) rtrellisk_ev(50, coef(fit), "power", Inf)))
  # Without a seed the stream moves on, and the attribute holds where it stood.
  set.seed(8)
  state <- .Random.seed
  s2 <- simulate(fit, block = 10)
  expect_identical(attr(s2, "seed"), state)
  expect_false(identical(.Random.seed, state))
  .Random.seed <<- state
  expect_identical(s2[[1]], rtrellisk_ev(50, coef(fit), "power", block = 10))
})

test_that("the fit refuses what it cannot fit, with the reason", {
  set.seed(26)
  x <- rtrellisk_ev(30, c(0.5, 0.6, 0.7, 0.8), "linear", block = Inf)
  cases <- list(
    list(quote(fit_trellisk(x[, 1:2], "linear")),
         "`x` must have at least 3 columns: the 2 loadings need at least 2 pairs, and 2 columns give only 1"),
    list(quote(fit_trellisk(x, "exppower")), "the exppower family is tail independent"),
    list(quote(fit_trellisk(x, 4)), "carries no information about theta"),
    list(quote(fit_trellisk(x, "gumbel")), "`family` must be one of"),
    list(quote(fit_trellisk(x, "linear", weights = "inverse")), "`weights` must be one of \"diagonal\", \"full\""),
    list(quote(fit_trellisk(x[1:6, ], "linear", weights = "full")),
         "weights = \"full\" needs a positive definite covariance of the 6 estimates, which takes at least 7 observations, not 6; use weights = \"diagonal\""),
    list(quote(fit_trellisk(x)), "`family` is missing, with no default")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = !grepl("^`family` must", case[[2]]))
  old <- options(Trellisk.memory = 1000)
  on.exit(options(old))
  expect_error(fit_trellisk(x, "linear", weights = "full"),
               "weights = \"full\", with the full 6 x 6 covariance of the estimates .* would need .* more than the 0 bytes that can safely be used of the 1 kB of memory available; use weights = \"diagonal\"")
  expect_error(fit_trellisk(x, "linear"), "the fit, which holds the 6 x 6 covariance of the estimates, would need ")
  many <- rtrellisk_ev(10, seq(0.5, 0.9, length.out = 6), "linear", block = Inf)
  expect_error(fit_trellisk(many, "linear"), "the fit of 6 columns \\(15 pairs\\) over n = 10 observations, .* would need .*; use fewer columns")
})

test_that("nobs() gives the rows behind an estimate and a fit", {
  set.seed(71)
  x <- rtrellisk_ev(120, c(a = 0.4, b = 0.6, c = 0.8), "linear", block = Inf)
  x[1:10, 1] <- NA
  td <- tail_dependence(x)
  expect_identical(nobs(td), 120L)
  # Three columns give three pairs for three loadings: no test.
  expect_warning(fit <- fit_trellisk(x, "linear"),
                 "^the one-factor test is not defined here: it has no degrees of freedom \\(3 pairs for 3 free loadings\\)")
  expect_identical(nobs(fit), 120L)
})
