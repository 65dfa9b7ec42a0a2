gev_q <- function(u, mu, sigma, xi) {
  if (xi == 0) mu - sigma * log(-log(u)) else mu + sigma * ((-log(u))^-xi - 1) / xi
}

# Columns of block maxima with a short record, a heavy tail, a bounded
# tail and scattered gaps, each on its own scale.
margins_fixture <- function() {
  set.seed(2601)
  n <- 60
  x <- cbind(short = gev_q(runif(n), 5, 1, 0.1), heavy = gev_q(runif(n), 0.05, 0.01, 0.4),
             bounded = gev_q(runif(n), 3000, 400, -0.3), gaps = gev_q(runif(n), 10, 2, 0))
  x[-(1:12), "short"] <- NA
  x[sample(n, 15), "gaps"] <- NA
  x
}

test_that("the fits are the libraries' fits, each column on its observed blocks", {
  x <- margins_fixture()
  ml <- expect_silent(fit_margins(x))
  lm <- expect_silent(fit_margins(x, method = "lmoments"))
  expect_identical(dim(coef(ml)), c(4L, 3L))
  expect_identical(dimnames(coef(ml)), list(colnames(x), c("location", "scale", "shape")))
  expect_identical(ml$blocks, c(short = 12, heavy = 60, bounded = 60, gaps = 45))
  for (j in colnames(x)) {
    v <- x[!is.na(x[, j]), j]
    # On the data as they are evd's optimiser stops short where the scale
    # is far from 1 (heavy: 0.01, bounded: 400); the fit is never worse.
    raw <- evd::fgev(v)
    expect_lte(Trellisk:::gev_nll(coef(ml)[j, ], v), Trellisk:::gev_nll(raw$estimate, v) + 1e-9)
    # On the column centred and scaled, the fit is evd's, mapped back.
    ref <- evd::fgev((v - mean(v)) / sd(v))
    back <- c(sd(v), sd(v), 1)
    expect_equal(unname(coef(ml)[j, ]), c(mean(v), 0, 0) + back * unname(ref$estimate),
                 tolerance = 1e-10)
    expect_equal(unname(vcov(ml)[, , j]), unname(ref$var.cov) * outer(back, back), tolerance = 1e-10)
    if (j %in% c("short", "gaps")) {
      expect_lt(max(abs(coef(ml)[j, ] - raw$estimate) / raw$std.err), 1e-3)
    }
    p <- lmom::pelgev(lmom::samlmu(v, nmom = 3))
    expect_equal(unname(coef(lm)[j, ]), c(p[[1]], p[[2]], -p[[3]]), tolerance = 1e-12)
  }
  expect_equal(ml$std.error, t(sqrt(apply(vcov(ml), 3, diag))), ignore_attr = TRUE)
  # The L-moments' covariance is the jackknife's.
  v <- x[, "heavy"]
  loo <- sapply(seq_along(v), function(i) lmom::pelgev(lmom::samlmu(v[-i], nmom = 3)))
  loo[3, ] <- -loo[3, ]
  k <- length(v)
  expect_equal(vcov(lm)[, , "heavy"], (k - 1) / k * tcrossprod(loo - rowMeans(loo)),
               tolerance = 1e-10, ignore_attr = TRUE)
  # ts data through their numeric core give the same fit.
  expect_identical(coef(fit_margins(stats::ts(x, start = 1961))), coef(ml))
  if (requireNamespace("zoo", quietly = TRUE)) {
    expect_identical(coef(fit_margins(zoo::zoo(x, 1961:2020))), coef(ml))
  }
})

test_that("the blocks' influences are the estimates' own", {
  x <- margins_fixture()
  for (method in c("ml", "lmoments")) {
    m <- fit_margins(x, method = method)
    psi <- Trellisk:::margin_influence(m, "gaps")
    expect_identical(dim(psi), c(60L, 3L))
    expect_true(all(psi[is.na(x[, "gaps"]), ] == 0))
    k <- m$blocks[["gaps"]]
    if (method == "ml") {
      # The score sums to 0 at the maximum, and the influences' covariance
      # is near the inverse information at 45 blocks.
      expect_lt(max(abs(colSums(psi) / k) / m$std.error["gaps", ]), 0.01)
      expect_equal(crossprod(psi) / k^2, vcov(m)[, , "gaps"], tolerance = 0.35, ignore_attr = TRUE)
    } else {
      expect_equal(crossprod(psi) / (k * (k - 1)), vcov(m)[, , "gaps"], ignore_attr = TRUE)
    }
  }
})

