estimate <- function(x) native("Trellisk_estimCov_ev_CPP", x)

# The estimate read literally, in R: both triangles, the column pair's
# maxima formed afresh for every cell, every sum an explicit loop in
# ascending k (sum() would accumulate in extended precision).
estimate_in_r <- function(x) {
  storage.mode(x) <- "double"
  n <- nrow(x)
  d <- ncol(x)
  p <- ((d - 1L) * d) %/% 2L
  result <- matrix(0, p, p)
  if (d - 1L <= 0L) return(result)
  a <- unlist(lapply(seq_len(d - 1L), function(i) rep(i, d - i)))
  b <- unlist(lapply(seq_len(d - 1L), function(i) seq.int(i + 1L, d)))
  maxima <- function(pair) {
    xa <- x[, a[pair]]
    xb <- x[, b[pair]]
    takeA <- xb <= xa
    takeA[is.na(takeA)] <- FALSE  # a NaN makes the comparison false
    ifelse(takeA, xa, xb)
  }
  ascending <- function(v) {
    s <- 0
    for (value in v) s <- s + value
    s
  }
  for (r in seq_len(p)) {
    m1v <- maxima(r)
    m1 <- ascending(m1v) / n
    lambda1 <- 3 - (1 / (1 - m1))
    t1 <- 3 - lambda1
    y1 <- 2 - lambda1
    w1 <- t1 * t1
    for (q in seq_len(p)) {
      m2v <- maxima(q)
      m2 <- ascending(m2v) / n
      lambda2 <- 3 - (1 / (1 - m2))
      s <- ascending(m2v * m1v)
      t2 <- 3 - lambda2
      y2 <- 2 - lambda2
      result[r, q] <- ((t2 * t2) * w1) * ((s / n) - ((y2 * y1) / (t2 * t1)))
    }
  }
  result
}

# Test inputs: uniforms, values on a coarse grid (many ties), and NaN in
# chosen places.
pseudo_obs <- function(n, d, kind = c("uniform", "ties"), nan = 0L) {
  kind <- match.arg(kind)
  x <- if (kind == "uniform") runif(n * d) else sample(c(0, 0.25, 0.5, 0.75, 1), n * d, TRUE)
  x <- matrix(x, n, d)
  if (nan > 0L && n * d > 0L) x[sample(n * d, min(nan, n * d))] <- NaN
  x
}

test_that("the estimate equals the literal reading bit for bit", {
  set.seed(20240501)
  shapes <- list(
    c(0, 0), c(7, 0), c(0, 1), c(5, 1), c(0, 2), c(0, 5), c(1, 2), c(2, 2),
    c(3, 3), c(10, 4), c(127, 5), c(128, 3), c(129, 6), c(200, 6), c(57, 5)
  )
  for (shape in shapes) {
    for (kind in c("uniform", "ties")) {
      for (nan in c(0L, 3L)) {
        x <- pseudo_obs(shape[1], shape[2], kind, nan)
        expect_identical(estimate(x), estimate_in_r(x),
                         label = sprintf("n = %d, d = %d, %s, %d NaN", shape[1], shape[2], kind, nan))
      }
    }
  }
})

test_that("the shapes for few columns or no rows are those of the estimate", {
  for (x in list(matrix(numeric(), 0, 0), matrix(numeric(), 4, 0),
                 matrix(numeric(), 0, 1), matrix(0.5, 3, 1))) {
    r <- estimate(x)
    expect_identical(typeof(r), "double")
    expect_identical(dim(r), c(0L, 0L))
  }
  # No rows: every mean is 0/0, so every entry is NaN.
  r <- estimate(matrix(numeric(), 0, 4))
  expect_identical(dim(r), c(6L, 6L))
  expect_true(all(is.nan(r)))
  expect_identical(dim(estimate(matrix(0.5, 2, 2))), c(1L, 1L))
})

test_that("the worked examples agree with their exact values", {
  x2 <- rbind(c(0.2, 0.6), c(0.5, 0.1))
  expect_equal(estimate(x2), matrix(400 / 9^4), tolerance = 1e-13)
  x3 <- rbind(c(0.2, 0.6, 0.4), c(0.5, 0.1, 0.3), c(0.9, 0.7, 0.8))
  exact <- matrix(c(117 / 50, 15 / 8, 261 / 169,
                    15 / 8, 175 / 96, 675 / 676,
                    261 / 169, 675 / 676, 34200 / 28561), 3, 3, byrow = TRUE)
  expect_equal(estimate(x3), exact, tolerance = 1e-13)
})

