# Runs the testthat suite against the installed package and ends with a
# plain "N passed, N failed" line; exits non-zero on any failure or error.
suppressPackageStartupMessages(library(testthat))
# A developer's run: tests that CRAN's machines should skip (a local cluster
# of R processes, for one) run here.
Sys.setenv(NOT_CRAN = "true")
# TRELLISK_TEST_EXCLUDE, a regular expression, leaves out the test files
# whose names (without "test-" and ".R") match it.
exclude <- Sys.getenv("TRELLISK_TEST_EXCLUDE")
results <- as.data.frame(test_dir("tests/testthat", package = "Trellisk",
                                  load_package = "installed",
                                  filter = if (nzchar(exclude)) exclude, invert = TRUE,
                                  stop_on_failure = FALSE, reporter = "summary"))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$passed)
cat(sprintf("\n%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0L) 1L else 0L)
