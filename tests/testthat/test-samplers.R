families <- c(1L, 2L, 3L, 4L, 0L)

# Parameters per family, with repeats (cells that share f(u) and f'(u)),
# signed zeros and a NaN among them.
thetas_for <- function(family) {
  switch(as.character(family),
         "1" = c(0.25, 0.6, 0.25, 1, -0.5, NaN, 0.25),
         "2" = c(0.5, 0.2, 0.5, 0.9, -1.5, 0, -0, 1),
         "3" = c(1, 2.5, 1, 0.3, -1, 0, NaN, 1),
         c(1.5, 3, 1.5, 0.5, 1, 0, -0.7, 1.5))
}

# Uniforms for `n` rows: mostly random, with boundary and non-finite values
# mixed in, and for every coordinate one row where w = f(u) exactly and one
# where w = u * f'(u), so both ties of the rule are met.
uniforms_for <- function(n, family, theta) {
  d <- length(theta)
  special <- c(0, 1, NaN, -0.25, 1.5, Inf, 1e-300, 1 - 2^-53)
  u <- runif(n)
  u[seq_along(special)] <- special
  w <- matrix(runif(n * d), n, d)
  w[sample(length(w), 2 * n)] <- sample(special, 2 * n, replace = TRUE)
  for (j in seq_len(d)) {
    i <- length(special) + 2 * j - 1
    w[i, j] <- gen(u[i], 2L, theta[j], family)
    w[i + 1, j] <- u[i + 1] * gen(u[i + 1], 1L, theta[j], family)
  }
  list(factorU = u, coordW = w)
}

test_that("every cell follows the conditional rule, NaN and boundary uniforms included", {
  set.seed(11)
  for (fam in families) {
    theta <- thetas_for(fam)
    n <- 8 + 2 * length(theta) + 10
    x <- uniforms_for(n, fam, theta)
    got <- rand_gen(n, fam, theta, x$factorU, x$coordW)
    expect_identical(got, sample_in_r(n, fam, theta, x$factorU, x$coordW),
                     label = paste("family", fam))
    # All distinct parameters take another path than repeated ones.
    distinct <- unique(theta)
    got <- rand_gen(n, fam, distinct, x$factorU, x$coordW)
    expect_identical(got, sample_in_r(n, fam, distinct, x$factorU, x$coordW),
                     label = paste("family", fam, "distinct"))
    for (th in c(theta[1], NaN)) {
      equal <- rep(th, length(theta))
      got <- rand_gen(n, fam, equal, x$factorU, x$coordW)
      expect_identical(got, sample_in_r(n, fam, equal, x$factorU, x$coordW),
                       label = paste("family", fam, "theta all", th))
    }
  }
})

test_that("the ties of the rule: w = f(u) takes the inverse, w = u f'(u) below f(u) takes u", {
  theta <- 0.4
  for (fam in 1:4) {
    u <- 0.35
    val <- gen(u, 2L, theta, fam)
    der <- gen(u, 1L, theta, fam)
    expect_lt(u * der, val)
    cells <- rand_gen(3L, fam, theta, c(u, u, u), matrix(c(val, u * der, NaN)))
    expect_identical(cells[1, 1], gen(val, 3L, theta, fam), label = paste("family", fam))
    expect_identical(cells[2:3, 1], c(u, u), label = paste("family", fam))
  }
  # Below u f'(u) the cell is w / f'(u): linear family, f'(u) = 1 - theta.
  expect_identical(rand_gen(1L, 1L, 0.5, 0.8, matrix(0.1)), matrix(0.1 / 0.5))
})

