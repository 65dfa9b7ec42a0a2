# tail_dependence() with margins estimated by ranks (the default) and with
# known uniform margins, and the two kinds of covariance.

test_that("ranks: any scale, any monotone transform, pobs() first or not, all the same", {
  set.seed(31)
  y <- rtrellisk_ev(300, c(a = 0.3, b = 0.6, c = 0.9), "power", block = 10)
  td <- tail_dependence(y)
  expect_identical(td$margins, "ranks")
  expect_identical(tail_dependence(pobs(y)), td)
  transformed <- cbind(a = qexp(y[, 1]), b = -log(-log(y[, 2])), c = 100 * y[, 3]^3)
  expect_identical(tail_dependence(transformed), td)
  expect_identical(tail_dependence(as.data.frame(transformed)), td)
  # The estimates are those of the pseudo-observations taken as uniforms;
  # only the covariance differs.
  tu <- tail_dependence(pobs(y), margins = "uniform")
  expect_equal(td$estimate, tu$estimate, tolerance = 1e-14)
  u <- pobs(y)
  expect_equal(unname(td$estimate[3]), 3 - 1 / (1 - mean(pmax(u[, 2], u[, 3]))), tolerance = 1e-14)
  expect_false(isTRUE(all.equal(td$cov, tu$cov)))
})

test_that("uniform margins give the native estimate bit for bit, as before", {
  set.seed(32)
  y <- rtrellisk_ev(400, c(0.2, 0.5, 0.7, 0.9), "linear", block = 20)
  tu <- tail_dependence(y, margins = "uniform")
  expect_identical(unname(tu$cov), native("Trellisk_estimCov_ev_CPP", y) / 400)
  # The maxima summed in doubles in row order, as the gapped route sums
  # them (colMeans() would sum in long doubles).
  mean_max <- function(a, b) {
    s <- 0
    for (k in seq_len(nrow(y))) s <- s + max(y[k, a], y[k, b])
    s / nrow(y)
  }
  ab <- combn(4, 2)
  expect_identical(unname(tu$estimate), 3 - 1 / (1 - mapply(mean_max, ab[1, ], ab[2, ])))
  expect_identical(tail_dependence(y, "unif")$cov, tu$cov)
})

test_that("cov = \"diagonal\" keeps the variances of the full covariance and every method but vcov()", {
  set.seed(33)
  y <- rtrellisk_ev(250, c(a = 0.4, b = 0.6, c = 0.8, d = 0.9), "sine", block = 10)
  for (margins in c("ranks", "uniform")) {
    full <- tail_dependence(y, margins)
    diagonal <- tail_dependence(y, margins, cov = "diagonal")
    expect_null(diagonal$cov)
    expect_identical(diagonal$var, diag(full$cov))
    expect_identical(diagonal$estimate, full$estimate)
    expect_identical(summary(diagonal), summary(full))
    expect_identical(confint(diagonal, c("a-b", "c-d"), level = 0.9),
                     confint(full, c("a-b", "c-d"), level = 0.9))
    expect_identical(as.data.frame(diagonal), as.data.frame(full))
    expect_identical(capture.output(print(diagonal)), capture.output(print(full)))
    grDevices::pdf(NULL)
    expect_identical(plot(diagonal), plot(full))
    grDevices::dev.off()
    expect_error(vcov(diagonal), "only the variances were computed")
  }
})

test_that("print() and summary() say which margins the standard errors assume", {
  set.seed(34)
  y <- rtrellisk_ev(100, c(0.5, 0.7), "linear", block = 5)
  expect_match(capture.output(print(tail_dependence(y)))[2], "^Margins: estimated by ranks")
  expect_match(capture.output(print(summary(tail_dependence(y))))[2], "^Margins: estimated by ranks")
  expect_match(capture.output(print(tail_dependence(y, "uniform")))[2], "^Margins: uniform \\(known\\)")
  expect_match(capture.output(print(summary(tail_dependence(y, "uniform"))))[2],
               "^Margins: uniform \\(known\\)")
})

test_that("a full covariance that cannot fit is refused before it is allocated", {
  set.seed(35)
  x <- matrix(runif(50 * 6), 50)
  old <- options(Trellisk.memory = NULL, Trellisk.threads = 1L)
  on.exit(options(old))
  ranks <- Trellisk:::tail_full_need(6, 50, TRUE, FALSE, FALSE, 1)
  uniform <- Trellisk:::tail_full_need(6, 50, FALSE, FALSE, FALSE, 1)
  # The influences, which uniform margins do without.
  expect_gt(ranks - uniform, 1.1 * 8 * 15 * 50)
  options(Trellisk.memory = Trellisk:::memory_for(ranks) * (1 + 1e-9))
  expect_error(tail_dependence(x), NA)
  options(Trellisk.memory = Trellisk:::memory_for((ranks + uniform) / 2))
  expect_error(tail_dependence(x, cov = "full"),
               paste0("^the full covariance of 15 pairs would need ", Trellisk:::format_bytes(ranks),
                      ", more than the .* that can safely be used of the 320 MB of memory available; ",
                      "use cov = \"diagonal\""))
  expect_error(tail_dependence(x, "uniform", cov = "full"), NA)
  expect_error(tail_dependence(x, cov = "diagonal"), NA)
  # As for d = 500 with the memory of a laptop.
  options(Trellisk.memory = 16e9)
  expect_error(tail_dependence(matrix(runif(2 * 500), 2), cov = "full"), "124,750 pairs would need 137 GB")
  options(Trellisk.memory = "lots")
  expect_error(tail_dependence(x), "option `Trellisk.memory` must be a single positive number")
})
