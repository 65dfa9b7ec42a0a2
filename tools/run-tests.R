# Runs the testthat suite against the installed package and ends with a
# plain "N passed, N failed" line; exits non-zero on any failure or error.
suppressPackageStartupMessages(library(testthat))
# A developer's run: tests that CRAN's machines should skip (a local cluster
# of R processes, for one) run here.
Sys.setenv(NOT_CRAN = "true")
# TRELLISK_TEST_EXCLUDE, a regular expression, leaves out the test files
# whose names (without "test-" and ".R") match it.
exclude <- Sys.getenv("TRELLISK_TEST_EXCLUDE")
# TRELLISK_TEST_JOBS files run at once, each in a forked R process (most of
# the suite is single-threaded R, so two cores nearly halve the wall time).
# The parent never loads the package, so no child inherits a started
# OpenMP team; valgrind and platforms without fork() run them in turn.
jobs <- suppressWarnings(as.integer(Sys.getenv("TRELLISK_TEST_JOBS", "2")))
if (is.na(jobs) || jobs < 1L || .Platform$OS.type != "unix" ||
    nzchar(Sys.getenv("TRELLISK_UNDER_VALGRIND"))) {
  jobs <- 1L
}

names <- sub("^test-(.*)\\.R$", "\\1", list.files("tests/testthat", "^test-.*\\.R$"))
if (nzchar(exclude)) names <- names[!grepl(exclude, names)]
# The library's long checks first, so that they overlap the rest.
slow <- c("gctorture", "fuzz", "leaks")
names <- c(intersect(slow, names), setdiff(names, slow))

run_one <- function(name) {
  test_dir("tests/testthat", package = "Trellisk", load_package = "installed",
           filter = paste0("^", gsub("([.+])", "\\\\\\1", name), "$"),
           stop_on_failure = FALSE, reporter = "summary")
}

if (jobs == 1L) {
  results <- lapply(names, function(name) as.data.frame(run_one(name)))
} else {
  # Each child writes its report to a file of its own, printed here in the
  # files' order once it is done, so reports never interleave.
  logs <- file.path(tempdir(), paste0("test-", names, ".log"))
  results <- parallel::mclapply(seq_along(names), function(i) {
    con <- file(logs[i], open = "wt")
    sink(con)
    sink(con, type = "message")
    on.exit({
      sink(type = "message")
      sink()
      close(con)
    })
    as.data.frame(run_one(names[i]))
  }, mc.cores = jobs, mc.preschedule = FALSE)
  for (i in seq_along(names)) {
    if (file.exists(logs[i])) cat(readLines(logs[i]), sep = "\n")
    if (inherits(results[[i]], "try-error")) {
      cat("Error running test-", names[i], ".R: ", results[[i]], "\n", sep = "")
    }
  }
  crashed <- vapply(results, inherits, NA, "try-error") | vapply(results, is.null, NA)
  results[crashed] <- list(data.frame(passed = 0L, failed = 1L, error = TRUE))
}
results <- do.call(rbind, lapply(results, function(r) {
  if (!nrow(r)) return(NULL)
  r[, c("passed", "failed", "error")]
}))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$passed)
cat(sprintf("\n%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0L) 1L else 0L)
