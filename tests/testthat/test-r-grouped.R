# The grouped limit drawn in plain R, in the documented order, for checks
# of the library's sampler bit for bit.
grouped_limit_plain <- function(n, c, group, share) {
  d <- length(c)
  out <- matrix(0, n, d)
  for (i in seq_len(n)) {
    w <- rexp(d) / c
    reached <- logical(d)
    open <- function(j, t) !reached[j] && c[j] < 1 && share[group[j]] > 0 && w[j] >= t
    t <- 0
    while (any(vapply(seq_len(d), open, TRUE, t = t))) {
      t <- t + rexp(1)
      reaches <- rep(NA, length(share))
      for (j in seq_len(d)) {
        if (!open(j, t)) next
        k <- group[j]
        if (is.na(reaches[k])) reaches[k] <- share[k] >= 1 || runif(1) < share[k]
        if (reaches[k] && runif(1) < 1 - c[j]) {
          w[j] <- t
          reached[j] <- TRUE
        }
      }
    }
    for (k in which(share < 1)) {
      cols <- which(group == k)
      own <- logical(d)
      t <- 0
      open_own <- function(j) !own[j] && c[j] < 1 && w[j] >= t
      while (any(vapply(cols, open_own, TRUE))) {
        t <- t + rexp(1) / (1 - share[k])
        for (j in cols) if (open_own(j) && runif(1) < 1 - c[j]) {
          w[j] <- t
          own[j] <- TRUE
        }
      }
    }
    out[i, ] <- exp(-w)
  }
  out
}

test_that("the grouped limit follows its documented draws, and is the one-factor limit at gamma = 1", {
  theta <- c(a = 0.5, b = 0.8, c = 0.3, d = 0.9, e = 0.6)
  groups <- c("x", "y", "x", "z", "y")
  phi <- c(x = 0.7, y = 0.4, z = 0.95)
  set.seed(5)
  x <- rtrellisk_ev(40, theta, "linear", block = Inf, groups = groups, group_theta = phi)
  set.seed(5)
  expect_identical(unname(x), grouped_limit_plain(40, 1 - theta, c(1, 2, 1, 3, 2), phi))
  expect_identical(colnames(x), names(theta))
  # Power: gamma = 1 at phi = 1, the family's top; sine at pi / 2.
  for (case in list(list("power", 1), list("sine", pi / 2))) {
    set.seed(6)
    one <- rtrellisk_ev(200, c(0.5, 0.7, 0.9, 0.4), case[[1]], block = Inf)
    set.seed(6)
    expect_identical(rtrellisk_ev(200, c(0.5, 0.7, 0.9, 0.4), case[[1]], block = Inf,
                                  groups = c(1, 2, 1, 2), group_theta = rep(case[[2]], 2)), one)
  }
})

test_that("the grouped limit has uniform margins and the model's coefficients", {
  set.seed(7)
  theta <- c(0.6, 0.7, 0.8, 0.9, 0.75, 0.85)
  groups <- factor(c("u", "u", "v", "v", "w", "w"))
  phi <- c(0.8, 0.5, 0.9)
  n <- 20000
  y <- rtrellisk_ev(n, theta, "linear", block = Inf, groups = groups, group_theta = phi)
  below <- colMeans(y <= 0.3)
  expect_true(all(abs(below - 0.3) < 4 * sqrt(0.3 * 0.7 / n)), label = format(below, digits = 3))
  # Uniform margins: the rank estimates are biased by the equal values the
  # shocks leave.
  td <- tail_dependence(y, margins = "uniform")
  z <- (coef(td) - tail_dependence_model(theta, "linear", groups, phi)) / sqrt(td$var)
  expect_true(all(abs(z) < 4), label = paste(format(z, digits = 2), collapse = " "))
  expect_equal(tail_dependence_model(theta, "linear", groups, c(1, 1, 1)),
               tail_dependence_model(theta, "linear"))
})

