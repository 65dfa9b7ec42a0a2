test_that("the count follows each column's ranks on its own blocks, without the gapped blocks", {
  x <- cbind(a = c(5, 1, 9, 3, 7, 2, 8, NA), b = c(2, 8, 9, 1, NA, 3, 7, 4),
             c = c(1, 2, 3, 4, 5, 6, 7, 8))
  e <- empirical_count(x, prob = c(0.6, 0.6, 0.7), level = 0.9)
  # Plain reference: pseudo-observations over each column's observed rows.
  u <- apply(x, 2, function(v) { r <- rep(NA, length(v)); s <- !is.na(v); r[s] <- rank(v[s]) / (sum(s) + 1); r })
  ok <- stats::complete.cases(x)
  n_exceed <- rowSums(sweep(u[ok, ], 2, c(0.6, 0.6, 0.7), ">"))
  expect_equal(e$blocks, vapply(0:3, function(k) sum(n_exceed >= k), numeric(1)))
  expect_equal(attr(e, "n"), 6L)
  expect_equal(attr(e, "dropped"), 2L)
  ci <- t(vapply(e$blocks, function(k) stats::binom.test(k, 6, conf.level = 0.9)$conf.int, numeric(2)))
  expect_equal(unname(as.matrix(e[, c("lower", "upper")])), unname(ci))
  expect_output(print(e), "over 6 blocks with every column observed \\(2 with gaps left out\\)")
  # A subset by name is the same as the subset's own data.
  expect_equal(unclass(empirical_count(x, period = 4, columns = c("c", "a")))[1:5],
               unclass(empirical_count(x[, c("c", "a")], period = 4))[1:5])
})

test_that("bad requests are refused with the argument named", {
  x <- cbind(a = c(1, NA, 3), b = c(NA, 2, NA))
  cases <- list(
    list(quote(empirical_count(x, period = 10)), "no block has every chosen column observed"),
    list(quote(empirical_count(x, period = 10, prob = 0.9)), "exactly one of `period`"),
    list(quote(empirical_count(x, period = 10, columns = "z")), "`columns` names no column"),
    list(quote(empirical_count(x, period = c(2, 3, 4))), "one value or one per column"),
    list(quote(plot(empirical_count(cbind(a = 1:5, b = 5:1), period = 2), model = data.frame(k = 0))),
         "`model` must be an exceedance_count\\(\\) result")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("on a logistic model the share of blocks with an exceedance is unbiased and covered", {
  # P(N >= 1) = 1 - C(p, ..., p) = 1 - p^(d^(1 / beta)) for the logistic
  # copula, which the package does not sample.
  set.seed(301)
  replicates <- 300
  d <- 5
  beta <- 1.6
  p <- 0.9
  truth <- 1 - p^(d^(1 / beta))
  runs <- replicate(replicates, {
    e <- empirical_count(rgumbel_copula(200, d, beta), prob = p)
    c(e$at_least[2], e$lower[2] <= truth && truth <= e$upper[2])
  })
  mc_se <- sd(runs[1, ]) / sqrt(replicates)
  expect_lt(abs(mean(runs[1, ]) - truth), 3 * mc_se)
  # Clopper-Pearson intervals with levels fixed by the ranks are
  # conservative: they must not under-cover.
  expect_gt(mean(runs[2, ]), 0.95 - 3 * sqrt(0.95 * 0.05 / replicates))
})
