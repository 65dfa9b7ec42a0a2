# What a user sees with records as they come: gaps, staggered starts, few
# common rows, ties; the estimate's methods and the fit on such data.

station_records <- function(seed, n = 80L) {
  set.seed(seed)
  x <- qnorm(rtrellisk_ev(n, c(north = 0.6, east = 0.7, south = 0.8, west = 0.9), "linear",
                          block = 20))
  x[1:30, "east"] <- NA      # opened later
  x[61:n, "west"] <- NA      # closed early
  x[sample(length(x), 15)] <- NA
  x
}

test_that("methods report each pair's rows and leave pairs without an estimate NA", {
  x <- station_records(1)
  x[, "south"] <- NA
  x[31:36, "south"] <- rnorm(6)   # too short a record for any pair
  td <- suppressWarnings(tail_dependence(x, min_rows = 8))
  rows <- td$rows
  gone <- which(rows < 8)
  expect_true(length(gone) > 0L)
  expect_true(all(is.na(td$estimate[gone])) && all(is.na(td$var[gone])))
  expect_true(all(is.na(vcov(td)[gone, ])) && all(is.na(vcov(td)[, gone])))
  expect_false(anyNA(vcov(td)[-gone, -gone]))
  expect_true(all(is.na(confint(td)[gone, ])))
  s <- summary(td)
  expect_identical(s$n, rows)
  expect_identical(as.data.frame(td)$n, rows)
  out <- capture.output(print(td))
  line <- sprintf("^Pairwise complete: pairs use %d to %d of the 80 rows; %d pairs? without",
                  min(rows), max(rows), length(gone))
  expect_true(any(grepl(line, out)))
  expect_true(any(grepl(line, capture.output(print(s)))))
  # Complete data say nothing of rows.
  complete <- tail_dependence(rtrellisk_ev(40, c(0.5, 0.6, 0.7), "linear", block = Inf))
  expect_false(any(grepl("Pairwise complete", capture.output(print(complete)))))
  # The heat map leaves a pair without an estimate blank.
  grDevices::pdf(NULL)
  lam <- plot(td)
  grDevices::dev.off()
  expect_true(all(is.na(lam[cbind(td$pairs$a[gone], td$pairs$b[gone])])))
  expect_false(anyNA(lam[cbind(td$pairs$a[-gone], td$pairs$b[-gone])]))
})

test_that("gaps, short overlaps and heavy ties are refused or warned about by name", {
  x <- station_records(3)
  cases <- list(
    list(function(x) { x[5, 2] <- Inf; x },
         "^`x` must hold finite numbers or NA \\(a gap\\), but row 5, column 2 \\(east\\) is Inf$"),
    list(function(x) { x[, 3] <- NA; x },
         "^`x` has no observed value in column 3 \\(south\\); drop it first"),
    list(function(x) { x[!is.na(x[, 4]), 4] <- 7; x },
         "column 4 \\(west\\) is constant$")
  )
  for (case in cases) expect_error(tail_dependence(case[[1]](x)), case[[2]])
  for (bad in list(1, 2.5, NA, "3", c(3, 4))) {
    expect_error(tail_dependence(x, min_rows = bad), "^`min_rows` must be a single whole number of at least 2")
  }
  # East and west share rows 31 to 60 less the scattered gaps.
  expect_warning(tail_dependence(x, min_rows = 40),
                 "^1 of 6 pairs have no estimate \\(1 with fewer than 40 common rows\\): east-west \\(n = [0-9]+\\); they are NA$")
  expect_warning(tail_dependence(x[1:70, ]),
                 "estimated pairs rests? on fewer than 30 common rows \\(the fewest: east-west, n = [0-9]+\\)")
  # A column constant on one pair's rows only.
  y <- x
  y[31:60, "north"] <- 1
  y[, "east"] <- NA
  y[31:60, "east"] <- rnorm(30)
  expect_warning(
    expect_warning(td <- tail_dependence(y[, 1:3]),
                   "1 of 3 pairs have no estimate \\(1 with a column constant on their common rows\\): north-east"),
    "^1 of 2 estimated pairs rests on fewer than 30 common rows \\(the fewest: east-south, n = 29\\)")
  expect_true(is.na(td$estimate[["north-east"]]) && !anyNA(td$estimate[-1]))
  # Rounded to a handful of values.
  z <- round(station_records(4)[31:60, ] / 2)
  expect_warning(
    expect_warning(tail_dependence(z), "columns? ha(s|ve) heavily tied values \\(north with [0-9]+"),
    "^6 of 6 estimated pairs rest on fewer than 30 common rows \\(the fewest: north-west, n = 26\\)")
})

