theta3 <- c(0.3, 0.6, 0.9)

# The uniforms the self-drawing samplers take from R's stream, in their
# order: per draw the factor, then one per coordinate.
stream_uniforms <- function(seed, draws, d) {
  set.seed(seed)
  uw <- matrix(runif(draws * (1 + d)), nrow = draws, byrow = TRUE)
  list(u = uw[, 1], w = uw[, -1, drop = FALSE])
}

test_that("a self-drawn sample equals the sample of the same uniforms supplied", {
  for (fam in c("linear", "power", "sine", "exppower")) {
    th <- switch(fam, sine = c(0.4, 1.2, pi / 2), exppower = c(0.5, 2, 8), theta3)
    set.seed(5)
    x <- rtrellisk(40, th, fam)
    uw <- stream_uniforms(5, 40, 3)
    expect_identical(rtrellisk(40, th, fam, u = uw$u, w = uw$w), x, label = fam)

    set.seed(6)
    y <- rtrellisk_ev(15, th, fam, block = 4)
    uw <- stream_uniforms(6, 60, 3)
    expect_identical(rtrellisk_ev(15, th, fam, block = 4, u = uw$u, w = uw$w), y, label = fam)
  }
})

test_that("supplied uniforms are passed as factor and coordinates, in that order", {
  # Each cell inverts G_u at w: x f'(u) below u, f(x) from u on.
  u <- c(0.2, 0.7, 0.5)
  w <- cbind(c(0.05, 0.9, 0.3), c(0.6, 0.1, 0.45))
  th <- c(0.4, 0.8)
  x <- rtrellisk(3, th, "power", u = u, w = w)
  for (i in 1:3) for (j in 1:2) {
    f_u <- generator(u[i], th[j], "power")
    d_u <- generator(u[i], th[j], "power", "derivative")
    want <- if (w[i, j] >= f_u) generator(w[i, j], th[j], "power", "inverse")
            else if (u[i] * d_u > w[i, j]) w[i, j] / d_u else u[i]
    expect_equal(x[i, j], want, tolerance = 1e-14)
  }
  # Block maxima: row i takes draws (i - 1) * m + 1 ... i * m, powered by m.
  m <- 3
  set.seed(9)
  uu <- runif(6)
  ww <- matrix(runif(12), 6)
  y <- rtrellisk_ev(2, th, "linear", m, u = uu, w = ww)
  s <- rtrellisk(6, th, "linear", u = uu, w = ww)
  want <- rbind(apply(s[1:3, ]^m, 2, max), apply(s[4:6, ]^m, 2, max))
  expect_equal(y, want, tolerance = 1e-14)
  expect_identical(rtrellisk_ev(6, th, "linear", 1, u = uu, w = ww), s)
})

test_that("families by name, partial name and code give the same sample", {
  spellings <- list(linear = list("linear", "lin", 1L, 1), power = list("power", "p", 2L, 2),
                    sine = list("sine", "s", 3L, 3), exppower = list("exppower", "e", 4L, 4))
  th <- c(0.5, 1)
  for (fam in names(spellings)) {
    set.seed(1)
    ref <- rtrellisk(10, th, fam)
    for (sp in spellings[[fam]]) {
      set.seed(1)
      expect_identical(rtrellisk(10, th, sp), ref, label = paste(fam, format(sp)))
    }
  }
})

test_that("the result is a plain matrix, named after theta when it has names", {
  set.seed(2)
  x <- rtrellisk(4, theta3, "linear")
  expect_identical(dim(x), c(4L, 3L))
  expect_null(dimnames(x))
  set.seed(2)
  y <- rtrellisk(4, c(a = 0.3, b = 0.6, c = 0.9), "linear")
  expect_identical(colnames(y), c("a", "b", "c"))
  expect_identical(unname(y), x)
  z <- rtrellisk_ev(3, c(p = 0.5, q = 0.5), "power", 2)
  expect_identical(colnames(z), c("p", "q"))
  expect_null(rownames(z))
  # Integer sizes and whole doubles are the same request.
  set.seed(3)
  a <- rtrellisk_ev(5L, theta3, 1L, 3L)
  set.seed(3)
  expect_identical(rtrellisk_ev(5, theta3, 1, 3), a)
})

