# The count of exceeding columns with its standard errors, at d = 500 and
# one period, against fitting the model to the same network (d = 500,
# n = 100, one thread); and a joint exceedance of all 500 columns.
set.seed(2)
x <- rtrellisk_ev(100, seq(0.2, 0.95, length.out = 500), "linear", block = Inf)
old <- options(Trellisk.threads = 1L)
fit <- fit_trellisk(x, "linear")
fit_time <- fastest(function() fit_trellisk(x, "linear"), 3)
count_time <- fastest(function() exceedance_count(fit, period = 50), 3)
mixed_time <- fastest(function() exceedance_count(fit, period = rep(c(10, 50, 100), length.out = 500)), 3)
joint_time <- fastest(function() joint_exceedance(fit, period = 50), 3)
options(old)
cat(sprintf(paste0("d = 500, n = 100, one thread, fastest of 3: fit_trellisk() %.3f s; ",
                   "exceedance_count(fit, period = 50) %.3f s; with 3 distinct periods %.3f s; ",
                   "joint_exceedance(fit, period = 50) %.3f s\n"),
            fit_time, count_time, mixed_time, joint_time))
cat(sprintf("exceedance_count (one period, with standard errors) / fit: %.2f  (target <= 1)\n",
            count_time / fit_time))

# A network of 2e4 columns, the model itself (no standard errors): all
# exceed their 20-year levels, against the count's P(N = d) (the same
# number), and the count alone.
theta <- seq(0.2, 0.95, length.out = 2e4)
joint_big <- fastest(function() joint_exceedance(theta, period = 20, family = "linear"), 3)
count_big <- fastest(function() exceedance_count(theta, period = 20, family = "linear"), 3)
cat(sprintf(paste0("d = 2e4, theta, fastest of 3: joint_exceedance(period = 20) %.3f s; ",
                   "exceedance_count(period = 20) %.3f s; joint / count: %.4f  (target <= 0.1)\n"),
            joint_big, count_big, joint_big / count_big))

