# The grouped model at finite blocks: its sampler, supplied group uniforms,
# and its distribution functions.

# Parameters per family: columns' theta, groups' phi (the second group at
# the top where the family has a top that ties the group to the common
# factor), and the top itself.
finite_cases <- list(
  linear = list(theta = c(0.3, 0.6, 0.8, 0.5), phi = c(0.5, 0.7)),
  power = list(theta = c(0.3, 0.6, 0.8, 0.5), phi = c(0.4, 0.7)),
  sine = list(theta = c(0.5, 1, 1.4, 0.9), phi = c(0.8, pi / 2)),
  exppower = list(theta = c(1, 3, 0.5, 8), phi = c(2, 5))
)
finite_groups <- c(1, 2, 1, 2)

# The distribution function as a plain nested integrate(): H_k(u) the
# expectation of the group's product of G_j over the law of V_k given
# V_0 = u (density f'(u) below u, an atom f(u) - u f'(u) at u, density
# f'(t) above).
nested_cdf_plain <- function(x, theta, code, group, phi) {
  gen <- function(t, q, th) {
    .Call(Trellisk:::Trellisk_generatorVecCPP, as.double(t), q, rep(th, length(t)), code)
  }
  f <- function(t, th) gen(t, 2L, th)
  fp <- function(t, th) gen(t, 1L, th)
  cuts <- sort(unique(c(0, x[x < 1], 1)))
  pieces <- function(h, a, b) {
    at <- sort(unique(c(a, cuts[cuts > a & cuts < b], b)))
    s <- 0
    for (i in seq_len(length(at) - 1L)) {
      if (at[i + 1L] > at[i]) {
        s <- s + stats::integrate(h, at[i], at[i + 1L], rel.tol = 1e-12, abs.tol = 1e-14,
                                  subdivisions = 1000L)$value
      }
    }
    s
  }
  P <- function(t, k) {
    out <- rep(1, length(t))
    for (j in which(group == k)) {
      out <- out * ifelse(t <= x[j], f(x[j], theta[j]), x[j] * fp(t, theta[j]))
    }
    out
  }
  H <- function(u, k) {
    vapply(u, function(u0) {
      fp(u0, phi[k]) * pieces(function(t) P(t, k), 0, u0) +
        (f(u0, phi[k]) - u0 * fp(u0, phi[k])) * P(u0, k) +
        pieces(function(t) fp(t, phi[k]) * P(t, k), u0, 1)
    }, 0)
  }
  pieces(function(u) Reduce(`*`, lapply(unique(group), function(k) H(u, k))), 0, 1)
}

test_that("self-drawn grouped samples are the supplied ones on the documented draws", {
  for (family in names(finite_cases)) {
    cs <- finite_cases[[family]]
    # The linear and power tops tie the second group: it takes no uniform.
    tied <- family %in% c("linear", "power")
    phi <- if (tied) c(cs$phi[1], 1) else cs$phi
    drawing <- if (tied) 1L else 1:2
    for (block in c(1L, 3L)) {
      set.seed(4)
      x <- rtrellisk_ev(6, cs$theta, family, block, groups = finite_groups, group_theta = phi)
      set.seed(4)
      all <- matrix(runif(6 * block * (1 + length(drawing) + 4)), ncol = 1 + length(drawing) + 4,
                    byrow = TRUE)
      v <- matrix(0.5, nrow(all), 2)  # a tied group's column is not read
      v[, drawing] <- all[, 1 + seq_along(drawing)]
      y <- rtrellisk_ev(6, cs$theta, family, block, u = all[, 1], w = all[, -seq_len(1 + length(drawing))],
                        groups = finite_groups, group_theta = phi, v = v)
      expect_identical(x, y, label = paste(family, block))
      if (block == 1L) {
        set.seed(4)
        expect_identical(rtrellisk(6, cs$theta, family, groups = finite_groups, group_theta = phi), x)
      }
    }
  }
  # Named columns of v are matched to the groups.
  theta <- c(a = 0.3, b = 0.6, c = 0.8)
  u <- c(0.2, 0.7)
  w <- matrix(c(0.1, 0.5, 0.9, 0.3, 0.6, 0.2), 2)
  v <- cbind(q = c(0.4, 0.8), p = c(0.9, 0.1))
  expect_identical(rtrellisk(2, theta, "power", u = u, w = w, groups = c("p", "q", "p"),
                             group_theta = c(0.4, 0.6), v = v),
                   rtrellisk(2, theta, "power", u = u, w = w, groups = c("p", "q", "p"),
                             group_theta = c(0.4, 0.6), v = unname(v[, 2:1])))
})

