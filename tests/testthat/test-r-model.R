# The model's distribution functions, its extreme-value limit and the exact
# sampler of that limit, against plain implementations written here.

# The generators written with expm1() where the package's generator() loses
# digits (the exppower family near its smallest theta).
f_value <- function(t, th, fam) {
  switch(fam, linear = (1 - th) * t + th, power = t^(1 - th), sine = sin(th * t) / sin(th),
         exppower = exp(expm1(th * log(t)) / th))
}
f_slope <- function(t, th, fam) {
  switch(fam, linear = rep(1 - th, length(t)), power = (1 - th) * t^(-th),
         sine = th * cos(th * t) / sin(th),
         exppower = exp(expm1(th * log(t)) / th) * t^(th - 1))
}

# C(x) = int_0^1 prod_j G_j(u, x_j) du by stats::integrate between the
# sorted values of x, where the integrand is smooth.
cdf_by_integrate <- function(x, th, fam) {
  g <- function(u) {
    p <- rep(1, length(u))
    for (j in seq_along(x)) {
      p <- p * ifelse(x[j] >= u, f_value(x[j], th[j], fam), x[j] * f_slope(u, th[j], fam))
    }
    p
  }
  br <- sort(unique(c(0, x, 1)))
  sum(vapply(seq_len(length(br) - 1L), function(i) {
    integrate(g, br[i], br[i + 1L], rel.tol = 1e-12, abs.tol = 1e-14)$value
  }, 0))
}

# l(z) of the limit, straight from its formula with z sorted decreasingly.
stable_tail_in_r <- function(z, c) {
  o <- order(z, decreasing = TRUE)
  zs <- c(z[o], 0)
  sum(c * z) + sum(diff(-zs) * (1 - cumprod(c[o])))
}

thetas <- list(linear = c(0, 0.5, 1), power = c(0.01, 0.5, 1), sine = c(1e-3, 1, pi / 2),
               exppower = c(1e-6, 1, 30))
family_code <- c(linear = 1L, power = 2L, sine = 3L, exppower = 4L)

test_that("ptrellisk() agrees with a numerical integration of the formula", {
  set.seed(31)
  points <- rbind(c(0.5, 0.5, 0.5), c(0.01, 0.6, 0.99), c(0.999, 0.2, 0.7), matrix(runif(9), 3))
  worst <- 0
  for (fam in names(thetas)) {
    th <- thetas[[fam]]
    # Distinct parameters of one family in the middle of the range, too.
    ths <- list(th, rev(th), switch(fam, sine = c(0.3, 0.9, 1.4), exppower = c(0.2, 3, 8),
                                    c(0.2, 0.5, 0.9)))
    for (t3 in ths) {
      ours <- ptrellisk(points, t3, fam)
      ref <- apply(points, 1, cdf_by_integrate, th = t3, fam = fam)
      worst <- max(worst, abs(ours - ref))
      expect_lt(max(abs(ours - ref)), 1e-10, label = fam)
    }
  }
  expect_lt(worst, 1e-10)
})

test_that("ptrellisk() agrees with the empirical distribution function of a sample", {
  # Each empirical value is a mean of n indicators: its standard error is
  # sqrt(p (1 - p) / n); 4 of them leave a false alarm about 6e-5 per point.
  set.seed(32)
  n <- 1e5
  q <- rbind(c(0.5, 0.5, 0.5), c(0.2, 0.7, 0.9), c(0.9, 0.95, 0.8))
  grid <- list(linear = c(0.3, 0.6, 0.9), power = c(0.3, 0.6, 0.9), sine = c(0.5, 1, pi / 2),
               exppower = c(0.5, 2, 8))
  for (fam in names(grid)) {
    x <- rtrellisk(n, grid[[fam]], fam)
    p <- ptrellisk(q, grid[[fam]], fam)
    emp <- apply(q, 1, function(qq) mean(x[, 1] <= qq[1] & x[, 2] <= qq[2] & x[, 3] <= qq[3]))
    expect_true(all(abs(emp - p) <= 4 * sqrt(p * (1 - p) / n)), label = fam)
  }
})