# The peak of each route against its budget
# (Trellisk:::joint_exceedance_need(), Trellisk:::exceedance_count_need()),
# in a fresh process whose high-water mark is reset before the call: the
# budget must lie above the peak, within 1.5 times it.
if (have_hwm()) {
  # The fit is read from a file, so that the memory its making freed does
  # not hide the call's.
  set.seed(2)
  fit_file <- tempfile(fileext = ".rds")
  saveRDS(suppressWarnings(fit_trellisk(rtrellisk_ev(100, seq(0.2, 0.95, length.out = 1500), "linear",
                                                     block = Inf), "linear")), fit_file)
  fit_lines <- sprintf("fit <- readRDS('%s')", fit_file)
  # A fit twice as wide, whose heap makes R collect the model's copy of a
  # covariance with NA later; whether it has NA is read from it.
  set.seed(2)
  wide_file <- tempfile(fileext = ".rds")
  saveRDS(suppressWarnings(fit_trellisk(rtrellisk_ev(100, seq(0.2, 0.95, length.out = 3000), "linear",
                                                     block = Inf), "linear")), wide_file)
  wide_lines <- c(sprintf("fit <- readRDS('%s')", wide_file),
                  "copy <- any(fit$boundary) || anyNA(fit$vcov_loadings)")
  routes <- list(
    `joint_exceedance, theta, d = 2e6, T = 10` = c(
      "theta <- runif(2e6, 0.2, 0.9)",
      "call <- quote(joint_exceedance(theta, 10, family = 'linear'))",
      "need <- Trellisk:::joint_exceedance_need(2e6, 2e6, 1, Trellisk:::exceedance_states(-log1p(-1 / 10)), 1, FALSE)"),
    `joint_exceedance, theta, d = 2e5, p = exp(-300)` = c(
      "theta <- runif(2e5, 0.2, 0.9)",
      "call <- quote(joint_exceedance(theta, prob = exp(-300), family = 'linear'))",
      "need <- Trellisk:::joint_exceedance_need(2e5, 2e5, 1, Trellisk:::exceedance_states(300), 1, FALSE)"),
    `joint_exceedance, fit, d = 1500, 4 levels` = c(fit_lines,
      "p <- matrix(exp(-rep(c(2, 5, 9, 20), length.out = 1500)), 1)",
      "call <- quote(joint_exceedance(fit, prob = p))",
      "need <- Trellisk:::joint_exceedance_need(1500, 1500, 1, Trellisk:::exceedance_states(20), 4, TRUE)"),
    `joint_exceedance, fit, d = 1500, 4 levels to exp(-100)` = c(fit_lines,
      "p <- matrix(exp(-rep(c(2, 5, 9, 100), length.out = 1500)), 1)",
      "call <- quote(joint_exceedance(fit, prob = p))",
      "need <- Trellisk:::joint_exceedance_need(1500, 1500, 1, Trellisk:::exceedance_states(100), 4, TRUE)"),
    `exceedance_count, theta, d = 4000, p = exp(-100)` = c(
      "theta <- runif(4000, 0.2, 0.9)",
      "call <- quote(exceedance_count(theta, prob = exp(-100), family = 'linear'))",
      "need <- Trellisk:::exceedance_count_need(4000, Trellisk:::exceedance_states(100), 1, FALSE)"),
    `exceedance_count, fit, d = 1500, T = 50` = c(fit_lines,
      "call <- quote(exceedance_count(fit, period = 50))",
      "need <- Trellisk:::exceedance_count_need(1500, Trellisk:::exceedance_states(-log1p(-1 / 50)), 1, TRUE)"),
    `exceedance_count, fit, d = 1500, 3 levels` = c(fit_lines,
      "call <- quote(exceedance_count(fit, prob = exp(-rep(c(2, 5, 9), length.out = 1500))))",
      "need <- Trellisk:::exceedance_count_need(1500, Trellisk:::exceedance_states(9), 3, TRUE)"),
    `exceedance_count, fit, d = 1500, T = 50, a boundary loading` = c(fit_lines,
      "fit$boundary[1] <- TRUE; fit$vcov_loadings[1, ] <- NA; fit$vcov_loadings[, 1] <- NA",
      "call <- quote(exceedance_count(fit, period = 50))",
      "need <- Trellisk:::exceedance_count_need(1500, Trellisk:::exceedance_states(-log1p(-1 / 50)), 1, TRUE, TRUE)"),
    `joint_exceedance, fit, d = 1500, 4 levels, a boundary loading` = c(fit_lines,
      "fit$boundary[1] <- TRUE; fit$vcov_loadings[1, ] <- NA; fit$vcov_loadings[, 1] <- NA",
      "p <- matrix(exp(-rep(c(2, 5, 9, 20), length.out = 1500)), 1)",
      "call <- quote(joint_exceedance(fit, prob = p))",
      "need <- Trellisk:::joint_exceedance_need(1500, 1500, 1, Trellisk:::exceedance_states(20), 4, TRUE, TRUE)"),
    `joint_exceedance, fit, d = 3000, 4 levels` = c(wide_lines,
      "p <- matrix(exp(-rep(c(2, 5, 9, 20), length.out = 3000)), 1)",
      "call <- quote(joint_exceedance(fit, prob = p))",
      "need <- Trellisk:::joint_exceedance_need(3000, 3000, 1, Trellisk:::exceedance_states(20), 4, TRUE, copy)"),
    `joint_exceedance, fit, d = 3000, 4 levels, a boundary loading` = c(wide_lines,
      "fit$boundary[1] <- TRUE; fit$vcov_loadings[1, ] <- NA; fit$vcov_loadings[, 1] <- NA",
      "p <- matrix(exp(-rep(c(2, 5, 9, 20), length.out = 3000)), 1)",
      "call <- quote(joint_exceedance(fit, prob = p))",
      "need <- Trellisk:::joint_exceedance_need(3000, 3000, 1, Trellisk:::exceedance_states(20), 4, TRUE, TRUE)"),
    `exceedance_count, fit, d = 1500, 3 levels to exp(-60)` = c(fit_lines,
      "call <- quote(exceedance_count(fit, prob = exp(-rep(c(2, 5, 60), length.out = 1500))))",
      "need <- Trellisk:::exceedance_count_need(1500, Trellisk:::exceedance_states(60), 3, TRUE)"))
  for (route in names(routes)) {
    v <- child(c(routes[[route]],
                 "gc(); writeLines('5', '/proc/self/clear_refs'); before <- hwm()",
                 "r <- suppressWarnings(eval(call))",
                 "cat(hwm() - before, need, '\\n')"))
    cat(sprintf("%s: peak %.1f MB, budget %.1f MB, budget / peak %.2f  (target in [1, 1.5])\n",
                route, v[1] / 1e6, v[2] / 1e6, v[2] / v[1]))
  }
  unlink(c(fit_file, wide_file))
}

# The count with standard errors at d = 2000 (n = 50), against the fit.
set.seed(3)
x <- rtrellisk_ev(50, runif(2000, 0.3, 0.9), "linear", block = Inf)
old <- options(Trellisk.threads = 1L)
fit <- suppressWarnings(fit_trellisk(x, "linear"))
fit_time <- fastest(function() suppressWarnings(fit_trellisk(x, "linear")), 2)
count_time <- fastest(function() suppressWarnings(exceedance_count(fit, period = 50)), 2)
options(old)
cat(sprintf("d = 2000, n = 50: fit %.2f s, exceedance_count() with standard errors %.2f s, ratio %.2f (target <= 1)\n",
            fit_time, count_time, count_time / fit_time))