test_that("without groups, or with every group tied to the common factor, it is the one-factor model to the bit", {
  theta <- c(0.3, 0.6, 0.8, 0.5)
  q <- rbind(c(0.5, 0.5, 0.5, 0.5), c(0.2, 0.7, 0.9, 0.4), c(0.9, 1, 1, 0.3), c(NA, 0.5, 0.5, 0.5))
  for (family in c("linear", "power")) {
    top <- list(groups = finite_groups, group_theta = c(1, 1))
    set.seed(8)
    one <- rtrellisk_ev(20, theta, family, 5)
    set.seed(8)
    expect_identical(do.call(rtrellisk_ev, c(list(20, theta, family, 5), top)), one)
    set.seed(8)
    one <- rtrellisk(20, theta, family)
    set.seed(8)
    expect_identical(do.call(rtrellisk, c(list(20, theta, family), top)), one)
    for (block in c(1, 7, 1e4)) {
      expect_identical(do.call(ptrellisk_ev, c(list(q, theta, family, block), top)),
                       ptrellisk_ev(q, theta, family, block))
    }
    expect_identical(do.call(ptrellisk, c(list(q, theta, family), top)), ptrellisk(q, theta, family))
  }
  # The sine's top ties a group only in the limit: at a finite block it
  # still moves the group's factor, and its uniform is read.
  u <- c(0.3, 0.6)
  w <- matrix(0.5, 2, 4)
  draw <- function(v) {
    rtrellisk(2, finite_cases$sine$theta, "sine", u = u, w = w, groups = finite_groups,
              group_theta = c(pi / 2, pi / 2), v = v)
  }
  expect_false(identical(draw(matrix(0.2, 2, 2)), draw(matrix(0.9, 2, 2))))
  expect_false(identical(ptrellisk(q[1, ], finite_cases$sine$theta, "sine", groups = finite_groups,
                                   group_theta = c(pi / 2, pi / 2)),
                         ptrellisk(q[1, ], finite_cases$sine$theta, "sine")))
})

test_that("the grouped distribution function is the nested integral, with exact margins", {
  q <- rbind(c(0.5, 0.5, 0.5, 0.5), c(0.2, 0.7, 0.9, 0.4), c(0.9, 0.95, 0.8, 0.99))
  codes <- c(linear = 1L, power = 2L, sine = 3L, exppower = 4L)
  for (family in names(finite_cases)) {
    cs <- finite_cases[[family]]
    got <- ptrellisk(q, cs$theta, family, groups = finite_groups, group_theta = cs$phi)
    want <- apply(q, 1, nested_cdf_plain, theta = cs$theta, code = codes[[family]],
                  group = finite_groups, phi = cs$phi)
    expect_lt(max(abs(got - want)), 1e-10, label = family)
    # Block maxima: C(q^(1/m))^m at a moderate block, where the plain
    # integral is still accurate.
    want7 <- apply(q, 1, function(r) {
      nested_cdf_plain(r^(1 / 7), cs$theta, codes[[family]], finite_groups, cs$phi)^7
    })
    got7 <- ptrellisk_ev(q, cs$theta, family, 7, groups = finite_groups, group_theta = cs$phi)
    expect_lt(max(abs(got7 - want7)), 1e-10, label = family)
    margin <- c(1, 0.37, 1, 1)
    expect_identical(ptrellisk(margin, cs$theta, family, groups = finite_groups, group_theta = cs$phi), 0.37)
    expect_identical(ptrellisk_ev(margin, cs$theta, family, 50, groups = finite_groups,
                                  group_theta = cs$phi), 0.37)
    # Large blocks approach the limit, as 1 / m (the complement is taken
    # without cancellation: a value rounded near 1 would miss by far more).
    limit <- ptrellisk_ev(q, cs$theta, family, Inf, groups = finite_groups, group_theta = cs$phi)
    far <- ptrellisk_ev(q, cs$theta, family, 1e4, groups = finite_groups, group_theta = cs$phi)
    farther <- ptrellisk_ev(q, cs$theta, family, 1e6, groups = finite_groups, group_theta = cs$phi)
    expect_lt(max(abs(farther - limit)), max(abs(far - limit)) / 20 + 1e-9)
  }
})

