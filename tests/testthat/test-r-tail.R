# Three observations of three columns, small enough to work out by hand:
# the pairs' mean maxima are 2/3, 3/5 and 17/30. Taken as exact uniforms.
fixture <- rbind(c(0.2, 0.6, 0.4), c(0.5, 0.1, 0.3), c(0.9, 0.7, 0.8))

test_that("estimates, labels and covariance of a worked example", {
  # Three rows are far fewer than an estimate should rest on, and each
  # estimate says so.
  few <- function(k, first) {
    sprintf("^%d of %d estimated pairs rests? on fewer than 30 common rows \\(the fewest: %s, n = 3\\)",
            k, k, first)
  }
  expect_warning(td <- tail_dependence(fixture, margins = "uniform", cov = "full"), few(3, "V1-V2"))
  expect_s3_class(td, "trellisk_tail")
  expect_equal(td$estimate, c("V1-V2" = 0, "V1-V3" = 1 / 2, "V2-V3" = 9 / 13), tolerance = 1e-14)
  want <- matrix(c(117 / 50, 15 / 8, 261 / 169, 15 / 8, 175 / 96, 675 / 676,
                   261 / 169, 675 / 676, 34200 / 28561), 3, 3)
  # The asymptotic covariance over n = 3.
  expect_equal(unname(td$cov), want / 3, tolerance = 1e-13)
  expect_identical(dimnames(td$cov), list(names(td$estimate), names(td$estimate)))
  expect_identical(td$n, 3L)
  expect_identical(td$d, 3L)
  expect_identical(td$pairs$a, c(1L, 1L, 2L))
  expect_identical(td$pairs$b, c(2L, 3L, 3L))

  expect_warning(named <- tail_dependence(`colnames<-`(fixture, c("a", "b", "c")), margins = "uniform", cov = "full"),
                 few(3, "a-b"))
  expect_identical(names(named$estimate), c("a-b", "a-c", "b-c"))
  expect_identical(unname(named$cov), unname(td$cov))
  # A data frame of numeric columns is the same data.
  expect_warning(frame <- tail_dependence(data.frame(a = fixture[, 1], b = fixture[, 2],
                                                     c = fixture[, 3]), margins = "uniform", cov = "full"),
                 few(3, "a-b"))
  expect_identical(frame, named)
  # Integers are numbers too.
  ints <- cbind(c(0L, 1L, 0L), c(1L, 0L, 0L))
  expect_warning(from_ints <- tail_dependence(ints, margins = "uniform"), few(1, "V1-V2"))
  expect_warning(from_doubles <- tail_dependence(ints + 0, margins = "uniform"), few(1, "V1-V2"))
  expect_identical(from_ints, from_doubles)
  expect_equal(unname(from_ints$estimate), 0)
})

test_that("pairs follow (1, 2), (1, 3), ..., (2, 3), ... and permute with the columns", {
  set.seed(1)
  x <- rtrellisk_ev(200, c(0.2, 0.4, 0.6, 0.8), "linear", 5)
  td <- tail_dependence(x, margins = "uniform")
  expect_identical(names(td$estimate), c("V1-V2", "V1-V3", "V1-V4", "V2-V3", "V2-V4", "V3-V4"))
  for (k in 1:6) {
    a <- td$pairs$a[k]
    b <- td$pairs$b[k]
    # The maxima summed in doubles, in row order, as the library sums them.
    m <- Reduce(`+`, pmax(x[, a], x[, b])) / nrow(x)
    expect_equal(td$estimate[[k]], 3 - 1 / (1 - m), tolerance = 1e-14)
  }
  swapped <- tail_dependence(x[, c(1, 3, 2, 4)], margins = "uniform")  # pairs now V1-V3 as "V1-V2" etc.
  perm <- c(2, 1, 3, 4, 6, 5)
  expect_equal(unname(swapped$estimate), unname(td$estimate[perm]), tolerance = 1e-14)
  expect_equal(unname(swapped$cov), unname(td$cov[perm, perm]), tolerance = 1e-12)
})

test_that("vcov, summary, confint and as.data.frame agree with one another", {
  set.seed(2)
  x <- rtrellisk_ev(300, c(a = 0.5, b = 0.7, c = 0.9), "power", 10)
  td <- tail_dependence(x)
  v <- vcov(td)
  expect_identical(v, td$cov)
  expect_identical(coef(td), td$estimate)
  se <- sqrt(diag(v))

  ci <- confint(td)
  expect_identical(dimnames(ci), list(names(td$estimate), c("2.5 %", "97.5 %")))
  # Normal on the sqrt(1 - lambda) scale (see test-r-intervals.R).
  root <- sqrt(1 - td$estimate)
  expect_equal(sqrt(1 - ci[, 1]), root + qnorm(0.975) * se / (2 * root), tolerance = 1e-12)
  expect_equal(sqrt(1 - ci[, 2]), root - qnorm(0.975) * se / (2 * root), tolerance = 1e-12)
  ci90 <- confint(td, c("a-c", "b-c"), level = 0.9)
  expect_identical(dimnames(ci90), list(c("a-c", "b-c"), c("5 %", "95 %")))
  expect_equal(ci90, confint(td, 2:3, level = 0.9))
  expect_equal(sqrt(1 - ci90[, 1]) - sqrt(1 - ci90[, 2]), qnorm(0.95) * se[2:3] / root[2:3],
               tolerance = 1e-12)

  s <- summary(td, level = 0.9)
  expect_s3_class(s, "summary.trellisk_tail")
  expect_identical(rownames(s), names(td$estimate))
  expect_equal(s$std.error, unname(se))
  expect_equal(s$lower, unname(confint(td, level = 0.9)[, 1]))
  out <- capture.output(print(s))
  expect_match(out[1], "n = 300, d = 3")
  expect_match(out[2], "^Margins: estimated by ranks")
  expect_match(out[3], "90% confidence")
  expect_true(any(grepl("^b-c ", out)))

  df <- as.data.frame(td)
  expect_identical(names(df), c("pair", "a", "b", "name_a", "name_b", "estimate", "std.error", "n"))
  expect_identical(df$n, rep(300L, 3))
  expect_identical(df$pair, c("a-b", "a-c", "b-c"))
  expect_identical(df$name_b, c("b", "c", "c"))
  expect_equal(df$std.error, unname(se))

  printed <- capture.output(print(td))
  expect_match(printed[1], "3 pairs of 3 columns, n = 300")
  many <- tail_dependence(rtrellisk_ev(50, rep(0.5, 8), "linear", 2))
  expect_match(tail(capture.output(print(many)), 1), "and 8 more pairs")
})

