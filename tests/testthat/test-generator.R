test_that("worked values at t = 0.5 agree with their exact forms", {
  cases <- list(
    list(family = 1L, theta = 0.25, value = 5 / 8, derivative = 3 / 4, inverse = 1 / 3),
    list(family = 2L, theta = 0.5, value = sqrt(0.5), derivative = sqrt(0.5), inverse = 1 / 4),
    list(family = 3L, theta = 1, value = sin(0.5) / sin(1),
         derivative = cos(0.5) / sin(1), inverse = asin(0.5 * sin(1))),
    list(family = 4L, theta = 2, value = exp(-3 / 8),
         derivative = exp(-3 / 8) / 2, inverse = NaN)
  )
  for (cs in cases) {
    label <- paste("family", cs$family)
    expect_equal(gen(0.5, 2L, cs$theta, cs$family), cs$value, tolerance = 1e-15, label = label)
    expect_equal(gen(0.5, 1L, cs$theta, cs$family), cs$derivative, tolerance = 1e-15, label = label)
    expect_equal(gen(0.5, 3L, cs$theta, cs$family), cs$inverse, tolerance = 1e-15, label = label)
    if (!is.nan(cs$inverse)) {
      expect_equal(gen(gen(0.5, 2L, cs$theta, cs$family), 3L, cs$theta, cs$family), 0.5,
                   tolerance = 1e-15, label = label)
    }
  }
  expect_identical(gen(0.5, 2L, 0.5, 2L), 0.5^0.5)
})

test_that("every result is a plain double identical to the formulas over a wide grid", {
  set.seed(20261222)
  ts <- c(0, 0.5, 1, -0.5, 2, 1e300, -1e300, NaN, Inf, -Inf, 1e-300, -1, runif(6), -runif(2))
  thetas <- c(0, 1, 0.5, 0.25, 2, 3, -1, -2.5, 1e6, -1e-8, NaN, Inf, -Inf, runif(4), rnorm(3))
  families <- c(1L, 2L, 3L, 0L, 4L, 5L, -1L, .Machine$integer.max, -.Machine$integer.max)
  quantities <- c(1L, 2L, 3L, 0L, 4L, -1L, .Machine$integer.max)
  mismatches <- 0L
  for (fam in families) for (q in quantities) for (th in thetas) for (t in ts) {
    got <- gen(t, q, th, fam)
    if (!identical(got, generator_in_r(t, q, th, fam)) || !is.null(attributes(got))) {
      mismatches <- mismatches + 1L
      if (mismatches <= 5L) {
        fail(sprintf("t=%g quantity=%d theta=%g family=%d: got %.17g, want %.17g",
                     t, q, th, fam, got, generator_in_r(t, q, th, fam)))
      }
    }
  }
  expect_identical(mismatches, 0L)
})

test_that("products and sums are rounded one at a time", {
  # Random operands make (c * t) + theta and friends land where a fused
  # multiply-add would round differently, so a contracted build fails here.
  set.seed(7)
  t <- runif(2000)
  theta <- runif(2000)
  for (fam in 1:4) for (q in 1:3) {
    got <- mapply(gen, t, q, theta, fam)
    want <- mapply(generator_in_r, t, q, theta, fam)
    expect_identical(got, want, label = sprintf("family %d, quantity %d", fam, q))
  }
})

test_that("the edge cases of each family come out as IEEE arithmetic gives them", {
  # Family codes outside 1..3, the integer NA among them, are the
  # exponential-power family; quantity codes outside 1..2 the inverse.
  for (fam in list(0L, 4L, 5L, -1L, NA_integer_)) {
    expect_identical(gen(0.5, 2L, 2, fam), exp(-3 / 8))
  }
  for (q in list(0L, 3L, 4L, -1L, NA_integer_)) expect_identical(gen(0.5, q, 0.25, 1L), 1 / 3)

  cases <- data.frame(
    family = c(1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4),
    quantity = c(2, 1, 3, 3, 3, 2, 2, 1, 1, 3, 3, 3, 3, 2, 1, 2, 1, 3, 2, 1, 3, 3, 3, 3, 3),
    theta = c(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.5, 0.5, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2),
    t = c(7, 7, 2, 0, 1, NaN, 3, 0.3, 0, 0.5, -1, 1.5, -1.5, 0, 0, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0, -1,
          exp(-2), 0.25),
    want = c(1, 0, Inf, -Inf, NaN, 1, 1, 0, NaN, 0, 1, Inf, Inf, 0, Inf, NaN, NaN, NaN, NaN, NaN,
             1, NaN, NaN, -1, NaN)
  )
  for (i in seq_len(nrow(cases))) {
    with(cases[i, ], expect_identical(gen(t, as.integer(quantity), theta, as.integer(family)), want,
                                      label = sprintf("case %d", i)))
  }
  # t outside [0, 1] is not clamped: the line extends, and a negative base
  # with a non-integer exponent is not a number.
  expect_identical(gen(-1, 2L, 0.25, 1L), -0.5)
  expect_identical(gen(-0.5, 2L, 0.5, 2L), NaN)
  expect_identical(gen(-0.25, 2L, -1, 2L), 0.0625)
  expect_identical(gen(2, 3L, 1.5, 3L), NaN)
})

test_that("the vector entry gives the scalar entry's double at every point", {
  set.seed(11)
  ts <- c(0, -0, 0.5, 1, -0.5, 2, NaN, NA, Inf, -Inf, 1e-300, runif(5))
  thetas <- c(0, 1, 0.5, 2, -1, NaN, Inf, 1e6, -1e-8, runif(3))
  grid <- expand.grid(t = ts, theta = thetas)
  bits <- function(x) writeBin(x, raw())
  for (fam in c(1L, 2L, 3L, 4L, 0L, NA_integer_)) for (q in c(1L, 2L, 3L, 0L)) {
    got <- native("Trellisk_generatorVecCPP", grid$t, q, grid$theta, fam)
    want <- mapply(gen, grid$t, q, grid$theta, fam)
    expect_identical(bits(got), bits(want), label = sprintf("family %s, quantity %d", fam, q))
  }
  # A plain vector whatever the points carry, and nothing for no points.
  expect_null(attributes(native("Trellisk_generatorVecCPP", matrix(0.5, 2, 2, dimnames = list(1:2, 1:2)),
                                2L, rep(0.5, 4), 2L)))
  expect_identical(native("Trellisk_generatorVecCPP", numeric(), 2L, numeric(), 2L), numeric())
})

test_that("the vector entry refuses points and theta of different lengths, naming both", {
  cases <- list(list(points = 3, theta = 2), list(points = 2, theta = 3), list(points = 0, theta = 1))
  for (cs in cases) {
    e <- caught(native("Trellisk_generatorVecCPP", rep(0.5, cs$points), 2L, rep(0.5, cs$theta), 2L))
    expect_identical(conditionMessage(e), sprintf(
      "`theta` has %d values; %d are needed (one per value of `points`)", cs$theta, cs$points))
  }
})