test_that("the grouped sampler's frequencies are its distribution functions", {
  n <- 20000
  q <- rbind(c(0.5, 0.5, 0.5, 0.5), c(0.2, 0.7, 0.9, 0.4), c(0.9, 0.95, 0.8, 0.99))
  for (family in c("power", "sine")) {
    cs <- finite_cases[[family]]
    for (block in c(1, 10)) {
      set.seed(21)
      x <- rtrellisk_ev(n, cs$theta, family, block, groups = finite_groups, group_theta = cs$phi)
      p <- ptrellisk_ev(q, cs$theta, family, block, groups = finite_groups, group_theta = cs$phi)
      below <- apply(q, 1, function(r) mean(apply(t(x) <= r, 2, all)))
      expect_true(all(abs(below - p) < 4 * sqrt(p * (1 - p) / n)), label = paste(family, block))
      # Joint exceedance of a pair across groups, by inclusion-exclusion.
      r <- c(0.8, 0.9)
      both <- mean(x[, 1] > r[1] & x[, 2] > r[2])
      pair <- 1 - r[1] - r[2] + ptrellisk_ev(c(r, 1, 1), cs$theta, family, block,
                                             groups = finite_groups, group_theta = cs$phi)
      expect_lt(abs(both - pair), 4 * sqrt(pair * (1 - pair) / n))
    }
  }
})

test_that("block maxima of the grouped sampler approach the limit's coefficients", {
  theta <- c(a = 0.5, b = 0.8, c = 0.6, d = 0.9, e = 0.7)
  groups <- c(1, 1, 2, 2, 2)
  phi <- c(0.6, 0.8)
  set.seed(31)
  x <- rtrellisk_ev(2000, theta, "linear", 500, groups = groups, group_theta = phi)
  td <- tail_dependence(x)
  model <- tail_dependence_model(theta, "linear", groups = groups, group_theta = phi)
  se <- sqrt(diag(vcov(td)))
  expect_true(all(abs(coef(td) - model) < 4 * se))
})

test_that("bad group uniforms and requests too large are refused by name", {
  theta <- c(0.3, 0.6, 0.8)
  u <- c(0.2, 0.7)
  w <- matrix(0.5, 2, 3)
  g <- list(groups = c(1, 2, 1), group_theta = c(0.4, 0.6))
  draw <- function(...) do.call(rtrellisk, c(list(2, theta, "linear"), list(...)))
  cases <- list(
    list(quote(draw(u = u, w = w, v = matrix(0.5, 2, 2))), "`v` needs `groups`"),
    list(quote(do.call(draw, c(g, list(v = matrix(0.5, 2, 2))))), "`v` needs `u` and `w`"),
    list(quote(do.call(draw, c(g, list(u = u, w = w)))), "need `v`: the groups' uniforms, 2 x 2"),
    list(quote(do.call(draw, c(g, list(u = u, w = w, v = matrix(0.5, 2, 3))))),
         "`v` must be a 2 x 2 numeric matrix"),
    list(quote(do.call(draw, c(g, list(u = u, w = w, v = matrix(c(0.5, 1), 2, 2))))),
         "`v` must lie strictly between 0 and 1"),
    list(quote(do.call(draw, c(g, list(u = u, w = w, v = cbind(a = u, b = u))))),
         "`v` has column names, so they must be the groups'; it has no \"1\""),
    list(quote(rtrellisk_ev(2, theta, "linear", Inf, groups = c(1, 2, 1), group_theta = c(0.4, 0.6),
                            v = matrix(0.5, 2, 2))), "cannot be used with `block = Inf`")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  # Tied groups need no uniforms.
  expect_identical(rtrellisk(2, theta, "linear", u = u, w = w, groups = c(1, 2, 1), group_theta = c(1, 1)),
                   rtrellisk(2, theta, "linear", u = u, w = w))
  withr_memory <- options(Trellisk.memory = 1e5)
  on.exit(options(withr_memory))
  expect_error(rtrellisk(1e5, theta, "linear", groups = c(1, 2, 1), group_theta = c(0.4, 0.6)),
               "a sample of 100000 x 3 values would need")
})
