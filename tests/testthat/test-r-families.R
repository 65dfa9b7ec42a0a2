# The families as the package learns them from the library: the table of
# names, codes and ranges, and the loading map the fit carries to theta.

families <- Trellisk:::family_table

test_that("the table has one row per code in order, and its ranges are what the functions accept", {
  # Rows are looked up by code.
  expect_identical(families$code, seq_len(nrow(families)))
  expect_false(anyDuplicated(families$name) > 0L)
  for (i in seq_len(nrow(families))) {
    fam <- families[i, ]
    low <- if (is.na(fam$floor)) fam$lower else fam$floor
    accepted <- function(theta) {
      !inherits(tryCatch(rtrellisk(1, theta, fam$name), error = identity), "error")
    }
    expect_identical(accepted(low), fam$lower_closed || !is.na(fam$floor), label = fam$name)
    expect_false(accepted(if (low > 0) low / 2 else low - 1e-3), label = fam$name)
    if (is.finite(fam$upper)) {
      expect_identical(accepted(fam$upper), fam$upper_closed, label = fam$name)
      expect_false(accepted(fam$upper * (1 + 1e-9)), label = fam$name)
    }
    expect_true(grepl(if (fam$upper_closed) "\\]$" else "\\)$", fam$range), label = fam$name)
  }
})

test_that("each family's loading map is 1 - f'(1), with its inverse and slope", {
  for (i in seq_len(nrow(families))) {
    fam <- families[i, ]
    low <- if (is.na(fam$floor)) fam$lower else fam$floor
    theta <- seq(low, min(fam$upper, 20), length.out = 9)[2:8]
    g <- Trellisk:::loading_map(theta, 1L, fam$code)
    expect_equal(g, 1 - generator(1, theta, fam$name, "derivative"), tolerance = 1e-12,
                 label = fam$name)
    if (!fam$tail_dependent) {
      expect_identical(g, rep(0, length(theta)))
      next
    }
    expect_equal(Trellisk:::theta_of_loading(g, fam$code), theta, tolerance = 1e-10,
                 label = fam$name)
    h <- 1e-6
    difference <- 2 * h / (Trellisk:::loading_map(theta + h, 1L, fam$code) -
                             Trellisk:::loading_map(theta - h, 1L, fam$code))
    expect_equal(Trellisk:::theta_slope(theta, fam$code), difference, tolerance = 1e-6,
                 label = fam$name)
  }
  expect_error(fit_trellisk(matrix(runif(30), 10), "exppower"),
               "^the exppower family is tail independent .*`family` must be \"linear\", \"power\" or \"sine\"$")
})
