# The failure path evaluates R code in the global environment (sys.calls
# for the condition's call, stop to raise it); what user code put there
# must not crash R nor turn a failure into a result.

test_that("an R error while building the condition is raised, not a crash", {
  # Run in a child R: a regression here aborts the process.
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(Trellisk)",
    "sys.calls <- function() stop('sys.calls is masked here')",
    "set.seed(5); before <- .Random.seed",
    "for (i in 1:3) {",
    "  e <- tryCatch(.Call('Trellisk_generatorCPP', 0.5, 2L, 0.5, 'x', PACKAGE = 'Trellisk'),",
    "                error = function(e) e)",
    "  cat(class(e)[1], conditionMessage(e), sep = ': ', fill = TRUE)",
    "}",
    "cat('stream kept:', identical(.Random.seed, before), fill = TRUE)",
    "rm(sys.calls)",
    "e <- tryCatch(.Call('Trellisk_generatorCPP', 0.5, 2L, 0.5, 'x', PACKAGE = 'Trellisk'),",
    "              error = function(e) e)",
    "cat(class(e)[1], conditionMessage(e), sep = ': ', fill = TRUE)"
  ), script)
  child <- run_r_child(script)
  expect_identical(child$status, 0L, label = paste(child$stderr, collapse = "\n"))
  expect_identical(child$stdout, c(rep("simpleError: sys.calls is masked here", 3),
                                   "stream kept: TRUE",
                                   "Rcpp::not_compatible: not compatible with requested type"))
})

test_that("a stop() of the global environment that returns still fails the call", {
  env <- globalenv()
  assign("stop", function(...) 42, envir = env)
  on.exit(rm("stop", envir = env))
  e <- caught(gen(0.5, 2L, 0.5, NULL))
  rm("stop", envir = env)
  on.exit()
  expect_s3_class(e, "error")
  expect_identical(conditionMessage(e), msg_single)
})

test_that("a matrix whose \"dim\" misdescribes its vector is no matrix", {
  # R refuses to set such a "dim"; unserialize() restores it unchecked.
  forged <- list(forged_matrix(c(0.2, 0.4, 0.6, 0.8), c(3L, 2L)),
                 forged_matrix(runif(6), c(-2L, -3L)),
                 forged_matrix(runif(6), c(NA, 2L)))
  for (m in forged) {
    if (entry_available("Trellisk_randGenCPP")) {
      e <- caught(native("Trellisk_randGenCPP", 3L, 1L, c(0.3, 0.6), c(0.1, 0.5, 0.9), m))
      expect_identical(class(e), c("Rcpp::not_a_matrix", "C++Error", "error", "condition"))
      expect_identical(conditionMessage(e), msg_not_matrix)
    }
    if (entry_available("Trellisk_estimCov_ev_CPP")) {
      e <- caught(native("Trellisk_estimCov_ev_CPP", m))
      expect_identical(conditionMessage(e), msg_not_matrix)
    }
  }
  skip_if_not(entry_available("Trellisk_randGenCPP"))
  # The same values with a true "dim" pass.
  expect_identical(dim(native("Trellisk_randGenCPP", 3L, 1L, c(0.3, 0.6), c(0.1, 0.5, 0.9),
                              matrix(runif(6), 3L, 2L))), c(3L, 2L))
})
