# Joint exceedances against the model's own distribution function: the
# probability that every column of a set exceeds its level is, by
# inclusion-exclusion, sum over subsets B of (-1)^|B| C(u_B, 1), with C the
# limit's distribution function (ptrellisk_ev(block = Inf)) and u_B the
# levels of B with 1 elsewhere.

# P(all of `set` exceed) at non-exceedance probabilities p, by
# inclusion-exclusion over ptrellisk_ev().
all_exceed_in_r <- function(set, p, theta, family) {
  total <- 0
  for (size in 0:length(set)) {
    subsets <- if (size == 0L) list(integer()) else combn(length(set), size, simplify = FALSE)
    for (b in subsets) {
      q <- rep(1, length(theta))
      q[set[b]] <- p[set[b]]
      total <- total + (-1)^size * ptrellisk_ev(q, theta, family, Inf)
    }
  }
  total
}

# P(N = k) by Moebius inversion of the joint exceedances of every subset.
count_in_r <- function(p, theta, family) {
  d <- length(theta)
  sets <- unlist(lapply(0:d, function(k) combn(d, k, simplify = FALSE)), recursive = FALSE)
  sets[[1]] <- integer()
  all_of <- vapply(sets, function(s) if (length(s)) all_exceed_in_r(s, p, theta, family) else 1, 0)
  key <- vapply(sets, paste, "", collapse = ",")
  exactly <- vapply(sets, function(a) {
    rest <- setdiff(seq_len(d), a)
    sum(vapply(0:length(rest), function(size) {
      extra <- if (size == 0L) list(integer()) else combn(length(rest), size, function(i) rest[i], simplify = FALSE)
      sum(vapply(extra, function(e) (-1)^size * all_of[key == paste(sort(c(a, e)), collapse = ",")], 0))
    }, 0))
  }, 0)
  vapply(0:d, function(k) sum(exactly[lengths(sets) == k]), 0)
}

test_that("joint exceedances are the model's inclusion-exclusion, for every kind of level", {
  theta <- c(a = 0.3, b = 0.55, c = 0.8, d = 0.9)
  cases <- list(
    list(family = "linear", period = 50, columns = NULL, given = NULL),
    list(family = "power", period = c(10, 20, 20, 100), columns = NULL, given = NULL),
    list(family = "sine", period = 5, columns = c("b", "d"), given = NULL),
    list(family = "linear", period = c(30, 2, 7), columns = c(1, 3), given = "d"),
    list(family = "sine", period = 1.5, columns = "c", given = c("a", "b"))
  )
  th_sine <- theta * pi / 2
  for (cs in cases) {
    th <- if (cs$family == "sine") th_sine else theta
    got <- joint_exceedance(th, period = cs$period, columns = cs$columns, given = cs$given,
                            family = cs$family)
    cols <- if (is.null(cs$columns)) 1:4 else match(cs$columns, names(theta), nomatch = 0)
    if (is.numeric(cs$columns)) cols <- cs$columns
    cond <- if (is.null(cs$given)) integer() else match(cs$given, names(theta))
    all <- c(cols, cond)
    p <- rep(NA_real_, 4)
    p[all] <- 1 - 1 / rep_len(cs$period, length(all))
    p[is.na(p)] <- 0.5
    want <- all_exceed_in_r(all, p, th, cs$family)
    if (length(cond)) want <- want / all_exceed_in_r(cond, p, th, cs$family)
    expect_equal(got$probability, want, tolerance = 1e-10, label = paste(cs$family, cs$period[1]))
    expect_equal(got$period, 1 / got$probability)
  }
  # prob is 1 - 1/period; one column alone exceeds with probability 1/T.
  expect_equal(joint_exceedance(theta, prob = 0.98, family = "linear"),
               joint_exceedance(theta, period = 50, family = "linear"), ignore_attr = TRUE)
  expect_equal(joint_exceedance(theta, period = 40, columns = "c", family = "linear")$probability,
               1 / 40, tolerance = 1e-14)
  # Several sets of levels, one row each.
  many <- joint_exceedance(theta, period = cbind(c(10, 100)), family = "linear")
  expect_identical(nrow(many), 2L)
  expect_equal(many$probability[2], joint_exceedance(theta, period = 100, family = "linear")$probability)
})