test_that("ptrellisk() margins are exact, and 0, 1 and NA give what they should", {
  x <- c(0.123456789, 1e-12, 0.999999, 1)
  for (fam in names(thetas)) {
    th <- thetas[[fam]]
    q <- cbind(x, 1, 1)
    expect_identical(ptrellisk(q, th, fam), x, label = fam)
    expect_identical(ptrellisk(q[, c(2, 3, 1)], th, fam), x, label = fam)
    expect_identical(ptrellisk(rbind(c(0, 0.5, 0.5), c(0.3, NA, 0.2), c(1, 1, 1)), th, fam),
                     c(0, NA, 1))
  }
  # A vector, a matrix and a data frame are the same points.
  q <- rbind(c(0.2, 0.5, 0.7), c(0.9, 0.1, 0.4))
  p <- ptrellisk(q, c(0.2, 0.4, 0.6), "power")
  expect_identical(ptrellisk(q[2, ], c(0.2, 0.4, 0.6), "power"), p[2])
  expect_identical(ptrellisk(as.data.frame(q), c(0.2, 0.4, 0.6), "power"), p)
})

test_that("ptrellisk_ev(): block 1 is ptrellisk(), blocks approach the limit", {
  set.seed(33)
  q <- matrix(runif(12, 0.05, 0.95), 4)
  for (fam in names(thetas)) {
    th <- thetas[[fam]]
    expect_identical(ptrellisk_ev(q, th, fam, 1), ptrellisk(q, th, fam))
    lim <- ptrellisk_ev(q, th, fam, Inf)
    gap <- vapply(c(10, 1e3, 1e5), function(m) max(abs(ptrellisk_ev(q, th, fam, m) - lim)), 0)
    # The block's distribution function is C_Inf + O(1 / m).
    expect_lt(gap[3], 1e-4)
    expect_true(gap[3] < gap[2] && gap[2] <= gap[1] + 1e-15, label = fam)
    # Margins of every block size and of the limit are exact.
    m1 <- cbind(q[, 1], 1, 1)
    for (m in c(7, 1e4, Inf)) expect_identical(ptrellisk_ev(m1, th, fam, m), q[, 1])
  }
})

test_that("ptrellisk_ev() keeps 1e-9 at large blocks (linear pair, closed form)", {
  # Linear pair: C(x, x) = l x + (1 - l) x^2, so 1 - C(x, x) = (1 - x)(1 + (1 - l) x)
  # with 1 - x = -expm1(log(q) / m) exactly as small as it is.
  theta <- c(0.4, 0.7)
  l <- prod(theta)
  worst <- 0
  for (m in c(2, 10, 1e3, 1e4, 1e6)) for (q in c(1e-6, 0.01, 0.3, 0.9, 0.999)) {
    y <- -expm1(log(q) / m)
    exact <- exp(m * log1p(-(y * (1 + (1 - l) * (1 - y)))))
    err <- abs(ptrellisk_ev(c(q, q), theta, "linear", m) - exact)
    worst <- max(worst, err)
  }
  expect_lt(worst, 1e-9)
})

# 1 - C(x) for the exppower family, given y = 1 - x, by integrating over
# s = log(1 - u): the slopes' spike within about 1 / theta of an interval's
# upper end is as wide in s as any other feature, whatever theta.
complement_on_log_scale <- function(y, th) {
  log_value <- function(y, th) expm1(th * log1p(-y)) / th
  log_slope <- function(v, th) {
    l <- log1p(-v)
    expm1(th * l) / th + (th - 1) * l
  }
  o <- order(y, decreasing = TRUE)
  y <- y[o]
  th <- th[o]
  d <- length(y)
  lf <- log_value(y, th)
  total <- (1 - y[1]) * -expm1(sum(lf))
  for (k in seq_len(d)) {
    top <- if (k < d) y[k + 1] else 0
    log_a <- sum(log1p(-y[1:k])) + sum(lf[-(1:k)])
    g <- function(s) {
      v <- exp(s)
      r <- log_a
      for (i in 1:k) r <- r + log_slope(v, th[i])
      -expm1(r) * v
    }
    br <- seq(if (top > 0) log(top) else log(y[k]) - 745, log(y[k]), length.out = 60)
    total <- total + sum(vapply(seq_len(59), function(i) {
      integrate(g, br[i], br[i + 1], rel.tol = 1e-13, abs.tol = 1e-300)$value
    }, 0))
  }
  total
}