test_that("return levels and their delta intervals are those of a hand calculation", {
  x <- margins_fixture()
  m <- fit_margins(x, block = "year")
  rl <- return_level(m, c(10, 100), level = 0.9, parm = c("heavy", "bounded"))
  expect_identical(rl$column, c("heavy", "heavy", "bounded", "bounded"))
  for (i in seq_len(nrow(rl))) {
    p <- coef(m)[rl$column[i], ]
    level_of <- function(p) gev_q(1 - 1 / rl$period[i], p[1], p[2], p[3])
    grad <- sapply(1:3, function(r) {
      h <- replace(numeric(3), r, 1e-6 * max(1, abs(p[r])))
      (level_of(p + h) - level_of(p - h)) / (2 * h[r])
    })
    se <- sqrt(drop(grad %*% vcov(m)[, , rl$column[i]] %*% grad))
    expect_equal(rl$estimate[i], unname(level_of(p)), tolerance = 1e-12)
    expect_equal(rl$std.error[i], se, tolerance = 1e-6)
    expect_equal(c(rl$lower[i], rl$upper[i]), unname(level_of(p)) + c(-1, 1) * qnorm(0.95) * se,
                 tolerance = 1e-6)
  }
  # At a shape of 0 the Gumbel level, continuous on either side.
  g <- m
  g$coefficients["gaps", "shape"] <- 0
  at0 <- return_level(g, 100, parm = "gaps", profile = FALSE)$estimate
  expect_equal(at0, g$coefficients[["gaps", 1]] - g$coefficients[["gaps", 2]] * log(-log(0.99)),
               tolerance = 1e-14)
  g$coefficients["gaps", "shape"] <- 1e-7
  expect_equal(return_level(g, 100, parm = "gaps", profile = FALSE)$estimate, at0, tolerance = 1e-6)
  # The profile interval is evd's, from its profile trace of the quantile
  # parametrisation (a grid, interpolated).
  # evd's optimiser wants the data on a unit scale, as the fit does.
  v <- x[, "bounded"]
  s <- (v - mean(v)) / sd(v)
  ref <- evd::fgev(s, prob = 1 / 100)
  utils::capture.output(trace <- suppressWarnings(
    stats::profile(ref, which = "quantile", mesh = ref$std.err[1] / 20)))
  prof <- mean(v) + sd(v) * stats::confint(trace, level = 0.9)
  expect_equal(unlist(rl[4, c("profile.lower", "profile.upper")]), prof[1, ], tolerance = 2e-3,
               ignore_attr = TRUE)
  # So are the parameters' profile intervals (the scale's profiled on the
  # log scale, the same interval).
  for (j in c("heavy", "bounded")) {
    v <- x[, j]
    s <- (v - mean(v)) / sd(v)
    ref <- evd::fgev(s)
    utils::capture.output(trace <- suppressWarnings(stats::profile(ref, mesh = ref$std.err / 20)))
    prof <- stats::confint(trace, level = 0.9)
    prof[1, ] <- mean(v) + sd(v) * prof[1, ]
    prof[2, ] <- sd(v) * prof[2, ]
    expect_equal(confint(m, j, level = 0.9, method = "profile"), prof, tolerance = 2e-3,
                 ignore_attr = TRUE)
  }
  out <- capture.output(print(rl))
  expect_match(out[1], "maximum likelihood\\), 90% intervals: delta method and profile likelihood")
  expect_identical(out[2], "Periods count blocks: one block is one year")
  expect_null(return_level(fit_margins(x, method = "lmoments"), 10)$profile.lower)
})

test_that("the intervals of return levels cover at their level (Monte Carlo)", {
  set.seed(2602)
  # Each column is a replicate: 300 records of 200 blocks. (At 100 blocks
  # the delta intervals of the 10-block level covered 0.94 for both
  # methods over 400 replicates, bench/study-return-levels.R.)
  reps <- 300
  y <- matrix(gev_q(runif(200 * reps), 10, 2, 0.1), 200)
  truth <- gev_q(1 - 1 / 10, 10, 2, 0.1)
  band <- 0.95 + c(-3, 3) * sqrt(0.95 * 0.05 / reps)
  for (method in c("ml", "lmoments")) {
    rl <- return_level(fit_margins(y, method = method), 10, profile = FALSE)
    covered <- mean(rl$lower <= truth & truth <= rl$upper)
    expect_gte(covered, band[1])
    expect_lte(covered, band[2])
  }
  # The profile interval of the 100-block level, where the delta method
  # falls short (0.92 and 0.905 over 400 replicates, bench/study-return-levels.R).
  reps <- 80
  truth <- gev_q(1 - 1 / 100, 10, 2, 0.1)
  rl <- return_level(fit_margins(y[1:100, 1:reps]), 100)
  covered <- mean(rl$profile.lower <= truth & truth <= rl$profile.upper)
  expect_gte(covered, 0.95 - 3 * sqrt(0.95 * 0.05 / reps))
})

