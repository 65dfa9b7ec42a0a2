# block_maxima() against a plain per-column tapply(), which takes a block's
# maximum over its observed values when their share reaches the coverage.
tapply_maxima <- function(x, by, min_coverage = 0.9) {
  g <- factor(by)
  out <- vapply(seq_len(ncol(x)), function(j) {
    tapply(x[, j], g, function(v) {
      if (mean(!is.na(v)) >= min_coverage) max(v, na.rm = TRUE) else NA_real_
    })
  }, numeric(nlevels(g)))
  matrix(out, ncol = ncol(x), dimnames = list(levels(g), colnames(x)))
}

# Three blocks whose rows are interleaved and whose labels do not come in
# sorted order; all values negative, so that a maximum started from 0
# would show. Block "a" has 10 rows: station lo misses 1 (90%, exactly the
# default coverage), mid misses 2 (80%); block "c" has 4 rows, of which hi
# misses 1 (75%) and mid all 4.
gappy_fixture <- function() {
  by <- c("b", "a", "c", rep(c("a", "b"), 9), "c", "c", "c")
  n <- length(by)
  x <- cbind(lo = -(1:n), mid = -(n:1) / 2, hi = -sqrt(seq_len(n)))
  a <- which(by == "a")
  cc <- which(by == "c")
  x[a[4], "lo"] <- NA
  x[a[c(1, 10)], "mid"] <- c(NA, NaN)
  x[cc, "mid"] <- NA
  x[cc[2], "hi"] <- NaN
  list(x = x, by = by)
}

test_that("block maxima match a per-column tapply(), gaps and coverage included", {
  f <- gappy_fixture()
  bm <- block_maxima(f$x, f$by)
  expect_identical(bm, tapply_maxima(f$x, f$by))
  expect_identical(dimnames(bm), list(c("a", "b", "c"), c("lo", "mid", "hi")))
  a <- f$by == "a"
  # Exactly at the coverage is kept, below it is not.
  expect_identical(bm["a", "lo"], max(f$x[a, "lo"], na.rm = TRUE))
  expect_identical(bm["a", "mid"], NA_real_)
  expect_identical(bm["c", c("mid", "hi")], c(mid = NA_real_, hi = NA_real_))
  # A looser coverage keeps "c" for hi (3 of 4), never for mid (0 of 4).
  loose <- block_maxima(f$x, f$by, min_coverage = 0.75)
  expect_identical(loose, tapply_maxima(f$x, f$by, 0.75))
  expect_identical(loose["c", "hi"], max(f$x[f$by == "c", "hi"], na.rm = TRUE))
  expect_identical(loose["c", "mid"], NA_real_)
  # With coverage 1 only complete blocks have a maximum.
  full <- block_maxima(f$x, f$by, min_coverage = 1)
  expect_identical(full, tapply_maxima(f$x, f$by, 1))
  expect_identical(is.na(full), rowsum(+is.na(f$x), f$by) > 0)
})

test_that("a share exactly at the coverage is kept whatever the product rounds to", {
  # 0.56 * 25 is 14.000000000000002 in doubles: a rule written as
  # observed >= min_coverage * size would lose the 14 of 25.
  cases <- list(c(size = 10, observed = 9, cov = 0.9), c(4, 3, 0.75), c(25, 14, 0.56),
                c(3, 2, 2 / 3), c(1, 1, 1))
  for (cs in cases) {
    size <- cs[[1]]
    observed <- cs[[2]]
    v <- c(seq_len(observed), rep(NA, size - observed))
    kept <- block_maxima(cbind(v), rep("block", size), cs[[3]])
    expect_identical(kept[[1]], as.double(observed), label = paste(cs, collapse = " "))
    short <- replace(v, observed, NA)
    dropped <- block_maxima(cbind(short), rep("block", size), cs[[3]])
    expect_identical(dropped[[1]], NA_real_, label = paste(cs, collapse = " "))
  }
})