test_that("ptrellisk_ev() keeps its accuracy for an exppower theta however large", {
  points <- rbind(c(0.3, 0.7), c(0.5, 0.5), c(0.9, 0.99), c(1 - 1e-16, 0.7), c(0.999, 0.2))
  worst <- 0
  for (th in c(1e3, 1e4, 1e8, 1e15, 1e300)) for (m in c(1, 1e4, 2^31 - 1)) {
    theta <- c(th, 1.5 * th)
    ref <- apply(points, 1, function(q) {
      exp(m * log1p(-complement_on_log_scale(-expm1(log(q) / m), theta)))
    })
    err <- max(abs(ptrellisk_ev(points, theta, "exppower", m) - ref))
    expect_lt(err, 1e-10, label = paste(th, m))
    worst <- max(worst, err)
  }
  expect_lt(worst, 1e-10)
})

test_that("where a family's arithmetic gives out, the value is refused or within its bounds", {
  below <- function(family, floor) {
    paste0("^`theta` must be at least ", floor, " for the ", family, " family, not [0-9.e-]+ ",
           "\\(element 1\\): below that its generator loses its accuracy; for independence use ",
           "the \"linear\" family with theta = 0$")
  }
  # A value: the Frechet bounds of every copula, max(0, sum(q) - d + 1) and
  # min(q), widened by the documented accuracy; where a coordinate's theta is
  # near 0 it is independent of the rest, and C is their product.
  cases <- list(
    list(quote(rtrellisk_ev(1e4, c(5e-324, 5e-324), "sine", 10)), error = below("sine", "1e-300")),
    list(quote(rtrellisk(1e5, c(5e-324, 5e-324), "sine")), error = below("sine", "1e-300")),
    list(quote(ptrellisk(c(0.3, 0.7), c(5e-324, 0.5), "sine")), error = below("sine", "1e-300")),
    list(quote(ptrellisk(c(1e-10, 0.7), c(1e-310, 1e-310), "sine")), error = below("sine", "1e-300")),
    list(quote(rtrellisk(2, c(1e-301, 1), "sine")), error = below("sine", "1e-300")),
    list(quote(ptrellisk_ev(c(1 - 1e-16, 0.7), c(1e10, 1e10), "exppower", 1e4)),
         q = c(1 - 1e-16, 0.7), tol = 1e-9),
    list(quote(ptrellisk(c(0.3, 0.7), c(1e-300, 0.5), "sine")), q = c(0.3, 0.7), tol = 1e-10,
         product = TRUE),
    list(quote(ptrellisk(c(1e-10, 0.7), c(1e-300, 1e-300), "sine")), q = c(1e-10, 0.7),
         tol = 1e-10, product = TRUE),
    list(quote(ptrellisk_ev(c(0.3, 0.7), c(1e-300, 1e-300), "sine", 2^31 - 1)), q = c(0.3, 0.7),
         tol = 1e-9, product = TRUE)
  )
  for (cs in cases) {
    label <- deparse(cs[[1]])
    got <- tryCatch(eval(cs[[1]]), error = identity)
    if (!is.null(cs$error)) {
      expect_s3_class(got, "simpleError")
      expect_match(conditionMessage(got), cs$error, label = label)
      next
    }
    expect_true(is.numeric(got) && length(got) == 1L && !is.na(got), label = label)
    q <- cs$q
    lower <- max(0, sum(q) - length(q) + 1)
    upper <- min(q)
    if (isTRUE(cs$product)) lower <- upper <- prod(q)
    expect_gte(got, lower - cs$tol, label = label)
    expect_lte(got, upper + cs$tol, label = label)
  }
})

