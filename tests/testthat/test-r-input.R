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

# integer64 as package bit64 stores it, made without bit64: each value's
# 64-bit two's complement in the bits of a double (NA the smallest integer).
as_integer64 <- function(v) {
  v <- as.vector(v)
  missing <- is.na(v)
  v[missing] <- 0
  high <- floor(v / 2^32)
  low <- v - high * 2^32
  high[missing] <- -2^31
  words <- as.vector(rbind(ifelse(low >= 2^31, low - 2^32, low), high))
  # The word 0x80000000 is R's NA_integer_.
  words <- ifelse(words == -2^31, NA_integer_, as.integer(pmax(words, -2^31 + 1)))
  bits <- readBin(writeBin(words, raw(), size = 4L, endian = "little"), "double",
                  n = length(v), size = 8L, endian = "little")
  structure(bits, class = "integer64")
}

test_that("integer64 data are their values, not their bits", {
  m <- as_integer64(c(5, -3, 2, -7))
  dim(m) <- c(2L, 2L)
  expect_identical(block_maxima(m, c(1, 1)), matrix(c(5, 2), 1, dimnames = list("1", c("V1", "V2"))))
  set.seed(3)
  # Dependent columns, so that the fit is well inside its range; negative
  # values and NA, which read as bits are NaN.
  counts <- round((rtrellisk_ev(100, c(a = 0.6, b = 0.7, c = 0.8, e = 0.5), "linear", Inf) - 0.5) * 2e6)
  counts[c(4, 150)] <- NA
  wide <- as_integer64(counts)
  attributes(wide) <- c(attributes(wide), list(dim = dim(counts), dimnames = dimnames(counts)))
  expect_identical(check_observations(wide), counts)
  # data.frame() itself would want bit64's as.data.frame() method.
  frame <- as.data.frame(counts)
  frame$a <- as_integer64(counts[, 1])
  frame$c <- as_integer64(counts[, 3])
  frame$e <- as_integer64(counts[, 4])
  expect_identical(check_observations(frame), counts)
  expect_identical(tail_dependence(frame), tail_dependence(counts))
  expect_identical(coef(fit_trellisk(frame, "linear")), coef(fit_trellisk(counts, "linear")))
  expect_identical(pobs(as_integer64(c(3, -1, 2))), pobs(c(3, -1, 2)))
  expect_identical(block_maxima(counts, as_integer64(rep(1:4, each = 25))),
                   block_maxima(counts, rep(1:4, each = 25)))
  # The low word's top bit, and values beyond 2^53, rounded with a warning.
  edge <- c(2^31, -2^31 - 1, 2^40 + 2^31, -2^31, -2^32, NA)
  expect_identical(check_observations(structure(as_integer64(edge), dim = c(6L, 1L)), min_cols = 1L),
                   matrix(edge))
  big <- structure(c(0, 0, 0), class = "integer64", dim = c(3L, 1L))
  big[2] <- readBin(as.raw(c(1, 0, 0, 0, 0, 0, 0x20, 0)), "double")  # 2^53 + 1
  big[3] <- readBin(as.raw(c(0, 0, 0, 0, 0, 0, 0x20, 0)), "double")  # 2^53, exact
  expect_warning(v <- check_observations(big, min_cols = 1L),
                 "^`x` is integer64 with 1 value beyond 2\\^53 that doubles cannot hold \\(the first at element 2\\); it is rounded to the nearest double \\(9007199254740992\\)$")
  expect_identical(v, cbind(c(0, 2^53, 2^53)))
})

test_that("a year or index column of a data frame is refused with how to leave it out", {
  set.seed(4)
  net <- data.frame(year = 1990:2029, dover = rexp(40), calais = rexp(40), lille = rexp(40))
  msg <- "^`x` must hold observations only, but column 1 \\(year\\) is strictly increasing whole numbers \\(1990, 1991, \\.\\.\\., 2029\\), as a year or index column is; drop it with x\\[-1\\], or make it the row names with rownames\\(x\\) <- x\\[\\[1\\]\\]; x <- x\\[-1\\]$"
  expect_error(tail_dependence(net), msg)
  expect_error(fit_trellisk(net, "linear"), msg)
  net$index <- as.double(seq(0, 390, by = 10))
  expect_error(tail_dependence(net), "columns 1 \\(year\\), 5 \\(index\\) are strictly increasing .* drop them with x\\[-c\\(1, 5\\)\\]$")
  # As row names the years are kept and are no station.
  rownames(net) <- net$year
  expect_identical(tail_dependence(net[2:4]), tail_dependence(as.matrix(net[2:4])))
  # Not an index: a dip, a fraction, a gap, two rows, or in a matrix.
  for (v in list(c(1:10, 9), c(1:10, 11.5), c(1:10, NA))) {
    expect_identical(dim(check_observations(data.frame(v = v, w = rexp(11)))), c(11L, 2L))
  }
  expect_identical(dim(check_observations(data.frame(a = 1:2, b = 2:3))), c(2L, 2L))
  # A short record whose whole-number maxima happen to rise unevenly is data;
  # an even step is an index at any length.
  expect_identical(dim(check_observations(data.frame(a = c(12, 15, 31, 40), b = rexp(4)))), c(4L, 2L))
  expect_error(check_observations(data.frame(t = c(2, 4, 6, 8), b = rexp(4))), "column 1 \\(t\\)")
  expect_identical(dim(check_observations(cbind(year = 1990:2029, a = rexp(40)))), c(40L, 2L))
})