test_that("NaN in the second column of a pair spreads, in the first alone it does not", {
  x <- rbind(c(0.2, 0.6, 0.4), c(0.5, 0.1, 0.3), c(0.9, 0.7, 0.8), c(0.3, 0.4, 0.1))
  # Column 0 is the first column of pairs (0, 1) and (0, 2) and never a second.
  a <- x
  a[2, 1] <- NaN
  expect_false(anyNA(estimate(a)))
  # Column 2 is the second column of pairs (0, 2) and (1, 2): their rows and
  # columns are NaN, the entry of pair (0, 1) with itself is not.
  b <- x
  b[3, 3] <- NaN
  r <- estimate(b)
  expect_true(all(is.nan(r[2:3, ])) && all(is.nan(r[, 2:3])))
  expect_false(is.na(r[1, 1]))
  # A pair whose maxima are all 1: its mean is 1 and its row and column NaN.
  ones <- x
  ones[, 2] <- 1
  r <- estimate(ones)
  expect_true(all(is.nan(r[c(1, 3), ])) && all(is.nan(r[, c(1, 3)])))
  expect_false(is.na(r[2, 2]))
})

test_that("the result is symmetric bit for bit and swapping columns permutes it", {
  set.seed(7)
  x <- pseudo_obs(300, 12)
  r <- estimate(x)
  expect_identical(r, t(r))
  expect_true(all(diag(r) > 0))
  # Swapping columns 1 and 3 of d = 4 maps pair (a, b) to the sorted pair of
  # the swapped columns.
  x4 <- pseudo_obs(150, 4)
  pairs <- list(c(1, 2), c(1, 3), c(1, 4), c(2, 3), c(2, 4), c(3, 4))
  swap <- c(3, 2, 1, 4)
  index <- function(pr) which(vapply(pairs, function(q) all(q == sort(pr)), logical(1)))
  perm <- vapply(pairs, function(pr) index(swap[pr]), integer(1))
  expect_identical(estimate(x4[, swap])[perm, perm], estimate(x4))
})

test_that("integer and logical matrices are coerced; other arguments are refused", {
  set.seed(3)
  xi <- matrix(sample(0:1, 60, TRUE), 15, 4)
  expect_identical(estimate(xi), estimate(xi + 0))
  xl <- xi == 1L
  expect_identical(estimate(xl), estimate(xi + 0))
  incompatible <- "not compatible with requested type"
  for (bad in list(matrix(letters[1:6], 3, 2), list(1, 2), data.frame(a = 1:3, b = 3:1))) {
    expect_error(estimate(bad), incompatible, fixed = TRUE, class = "Rcpp::not_compatible")
  }
  expect_error(estimate(runif(6)), "not a matrix", fixed = TRUE, class = "Rcpp::not_a_matrix")
})

test_that("a column count whose pair count overflows is refused before allocating", {
  e <- caught(estimate(matrix(numeric(), 0, 46342)))
  expect_s3_class(e, "std::length_error")
  expect_identical(conditionMessage(e), "pseudoObs has 46342 columns; at most 46341 are supported")
  # One column fewer passes the check; the p x p result is then too large
  # for R, which says so itself.
  e <- caught(estimate(matrix(numeric(), 0, 46341)))
  expect_s3_class(e, "error")
  expect_false(inherits(e, "std::length_error"))
})

test_that("every thread count gives the same result", {
  set.seed(11)
  shapes <- list(c(300, 30), c(1000, 9), c(129, 41))
  inputs <- lapply(shapes, function(s) pseudo_obs(s[1], s[2], nan = 2L))
  old <- options(Trellisk.threads = 1L)
  one <- lapply(inputs, estimate)
  for (threads in list(2L, 3L, 4, 1e6, -1L, NA, "a", c(2, 3))) {
    options(Trellisk.threads = threads)
    for (i in seq_along(inputs)) {
      expect_identical(estimate(inputs[[i]]), one[[i]],
                       label = sprintf("threads = %s, shape %d", format(threads)[1], i))
    }
  }
  options(old)
})