test_that("the limit's distribution function is exp(-l(-log q)) with the README's pair value", {
  set.seed(34)
  for (fam in names(thetas)) {
    th <- c(thetas[[fam]], switch(fam, sine = 0.7, exppower = 2, 0.4))
    c <- generator(1, th, fam, "derivative")
    q <- matrix(runif(20), 5)
    ref <- apply(q, 1, function(qq) exp(-stable_tail_in_r(-log(qq), c)))
    expect_equal(ptrellisk_ev(q, th, fam, Inf), ref, tolerance = 1e-14, label = fam)
    # Two coordinates: the diagonal is x^(2 - lambda), lambda = (1 - c_a)(1 - c_b).
    lam <- tail_dependence_model(th[1:2], fam)
    expect_equal(ptrellisk_ev(c(0.4, 0.4), th[1:2], fam, Inf), 0.4^(2 - unname(lam)),
                 tolerance = 1e-14)
  }
})

test_that("limit samples are reproducible and drawn in the documented order", {
  # ev_limit_in_r (helper-hostile.R) is the sampler written out in R from
  # rexp() and runif().
  cases <- list(list("linear", c(0.4, 1, 0, 0.9)), list("power", c(0.3, 0.8)),
                list("sine", c(0.5, pi / 2, 1)), list("exppower", c(0.5, 3)))
  for (cs in cases) {
    fam <- cs[[1]]
    th <- cs[[2]]
    set.seed(35)
    x <- rtrellisk_ev(30, th, fam, block = Inf)
    set.seed(35)
    expect_identical(rtrellisk_ev(30, th, fam, block = Inf), x)
    set.seed(35)
    expect_identical(ev_limit_in_r(30, family_code[[fam]], th), x, label = fam)
  }
  old <- RNGkind("L'Ecuyer-CMRG")
  on.exit(RNGkind(old[1]))
  set.seed(36)
  x <- rtrellisk_ev(20, c(a = 0.3, b = 0.9), "linear", Inf)
  set.seed(36)
  expect_identical(unname(x), ev_limit_in_r(20, 1L, c(0.3, 0.9)))
  expect_identical(colnames(x), c("a", "b"))
})

test_that("limit samples have uniform margins and the limit's distribution and tail", {
  set.seed(37)
  n <- 20000
  grid <- list(linear = c(0.4, 0.7, 0.9), power = c(0.2, 0.5, 1), sine = c(0.5, 1.2, pi / 2),
               exppower = c(0.5, 2, 8))
  q <- rbind(c(0.3, 0.5, 0.8), c(0.9, 0.9, 0.9))
  for (fam in names(grid)) {
    th <- grid[[fam]]
    x <- rtrellisk_ev(n, th, fam, block = Inf)
    for (j in 1:3) {
      expect_gt(suppressWarnings(ks.test(x[, j], "punif"))$p.value, 1e-4)
    }
    # Means of n indicators: 4 standard errors, sqrt(p (1 - p) / n).
    p <- ptrellisk_ev(q, th, fam, Inf)
    emp <- apply(q, 1, function(qq) mean(x[, 1] <= qq[1] & x[, 2] <= qq[2] & x[, 3] <= qq[3]))
    expect_true(all(abs(emp - p) <= 4 * sqrt(p * (1 - p) / n)), label = fam)
    # The estimate of the exact limit is unbiased up to O(1 / n), whether it
    # uses the uniforms or their ranks; 4 of its standard errors.
    td <- tail_dependence(x)
    se <- sqrt(diag(vcov(td)))
    expect_true(all(abs(coef(td) - tail_dependence_model(th, fam)) <= 4 * se), label = fam)
  }
})

test_that("tail_dependence_model() is named and ordered like coef(tail_dependence())", {
  set.seed(38)
  for (th in list(c(0.2, 0.5, 0.7, 0.9), c(a = 0.3, b = 0.6, c = 0.9), c(a = 0.3, 0.6, c = 0.9))) {
    x <- rtrellisk_ev(50, th, "power", 10)
    model <- tail_dependence_model(th, "power")
    expect_identical(names(model), names(coef(tail_dependence(x))))
    expect_equal(unname(model), as.vector(combn(unname(th), 2, prod)), tolerance = 1e-15)
  }
  th <- c(0.5, 1.2)
  expect_equal(unname(tail_dependence_model(th, "sine")), prod(1 - th / tan(th)), tolerance = 1e-14)
  expect_identical(unname(tail_dependence_model(c(0.5, 2, 9), "exppower")), c(0, 0, 0))
  expect_identical(tail_dependence_model(0.5, "linear"), structure(numeric(), names = character()))
})