test_that("bad groups are refused by name", {
  theta <- c(a = 0.5, b = 0.6, c = 0.7)
  draw <- function(...) rtrellisk_ev(5, theta, "linear", block = Inf, ...)
  cases <- list(
    list(quote(draw(groups = c(1, 2))), "`groups` must have one label per column \\(3\\), not 2"),
    list(quote(draw(groups = c(1, NA, 2), group_theta = c(0.5, 0.5))), "without NA"),
    list(quote(draw(groups = c(1.5, 2, 2), group_theta = c(0.5, 0.5))), "whole numbers"),
    list(quote(draw(groups = c(a = 1, b = 1, z = 2), group_theta = c(0.5, 0.5))), "it has no \"c\""),
    list(quote(draw(groups = c(1, 1, 2))), "`groups` needs `group_theta`"),
    list(quote(draw(group_theta = 0.5)), "`group_theta` needs `groups`"),
    list(quote(draw(groups = c(1, 1, 2), group_theta = 0.5)), "one parameter per group \\(2\\), not 1"),
    list(quote(draw(groups = c(1, 1, 2), group_theta = c(0.5, 1.5))), "`group_theta`"),
    list(quote(draw(groups = c("p", "p", "q"), group_theta = c(p = 0.5, r = 0.5))), "it has no \"q\"")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("the grouped limit's distribution function is its integral, and the samples' frequencies", {
  theta <- c(a = 0.5, b = 0.8, c = 0.3, d = 0.9, e = 0.6)
  groups <- c(1, 2, 1, 3, 2)
  phi <- c(0.7, 0.4, 0.95)
  q <- rbind(c(0.6, 0.7, 0.8, 0.5, 0.9), c(0.95, 0.9, 0.99, 0.97, 0.92), c(0.3, 0.3, 0.3, 0.3, 0.3))
  # The exponent by numerical integration of its shocks' law.
  exponent <- function(z) {
    c <- 1 - theta
    integrand <- function(t) vapply(t, function(s) {
      prod_k <- vapply(1:3, function(k) prod(c[groups == k & z >= s]), 1)
      sum((1 - phi) * (1 - prod_k)) + 1 - prod(1 - phi * (1 - prod_k))
    }, 1)
    sum(c * z) + stats::integrate(integrand, 0, max(z), rel.tol = 1e-12, subdivisions = 1000)$value
  }
  expect_equal(ptrellisk_ev(q, theta, "linear", Inf, groups, phi),
               exp(-apply(-log(q), 1, exponent)), tolerance = 1e-9)
  set.seed(8)
  n <- 40000
  y <- rtrellisk_ev(n, theta, "linear", Inf, groups = groups, group_theta = phi)
  freq <- apply(q, 1, function(p) mean(apply(sweep(y, 2, p, "<="), 1, all)))
  model <- ptrellisk_ev(q, theta, "linear", Inf, groups, phi)
  expect_true(all(abs(freq - model) < 4 * sqrt(model * (1 - model) / n)),
              label = paste(format(freq, digits = 4), format(model, digits = 4), collapse = "; "))
  # Every group at the top is the one-factor model, to the bit.
  expect_identical(ptrellisk_ev(q, theta, "sine", Inf, groups, rep(pi / 2, 3)),
                   ptrellisk_ev(q, theta, "sine", Inf))
})

test_that("the grouped model's count and joint exceedances are the limit's, and the one-factor ones at gamma = 1", {
  theta <- c(a = 0.5, b = 0.8, c = 0.3, d = 0.9, e = 0.6, f = 0.7)
  groups <- c(1, 2, 1, 3, 2, 3)
  phi <- c(0.7, 0.4, 0.95)
  count <- exceedance_count(theta, prob = 0.9, family = "linear", groups = groups, group_theta = phi)
  set.seed(12)
  n <- 100000
  y <- rtrellisk_ev(n, theta, "linear", Inf, groups = groups, group_theta = phi)
  freq <- tabulate(rowSums(y > 0.9) + 1L, 7L) / n
  expect_true(all(abs(freq - count$probability) < 4 * sqrt(count$probability * (1 - count$probability) / n)),
              label = paste(format(freq, digits = 3), collapse = " "))
  expect_equal(sum(count$probability), 1, tolerance = 1e-12)
  # A joint exceedance is the count's last row over its columns; given
  # columns divide.
  both <- joint_exceedance(theta, prob = 0.9, columns = c("b", "e", "d"), family = "linear",
                           groups = groups, group_theta = phi)
  expect_equal(both$probability, mean(y[, "b"] > 0.9 & y[, "e"] > 0.9 & y[, "d"] > 0.9),
               tolerance = 4 * sqrt(both$probability / n) / both$probability)
  cond <- joint_exceedance(theta, prob = 0.9, columns = "b", given = "e", family = "linear",
                           groups = groups, group_theta = phi)
  pair <- joint_exceedance(theta, prob = 0.9, columns = c("b", "e"), family = "linear",
                           groups = groups, group_theta = phi)
  expect_equal(cond$probability, pair$probability / 0.1)
  # Every share at 1 is the one-factor model's law.
  expect_equal(exceedance_count(theta, prob = 0.9, family = "linear", groups = groups,
                                group_theta = c(1, 1, 1))$probability,
               exceedance_count(theta, prob = 0.9, family = "linear")$probability, tolerance = 1e-12)
  # So is it at different periods.
  levels <- c(0.9, 0.95, 0.9, 0.98, 0.95, 0.9)
  expect_equal(exceedance_count(theta, prob = levels, family = "linear", groups = groups,
                                group_theta = c(1, 1, 1))$probability,
               exceedance_count(theta, prob = levels, family = "linear")$probability, tolerance = 1e-12)
})

test_that("the grouped answers at different periods are the grouped limit's, exactly and in samples", {
  theta <- c(a = 0.8, b = 0.7, c = 0.9, d = 0.75, e = 0.85, f = 0.6)
  grp <- c(1, 1, 1, 2, 2, 3)
  phi <- c(0.8, 0.6, 0.9)
  p <- c(0.9, 0.95, 0.9, 0.98, 0.95, 0.9)
  count <- exceedance_count(theta, prob = p, family = "linear", groups = grp, group_theta = phi)
  # All below: the distribution function; all exceed: inclusion-exclusion
  # over it.
  below <- function(q) ptrellisk_ev(q, theta, "linear", Inf, grp, phi)
  expect_equal(count$probability[1], below(p), tolerance = 1e-12)
  subsets <- as.matrix(expand.grid(rep(list(c(FALSE, TRUE)), 6)))
  all_exceed <- sum(apply(subsets, 1L, function(b) (-1)^sum(b) * below(ifelse(b, p, 1))))
  expect_equal(count$probability[7], all_exceed, tolerance = 1e-10)
  joint <- joint_exceedance(theta, prob = p[c(2, 4, 6)], columns = c("b", "d", "f"),
                            family = "linear", groups = grp, group_theta = phi)
  q <- rep(1, 6)
  three <- sum(apply(subsets[!rowSums(subsets[, -c(2, 4, 6)]), ], 1L, function(b) {
    (-1)^sum(b) * below(ifelse(b, p, 1))
  }))
  expect_equal(joint$probability, three, tolerance = 1e-10)
  # One period for all: the one-level law.
  same <- exceedance_count(theta, prob = rep(0.95, 6), family = "linear", groups = grp,
                           group_theta = phi)
  expect_identical(same, exceedance_count(theta, prob = 0.95, family = "linear", groups = grp,
                                          group_theta = phi))
  # Exact limit samples: the count's law within its Monte Carlo bands.
  set.seed(3)
  n <- 20000
  x <- rtrellisk_ev(n, theta, "linear", block = Inf, groups = grp, group_theta = phi)
  seen <- tabulate(rowSums(sweep(x, 2L, p, ">")) + 1L, 7L) / n
  band <- 4 * sqrt(count$probability * (1 - count$probability) / n)
  expect_true(all(abs(seen - count$probability) < band),
              label = paste(format(seen - count$probability, digits = 2), collapse = " "))
  expect_error(exceedance_count(runif(12), prob = seq(0.5, 0.95, length.out = 12), family = "linear",
                                groups = rep(1:3, 4), group_theta = c(0.5, 0.6, 0.7)),
               "would mix over .* counts of common shocks")
})