test_that("rows follow the levels of factor(by) for every kind of label", {
  set.seed(11)
  n <- 240
  x <- matrix(rnorm(n * 4), n, 4, dimnames = list(NULL, c("w", "x", "y", "z")))
  x[sample(length(x), 150)] <- NA
  x[1:40, "z"] <- NA
  labels <- list(
    character = sample(month.abb, n, TRUE),
    factor = factor(sample(month.abb, n, TRUE), levels = month.abb),
    unused_levels = factor(sample(c("b", "a"), n, TRUE), levels = c("c", "b", "a")),
    numeric = sample(c(2, 9, 10, 100), n, TRUE),
    integer = sample(1:n),
    logical = rep(c(TRUE, FALSE), n / 2),
    one_block = rep("all", n),
    years = format(seq(as.Date("1999-12-01"), by = "week", length.out = n), "%Y")
  )
  for (kind in setdiff(names(labels), "years")) {
    by <- labels[[kind]]
    for (cov in c(0.5, 0.9)) {
      bm <- block_maxima(x, by, cov)
      expect_identical(bm, tapply_maxima(x, by, cov), label = kind)
      expect_identical(rownames(bm), levels(factor(by)), label = kind)
    }
  }
  # Weekly rows from 1999-12-01 give years of 5, 52, 52, 52, 53 and 26
  # rows: the edges are held against the median 52, so 2004 (26 of 52) is
  # kept at coverage 0.5, exactly its share, and 1999 never. A station of
  # 2004 needs all 26 rows observed, its share counted against 52.
  years <- labels$years
  expect_warning(bm <- block_maxima(x, years, 0.5),
                 "^1 block of `by` covers less than min_coverage = 0.5 of a full block and is dropped: \"1999\" \\(5 of the 52 rows of a typical block\\)$")
  expected <- tapply_maxima(x, years, 0.5)[as.character(2000:2004), ]
  seen <- colSums(!is.na(x[years == "2004", ]))
  expected["2004", seen < 26] <- NA
  expect_true(any(seen < 26))
  expect_identical(bm, expected)
  expect_warning(bm <- block_maxima(x, years, 0.9), "2 blocks .* \"1999\" \\(5 of the 52 rows of a typical block\\), \"2004\" \\(26 of the 52 rows")
  expect_identical(bm, tapply_maxima(x, years, 0.9)[as.character(2000:2003), ])
  expect_identical(rownames(block_maxima(x, labels$numeric)), c("2", "9", "10", "100"))
  expect_identical(rownames(block_maxima(x, labels$unused_levels)), c("b", "a"))
})

test_that("names: kept, filled in where missing, made unique with one warning", {
  x <- matrix(c(1, 5, 2, 4, 3, 3), 3, 2)
  by <- c(1, 1, 2)
  expect_identical(colnames(block_maxima(x, by)), c("V1", "V2"))
  colnames(x) <- c("", "b")
  expect_identical(colnames(block_maxima(x, by)), c("V1", "b"))
  colnames(x) <- c("JPM", "JPM")
  expect_warning(bm <- block_maxima(x, by), "duplicated column names \"JPM\"")
  expect_identical(colnames(bm), c("JPM", "JPM.1"))
  # The names do not change the values.
  expect_identical(unname(bm), unname(block_maxima(unname(x), by)))
})

test_that("no rows give no blocks", {
  bm <- block_maxima(matrix(numeric(), 0, 2, dimnames = list(NULL, c("a", "b"))), character())
  expect_identical(dim(bm), c(0L, 2L))
  expect_identical(colnames(bm), c("a", "b"))
})