test_that("the model's functions refuse what they cannot evaluate, by name", {
  th <- c(0.2, 0.5, 0.7)
  cases <- list(
    list(quote(ptrellisk(c(0.2, 0.5, 1.5), th, "linear")), "^`q` must lie in \\[0, 1\\], not 1\\.5 \\(row 1, column 3\\)$"),
    list(quote(ptrellisk(rbind(c(0.2, 0.5, 0.5), c(0.1, -0.2, 0.5)), th, "power")), "^`q` must lie in \\[0, 1\\], not -0\\.2 \\(row 2, column 2\\)$"),
    list(quote(ptrellisk_ev(matrix(c(0.5, Inf, 0.5), 1), th, "sine", 3)), "^`q` must lie in \\[0, 1\\], not Inf \\(row 1, column 2\\)$"),
    list(quote(ptrellisk(c(0.2, 0.5), th, "linear")), "^`q` must be a numeric vector of length 3 .* not a double vector of length 2$"),
    list(quote(ptrellisk(matrix(0.5, 2, 2), th, "linear")), "^`q` must have 3 columns \\(one per element of `theta`\\), not 2$"),
    list(quote(ptrellisk("0.5", 0.5, "linear")), "^`q` must be a numeric vector \\(one point\\) or a numeric matrix or data frame \\(one point per row\\), not \"0.5\"$"),
    list(quote(ptrellisk(0.5, 2, "linear")), "^`theta` must lie in \\[0, 1\\] for the linear family"),
    list(quote(ptrellisk_ev(c(0.5, 0.5, 0.5), th, "linear", 0)), "^`block` must be a single positive whole number, not 0$"),
    list(quote(ptrellisk_ev(c(0.5, 0.5, 0.5), th, "linear", -Inf)), "^`block` must be .* not -Inf$"),
    list(quote(ptrellisk_ev(c(0.5, 0.5, 0.5), th, "linear")), "^`block` is missing, with no default$"),
    list(quote(tail_dependence_model(th)), "^`family` is missing, with no default$"),
    list(quote(rtrellisk_ev(2, th, "linear", Inf, u = runif(2), w = matrix(0.5, 2, 3))), "^`u` and `w` cannot be used with `block = Inf`"),
    list(quote(rtrellisk_ev(2, th, "linear", Inf, w = matrix(0.5, 2, 3))), "^`u` and `w` cannot be used with `block = Inf`")
  )
  # The smallest parameters of the exppower and sine families, in every R
  # function.
  floors <- list(list("exppower", "1e-06", 1e-7, "1e-07"), list("sine", "1e-300", 1e-301, "1e-301"))
  for (fl in floors) {
    low <- c(1, fl[[3]])
    tiny <- paste0("^`theta` must be at least ", fl[[2]], " for the ", fl[[1]], " family, not ",
                   fl[[4]], " \\(element 2\\): .*\"linear\" family with theta = 0")
    tiny_calls <- list(bquote(rtrellisk(2, .(low), .(fl[[1]]))),
                       bquote(rtrellisk_ev(2, .(low), .(fl[[1]]), 5)),
                       bquote(rtrellisk_ev(2, .(low), .(fl[[1]]), Inf)),
                       bquote(generator(0.5, .(low), .(fl[[1]]))),
                       bquote(ptrellisk(c(0.5, 0.5), .(low), .(fl[[1]]))),
                       bquote(ptrellisk_ev(c(0.5, 0.5), .(low), .(fl[[1]]), 2)),
                       bquote(tail_dependence_model(.(low), .(fl[[1]]))))
    cases <- c(cases, lapply(tiny_calls, function(cl) list(cl, tiny)))
  }
  for (cs in cases) {
    e <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(e, "simpleError")
    expect_null(conditionCall(e))
    expect_match(conditionMessage(e), cs[[2]], label = deparse(cs[[1]]))
  }
  # The bounds themselves are accepted.
  expect_length(rtrellisk(2, c(1, 1e-6), "exppower"), 4L)
  expect_length(rtrellisk(2, c(1, 1e-300), "sine"), 4L)
})
