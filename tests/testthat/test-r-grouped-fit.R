theta9 <- c(s1 = 0.8, s2 = 0.7, s3 = 0.9, s4 = 0.75, s5 = 0.85, s6 = 0.6, s7 = 0.8, s8 = 0.9, s9 = 0.7)
groups9 <- rep(c("a", "b", "c"), each = 3)
phi3 <- c(a = 0.8, b = 0.6, c = 0.9)

test_that("the grouped fit is the same through the library's routes and in R, and prints by group", {
  set.seed(4)
  d <- 60
  grp <- rep(1:6, each = 10)
  x <- rtrellisk_ev(50, runif(d, 0.5, 0.9), "linear", block = Inf, groups = grp,
                    group_theta = c(0.9, 0.7, 0.8, 0.6, 0.95, 0.85))
  # 1770 pairs over 50 rows: the library's streamed route, natively.
  fit <- suppressWarnings(fit_trellisk(x, "linear", groups = grp))
  in_r <- function(d, names) {
    model <- Trellisk:::grouped_model(Trellisk:::check_groups(grp, NULL, d))(d, names)
    model$native <- NULL
    model
  }
  r <- suppressWarnings(Trellisk:::fit_with_model(x, "linear", in_r))
  expect_equal(unname(coef(fit)), unname(coef(r)), tolerance = 1e-9)
  expect_equal(unname(fit$std.error), unname(r$std.error), tolerance = 1e-9)
  expect_equal(fit$test$p.value, r$test$p.value, tolerance = 1e-9)
  expect_equal(unname(fitted(fit)),
               unname(tail_dependence_model(coef(fit)[1:d], "linear", grp, fit$group_theta)))
  expect_identical(unname(fit$groups), as.character(grp))
  expect_output(print(fit), "Grouped tail model, linear family: 60 columns in 6 groups, n = 50")
  expect_output(print(fit), "Grouped-model test: n Q")
})

test_that("groups of one column and two groups hold the shares that are not identified", {
  set.seed(9)
  x <- rtrellisk_ev(300, theta9, "linear", block = Inf, groups = groups9, group_theta = phi3)
  lone <- c("a", "a", "a", "b", "b", "b", "c", "c", "z")
  fit <- suppressWarnings(fit_trellisk(x, "linear", groups = lone))
  expect_identical(fit$held_groups, "z")
  expect_identical(unname(fit$group_theta["z"]), 1)
  expect_output(print(fit), "Held at the family's top")
  two <- suppressWarnings(fit_trellisk(x, "linear", groups = rep(1:2, c(4, 5))))
  expect_identical(two$held_groups, "2")
  expect_length(coef(two), 10L)
  # Groups by clustering the estimate: three clear groups come back.
  clustered <- suppressWarnings(fit_trellisk(x, "linear", groups = 3))
  expect_length(unique(paste(clustered$groups, groups9)), 3L)
  expect_error(fit_trellisk(x, "linear", groups = 10), "asks for 10 groups of 9 columns")
  expect_error(fit_trellisk(x, "linear", groups = c(1, 2)), "one label per column \\(9\\)")
})

test_that("the grouped fit's intervals cover its parameters, and anova() sees a grouped truth", {
  set.seed(11)
  replicates <- 200
  truth <- c(theta9, phi3)
  runs <- replicate(replicates, {
    x <- rtrellisk_ev(200, theta9, "linear", block = Inf, groups = groups9, group_theta = phi3)
    fit <- suppressWarnings(fit_trellisk(x, "linear", groups = groups9))
    ci <- confint(fit)
    c(ci[, 1] <= truth & truth <= ci[, 2], fit$extra$p.value)
  })
  # A loading or share fitted on the boundary (1) has no interval: the
  # coverage is over the fits that give one.
  coverage <- rowMeans(runs[seq_along(truth), ], na.rm = TRUE)
  band <- 0.95 + c(-3, 3) * sqrt(0.95 * 0.05 / replicates)
  expect_true(all(coverage > band[1] & coverage < band[2]),
              label = paste(format(coverage, digits = 3), collapse = " "))
  # Shares of 0.6 to 0.9 are far from 1: the comparison rejects nearly always.
  expect_gt(mean(runs[length(truth) + 1, ] < 0.05), 0.9)
  x <- rtrellisk_ev(200, theta9, "linear", block = Inf, groups = groups9, group_theta = phi3)
  one <- suppressWarnings(fit_trellisk(x, "linear"))
  grouped <- suppressWarnings(fit_trellisk(x, "linear", groups = groups9))
  table <- anova(one, grouped)
  expect_identical(table[["D"]][2], grouped$extra$statistic)
  expect_equal(table[["n Q"]][1], unname(one$test$statistic), tolerance = 1e-6)
  expect_error(anova(one, one), "compares one grouped fit")
})