test_that("the count of exceeding columns is the model's, with one period or several", {
  theta <- c(0.2, 0.6, 0.75, 0.95)
  for (period in list(25, c(5, 5, 40, 12), c(3, 1.2, 3, 100))) {
    for (family in c("linear", "sine")) {
      th <- if (family == "sine") theta * pi / 2 else theta
      got <- exceedance_count(th, period = period, family = family)
      want <- count_in_r(1 - 1 / rep_len(period, 4), th, family)
      expect_equal(got$probability, want, tolerance = 1e-10, label = paste(family, period[1]))
      expect_equal(got$at_least, rev(cumsum(rev(want))), tolerance = 1e-10)
      expect_equal(sum(got$k * got$probability), sum(1 / rep_len(period, 4)), tolerance = 1e-12)
    }
  }
  # Tail-independent columns (exppower) exceed independently of each other.
  got <- exceedance_count(c(2, 3, 5), period = 10, family = "exppower")
  expect_equal(got$probability, dbinom(0:3, 3, 0.1), tolerance = 1e-14)
})

# A fit of the linear family, whose theta are its loadings: the model's
# probability as a function of the loadings, for a plain numeric gradient.
numeric_se <- function(fit, f) {
  g <- unname(fit$loadings)
  h <- 1e-6
  grad <- vapply(seq_along(g), function(j) {
    up <- g
    down <- g
    up[j] <- g[j] + h
    down[j] <- g[j] - h
    (f(up) - f(down)) / (2 * h)
  }, numeric(length(f(g))))
  grad <- matrix(grad, ncol = length(g))
  v <- fit$vcov_loadings
  v[is.na(v)] <- 0
  sqrt(rowSums((grad %*% v) * grad))
}

test_that("standard errors are the delta method's, with the analytic gradients", {
  set.seed(81)
  theta <- c(a = 0.35, b = 0.6, c = 0.7, d = 0.85, e = 0.5)
  fit <- fit_trellisk(rtrellisk_ev(400, theta, "linear", block = Inf), "linear")
  named <- function(g) stats::setNames(g, names(theta))
  j <- joint_exceedance(fit, period = c(20, 50, 50), columns = c("b", "c"), given = "a")
  expect_equal(j$std.error, numeric_se(fit, function(g) {
    joint_exceedance(named(g), period = c(20, 50, 50), columns = c("b", "c"), given = "a",
                     family = "linear")$probability
  }), tolerance = 1e-5)
  for (period in list(30, c(10, 30, 30, 60, 10))) {
    n <- exceedance_count(fit, period = period)
    expect_equal(n$std.error, numeric_se(fit, function(g) {
      exceedance_count(named(g), period = period, family = "linear")$probability
    }), tolerance = 1e-5)
    expect_equal(n$at_least_se, numeric_se(fit, function(g) {
      exceedance_count(named(g), period = period, family = "linear")$at_least
    }), tolerance = 1e-5)
    # Each interval is around its own probability, inside [0, 1].
    expect_true(all(n$lower <= n$probability & n$probability <= n$upper))
    expect_true(all(n$at_least_lower <= n$at_least & n$at_least <= n$at_least_upper))
    expect_identical(c(n$at_least_se[1], n$at_least_lower[1], n$at_least_upper[1]), c(0, 1, 1))
  }
  # A subset of the columns: the model's count over them, with the
  # standard errors of the fit's covariance of their loadings.
  sub <- exceedance_count(fit, period = 30, columns = c("d", "b"))
  expect_equal(sub$probability,
               exceedance_count(coef(fit)[c("d", "b")], period = 30, family = "linear")$probability,
               tolerance = 1e-9)
  expect_equal(sub$std.error, numeric_se(fit, function(g) {
    exceedance_count(named(g)[c("d", "b")], period = 30, family = "linear")$probability
  }), tolerance = 1e-5)
  expect_true(all(j$lower < j$probability & j$probability < j$upper))
})