test_that("sizes: empty theta, no samples, wider and taller coordW, other storage types", {
  x <- matrix(runif(15), 5, 3)
  expect_identical(rand_gen(0L, 2L, c(0.5, 0.2), numeric(), matrix(0, 0, 2)), matrix(0, 0, 2))
  expect_identical(rand_gen(4L, 2L, numeric(), numeric(), matrix(0, 0, 0)), matrix(0, 4, 0))
  expect_identical(attributes(rand_gen(4L, 2L, numeric(), numeric(), matrix(0, 0, 0))),
                   list(dim = c(4L, 0L)))
  # A 5 x 3 coordW for 2 rows and 2 coordinates: its own row count is the
  # stride, its third column and last three rows are never read.
  got <- rand_gen(2L, 2L, c(0.5, 0.2), c(0.3, 0.6, 0.9), x)
  expect_identical(got, sample_in_r(2L, 2L, c(0.5, 0.2), c(0.3, 0.6), x[1:2, 1:2]))
  expect_identical(got[2, 2], cq_in_r(0.6, x[7], 0.2, 2L))
  # Integer and logical uniforms are coerced.
  expect_identical(rand_gen(2L, 1L, 0.5, c(1L, 0L), matrix(c(TRUE, FALSE))),
                   rand_gen(2L, 1L, 0.5, c(1, 0), matrix(c(1, 0))))
  expect_identical(rand_gen_2(0L, 2L, c(0.5, 0.2)), matrix(0, 0, 2))
  expect_identical(rand_gen_ev(0L, 2L, c(0.5, 0.2), numeric(), matrix(0, 0, 2), 3L),
                   matrix(0, 0, 2))
  expect_identical(rand_gen_ev(3L, 2L, numeric(), runif(6), matrix(0, 0, 0), 2L), matrix(0, 3, 0))
  expect_identical(rand_gen_ev_2(0L, 2L, c(0.5, 0.2), 3L), matrix(0, 0, 2))
})

test_that("the self-drawing sampler is the supplied-uniform sampler on R's stream", {
  for (fam in families) {
    theta <- thetas_for(fam)
    d <- length(theta)
    set.seed(100 + fam)
    got <- rand_gen_2(25L, fam, theta)
    after <- .Random.seed
    set.seed(100 + fam)
    x <- laid_out_draws(25L, d)
    expect_identical(.Random.seed, after)
    expect_identical(got, rand_gen(25L, fam, theta, x$factorU, x$coordW))
    expect_identical(got, sample_in_r(25L, fam, theta, x$factorU, x$coordW))
  }
})

test_that("successive self-drawing calls continue one stream", {
  theta <- c(0.3, 0.8, 0.3)
  set.seed(5)
  both <- rand_gen_2(2L, 2L, theta)
  set.seed(5)
  one <- rand_gen_2(1L, 2L, theta)
  two <- rand_gen_2(1L, 2L, theta)
  expect_identical(rbind(one, two), both)
  set.seed(5)
  expect_identical(rand_gen_2(2L, 2L, theta), both)

  # An empty theta still draws the common factor of every row.
  set.seed(6)
  expect_identical(rand_gen_2(7L, 2L, numeric()), matrix(0, 7, 0))
  after <- .Random.seed
  set.seed(6)
  runif(7)
  expect_identical(.Random.seed, after)
  set.seed(6)
  rand_gen_ev_2(3L, 2L, numeric(), 4L)
  after <- .Random.seed
  set.seed(6)
  runif(12)
  expect_identical(.Random.seed, after)

  # No samples, no draws; the supplied-uniform samplers never draw.
  set.seed(7)
  before <- .Random.seed
  rand_gen_2(0L, 2L, theta)
  rand_gen_ev_2(0L, 2L, theta, 5L)
  rand_gen(3L, 2L, theta, c(0.1, 0.5, 0.9), matrix(0.5, 3, 3))
  rand_gen_ev(1L, 2L, theta, rep(0.5, 3), matrix(0.5, 3, 3), 3L)
  expect_identical(.Random.seed, before)
})

test_that("block maxima follow the powered maximum with its NaN rules", {
  set.seed(21)
  for (fam in families) {
    theta <- thetas_for(fam)
    d <- length(theta)
    m <- 4L
    n <- 12L
    x <- uniforms_for(n * m, fam, theta)
    got <- rand_gen_ev(n, fam, theta, x$factorU, x$coordW, m)
    expect_identical(got, block_max_in_r(n, fam, theta, x$factorU, x$coordW, m),
                     label = paste("family", fam))
  }
  # A NaN common factor makes every cell of its draw NaN: first in its
  # block it stays, later it is passed over.
  theta <- c(0.3, 0.6)
  w <- matrix(c(0.2, 0.9, 0.5, 0.4, 0.7, 0.1, 0.3, 0.8, 0.6, 0.5, 0.2, 0.4), 6, 2)
  u <- c(NaN, 0.4, 0.7, 0.5, NaN, 0.2)
  got <- rand_gen_ev(2L, 2L, theta, u, w, 3L)
  expect_identical(got[1, ], c(NaN, NaN))
  s <- rand_gen(3L, 2L, theta, u[4:6], w[4:6, ])
  expect_identical(got[2, ], pmax(pow_c(s[1, ], 3), pow_c(s[3, ], 3)))
  expect_identical(got, block_max_in_r(2L, 2L, theta, u, w, 3L))
})