test_that("a grouped fit's joint exceedance is its model's, with the delta method over its parameters", {
  set.seed(3)
  x <- rtrellisk_ev(300, theta9, "linear", block = Inf, groups = groups9, group_theta = phi3)
  fit <- suppressWarnings(fit_trellisk(x, "linear", groups = groups9))
  j <- joint_exceedance(fit, period = 50, columns = c("s1", "s4"))
  # A second route: inclusion-exclusion over the grouped limit's
  # distribution function, as a function of the fit's parameters.
  p <- 1 - 1 / 50
  both <- function(psi) {
    theta <- psi[1:9]
    names(theta) <- names(theta9)
    phi <- c(a = psi[[10]], b = psi[[11]], c = psi[[12]])
    q <- rep(1, 9)
    q[c(1, 4)] <- p
    1 - 2 * p + ptrellisk_ev(q, theta, "linear", Inf, groups9, phi)
  }
  psi <- unname(fit$loadings)
  expect_equal(j$probability, both(psi), tolerance = 1e-10)
  involved <- c(1, 4, 10, 11)
  grad <- vapply(involved, function(i) {
    h <- 1e-6
    up <- psi
    down <- psi
    up[i] <- up[i] + h
    down[i] <- down[i] - h
    (both(up) - both(down)) / (2 * h)
  }, 0)
  v <- fit$vcov_loadings[involved, involved]
  expect_equal(j$std.error, sqrt(drop(grad %*% v %*% grad)), tolerance = 1e-5)
  count <- exceedance_count(fit, period = 20)
  expect_equal(sum(count$probability), 1, tolerance = 1e-12)
  expect_true(all(count$lower <= count$probability & count$probability <= count$upper))
})