test_that("the 512-bit kernels give the 256-bit kernels' doubles", {
  # Where the processor has no 512-bit vectors both runs take the 256-bit
  # kernels; where it has them, the first run does.
  old <- Sys.getenv("TRELLISK_NO_AVX512", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("TRELLISK_NO_AVX512") else Sys.setenv(TRELLISK_NO_AVX512 = old))
  both <- function(f) {
    Sys.unsetenv("TRELLISK_NO_AVX512")
    wide <- f()
    Sys.setenv(TRELLISK_NO_AVX512 = "1")
    list(wide = wide, narrow = f())
  }
  # The covariance's tiles.
  set.seed(12)
  shapes <- list(c(300, 30), c(257, 9), c(40, 41))
  for (s in shapes) {
    x <- pseudo_obs(s[1], s[2], nan = 2L)
    runs <- both(function() list(estimate(x), native("Trellisk_tailCovCPP", x, 1L, 3)))
    expect_identical(runs$wide, runs$narrow)
  }
  # The sandwich: its Cholesky factorisation in panels of 64 columns, whose
  # panel is solved 32 rows at a time and whose trailing update takes rows
  # four (then two) at a time and columns eight, then four at a time; the
  # triangular solves eight observations at a time; the covariance by tiles
  # of eight rows and columns. Free parameters f neither a multiple of 8
  # nor of 64 (so that the tiles on the diagonal leave 1 to 7 columns and
  # the last tile 1 to 3 rows), a last panel of fewer than 4 columns, 9 and
  # 20 observations (a block of eight and a short one, shares of uneven
  # length on 3 threads), on 1 and 3 threads.
  old_threads <- options(Trellisk.threads = 1L)
  on.exit(options(old_threads), add = TRUE)
  set.seed(13)
  for (d in c(67L, 130L, 203L, 262L)) {
    p <- d * (d - 1) / 2
    weights <- replace(runif(p, 0.5, 2), sample(p, p %/% 10), 0)
    loadings <- runif(d, 0.2, 0.9)
    for (n in c(9L, 20L)) {
      moments <- native("Trellisk_fitMomentsCPP", matrix(runif(n * d), n, d), 1L, weights, loadings)
      for (free in list(rep(1, d), replace(rep(1, d), seq(2, d, by = 3), 0))) {
        for (threads in c(1L, 3L)) {
          options(Trellisk.threads = threads)
          runs <- both(function() native("Trellisk_fitSandwichCPP", weights, loadings, free, moments))
          expect_false(anyNA(runs$wide[[2]]))
          expect_identical(runs$wide, runs$narrow,
                           label = sprintf("d = %d, n = %d, f = %d, %d threads", d, n, sum(free),
                                           threads))
        }
      }
    }
  }
  # The fit's moments: G's tiles of sixteen rows wherever a pair's padded
  # values hold them and eight after (n = 33 and 50 end on an 8-row tile,
  # 9 and 64 do not), H's columns eight rows at a time, the pairs'
  # influences eight pairs side by side (23 columns: rows of pairs that
  # start and end inside a block of eight, a last block of copies), with
  # ranks (tied ones too, and a constant column) and with gaps, and through
  # the probes' pass (with the windows of a lag too).
  for (n in c(9L, 33L, 50L, 64L)) {
    d <- 23L
    p <- d * (d - 1) / 2
    x <- matrix(runif(n * d), n, d)
    tied <- apply(round(4 * x), 2, rank) / (n + 1)
    tied[, 13] <- 0.5
    gappy <- replace(x, sample(n * d, n), NA)
    weights <- runif(p, 0.5, 2)
    loadings <- runif(d, 0.2, 0.9)
    probes <- matrix(sample(c(-1, 1), 3 * n, TRUE), n, 3)
    windowed <- matrix(sample(c(-1, 1), 3 * (n + 2), TRUE), n + 2, 3)
    for (threads in c(1L, 3L)) {
      options(Trellisk.threads = threads)
      runs <- both(function() list(
        native("Trellisk_fitMomentsCPP", x, 1L, weights, loadings),
        native("Trellisk_fitMomentsCPP", tied, 1L, weights, loadings),
        native("Trellisk_fitMomentsCPP", gappy, 1L, weights, loadings),
        native("Trellisk_fitProbeMomentsCPP", x, 1L, weights, loadings, probes, 0L),
        native("Trellisk_fitProbeMomentsCPP", tied, 1L, weights, loadings, windowed, 2L)))
      expect_identical(runs$wide, runs$narrow, label = sprintf("n = %d, %d threads", n, threads))
    }
  }
})

test_that("larger shapes equal the literal baseline of the benchmark", {
  # The compiled literal reading lives with the benchmark; it is not part of
  # the installed package, so this runs only in a source checkout.
  literal <- test_path("..", "..", "bench", "literal-estimate.cpp")
  skip_if_not(file.exists(literal), "benchmark sources not present")
  skip_if_not_installed("Rcpp")
  skip_if(!nzchar(Sys.which("g++")) && !nzchar(Sys.which("clang++")), "no compiler")
  env <- new.env()
  Rcpp::sourceCpp(literal, env = env)
  set.seed(99)
  shapes <- list(c(5000, 6), c(1000, 25), c(300, 40), c(129, 33), c(2000, 17))
  old <- options(Trellisk.threads = 1L)
  for (shape in shapes) {
    x <- pseudo_obs(shape[1], shape[2], if (shape[2] %% 2 == 0) "uniform" else "ties", nan = 2L)
    expected <- env$literalEstimate(x)
    for (threads in c(1L, 3L)) {
      options(Trellisk.threads = threads)
      expect_identical(estimate(x), expected,
                       label = sprintf("n = %d, d = %d, %d threads", shape[1], shape[2], threads))
    }
  }
  options(old)
})

test_that("the estimate draws no random numbers", {
  set.seed(5)
  x <- pseudo_obs(50, 5)
  seed <- .Random.seed
  estimate(x)
  expect_identical(.Random.seed, seed)
})