test_that("a block of one is a plain sample", {
  theta <- c(0.3, 0.6, 0.3)
  x <- list(factorU = runif(5), coordW = matrix(runif(15), 5))
  expect_identical(rand_gen_ev(5L, 4L, theta, x$factorU, x$coordW, 1L),
                   rand_gen(5L, 4L, theta, x$factorU, x$coordW))
  set.seed(8)
  a <- rand_gen_ev_2(5L, 4L, theta, 1L)
  set.seed(8)
  expect_identical(a, rand_gen_2(5L, 4L, theta))
})

test_that("the self-drawing block maximum is the supplied one on R's stream", {
  for (fam in families) {
    theta <- thetas_for(fam)
    d <- length(theta)
    set.seed(300 + fam)
    got <- rand_gen_ev_2(6L, fam, theta, 5L)
    after <- .Random.seed
    set.seed(300 + fam)
    x <- laid_out_draws(30L, d)
    expect_identical(.Random.seed, after)
    expect_identical(got, rand_gen_ev(6L, fam, theta, x$factorU, x$coordW, 5L))
  }
  theta <- c(0.2, 0.7)
  set.seed(9)
  both <- rand_gen_ev_2(2L, 3L, theta, 50L)
  set.seed(9)
  expect_identical(rbind(rand_gen_ev_2(1L, 3L, theta, 50L), rand_gen_ev_2(1L, 3L, theta, 50L)),
                   both)
  set.seed(9)
  x <- laid_out_draws(100L, 2L)
  expect_identical(both, block_max_in_r(2L, 3L, theta, x$factorU, x$coordW, 50L))
  # Long blocks, where most cells are never computed, for every family.
  for (fam in 1:4) {
    theta <- c(0.2, 0.5, 0.9)
    set.seed(400 + fam)
    got <- rand_gen_ev_2(2L, fam, theta, 200L)
    set.seed(400 + fam)
    x <- laid_out_draws(400L, 3L)
    expect_identical(got, block_max_in_r(2L, fam, theta, x$factorU, x$coordW, 200L),
                     label = paste("family", fam))
  }
})

test_that("draws of exactly 0 or 1 are discarded as runif() discards them", {
  src <- file.path(tempdir(), "edge_unif.c")
  writeLines(c(
    "#include <R_ext/Random.h>",
    "static unsigned int s = 1, calls = 0;",
    "static double v;",
    "double *user_unif_rand(void) {",
    "  calls++;",
    "  s = 1103515245u * s + 12345u;",
    "  if (calls % 7 == 0) v = 0.0;",
    "  else if (calls % 11 == 0) v = 1.0;",
    "  else v = ((s >> 8) + 0.5) / 16777216.0;",
    "  return &v;",
    "}",
    "void user_unif_init(Int32 seed) { s = seed; calls = 0; }",
    "void edge_calls(int *n) { *n = (int) calls; }"
  ), src)
  so <- file.path(tempdir(), paste0("edge_unif", .Platform$dynlib.ext))
  built <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                    c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                                    stdout = FALSE, stderr = FALSE))
  skip_if(built != 0 || !file.exists(so), "cannot compile a user-supplied generator")
  saved <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  kind <- RNGkind()
  dyn.load(so)
  on.exit({
    RNGkind(kind[1], kind[2], kind[3])
    if (!is.null(saved)) assign(".Random.seed", saved, globalenv())
    dyn.unload(so)
  })
  RNGkind("user-supplied")
  calls <- function() .C("edge_calls", n = 0L)$n

  theta <- c(0.3, 0.8, 0.3)
  set.seed(1)
  got <- rand_gen_2(20L, 2L, theta)
  used <- calls()
  set.seed(1)
  x <- laid_out_draws(20L, 3L)
  expect_identical(calls(), used)
  expect_gt(used, 80L)  # zeros and ones were drawn and thrown away
  expect_false(any(x$factorU %in% c(0, 1)) || any(x$coordW %in% c(0, 1)))
  expect_identical(got, rand_gen(20L, 2L, theta, x$factorU, x$coordW))

  set.seed(2)
  got <- rand_gen_ev_2(4L, 3L, theta, 5L)
  used <- calls()
  set.seed(2)
  x <- laid_out_draws(20L, 3L)
  expect_identical(calls(), used)
  expect_identical(got, rand_gen_ev(4L, 3L, theta, x$factorU, x$coordW, 5L))
})