test_that("bad requests are refused by name", {
  theta <- c(a = 0.3, b = 0.6)
  cases <- list(
    list(quote(joint_exceedance(theta, family = "linear")), "exactly one of `period`"),
    list(quote(joint_exceedance(theta, period = 10, prob = 0.9, family = "linear")), "exactly one"),
    list(quote(joint_exceedance(theta, period = 1, family = "linear")), "`period` must be above 1"),
    list(quote(joint_exceedance(theta, prob = 1, family = "linear")), "strictly between 0 and 1"),
    list(quote(joint_exceedance(theta, period = c(2, 3, 4), family = "linear")), "one per column \\(2\\)"),
    list(quote(joint_exceedance(theta, period = 5, columns = "z", family = "linear")), "names no column \"z\""),
    list(quote(joint_exceedance(theta, period = 5, columns = "a", given = "a", family = "linear")),
         "must be disjoint"),
    list(quote(joint_exceedance(theta, period = 5)), "with `family`"),
    list(quote(exceedance_count(theta, period = cbind(2, 3), family = "linear")), "not a matrix"),
    list(quote(exceedance_count(theta, prob = 1e-310, family = "linear")), "exp\\(-700\\)")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
})

test_that("free loadings without a covariance give NA standard errors, not 0", {
  # With c and d independent of the rest, a and b are identified only
  # through their product: this fit leaves them on no boundary but with NA
  # standard errors.
  set.seed(5)
  y <- rtrellisk_ev(200, c(a = 0.8, b = 0.7, c = 0, d = 0), "linear", block = Inf)
  fit <- suppressWarnings(fit_trellisk(y, "linear"))
  expect_identical(unname(fit$boundary), c(FALSE, FALSE, TRUE, TRUE))
  expect_true(all(is.na(fit$std.error)))
  why <- "depend on the loadings of \"a\", \"b\".*flat.*product.*not held fixed"
  cases <- list(
    list(quote(joint_exceedance(fit, 20, columns = c("a", "b"))), rows = 1),
    list(quote(joint_exceedance(fit, 20, columns = "c", given = "a")), rows = 1),
    list(quote(exceedance_count(fit, 20)), rows = 2:5)
  )
  for (cs in cases) {
    expect_warning(got <- eval(cs[[1]]), why)
    expect_true(all(is.na(got$std.error[cs$rows])), label = deparse(cs[[1]]))
    expect_true(all(is.na(got$lower[cs$rows]) & is.na(got$upper[cs$rows])), label = deparse(cs[[1]]))
    expect_true(all(got$probability > 0 & got$probability < 1))
  }
  # Boundary loadings alone are held fixed: no warning, a standard error of 0.
  expect_silent(fixed <- joint_exceedance(fit, 20, columns = c("c", "d")))
  expect_identical(fixed$std.error, 0)
  out <- paste(capture.output(summary(fit)), collapse = " ")
  expect_match(out, "the test holds them fixed")
  expect_match(out, "other loadings are NA too.*nothing holds them fixed")
  expect_no_match(out, "other standard errors and the test hold")
})

test_that("tiny probabilities keep their intervals, and underflow gives NA with a warning", {
  set.seed(1)
  fit <- suppressWarnings(fit_trellisk(rtrellisk_ev(300, c(a = 0.5, b = 0.6, c = 0.7), "linear",
                                                    block = Inf), "linear"))
  small <- joint_exceedance(fit, period = cbind(c(1e10, 1e300)))
  expect_true(all(small$std.error > 0))
  expect_true(all(small$lower < small$probability & small$probability < small$upper))
  # On the relative scale the interval does not depend on the period once
  # the level is small: the probability is homogeneous in the level.
  expect_equal(small$std.error / small$probability, rep(small$std.error[1] / small$probability[1], 2),
               tolerance = 1e-6)
  expect_warning(under <- joint_exceedance(fit, period = 1e308), "T = 1e\\+308.*smallest normal double")
  expect_true(under$probability < .Machine$double.xmin)
  expect_true(is.na(under$std.error) && is.na(under$lower) && is.na(under$upper))
  # P(N = k) and P(N >= k) underflow at different k: at k = 1 only the
  # first does.
  expect_warning(count <- exceedance_count(fit, period = 9e307),
                 "NA at P\\(N = 1\\), P\\(N = 2\\), P\\(N = 3\\), P\\(N >= 2\\), P\\(N >= 3\\): the probability")
  expect_identical(is.na(count$std.error), count$probability < .Machine$double.xmin)
  expect_identical(is.na(count$lower), count$probability < .Machine$double.xmin)
  expect_identical(is.na(count$at_least_lower), count$at_least < .Machine$double.xmin)
  expect_true(is.na(count$std.error[2]) && !is.na(count$at_least_se[2]))
})

# The joint exceedance and its gradient in c as first written: every
# stretch's law of shocks as a states x states matrix, and each column's
# derivative from the product of all other columns of its level.
joint_by_matrices <- function(c, z) {
  given <- function(c, z, k) ifelse(k == 0, -expm1(-c * z), if (c == 0) 1 else -expm1(k * log(c) - c * z))
  slope <- function(c, z, k) {
    e <- exp(-c * z)
    if (c == 0) return(ifelse(k == 0, z, ifelse(k == 1, -1, 0)))
    ifelse(k == 0, z * e, e * (z * c^k - k * c^(k - 1)))
  }
  lv <- sort(unique(z))
  m <- length(lv)
  grp <- match(z, lv)
  states <- Trellisk:::exceedance_states(max(lv))
  s <- seq_len(states) - 1L
  q <- matrix(vapply(seq_along(c), function(j) given(c[j], z[j], s), numeric(states)), states)
  dq <- matrix(vapply(seq_along(c), function(j) slope(c[j], z[j], s), numeric(states)), states)
  h <- matrix(vapply(seq_len(m), function(i) apply(q[, grp == i, drop = FALSE], 1L, prod),
                     numeric(states)), states)
  step <- lapply(seq_len(m), function(i) {
    mean <- lv[i] - if (i > 1L) lv[i - 1L] else 0
    outer(s, s, function(a, b) ifelse(b >= a, stats::dpois(b - a, mean), 0))
  })
  alpha <- matrix(0, states, m)
  v <- c(1, numeric(states - 1L))
  for (i in seq_len(m)) {
    alpha[, i] <- drop(v %*% step[[i]])
    v <- alpha[, i] * h[, i]
  }
  beta <- matrix(1, states, m)
  if (m > 1L) {
    for (i in (m - 1L):1L) beta[, i] <- drop(step[[i + 1L]] %*% (h[, i + 1L] * beta[, i + 1L]))
  }
  gradient <- numeric(length(c))
  for (i in seq_len(m)) {
    idx <- which(grp == i)
    for (t in seq_along(idx)) {
      others <- q[, idx[-t], drop = FALSE]
      rest <- if (ncol(others)) apply(others, 1L, prod) else rep(1, states)
      gradient[idx[t]] <- sum(alpha[, i] * beta[, i] * rest * dq[, idx[t]])
    }
  }
  list(probability = sum(v), gradient = gradient)
}

test_that("the joint exceedance and its gradient are those of the matrices first written", {
  set.seed(11)
  for (i in 1:8) {
    d <- sample(1:9, 1)
    c <- runif(d)
    if (i == 3) c[1] <- 0
    if (i == 4) c[c(1, d)] <- c(1, 0)
    z <- -log(runif(d, 0.3, 0.999))
    if (i %% 2 == 0) z <- sample(z[1:2], d, replace = TRUE)
    if (i == 7) z <- z * 200
    want <- joint_by_matrices(c, z)
    joint <- .Call(Trellisk:::Trellisk_jointExceedanceCPP, c, z, 1L)
    got <- list(probability = joint[1L], gradient = joint[-1L])
    expect_equal(got, want, tolerance = 1e-12, label = paste("case", i))
  }
})

test_that("joint exceedances of theta, without a gradient, are those with one", {
  set.seed(7)
  for (i in 1:6) {
    d <- sample(2:7, 1)
    theta <- runif(d, 0.05, 0.95)
    z <- -log(runif(d, 0.2, 0.999))
    if (i %% 2 == 0) z[] <- z[1]
    if (i == 5) z <- z * 100
    c <- generator(rep(1, d), theta, "linear", "derivative")
    want <- joint_by_matrices(c, z)$probability
    expect_equal(joint_exceedance(theta, prob = exp(-z), family = "linear")$probability, want,
                 tolerance = 1e-12)
    given <- seq_len(d - 1L)
    want <- want / joint_by_matrices(c[given], z[given])$probability
    expect_equal(joint_exceedance(theta, prob = exp(-z[c(d, given)]), columns = d, given = given,
                                  family = "linear")$probability, want, tolerance = 1e-12)
  }
  # Many columns, in blocks and at many levels: P(all exceed) is P(N = d).
  theta <- seq(0.3, 0.95, length.out = 3000)
  for (p in list(0.95, exp(-seq(0.01, 3, length.out = 3000)))) {
    expect_equal(joint_exceedance(theta, prob = p, family = "linear")$probability,
                 exceedance_count(theta, prob = p, family = "linear")$probability[3001],
                 tolerance = 1e-10)
  }
})

test_that("a time limit stops the long loops, with R's own error", {
  under_limit <- function(expr) {
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    on.exit(setTimeLimit(elapsed = Inf))
    expr
  }
  theta <- rep(0.5, 8000)
  expect_error(under_limit(exceedance_count(theta, prob = exp(-600), family = "linear")),
               "reached elapsed time limit")
  expect_error(under_limit(joint_exceedance(rep(0.5, 2e5), prob = exp(-600), family = "linear")),
               "reached elapsed time limit")
})

test_that("refusals name the user's argument and come before anything large", {
  theta <- c(a = 0.5, a = 0.9, b = 0.3)
  cases <- list(
    list(quote(joint_exceedance(theta, 10, columns = "a", family = "linear")),
         "`columns` names \"a\", which several columns carry \\(\"a\" is columns 1, 2\\); give"),
    list(quote(joint_exceedance(theta, 10, columns = "b", given = "a", family = "linear")),
         "`given` names \"a\", which several"),
    list(quote(exceedance_count(rep(0.5, 46342), 10, family = "linear")),
         "^`object` has 46 342 values of theta; exceedance_count\\(\\) counts at most 46 341 columns$"),
    list(quote(withr_memory(exceedance_count(rep(0.5, 2000), 10, family = "linear"))),
         "^exceedance_count\\(\\) over 2000 columns would need .*; use fewer columns$"),
    list(quote(withr_memory(joint_exceedance(rep(0.5, 1e6), 10, family = "linear"))),
         "^joint_exceedance\\(\\) over 1000000 columns would need .*; use fewer columns$")
  )
  withr_memory <- function(expr) {
    old <- options(Trellisk.memory = 1e6)
    on.exit(options(old))
    expr
  }
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
  # Columns by index need no names, and a name carried once is fine.
  expect_equal(joint_exceedance(theta, 10, columns = 2, family = "linear")$probability, 0.1)
  expect_equal(joint_exceedance(theta, 10, columns = "b", family = "linear")$probability, 0.1)
})