test_that("the heat map draws every pair into a symmetric grid", {
  set.seed(3)
  for (d in c(2, 5, 30)) {
    td <- tail_dependence(rtrellisk_ev(60, seq(0.1, 0.9, length.out = d), "linear", 3), cov = "diagonal")
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 700, height = 600)
    lam <- plot(td)
    grDevices::dev.off()
    expect_gt(file.size(file), 1000)
    expect_identical(dim(lam), as.integer(c(d, d)))
    expect_identical(lam, t(lam))
    expect_true(all(is.na(diag(lam))))
    expect_equal(lam[cbind(td$pairs$a, td$pairs$b)], unname(td$estimate))
  }
  # The graphics state is left as it was.
  grDevices::pdf(NULL)
  before <- par("mfrow", "mar")
  plot(td)
  expect_identical(par("mfrow", "mar"), before)
  grDevices::dev.off()
})

test_that("on large block-maximum samples the estimate finds its target", {
  set.seed(4)
  theta <- c(0.5, 0.8, 0.95)
  m <- 20
  td <- tail_dependence(rtrellisk_ev(20000, theta, "linear", m))
  target <- c(lambda_linear_block(0.5, 0.8, m), lambda_linear_block(0.5, 0.95, m),
              lambda_linear_block(0.8, 0.95, m))
  z <- (td$estimate - target) / sqrt(diag(vcov(td)))
  expect_true(all(abs(z) < 4), label = paste(format(z), collapse = " "))
  # The target approaches theta_a * theta_b as blocks grow.
  expect_equal(lambda_linear_block(0.8, 0.95, 5000), 0.76, tolerance = 1e-3)
})

test_that("normal intervals cover the target about as often as they claim", {
  set.seed(5)
  m <- 10
  target <- lambda_linear_block(0.6, 0.9, m)
  covered <- replicate(150, {
    ci <- confint(tail_dependence(rtrellisk_ev(200, c(0.6, 0.9), "linear", m)))
    ci[1, 1] <= target && target <= ci[1, 2]
  })
  expect_gt(mean(covered), 0.88)
  expect_lt(mean(covered), 0.995)
})

test_that("pobs ranks each column, averages ties and scales by n + 1", {
  x <- cbind(a = c(3.1, 0.2, 5.5, 0.2), b = c(40, 30, 20, 10))
  p <- pobs(x)
  expect_identical(p, cbind(a = c(3, 1.5, 4, 1.5), b = c(4, 3, 2, 1)) / 5)
  expect_identical(pobs(as.data.frame(x)), p)
  expect_identical(pobs(c(2, 9, 4)), c(1, 3, 2) / 4)
  expect_identical(pobs(matrix(c(2L, 1L), 1)), matrix(c(0.5, 0.5), 1))
  # Pseudo-observations are valid input for the estimate, whatever the scale.
  set.seed(6)
  y <- rtrellisk_ev(100, c(0.5, 0.7), "linear", 5)
  expect_equal(unname(tail_dependence(pobs(qexp(y)))$estimate),
               unname(tail_dependence(pobs(y))$estimate))
})

test_that("every family's tail dependence is (1 - f_a'(1)) (1 - f_b'(1))", {
  set.seed(7)
  factor_of <- function(theta, family) 1 - generator(1, theta, family, "derivative")
  cases <- list(list("power", c(0.5, 0.8)), list("sine", c(1.2, pi / 2)),
                list("exppower", c(1, 5)), list("linear", c(0.3, 1)))
  for (cs in cases) {
    td <- tail_dependence(rtrellisk_ev(5000, cs[[2]], cs[[1]], block = 200))
    want <- prod(factor_of(cs[[2]], cs[[1]]))
    # Four standard errors, and a little for the bias of a finite block.
    expect_lt(abs(coef(td)[[1]] - want), 4 * sqrt(vcov(td)[1, 1]) + 0.01, label = cs[[1]])
  }
  expect_equal(prod(factor_of(c(1.2, pi / 2), "sine")), 1 - 1.2 / tan(1.2))
  expect_identical(factor_of(c(1, 5), "exppower"), c(0, 0))
})

test_that("with ranks the estimate is the madogram estimate of the extremal coefficient", {
  set.seed(72)
  x <- rtrellisk_ev(200, c(0.3, 0.6, 0.9), "power", block = 20)
  x[, 2] <- round(x[, 2], 2)  # ties
  u <- pobs(x)
  ab <- combn(3, 2)
  nu <- apply(ab, 2, function(p) mean(abs(u[, p[1]] - u[, p[2]])) / 2)
  expect_equal(unname(tail_dependence(x)$estimate), 2 - (1 + 2 * nu) / (1 - 2 * nu),
               tolerance = 1e-12)
})