test_that("exact uniforms with gaps take the pair's rows as they are", {
  x <- station_records(5)
  u <- pnorm(x)
  expect_warning(tu <- tail_dependence(u, margins = "uniform"),
                 "^1 of 6 estimated pairs rests on fewer than 30 common rows \\(the fewest: east-west, n = 26\\)")
  keep <- !is.na(u[, 1]) & !is.na(u[, 2])
  expect_equal(tu$estimate[[1]], 3 - 1 / (1 - mean(pmax(u[keep, 1], u[keep, 2]))), tolerance = 1e-14)
  u[3, 1] <- 1.5
  expect_error(tail_dependence(u, margins = "uniform"), "not 1.5 \\(row 3, column 1\\)$")
})

test_that("the fit uses the pairs that have estimates and refuses what it cannot fit", {
  set.seed(6)
  theta <- c(a = 0.5, b = 0.6, c = 0.7, d = 0.8, e = 0.9)
  x <- rtrellisk_ev(200, theta, "linear", block = Inf)
  x[1:120, "a"] <- NA
  x[121:200, "b"] <- NA
  x[sample(1000, 60)] <- NA
  td <- suppressWarnings(tail_dependence(x, min_rows = 50))
  expect_true(is.na(td$estimate[["a-b"]]))
  full <- suppressWarnings(fit_trellisk(x, "linear", weights = "full", min_rows = 50))
  # The model's covariance, and so the weights and the test, over the 9
  # pairs that have estimates.
  expect_identical(dim(full$weight_cov), c(9L, 9L))
  expect_false("a-b" %in% rownames(full$weight_cov))
  expect_true(all(is.finite(full$test$parameter)))
  expect_true(all(abs(coef(full) - theta) < 4 * full$std.error))
  # The diagonal weights by either route: through the p x p covariance, and
  # streamed (more pairs than rows) on the same data with rows dropped.
  diagonal <- suppressWarnings(fit_trellisk(x, "linear", min_rows = 50))
  expect_true(diagonal$convergence$converged)
  w <- 1 / (td$n * td$var[-1])
  g <- diagonal$loadings
  r <- td$estimate[-1] - (g[td$pairs$a] * g[td$pairs$b])[-1]
  expect_equal(diagonal$objective, sum(w * r^2), tolerance = 1e-10)

  # Fewer pairs with an estimate than loadings to fit.
  short <- x
  short[1:150, c("c", "d", "e")] <- NA
  short[151:200, c("a", "b")] <- NA
  expect_error(suppressWarnings(fit_trellisk(short, "linear", min_rows = 5)),
               "^the fit has 5 parameters \\(one loading per column\\) but only 3 pairs have an estimate")
  lonely <- x
  lonely[, "e"] <- NA
  lonely[1:5, "e"] <- rnorm(5)
  lonely[1:5, c("a", "b", "c", "d")] <- NA
  expect_error(suppressWarnings(fit_trellisk(lonely, "linear")),
               "^column 5 \\(e\\) has no pair with an estimate")
})

test_that("intervals of theta stay inside the family's range", {
  set.seed(7)
  x <- rtrellisk_ev(12, c(0.05, 0.1, 0.95, 0.99, 0.5), "linear", block = Inf)
  fit <- suppressWarnings(fit_trellisk(x, "linear"))
  ci <- confint(fit)
  se <- fit$std.error
  raw <- cbind(coef(fit) - qnorm(0.975) * se, coef(fit) + qnorm(0.975) * se)
  expect_true(any(raw < 0 | raw > 1, na.rm = TRUE))  # the fixture reaches past the range
  expect_true(all(ci >= 0 & ci <= 1, na.rm = TRUE))
  expect_equal(ci[!is.na(ci)], pmin(pmax(raw, 0), 1)[!is.na(ci)])
  expect_identical(summary(fit)$coefficients$lower, unname(ci[, 1]))
})