test_that("supplied uniforms that fall short are refused before anything is read", {
  classes <- c("std::invalid_argument", "C++Error", "error", "condition")
  w <- matrix(0.5, 6, 3)
  u <- function(k) seq_len(k) / (k + 1)
  cases <- list(
    list(call = quote(rand_gen(5L, 2L, c(0.3, 0.6), u(4), w)),
         message = "`factorU` has 4 values; 5 are needed (nSamples)"),
    list(call = quote(rand_gen(7L, 2L, c(0.3, 0.6), u(7), w)),
         message = "`coordW` has 6 rows; 7 are needed (nSamples)"),
    list(call = quote(rand_gen(2L, 2L, c(0.3, 0.6, 0.1, 0.2), u(2), w)),
         message = "`coordW` has 3 columns; 4 are needed (length of theta)"),
    list(call = quote(rand_gen(1L, 2L, 0.3, numeric(), matrix(0, 0, 0))),
         message = "`factorU` has 0 values; 1 is needed (nSamples)"),
    list(call = quote(rand_gen_ev(3L, 2L, c(0.3, 0.6), u(5), w, 2L)),
         message = "`factorU` has 5 values; 6 are needed (nSamples * blockSize)"),
    # Common factors are part of every block, also without coordinates.
    list(call = quote(rand_gen_ev(3L, 2L, numeric(), u(5), w, 2L)),
         message = "`factorU` has 5 values; 6 are needed (nSamples * blockSize)"),
    list(call = quote(rand_gen_ev(2L, 2L, c(0.3, 0.6), u(8), w, 4L)),
         message = "`coordW` has 6 rows; 8 are needed (nSamples * blockSize)"),
    list(call = quote(rand_gen_ev(2L, 2L, c(0.3, 0.6, 0.1, 0.2), u(6), w, 3L)),
         message = "`coordW` has 3 columns; 4 are needed (length of theta)"),
    # n * m is formed in 64 bits: 2^16 * 2^16 does not wrap to 0.
    list(call = quote(rand_gen_ev(65536L, 2L, 0.3, u(6), w, 65536L)),
         message = "`factorU` has 6 values; 4294967296 are needed (nSamples * blockSize)"),
    list(call = quote(rand_gen_ev(2L, 2L, c(0.3, 0.6), u(6), w, 0L)),
         message = "`blockSize` is 0; every sample needs at least 1 draw"),
    list(call = quote(rand_gen_ev_2(2L, 2L, c(0.3, 0.6), 0L)),
         message = "`blockSize` is 0; every sample needs at least 1 draw")
  )
  set.seed(12)
  before <- .Random.seed
  for (cs in cases) {
    e <- caught(eval(cs$call))
    expect_identical(conditionMessage(e), cs$message, label = deparse(cs$call))
    expect_identical(class(e), classes)
  }
  expect_identical(.Random.seed, before)

  # Inputs that are exactly long enough, or not read at all, are fine.
  expect_identical(dim(rand_gen(6L, 2L, c(0.3, 0.6, 0.1), u(6), w)), c(6L, 3L))
  expect_identical(dim(rand_gen_ev(2L, 2L, c(0.3, 0.6, 0.1), u(6), w, 3L)), c(2L, 3L))
  expect_identical(rand_gen(3L, 2L, numeric(), numeric(), matrix(0, 0, 0)), matrix(0, 3, 0))
  expect_identical(rand_gen(0L, 2L, c(0.3, 0.6), numeric(), matrix(0, 0, 0)), matrix(0, 0, 2))
  expect_identical(rand_gen_ev(0L, 2L, c(0.3, 0.6), numeric(), matrix(0, 0, 0), 4L),
                   matrix(0, 0, 2))
  # Empty blocks without coordinates or without samples have nothing to
  # start a maximum from, and need none.
  expect_identical(rand_gen_ev(3L, 2L, numeric(), numeric(), matrix(0, 0, 0), 0L), matrix(0, 3, 0))
  expect_identical(rand_gen_ev_2(0L, 2L, c(0.3, 0.6), 0L), matrix(0, 0, 2))
  expect_identical(rand_gen_ev_2(3L, 2L, numeric(), 0L), matrix(0, 3, 0))
  expect_identical(.Random.seed, before)
})

