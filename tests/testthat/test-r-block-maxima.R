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
  for (kind in names(labels)) {
    by <- labels[[kind]]
    for (cov in c(0.5, 0.9)) {
      bm <- block_maxima(x, by, cov)
      expect_identical(bm, tapply_maxima(x, by, cov), label = kind)
      expect_identical(rownames(bm), levels(factor(by)), label = kind)
    }
  }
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
    list(quote(block_maxima(matrix(numeric(), 4, 0), by)), "^`x` must have at least 1 columns, not 0$"),
    list(quote(block_maxima(data.frame(a = 1:4, s = letters[1:4]), by)), "^`x` must have numeric columns only, but column 2 \\(s\\) is of class \"character\""),
    list(quote(block_maxima(data.frame(day = as.Date("2020-01-01") + 0:3, a = 1:4), by)), "^`x` must have numeric columns only, but column 1 \\(day\\) is of class \"Date\"; drop it with x\\[-1\\]")
  )
  expect_refusals(cases)
})