test_that("bad arguments are refused with a message naming them", {
  x <- cbind(a = c(1, 2, 3, 4), b = c(4, 3, 2, 1))
  by <- c(1, 1, 2, 2)
  cases <- list(
    list(quote(block_maxima(x)), "^`by` is missing, with no default$"),
    list(quote(block_maxima(by = by)), "^`x` is missing, with no default$"),
    list(quote(block_maxima(x, 1:3)), "^`by` must have one label per row of `x`: 4 labels, not 3$"),
    list(quote(block_maxima(x, rep(1, 40))), "^`by` must have one label per row of `x`: 4 labels, not 40$"),
    list(quote(block_maxima(x, c(1, NA, 2, NaN))), "^`by` must not contain NA labels, but 2 of its 4 labels are NA; drop those rows first"),
    list(quote(block_maxima(x, c("a", NA, "b", "b"))), "^`by` must not contain NA labels, but 1 of its 4 labels is NA;"),
    list(quote(block_maxima(x, factor(c("a", NA, "b", "b")))), "^`by` must not contain NA labels"),
    list(quote(block_maxima(x, list(1, 1, 2, 2))), "^`by` must be a vector of block labels, .* not a list of length 4$"),
    list(quote(block_maxima(x, cbind(by, by))), "^`by` must be a vector of block labels, .* not a 4 x 2 double matrix$"),
    list(quote(block_maxima(x, NULL)), "^`by` must be a vector of block labels, .* not NULL$"),
    list(quote(block_maxima(x, by, 0)), "^`min_coverage` must be a single number in \\(0, 1\\], not 0$"),
    list(quote(block_maxima(x, by, 1.01)), "^`min_coverage` must be a single number in \\(0, 1\\], not 1\\.01$"),
    list(quote(block_maxima(x, by, -0.5)), "^`min_coverage` must be .* not -0\\.5$"),
    list(quote(block_maxima(x, by, NA)), "^`min_coverage` must be .* not NA$"),
    list(quote(block_maxima(x, by, NaN)), "^`min_coverage` must be .* not NaN$"),
    list(quote(block_maxima(x, by, "0.9")), "^`min_coverage` must be .* not \"0.9\"$"),
    list(quote(block_maxima(x, by, c(0.5, 0.9))), "^`min_coverage` must be .* not a double vector of length 2$"),
    list(quote(block_maxima(replace(x, 7, Inf), by)), "^`x` must not contain infinite values, but row 3, column 2 \\(b\\) is Inf; missing values are NA$"),
    list(quote(block_maxima(replace(x, 2, -Inf), by)), "^`x` must not contain infinite values, but row 2, column 1 \\(a\\) is -Inf"),
    list(quote(block_maxima(c(1, 2, 3, 4), by)), "^`x` must be a numeric matrix or data frame, not a double vector of length 4$"),
    list(quote(block_maxima(matrix(letters[1:8], 4), by)), "^`x` must be a numeric matrix or data frame, not a 4 x 2 character matrix$"),
    list(quote(block_maxima(matrix(numeric(), 4, 0), by)), "^`x` must have at least 1 column, not 0$"),
    list(quote(block_maxima(data.frame(a = 1:4, s = letters[1:4]), by)), "^`x` must have numeric columns only, but column 2 \\(s\\) is of class \"character\""),
    list(quote(block_maxima(data.frame(day = as.Date("2020-01-01") + 0:3, a = 1:4), by)), "^`x` must have numeric columns only, but column 1 \\(day\\) is of class \"Date\"; drop it with x\\[-1\\]")
  )
  expect_refusals(cases)
})

# Daily records of two stations from 27 December 1989 to 5 January 1993:
# three full years (1992 a leap year) between two edges of 5 days, whose
# maxima would be over 5 days and so biased low.
edge_fixture <- function() {
  dates <- seq(as.Date("1989-12-27"), as.Date("1993-01-05"), by = "day")
  set.seed(5)
  x <- cbind(north = rexp(length(dates)), south = rexp(length(dates)))
  x[sample(length(x), 60)] <- NA
  list(x = x, dates = dates, years = format(dates, "%Y"))
}