test_that("negative sizes end in R's own errors, ahead of every other refusal", {
  negative <- "negative length vectors are not allowed"
  dims <- "the dims contain negative values"
  w <- matrix(0.5, 2, 1)
  cases <- list(
    list(call = quote(rand_gen(-3L, 2L, c(0.3, 0.6), numeric(), w)), message = negative),
    list(call = quote(rand_gen(-3L, 2L, numeric(), numeric(), w)), message = dims),
    list(call = quote(rand_gen_2(-1L, 2L, c(0.3, 0.6))), message = negative),
    list(call = quote(rand_gen_2(-1L, 2L, numeric())), message = dims),
    list(call = quote(rand_gen_ev(-2L, 2L, c(0.3, 0.6), numeric(), w, 3L)), message = negative),
    list(call = quote(rand_gen_ev(2L, 2L, c(0.3, 0.6), numeric(), w, -3L)), message = negative),
    list(call = quote(rand_gen_ev(0L, 2L, numeric(), numeric(), w, -3L)), message = dims),
    list(call = quote(rand_gen_ev(-2L, 2L, c(0.3, 0.6), numeric(), w, 0L)), message = negative),
    list(call = quote(rand_gen_ev_2(2L, 2L, c(0.3, 0.6), -1L)), message = negative),
    list(call = quote(rand_gen_ev_2(-2L, 2L, c(0.3, 0.6), 0L)), message = negative),
    list(call = quote(rand_gen_ev_2(-2L, 2L, numeric(), -1L)), message = dims)
  )
  set.seed(13)
  before <- .Random.seed
  for (cs in cases) {
    e <- caught(eval(cs$call))
    expect_identical(conditionMessage(e), cs$message, label = deparse(cs$call))
    expect_false(inherits(e, "C++Error"))
  }
  expect_identical(.Random.seed, before)
})

test_that("thousands of failing calls leak nothing and leave the stream alone", {
  w <- matrix(0.5, 2, 2)
  fail_all <- function(times) {
    for (i in seq_len(times)) {
      caught(rand_gen_2(-5L, 2L, c(0.3, 0.6)))
      caught(rand_gen_ev_2(3L, 2L, c(0.3, 0.6), -2L))
      caught(rand_gen(-5L, 2L, numeric(), numeric(), w))
      caught(rand_gen_ev(2L, 2L, c(0.3, 0.6), 0.5, w, 1L))
      caught(rand_gen_ev_2(3L, 2L, c(0.3, 0.6), 0L))
    }
  }
  cells <- function() sum(gc()[, 1])
  # The first rounds compile the loop and set up R's caches.
  expect_no_warning(fail_all(100))
  fail_all(100)
  set.seed(14)
  seed <- .Random.seed
  before <- cells()
  fail_all(2000)
  # A leak of one object per failing call would be 10 000 cells at least.
  expect_lt(cells() - before, 1000)
  expect_identical(.Random.seed, seed)
  fail_all(10)
  after_failures <- rand_gen_2(3L, 2L, c(0.3, 0.6))
  set.seed(14)
  expect_identical(after_failures, rand_gen_2(3L, 2L, c(0.3, 0.6)))
})

