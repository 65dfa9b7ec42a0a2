test_that("generator() evaluates element by element, recycling t and theta", {
  t <- c(0, 0.1, 0.5, 0.9, 1)
  theta <- c(0.2, 0.7)
  quantities <- c(value = 2L, derivative = 1L, inverse = 3L)
  for (fam in 1:4) for (what in names(quantities)) {
    th <- if (fam == 4L) c(0.5, 3) else theta
    got <- generator(t, th, fam, what)
    want <- vapply(seq_along(t), function(i) gen(t[i], quantities[[what]], rep_len(th, 5)[i], fam),
                   numeric(1))
    expect_identical(got, want, label = paste(fam, what))
  }
  # theta longer than t: t is recycled.
  expect_identical(generator(0.5, c(0.2, 0.4, 0.6), "linear"), 0.5 * (1 - c(0.2, 0.4, 0.6)) + c(0.2, 0.4, 0.6))
  expect_identical(generator(numeric(), 0.5, "power"), numeric())
  expect_identical(generator(0.5, numeric(), "power"), numeric())
})

test_that("generator() keeps the shape of t and matches what partially", {
  t <- matrix(c(0.1, 0.2, 0.3, 0.4), 2, dimnames = list(c("r1", "r2"), c("c1", "c2")))
  v <- generator(t, 0.5, "sine")
  expect_identical(dimnames(v), dimnames(t))
  expect_identical(generator(c(a = 0.25, b = 0.5), 0.5, "power", "inv"), c(a = 0.25^2, b = 0.5^2))
  expect_identical(generator(0.3, 0.5, "exp", "der"), generator(0.3, 0.5, 4, "derivative"))
  # The inverse undoes the value inside [0, 1].
  for (fam in c("linear", "power", "sine", "exppower")) {
    t <- c(0.05, 0.3, 0.8, 1)
    expect_equal(generator(generator(t, 0.6, fam), 0.6, fam, "inverse"), t, tolerance = 1e-12,
                 label = fam)
  }
})

test_that("generator() names its values after theta when theta is the longer", {
  theta <- c(a = 0.2, b = 0.4, c = 0.6)
  cases <- list(
    list(t = 0.5, names = c("a", "b", "c")),
    list(t = c(u = 0.5), names = c("a", "b", "c")),
    # As long as theta or longer: t's names, if any.
    list(t = c(u = 0.1, v = 0.5, w = 0.9), names = c("u", "v", "w")),
    list(t = c(0.1, 0.5, 0.9), names = NULL),
    list(t = c(0.1, 0.2, 0.3, 0.4), names = NULL)
  )
  for (cs in cases) {
    got <- generator(cs$t, theta, "power")
    expect_identical(names(got), cs$names, label = deparse(cs$t))
    expect_identical(unname(got), generator(unname(cs$t), unname(theta), "power"))
  }
})

test_that("the sine generator near its smallest theta follows its series", {
  # sin(theta t) / sin(theta) = t (1 + theta^2 (1 - t^2) / 6) + O(theta^4):
  # with theta <= 1e-8 every correction is below double precision.
  t <- c(1e-7, 0.001, 0.3, 0.75, 1)
  for (th in c(1e-300, 1e-150, 1e-8)) {
    series <- list(value = t * (1 + th^2 * (1 - t^2) / 6), derivative = 1 + th^2 * (1 - 3 * t^2) / 6,
                   inverse = t * (1 - th^2 * (1 - t^2) / 6))
    for (what in names(series)) {
      expect_equal(generator(t, th, "sine", what), series[[what]], tolerance = 1e-15,
                   label = paste(th, what))
    }
  }
})