test_that("names in bytes encoding are read as UTF-8 where they are, refused where not", {
  set.seed(6)
  y <- matrix(rnorm(300), 100, 3)
  nms <- c("a", "\u00e9t\u00e9", "c")
  Encoding(nms) <- "bytes"
  colnames(y) <- nms
  expect_warning(td <- tail_dependence(y),
                 "^`x` has column names in \"bytes\" encoding \\(column 2\\); they are valid UTF-8 and read as such$")
  expect_identical(td$names, c("a", "\u00e9t\u00e9", "c"))
  expect_output(print(td), "\u00e9t\u00e9-c")
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(td, file)
  expect_identical(readRDS(file)$estimate, td$estimate)
  latin1 <- c("a", "\xe9t\xe9", "c\xe0")
  Encoding(latin1) <- "bytes"
  colnames(y) <- latin1
  expect_error(tail_dependence(y), "^`x` must have column names in a known encoding, but the names of columns 2, 3 \\(\"\\\\xe9t\\\\xe9\", \"c\\\\xe0\"\\) are in \"bytes\" encoding and not valid UTF-8; convert them, e\\.g\\. colnames\\(x\\) <- iconv\\(colnames\\(x\\), from = \"latin1\", to = \"UTF-8\"\\)$")
})

test_that("the smaller refusals say what was given", {
  one <- cbind(a = rnorm(20), b = NA, c = rnorm(20))
  one[7, "b"] <- 2
  long <- matrix(rnorm(500), 100, 5)
  colnames(long) <- vapply(letters[1:5], strrep, "", 1e5)
  small <- function(expr) {
    old <- options(Trellisk.memory = 3e6)
    on.exit(options(old))
    expr
  }
  td_long <- tail_dependence(long, cov = "diagonal")
  too_long <- "the column names are too long \\(the longest has 100000 characters, and each is repeated in the 4 labels of its pairs\\): shorten them, e\\.g\\. with abbreviate\\(\\), or "
  cases <- list(
    list(quote(tail_dependence(one)), "^`x` must have at least 2 distinct values in every column, but column 2 \\(b\\) has one observed value$"),
    list(quote(tail_dependence(data.frame(a = 1:3)[0])), "^`x` must have at least 2 columns, not a data frame with no columns \\(3 rows\\)$"),
    list(quote(fit_trellisk(data.frame(a = 1:3)[0], "linear")), "^`x` must have at least 2 columns, not a data frame with no columns \\(3 rows\\)$"),
    list(quote(small(td_long$estimate)), paste0("; ", too_long, "read the values without them")),
    list(quote(small(tail_dependence(long, cov = "full"))), paste0("; ", too_long, "use cov = \"diagonal\"")),
    list(quote(small(fit_trellisk(long, "linear"))), paste0("; ", too_long, "use fewer columns")),
    list(quote(Trellisk:::describe(as.POSIXlt(as.Date("2020-01-01") + 0:3))), NA)
  )
  expect_refusals(cases[-length(cases)])
  expect_identical(Trellisk:::describe(as.POSIXlt(as.Date("2020-01-01") + 0:3)),
                   "a date-time of class \"POSIXlt\" of length 4")
  expect_identical(dim(check_observations(data.frame(a = 1:3)[0], min_cols = 0L)), c(3L, 0L))
})

test_that("plot() of estimates that are all NA says so", {
  y <- matrix(rnorm(30), 10)
  y[1:5, 1] <- NA
  y[6:10, 2] <- NA
  y[6:10, 3] <- NA
  td <- suppressWarnings(tail_dependence(y))
  td$estimate[] <- NA
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_error(plot(td), "^`x` has nothing to plot: every estimate is NA \\(3 pairs; see summary\\(x\\) for why\\)$")
})
