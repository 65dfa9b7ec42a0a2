# Observations arrive as matrices, data frames, time series and other
# objects that as.matrix() turns into a numeric matrix: all of them must
# give the same plain double matrix, and so the same results.

check_observations <- Trellisk:::check_observations
column_names <- Trellisk:::column_names

input_fixture <- function() {
  set.seed(7)
  m <- matrix(round(rnorm(36 * 3), 2), 36, 3, dimnames = list(NULL, c("jan", "feb", "mar")))
  m[c(3, 40, 41, 100)] <- NA
  m
}

# A table kept as a list of columns, only as.matrix() knowing its layout:
# accepted only if the generic is dispatched.
new_probe <- function(m) {
  structure(list(columns = lapply(seq_len(ncol(m)), function(j) m[, j]), names = colnames(m)),
            class = "trellisk_probe")
}
registerS3method("as.matrix", "trellisk_probe", function(x, ...) {
  out <- do.call(cbind, x$columns)
  colnames(out) <- x$names
  out
})

test_that("a ts, an mts, a data frame and a classed table are the plain matrix", {
  m <- input_fixture()
  by <- rep(2001:2003, each = 12)
  expected <- block_maxima(m, by)
  counts <- round(m * 100)
  storage.mode(counts) <- "integer"
  inputs <- list(
    mts = ts(m, start = c(2001, 1), frequency = 12),
    integer_mts = ts(counts, start = 2001, frequency = 12),
    data_frame = as.data.frame(m),
    probe = new_probe(m)
  )
  for (kind in names(inputs)) {
    x <- inputs[[kind]]
    plain <- if (kind == "integer_mts") round(m * 100) else m
    expect_identical(check_observations(x), plain, label = kind)
    expect_identical(check_observations(x, min_cols = 1L), plain, label = kind)
    expect_identical(block_maxima(x, by), block_maxima(plain, by), label = kind)
  }
  expect_identical(block_maxima(inputs$mts, floor(time(inputs$mts))), expected)
  # A subset of a time series still has its class and "tsp".
  sub <- inputs$mts[, 2:3]
  expect_s3_class(sub, "mts")
  expect_identical(check_observations(sub), m[, 2:3])
  complete <- na.omit(m)
  attr(complete, "na.action") <- NULL
  expect_identical(pobs(ts(complete)), pobs(complete))
})

test_that("without an as.matrix() method the same object is refused", {
  probe <- structure(unclass(new_probe(input_fixture())), class = "trellisk_probe_unknown")
  expect_error(check_observations(probe),
               "^`x` must be a numeric matrix or data frame, not an object of class \"trellisk_probe_unknown\" of length 2, which as.matrix\\(\\) turns into a 2 x 1 list matrix")
})

test_that("a univariate series is one column", {
  y <- ts(c(3, 1, 2, 5), start = 2000)
  expect_identical(check_observations(y, min_cols = 1L), matrix(c(3, 1, 2, 5)))
  expect_identical(block_maxima(y, c(1, 1, 2, 2)), matrix(c(3, 5), 2, dimnames = list(c("1", "2"), "V1")))
  expect_error(check_observations(y), "^`x` must have at least 2 columns, not 1$")
})

test_that("zoo and xts objects are their numeric core", {
  m <- input_fixture()
  dates <- seq(as.Date("2001-01-01"), by = "month", length.out = nrow(m))
  by <- format(dates, "%Y")
  skip_if_not_installed("zoo")
  z <- zoo::zoo(m, order.by = dates)
  expect_identical(unname(check_observations(z)), unname(m))
  expect_identical(colnames(check_observations(z)), colnames(m))
  expect_identical(block_maxima(z, by), block_maxima(m, by))
  skip_if_not_installed("xts")
  xt <- xts::xts(m, order.by = dates)
  expect_identical(unname(check_observations(xt)), unname(m))
  expect_identical(colnames(check_observations(xt)), colnames(m))
  expect_identical(block_maxima(xt, by), block_maxima(m, by))
})

test_that("what is not a table of numbers is refused with what it is", {
  day <- as.Date("2020-01-01") + 0:2
  cases <- list(
    list(quote(check_observations(data.frame(date = day, a = 1:3, b = 3:1))), "^`x` must have numeric columns only, but column 1 \\(date\\) is of class \"Date\"; drop it with x\\[-1\\] or keep the numeric columns with x\\[sapply\\(x, is.numeric\\)\\]$"),
    list(quote(check_observations(data.frame(a = 1:3, when = as.POSIXct(day)), "q")), "^`q` must have numeric columns only, but column 2 \\(when\\) is of class \"POSIXct\"; drop it with q\\[-2\\] or keep the numeric columns with q\\[sapply\\(q, is.numeric\\)\\]$"),
    list(quote(check_observations(data.frame(date = day, a = 1:3, site = c("x", "y", "z")))), "^`x` must have numeric columns only, but column 1 \\(date\\) is of class \"Date\"; columns 1, 3 are not numeric: drop them with x\\[-c\\(1, 3\\)\\] or keep the numeric columns with x\\[sapply\\(x, is.numeric\\)\\]$"),
    list(quote(check_observations(data.frame(a = 1:3, ok = c(TRUE, FALSE, TRUE)))), "^`x` must have numeric columns only, but column 2 \\(ok\\) is of class \"logical\"; drop it with x\\[-2\\]"),
    list(quote(check_observations(day, min_cols = 1L)), "^`x` must be a numeric matrix or data frame, not an object of class \"Date\" of length 3$"),
    list(quote(check_observations(factor(c("a", "b")), min_cols = 1L)), "^`x` must be a numeric matrix or data frame, not a factor of length 2$"),
    list(quote(check_observations(ts(matrix(c(TRUE, FALSE), 2, 2)))), "^`x` must be a numeric matrix or data frame, not a 2 x 2 logical matrix of class \"mts\"$"),
    list(quote(check_observations(structure(list(), class = "trellisk_probe_failing"))), "^`x` must be a numeric matrix or data frame, not an object of class \"trellisk_probe_failing\" of length 0, which as.matrix\\(\\) fails on: no layout$")
  )
  registerS3method("as.matrix", "trellisk_probe_failing", function(x, ...) stop("no layout"))
  expect_refusals(cases)
})

test_that("column names: blanks and none become V<j>, duplicates unique with one warning", {
  expect_identical(column_names(matrix(0, 2, 3)), c("V1", "V2", "V3"))
  m <- matrix(0, 2, 4, dimnames = list(NULL, c("a", "", NA, "d")))
  expect_identical(column_names(m), c("a", "V2", "V3", "d"))
  expect_identical(column_names(data.frame(u = 1, v = 2)), c("u", "v"))

  dup <- matrix(0, 2, 6, dimnames = list(NULL, c("JPM", "BAC", "JPM", "C", "BAC", "JPM")))
  warnings <- character()
  nms <- withCallingHandlers(column_names(dup, "prices"), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_identical(nms, c("JPM", "BAC", "JPM.1", "C", "BAC.1", "JPM.2"))
  expect_length(warnings, 1L)
  expect_match(warnings, "^`prices` has duplicated column names \"JPM\", \"BAC\"; they are made unique as \"JPM.1\", \"BAC.1\", \"JPM.2\"$")
  # A made-up name that is taken already is passed over.
  taken <- matrix(0, 2, 3, dimnames = list(NULL, c("a", "a", "a.1")))
  expect_warning(nms <- column_names(taken), "duplicated column names \"a\"")
  expect_false(anyDuplicated(nms) > 0L)
})
