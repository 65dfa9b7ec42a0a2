test_that("scalar arguments are coerced by R's own rules", {
  expect_identical(gen(1L, 2L, 0.25, 1L), 1)
  expect_identical(gen(0.5, 2L, 0.25, TRUE), gen(0.5, 2L, 0.25, 1L))
  expect_identical(gen(0.5, 2L, 0.5, 2.9), gen(0.5, 2L, 0.5, 2L))
  expect_identical(gen(0.5, 2.9, 0.5, 2L), gen(0.5, 2L, 0.5, 2L))
  expect_identical(gen(as.raw(1), 2L, 0.25, 1L), 1)
  expect_identical(gen(0.5 + 0i, 2L, 0.5, 2L), sqrt(0.5))
  expect_warning(v <- gen(0.5 + 1i, 2L, 0.5, 2L), "imaginary parts discarded")
  expect_identical(v, sqrt(0.5))
  # A double beyond the int range arrives as NA, i.e. exponential-power.
  expect_warning(v <- gen(0.5, 2L, 2, 1e10), "integer range")
  expect_identical(v, exp(-3 / 8))
  # Attributes of a scalar are dropped from the result.
  expect_null(attributes(gen(c(a = 0.5), 2L, matrix(0.5), 2L)))
})

test_that("unacceptable arguments give the frame's messages and classes", {
  classes <- c("Rcpp::not_compatible", "C++Error", "error", "condition")
  single <- "expecting a single value"
  incompatible <- "not compatible with requested type"
  cases <- list(
    list(args = list(c(0.5, 1), 2L, 0.5, 2L), message = single),
    list(args = list(0.5, 2L, 0.5, NULL), message = single),
    list(args = list(0.5, 2L, numeric(), 2L), message = single),
    list(args = list(0.5, 2L, 0.5, "1"), message = incompatible),
    list(args = list(0.5, list(1), 0.5, 2L), message = incompatible),
    list(args = list(0.5, 2L, sum, 2L), message = incompatible),
    list(args = list(letters, 2L, 0.5, 2L), message = single),
    # Several bad arguments: the last one in the list is reported.
    list(args = list(c(0.5, 1), 2L, 0.5, "a"), message = incompatible),
    list(args = list("a", 2L, 0.5, 1:2), message = single),
    list(args = list(NULL, "q", list(), NULL), message = single),
    list(args = list(NULL, "q", 1, 1), message = incompatible)
  )
  for (cs in cases) {
    e <- caught(do.call(gen, cs$args))
    expect_s3_class(e, "error")
    expect_identical(conditionMessage(e), cs$message)
    expect_identical(class(e), classes)
    expect_identical(names(unclass(e)), c("message", "call", "cppstack"))
    expect_identical(e$message, cs$message)
  }
})

test_that("R's random stream is untouched by calls, failing or not", {
  set.seed(42)
  before <- .Random.seed
  gen(0.5, 2L, 0.5, 2L)
  for (i in 1:50) caught(gen(1:2, 2L, 0.5, "x"))
  caught(gen(0.5, 2L, 0.5, NULL))
  expect_identical(.Random.seed, before)
  expect_identical(runif(3), {
    set.seed(42)
    runif(3)
  })
})

test_that("a warning turned into an error leaves the frame cleanly", {
  set.seed(3)
  before <- .Random.seed
  withr_warn <- options(warn = 2)
  on.exit(options(withr_warn))
  for (i in 1:20) expect_error(gen(0.5, 2L, 0.5, 1 + 2i), "imaginary parts")
  options(withr_warn)
  expect_identical(.Random.seed, before)
  expect_identical(gen(0.5, 2L, 0.5, 2L), sqrt(0.5))
})

test_that("every entry point is registered, with its arguments counted, and no other", {
  routines <- getDLLRegisteredRoutines("Trellisk")$.Call
  # The entries the fuzz and the leak checks cover are the registered ones.
  expect_setequal(names(routines), names(hostile_entries))
  counts <- vapply(names(hostile_entries), function(n) as.integer(routines[[n]]$numParameters), 0L)
  expect_identical(counts, lengths(lapply(hostile_entries, `[[`, "kinds")))
  expect_false(getLoadedDLLs()[["Trellisk"]][["dynamicLookup"]])
  sym <- asNamespace("Trellisk")[["Trellisk_pseudoObsCPP"]]
  expect_s3_class(sym, "NativeSymbolInfo")
  expect_identical(.Call(sym, matrix(c(3, 1, 2))), matrix(c(3, 1, 2) / 4))
  expect_error(.Call(sym), "Incorrect number of arguments \\(0\\), expecting 1")
})