test_that("columns that cannot be fitted are flagged by name, and bad input is refused", {
  x <- margins_fixture()
  x[, "gaps"] <- round(x[, "gaps"] > 10)
  expect_warning(
    expect_warning(m <- fit_margins(x, min_blocks = 20),
                   "^1 column of `x` has fewer than min_blocks = 20 observed blocks and is not fitted \\(NA\\): \"short\" \\(12 blocks\\)$"),
    "^1 column of `x` could not be fitted \\(NA\\): \"gaps\" \\(too few distinct values\\); see \\$status$")
  expect_identical(unname(m$status), c("too short", "fitted", "fitted", "too few distinct values"))
  expect_true(all(is.na(coef(m)[c(1, 4), ])) && all(is.na(vcov(m)[, , 1])))
  out <- capture.output(print(m))
  expect_true("Not fitted (NA): short (too short), gaps (too few distinct values)" %in% out)
  expect_true(all(is.na(return_level(m, 10, parm = "short")[, 3:6])))
  # A shape below -0.5: maximum likelihood is not regular.
  set.seed(1)
  expect_warning(fit_margins(cbind(b = gev_q(runif(200), 0, 1, -0.8))),
                 "^1 column of `x` has a fitted shape below -0.5, .*: \"b\"; method = \"lmoments\"")
  wide <- suppressWarnings(fit_margins(matrix(gev_q(runif(50 * 25), 0, 1, 0), 50)))
  expect_match(capture.output(print(wide)), "^\\.\\.\\. and 5 more columns \\(see summary\\(\\)\\)$", all = FALSE)
  expect_identical(nrow(summary(wide)), 25L)
  expect_identical(dim(confint(wide, 2:3)), c(6L, 2L))

  fx <- margins_fixture()
  cases <- list(
    list(quote(fit_margins("a")), "^`x` must be a numeric matrix or data frame, not \"a\"$"),
    list(quote(fit_margins(fx, method = "mom")), "^`method` must be one of \"ml\", \"lmoments\", not \"mom\"$"),
    list(quote(fit_margins(fx, min_blocks = 3)), "^`min_blocks` must be a single whole number of at least 5, not 3$"),
    list(quote(fit_margins(fx, block = 1)), "^`block` must be NULL or a single string naming one block"),
    list(quote(fit_margins(replace(fx, 7, Inf))), "^`x` must not contain infinite values, but row 7, column 1 \\(short\\) is Inf"),
    list(quote(fit_margins(fx[1:8, ])), "^`x` has no column that can be fitted: every column has fewer than min_blocks = 10 observed blocks \\(the most is 8\\)$"),
    list(quote(confint(fit_margins(fx, method = "lmoments"), method = "profile")), "^`method` = \"profile\" needs margins fitted by maximum likelihood"),
    list(quote(return_level(coef(fit_margins(fx)), 10)), "^`margins` must be a \"trellisk_margins\" object from fit_margins\\(\\), not a 4 x 3 double matrix$"),
    list(quote(return_level(fit_margins(fx), c(10, 1))), "^`period` must be return periods in blocks, numbers greater than 1, not 1 \\(element 2\\)$"),
    list(quote(return_level(fit_margins(fx), "10")), "^`period` must be return periods in blocks, numbers greater than 1, not \"10\"$"),
    list(quote(return_level(fit_margins(fx), 10, level = 95)), "^`level` must be a single number strictly between 0 and 1"),
    list(quote(return_level(fit_margins(fx), 10, parm = "north")), "^`parm` must name columns such as \"short\", not \"north\"$"),
    list(quote(return_level(fit_margins(fx), 10, profile = NA)), "^`profile` must be TRUE or FALSE, not NA$")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("the block recorded by block_maxima() is what a period counts", {
  set.seed(3)
  dates <- seq(as.Date("1981-01-01"), as.Date("2020-12-31"), by = "day")
  daily <- cbind(a = rexp(length(dates)), b = rexp(length(dates)))
  m <- fit_margins(block_maxima(daily, dates, unit = "year"))
  expect_identical(m$block, "year")
  expect_match(capture.output(print(summary(m))), "^Periods count blocks: one block is one year$", all = FALSE)
  expect_identical(fit_margins(block_maxima(daily, dates, unit = "year"), block = "season")$block, "season")
  plain <- fit_margins(unclass(block_maxima(daily, format(dates, "%Y"))))
  expect_null(plain$block)
  expect_match(capture.output(print(return_level(plain, 10, profile = FALSE)))[2],
               "what one block is was not recorded")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- plot(m, "b", which = "quantile")
  expect_identical(names(drawn), "b")
  expect_identical(nrow(drawn$b$quantile), 40L)
})