test_that("summary() and plot() of a grouped fit say it is grouped", {
  set.seed(3)
  x <- rtrellisk_ev(200, theta9, "linear", block = Inf, groups = groups9, group_theta = phi3)
  fit <- suppressWarnings(fit_trellisk(x, "linear", groups = groups9))
  out <- capture.output(print(summary(fit)))
  expect_match(out[1], "^Grouped tail model, linear family")
  expect_true(any(grepl("^Grouped-model test: n Q", out)))
  expect_true(all(c("group a", "group b", "group c") %in% rownames(summary(fit)$coefficients)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- plot(fit)
  expect_equal(drawn$fitted, unname(fitted(fit)))
})

test_that("a grouped fit's event sets come in the data's units, its parameters drawn too", {
  set.seed(5)
  u <- rtrellisk_ev(300, theta9, "linear", block = Inf, groups = groups9, group_theta = phi3)
  x <- 40 + 8 * ((-log(u))^-0.1 - 1) / 0.1
  fit <- suppressWarnings(fit_trellisk(x, "linear", groups = groups9))
  m <- fit_margins(x)
  # With uncertainty, its loadings and margins are drawn independently, and
  # said so.
  draw <- function(uncertainty) {
    if (!uncertainty) return(simulate(fit, nsim = 2, seed = 1, blocks = 50, margins = m))
    expect_warning(sets <- simulate(fit, nsim = 2, seed = 1, blocks = 50, margins = m, uncertainty = TRUE),
                   "independently: the joint draw is built for one-factor fits so far")
    sets
  }
  # At a finite block: the grouped model's block maxima at the estimates.
  finite <- simulate(fit, nsim = 1, seed = 3, block = 20, blocks = 40)[[1]]
  set.seed(3)
  expect_identical(finite, rtrellisk_ev(40, coef(fit)[names(theta9)], "linear", block = 20, groups = unname(fit$groups),
                                        group_theta = fit$group_theta))
  for (uncertainty in c(FALSE, TRUE)) {
    sets <- draw(uncertainty)
    expect_identical(dim(sets[[2]]), c(50L, 9L))
    expect_identical(colnames(sets[[1]]), names(theta9))
    expect_identical(sets, draw(uncertainty))
  }
})

test_that("the grouped laws' derivatives are those of the laws, and a grouped fit's count has them at d = 150", {
  law <- Trellisk:::grouped_count_law
  cases <- list(
    list(c = c(0.1, 0.4, 0.25, 0.6, 0.05, 0.3, 0.5), index = c(1, 1, 1, 2, 2, 3, 3),
         share = c(0.7, 0.5, 0.9), z = 0.05),
    # A column at loading 1 (c = 0), a group at its top and one of one
    # column, at a high level: chances above and below 1/2.
    list(c = c(0, 0.7, 0.2, 0.9, 0.35), index = c(2, 2, 1, 1, 3), share = c(1, 0.6, 0.8), z = 1.2))
  for (cs in cases) {
    r <- law(cs$c, cs$index, cs$share, cs$z, slopes = TRUE)
    expect_identical(r$law, law(cs$c, cs$index, cs$share, cs$z))
    h <- 1e-6
    step <- function(v, i, by) replace(v, i, v[i] + by)
    num_c <- vapply(seq_along(cs$c)[cs$c > h], function(j) {
      (law(step(cs$c, j, h), cs$index, cs$share, cs$z) -
         law(step(cs$c, j, -h), cs$index, cs$share, cs$z)) / (2 * h)
    }, numeric(length(r$law)))
    expect_equal(r$c[, cs$c > h], num_c, tolerance = 1e-7)
    num_share <- vapply(seq_along(cs$share)[cs$share < 1], function(k) {
      (law(cs$c, cs$index, step(cs$share, k, h), cs$z) -
         law(cs$c, cs$index, step(cs$share, k, -h), cs$z)) / (2 * h)
    }, numeric(length(r$law)))
    expect_equal(r$share[, cs$share < 1], num_share, tolerance = 1e-7)
  }
  # Beyond the 100 parameters a numerical gradient was limited to: every
  # row has a standard error, P(N >= 0) none.
  set.seed(2)
  d <- 150
  grp <- rep(1:5, each = 30)
  x <- rtrellisk_ev(60, runif(d, 0.5, 0.9), "linear", block = Inf, groups = grp,
                    group_theta = c(0.9, 0.7, 0.8, 0.6, 0.95))
  fit <- suppressWarnings(fit_trellisk(x, "linear", groups = grp))
  count <- exceedance_count(fit, period = 20)
  expect_false(anyNA(count$std.error))
  expect_identical(count$at_least_se[1], 0)
  expect_true(all(count$at_least_lower <= count$at_least & count$at_least <= count$at_least_upper))
})

test_that("a grouped fit answers at different periods, with standard errors", {
  set.seed(3)
  x <- rtrellisk_ev(300, theta9, "linear", block = Inf, groups = groups9, group_theta = phi3)
  fit <- suppressWarnings(fit_trellisk(x, "linear", groups = groups9))
  j <- joint_exceedance(fit, period = c(20, 50), columns = c("s1", "s4"))
  direct <- joint_exceedance(coef(fit)[1:9], period = c(20, 50), columns = c("s1", "s4"),
                             family = "linear", groups = groups9, group_theta = fit$group_theta)
  expect_equal(j$probability, direct$probability, tolerance = 1e-12)
  expect_true(is.finite(j$std.error) && j$lower < j$probability && j$probability < j$upper)
  count <- exceedance_count(fit, period = c(10, 20, 50), columns = c(1, 4, 7))
  expect_equal(sum(count$probability), 1, tolerance = 1e-12)
  expect_false(anyNA(count$std.error))
})