test_that("zero samples give an empty matrix and draw nothing", {
  set.seed(4)
  before <- .Random.seed
  expect_identical(dim(rtrellisk(0, theta3, "linear")), c(0L, 3L))
  expect_identical(dim(rtrellisk_ev(0, theta3, "linear", 10)), c(0L, 3L))
  expect_identical(dim(rtrellisk(0, theta3, "linear", u = numeric(), w = matrix(0, 0, 3))),
                   c(0L, 3L))
  expect_identical(.Random.seed, before)
})

test_that("at the ends of the parameter ranges the samples are what theory says", {
  set.seed(8)
  u <- runif(500)
  w <- matrix(runif(1500), 500)
  # theta = 0: independence, every coordinate is its own uniform.
  for (fam in c("linear", "power")) {
    expect_equal(rtrellisk(500, c(0, 0, 0), fam, u = u, w = w), w, tolerance = 1e-15, label = fam)
  }
  # theta = 1: comonotone, every coordinate is the factor; the generator's
  # inverse divides by zero there but is never taken.
  for (fam in c("linear", "power")) {
    x <- rtrellisk(500, c(1, 1, 0.5), fam, u = u, w = w)
    expect_identical(x[, 1], u, label = fam)
    expect_identical(x[, 2], u, label = fam)
    expect_false(anyNA(x))
  }
  # The other ends give finite values inside [0, 1].
  ends <- list(list("sine", c(pi / 2, 1e-8, 1)), list("exppower", c(1e-6, 1e6, 1)))
  for (e in ends) {
    x <- rtrellisk(500, e[[2]], e[[1]], u = u, w = w)
    expect_true(all(is.finite(x) & x >= 0 & x <= 1), label = e[[1]])
  }
  # The sine family's smallest theta: f(t) = t and f'(t) = 1 to within
  # theta^2, so each coordinate is its own uniform, and a block's maximum
  # is the largest of its uniforms, to the power of the block.
  th <- c(1e-300, 1e-300, 1e-8)
  expect_equal(rtrellisk(500, th, "sine", u = u, w = w), w, tolerance = 1e-14)
  blocks <- rep(seq_len(50), each = 10)
  maxima <- apply(w, 2, function(col) tapply(col, blocks, max))^10
  expect_equal(rtrellisk_ev(50, th, "sine", 10, u = u, w = w), unname(maxima), tolerance = 1e-13)
})

test_that("margins are uniform across families and parameters", {
  set.seed(20261222)
  grid <- list(linear = c(0, 0.5, 1), power = c(0.01, 0.5, 0.99), sine = c(0.1, 1, pi / 2),
               exppower = c(0.05, 1, 20))
  for (fam in names(grid)) {
    x <- rtrellisk(3000, grid[[fam]], fam)
    for (j in 1:3) {
      expect_gt(suppressWarnings(ks.test(x[, j], "punif"))$p.value, 1e-4)
    }
    y <- rtrellisk_ev(1000, grid[[fam]], fam, block = 10)
    for (j in 1:3) {
      expect_gt(suppressWarnings(ks.test(y[, j], "punif"))$p.value, 1e-4)
    }
  }
})

test_that("dependence grows with theta and matches the linear family's tail", {
  set.seed(12)
  x <- rtrellisk(4000, c(0.1, 0.5, 0.9), "linear")
  tau <- cor(x, method = "kendall")
  expect_lt(tau[1, 2], tau[1, 3])
  expect_lt(tau[1, 3], tau[2, 3])
  # Upper tail of coordinates 2 and 3: P(X3 > q | X2 > q) near 0.5 * 0.9.
  q <- 0.99
  x <- rtrellisk(2e5, c(0.5, 0.9), "linear")
  cond <- mean(x[x[, 1] > q, 2] > q)
  expect_equal(cond, 0.45, tolerance = 0.1)
})