test_that("edge blocks shorter than a full block are dropped with a warning naming them", {
  f <- edge_fixture()
  full_years <- as.character(1990:1992)
  expected <- tapply_maxima(f$x, f$years)[full_years, ]
  expect_warning(bm <- block_maxima(f$x, f$years),
                 "^2 blocks of `by` cover less than min_coverage = 0.9 of a full block and are dropped: \"1989\" \\(5 of the 365 rows of a typical block\\), \"1993\" \\(5 of the 365 rows of a typical block\\)$")
  expect_identical(bm, expected)
  # The calendar says the same, and POSIXlt and POSIXct dates are the dates.
  expect_warning(by_date <- block_maxima(f$x, f$dates, unit = "year"),
                 "\"1989\" \\(5 of the 365 rows a full year holds\\), \"1993\" \\(5 of the 365")
  # The unit is recorded for the margins' return periods.
  expect_identical(by_date, structure(expected, block = "year"))
  times <- as.POSIXct(format(f$dates), tz = "UTC")
  expect_identical(suppressWarnings(block_maxima(f$x, as.POSIXlt(times), unit = "y")),
                   structure(expected, block = "year"))
  # Full edges are full blocks: nothing is dropped.
  whole <- f$years %in% full_years
  expect_identical(expect_silent(block_maxima(f$x[whole, ], f$years[whole])), expected)

  # Months by the calendar: February 1990 (28 rows) and 1992 (29) are full
  # even with coverage 1, where 28 against a typical 31 would not be.
  expect_warning(months <- block_maxima(f$x, f$dates, min_coverage = 1, unit = "month"),
                 "\"1989-12\" \\(5 of the 31 rows a full month holds\\), \"1993-01\" \\(5 of the 31")
  expect_identical(dim(months), c(36L, 2L))
  expect_true(all(c("1990-02", "1992-02") %in% rownames(months)))
  expect_identical(months, structure(tapply_maxima(f$x, format(f$dates, "%Y-%m"), 1)[rownames(months), ],
                                     block = "month"))
})

test_that("with unit, rows left out of the record count as missing", {
  f <- edge_fixture()
  inside <- f$years %in% as.character(1990:1992)
  x <- f$x[inside, ]
  dates <- f$dates[inside]
  # 1991 without 50 of its days: 315 of 365 rows.
  gone <- which(format(dates, "%Y") == "1991")[101:150]
  x <- x[-gone, ]
  dates <- dates[-gone]
  # As labels, 1991 is interior and counts as full with the rows it has.
  expect_identical(expect_silent(block_maxima(x, format(dates, "%Y"))),
                   tapply_maxima(x, format(dates, "%Y")))
  expect_warning(bm <- block_maxima(x, dates, unit = "year"),
                 "^1 block of `by` covers less .* \"1991\" \\(315 of the 365 rows a full year holds\\)$")
  expect_identical(rownames(bm), c("1990", "1992"))
  # At a coverage of 0.85 the block stays, and each station's share is
  # counted against 365: a station missing 5 more of its days (310 / 365 =
  # 0.849) has no maximum, one that has them all (315 / 365) has.
  x[which(format(dates, "%Y") == "1991")[1:5], "south"] <- NA
  x[format(dates, "%Y") == "1991", "north"] <- 1
  bm <- block_maxima(x, dates, min_coverage = 0.85, unit = "year")
  expect_identical(bm["1991", ], c(north = 1, south = NA))
})

test_that("a day across a change of clock is a full day of 23 or 25 hours", {
  times <- seq(as.POSIXct("2021-03-27 00:00", tz = "Europe/Paris"),
               as.POSIXct("2021-03-29 23:00", tz = "Europe/Paris"), by = "hour")
  skip_if(length(times) != 71L, "no time zone data for Europe/Paris")
  x <- cbind(a = seq_along(times))
  bm <- expect_silent(block_maxima(x, times, min_coverage = 1, unit = "day"))
  expect_identical(bm, structure(matrix(c(24, 47, 71), 3, dimnames = list(c("2021-03-27", "2021-03-28", "2021-03-29"), "a")),
                                 block = "day"))
  expect_warning(block_maxima(x[-(1:3), , drop = FALSE], times[-(1:3)], unit = "day"),
                 "\"2021-03-27\" \\(21 of the 24 rows a full day holds\\)$")
})