test_that("cells with w a hair away from f(u) or u f'(u) follow the exact comparisons", {
  # Exercises the estimates that spare exact evaluations: w is put at the
  # exact f(u) or u f'(u), nudged by relative amounts from 2^-10 to 2^-60,
  # for parameters and factors over wide ranges.
  set.seed(31)
  n <- 40L
  u <- c(runif(n / 2), 10^runif(n / 4, -300, 0), 1 - 10^runif(n / 4, -16, -1))
  for (fam in c(2L, 4L, 1L, 3L)) {
    theta <- c(runif(3), runif(3, -3, 3), 10^runif(2, -12, 2), -10^runif(2, -12, 2),
               1 + c(-1, 1) * 10^runif(2, -16, -1), 1, 1 / 256, 1 / 512)
    d <- length(theta)
    w <- matrix(runif(n * d), n, d)
    nudges <- c(0, 2^-(10:60), -2^-(10:60))
    for (i in seq_len(n)) for (j in seq_len(d)) {
      at <- if ((i + j) %% 2) gen(u[i], 2L, theta[j], fam) else u[i] * gen(u[i], 1L, theta[j], fam)
      if ((i * j) %% 4 != 0) w[i, j] <- at * (1 + sample(nudges, 1))
    }
    expect_identical(rand_gen(n, fam, theta, u, w), sample_in_r(n, fam, theta, u, w),
                     label = paste("family", fam))
  }
})

test_that("block maxima of nearly equal, negative and non-finite cells are exact", {
  # Linear family with w = NaN: every cell is its u, so the blocks hold
  # chosen values.
  set.seed(32)
  for (m in c(1L, 2L, 3L, 8L)) {
    n <- 30L
    base <- sample(c(0.3, 0.9999, 1e-200, 2.5e-308, 5e-324, 0, 1, 3), n * m, replace = TRUE)
    u <- base * (1 + sample(c(0, 2^-(15:53), -2^-(15:53)), n * m, replace = TRUE))
    u[sample(n * m, n)] <- c(-0.5, -0, NaN, Inf, -Inf, -1e-300)
    w <- matrix(NaN, n * m, 2)
    expect_identical(rand_gen_ev(n, 1L, c(0.3, 0.7), u, w, m),
                     block_max_in_r(n, 1L, c(0.3, 0.7), u, w, m), label = paste("m =", m))
  }
})

test_that("an interrupt ends a long call cleanly and the next calls are unchanged", {
  rscript <- file.path(R.home("bin"), "Rscript")
  skip_if_not(file.exists(rscript) && .Platform$OS.type == "unix")
  # A child R interrupted three times in a call that would take minutes;
  # the first rounds also warm up R's condition handling, so memory is
  # compared over the last one.
  ready <- file.path(tempdir(), paste0("interrupt-ready-", 1:3))
  result <- tempfile()
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(Trellisk)",
    "call <- function(...) .Call('Trellisk_randGen_ev_CPP_2', ..., PACKAGE = 'Trellisk')",
    "cells <- function() sum(gc()[, 1])",
    "set.seed(1); a <- call(2L, 2L, c(0.3, 0.6), 50L)",
    "got <- character()",
    sprintf("for (f in %s) {", paste(deparse(ready), collapse = "")),
    "  before <- cells()",
    "  writeLines(as.character(Sys.getpid()), f)",
    "  got <- c(got, tryCatch({ call(1000L, 2L, c(0.3, 0.6), 10000000L); 'finished' },",
    "                         interrupt = function(e) 'interrupted'))",
    "}",
    "grown <- cells() - before",
    "set.seed(1); b <- call(2L, 2L, c(0.3, 0.6), 50L)",
    sprintf("writeLines(c(got, identical(a, b), grown < 1000), %s)", deparse(result))
  ), script)
  system2(rscript, c("--vanilla", shQuote(script)), wait = FALSE, stdout = FALSE, stderr = FALSE)
  deadline <- Sys.time() + 60
  pid <- NA
  for (f in ready) {
    while (!file.exists(f) && Sys.time() < deadline) Sys.sleep(0.05)
    if (!file.exists(f)) break
    Sys.sleep(0.3)
    pid <- as.integer(readLines(f))
    tools::pskill(pid, tools::SIGINT)
  }
  while (!file.exists(result) && Sys.time() < deadline) Sys.sleep(0.05)
  if (!file.exists(result) && !is.na(pid)) tools::pskill(pid, tools::SIGKILL)
  skip_if(is.na(pid), "the child R process did not start")
  expect_identical(readLines(result), c(rep("interrupted", 3), "TRUE", "TRUE"))
})
