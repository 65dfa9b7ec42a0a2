test_that("a pair's joint exceedance from its estimate is the closed form, and the exactly identified fit's", {
  set.seed(2)
  x <- rtrellisk_ev(400, c(a = 0.6, b = 0.8, c = 0.7), "linear", block = Inf)
  td <- tail_dependence(x)
  periods <- cbind(c(10, 100))
  j <- joint_exceedance(td, period = periods, columns = c("b", "a"))
  lambda <- unname(td$estimate["a-b"])
  p <- 1 - 1 / c(10, 100)
  expect_equal(j$probability, 1 - 2 * p + p^(2 - lambda))
  expect_equal(j$std.error, -log(p) * p^(2 - lambda) * sqrt(unname(td$var["a-b"])))
  # Three columns leave the fit no freedom: it reproduces the three
  # estimates, and its delta method their standard errors.
  fit <- suppressWarnings(fit_trellisk(x, "linear"))
  expect_equal(j, joint_exceedance(fit, period = periods, columns = c("a", "b")), tolerance = 1e-6)
  cond <- joint_exceedance(td, period = 20, columns = "b", given = "a")
  expect_equal(cond$probability,
               joint_exceedance(td, period = 20, columns = c("a", "b"))$probability / (1 / 20))
  # A second pair with serially robust standard errors carries them over.
  hac <- tail_dependence(x, serial = "hac", lag = 3)
  expect_equal(joint_exceedance(hac, period = 20, columns = c("a", "c"))$std.error,
               -log(0.95) * 0.95^(2 - unname(hac$estimate["a-c"])) * sqrt(unname(hac$var["a-c"])))
})

test_that("an estimate is asked only what its coefficient answers", {
  x <- cbind(a = c(1, 5, 3, 2, 4, 6), b = c(2, 6, 1, 3, 5, 4), c = c(6, 5, 4, 3, 2, 1))
  td <- suppressWarnings(tail_dependence(x))
  cases <- list(
    list(quote(joint_exceedance(td, period = 10)), "must name two different columns, not 3 columns"),
    list(quote(joint_exceedance(td, period = 10, columns = "a")), "not 1 column"),
    list(quote(joint_exceedance(td, period = 10, columns = "a", given = "a")), "not \"a\""),
    list(quote(joint_exceedance(td, period = c(10, 20), columns = c("a", "b"))), "only for equal periods"),
    list(quote(joint_exceedance(td, period = 10, columns = c("a", "b"), family = "linear")),
         "`family` has no place")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  gappy <- cbind(a = c(1, 2, NA, NA, NA), b = c(NA, NA, 1, 2, 3), c = 1:5)
  expect_error(joint_exceedance(suppressWarnings(tail_dependence(gappy)), period = 10, columns = c("a", "b")),
               "pair a-b has no estimate")
})

test_that("the pair's interval covers the logistic model's joint exceedance at its level", {
  # A model the package does not sample: for the logistic copula
  # 1 - 2 p + p^(2^(1 / beta)) exactly.
  set.seed(5)
  replicates <- 400
  beta <- 1.6
  p <- 0.95
  truth <- 1 - 2 * p + p^(2^(1 / beta))
  covered <- replicate(replicates, {
    j <- joint_exceedance(tail_dependence(rgumbel_copula(100, 2, beta)), period = 1 / (1 - p))
    j$lower <= truth && truth <= j$upper
  })
  band <- 0.95 + c(-3, 3) * sqrt(0.95 * 0.05 / replicates)
  expect_true(mean(covered) > band[1] && mean(covered) < band[2], label = format(mean(covered)))
})