test_that("dates as labels make a block a row, and say so", {
  f <- edge_fixture()
  expect_warning(bm <- block_maxima(f$x, f$dates),
                 "^`by` makes every row a block of its own: each of its 1106 dates is distinct; for yearly maxima give format\\(dates, \"%Y\"\\) or unit = \"year\"")
  expect_identical(dim(bm), dim(f$x))
  # Dates that group rows are blocks, without a word.
  hourly <- rep(f$dates[1:10], each = 24)
  expect_silent(block_maxima(cbind(a = seq_along(hourly)), hourly))
})

test_that("short blocks taken in turns and long blocks sorted give tapply()'s maxima", {
  set.seed(12)
  # 300 blocks of 2 rows over 30 columns (taken in turns), and a block of
  # 2000 rows (sorted), with NaN, NA and an all-missing block.
  wide <- matrix(rnorm(600 * 30), 600, 30, dimnames = list(NULL, paste0("V", 1:30)))
  wide[sample(length(wide), 900)] <- NA
  wide[3:4, 5] <- NaN
  long <- cbind(a = rnorm(2000), b = -rexp(2000))
  long[sample(4000, 300)] <- NaN
  cases <- list(list(wide, rep(1:300, each = 2)), list(wide, rep(1:300, 2)),
                list(long, rep(1, 2000)), list(long, rep(1:2, c(1500, 500))))
  for (cs in cases) {
    for (cov in c(0.5, 1)) {
      expect_identical(block_maxima(cs[[1]], cs[[2]], cov), tapply_maxima(cs[[1]], cs[[2]], cov))
    }
  }
})

test_that("block_maxima() refuses what memory cannot hold and the calendar cannot read", {
  x <- cbind(a = c(1, 2, 3, 4), b = c(4, 3, 2, 1))
  day <- as.Date("2020-01-01") + 0:3
  cases <- list(
    list(quote(block_maxima(x, as.raw(c(1, 1, 2, 2)))), "^`by` must be a vector of block labels, .* not a raw vector of length 4$"),
    list(quote(block_maxima(x, c(1, 1, 2, 2), unit = "year")), "^`unit` takes `by` as the dates or times of the rows \\(a Date or POSIXct vector\\), not a double vector of length 4$"),
    list(quote(block_maxima(x, day, unit = "fortnight")), "^`unit` must be one of \"year\", \"quarter\", \"month\", \"week\", \"day\", not \"fortnight\"$"),
    list(quote(block_maxima(data.frame(year = 2001:2004, a = c(3, 1, 2, 5)), 1:4)), "^`x` must hold observations only, but column 1 \\(year\\) is strictly increasing whole numbers \\(2001, 2002, \\.\\.\\., 2004\\), as a year or index column is; drop it with x\\[-1\\], or make it the row names with rownames\\(x\\) <- x\\[\\[1\\]\\]; x <- x\\[-1\\]$"),
    list(quote(block_maxima(data.frame(a = 1:3)[0], 1:3)), "^`x` must have at least 1 column, not a data frame with no columns \\(3 rows\\)$"),
    list(quote(withr_memory(block_maxima(matrix(0, 1e4, 2), rep(1:10, 1e3)))), "^block_maxima\\(\\) of 10,000 rows and 2 columns would need .*, more than the 0 bytes that can safely be used of the 100 kB of memory available; take the maxima of fewer columns at a time$")
  )
  withr_memory <- function(expr) {
    old <- options(Trellisk.memory = 1e5)
    on.exit(options(old))
    expr
  }
  expect_refusals(cases)
})
