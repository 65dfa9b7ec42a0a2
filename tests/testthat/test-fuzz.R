# Thousands of calls of every entry point with arguments of every kind. The
# calls run in a child R process: if one of them crashed R, the child's exit
# status and missing summary show it here. Under valgrind (make check-memory)
# the fuzz runs in this process, fewer calls, so that the memory checker
# sees every call. Both loops take minutes, so CRAN's checks skip them;
# make test and make check-memory run them (tools/run-tests.R sets
# NOT_CRAN).
fuzz_calls <- as.integer(Sys.getenv("TRELLISK_FUZZ_CALLS", "3000"))
fuzz_in_process <- nzchar(Sys.getenv("TRELLISK_FUZZ_IN_PROCESS"))

check_fuzz_summary <- function(summary) {
  available <- Filter(entry_available, names(hostile_entries))
  expect_setequal(names(summary), available)
  for (name in names(summary)) {
    s <- summary[[name]]
    expect(length(s$problems) == 0L,
           sprintf("%s:\n%s", name, paste(s$problems, collapse = "\n")))
    expect_identical(sum(s$outcomes), fuzz_calls)
    # Both ways out are exercised in earnest (an entry without arguments
    # has nothing to refuse).
    expect_gt(s$succeeded, fuzz_calls / 20)
    if (length(hostile_entries[[name]]$kinds)) expect_gt(fuzz_calls - s$succeeded, fuzz_calls / 20)
  }
}

test_that("the fuzz in this process returns or fails as documented", {
  skip_if_not(fuzz_in_process)
  skip_on_cran()
  messages <- captured_messages(summary <- fuzz_run(fuzz_calls))
  expect_false(any(grepl("stack imbalance", messages)))
  check_fuzz_summary(summary)
})

test_that("no argument crashes R, and every call returns or fails as documented", {
  skip_if(fuzz_in_process)
  skip_on_cran()
  out <- tempfile("fuzz-", fileext = ".rds")
  child <- run_r_child(test_path("fuzz-child.R"),
                       c(normalizePath(test_path(".")), out, fuzz_calls))
  report <- paste(c(child$stdout, child$stderr), collapse = "\n")
  expect(identical(child$status, 0L) && file.exists(out),
         sprintf("the fuzz child ended with status %s:\n%s", child$status, report))
  expect_false(any(grepl("stack imbalance", child$stderr)), label = report)
  skip_if_not(file.exists(out))
  summary <- readRDS(out)
  check_fuzz_summary(summary)
})

test_that("the model behind the fuzz agrees with the frame on known calls", {
  gen_entry <- hostile_entries$Trellisk_generatorCPP
  expect_identical(model_call(gen_entry, list(c(0.5, 1), 2L, 0.5, "a"))$error, msg_incompatible)
  expect_identical(model_call(gen_entry, list("a", 2L, 0.5, 1:2))$error, msg_single)
  expect_identical(model_call(gen_entry, list(0.5, 2L, 0.5, new.env()))$error, msg_single)
  expect_null(model_call(gen_entry, list(0.5, 2L, 0.5, factor("a")))$error)
  m <- forged_matrix(1:6 / 10, c(1000L, 1000L))
  expect_identical(dim(m), c(1000L, 1000L))
  expect_length(m, 6L)
  expect_identical(model_convert(m, "matrix")$error, msg_not_matrix)
  expect_identical(model_convert(matrix(1:6, 2), "matrix")$value$nrow, 2L)
  expect_identical(model_convert(data.frame(a = 1), "matrix")$error, msg_incompatible)
})

test_that("the model of the samplers predicts their refusals and shapes", {
  s1 <- hostile_entries$Trellisk_randGenCPP
  ev <- hostile_entries$Trellisk_randGen_ev_CPP
  ev2 <- hostile_entries$Trellisk_randGen_ev_CPP_2
  w <- matrix(0.5, 4, 2)
  expect_match("`factorU` has 0 values; 3 are needed (nSamples)",
               model_call(s1, list(3L, 1L, c(0.5, 0.5), numeric(), w))$plan$expect)
  expect_identical(model_call(s1, list(3L, 1L, c(0.5, 0.5), 1:3, w))$plan$shape, c(3, 2))
  expect_identical(model_call(s1, list(NA, 1L, numeric(), 1:3, w))$plan$expect,
                   hostile_size_errors[["dims"]])
  expect_match("`factorU` has 3 values; 4 are needed (nSamples * blockSize)",
               model_call(ev, list(2L, 1L, 0.5, 1:3, w, 2L))$plan$expect)
  expect_match("`blockSize` is 0; every sample needs at least 1 draw",
               model_call(ev2, list(2L, 1L, 0.5, 0L))$plan$expect)
  expect_identical(model_call(ev2, list(2L, 1L, c(0.5, 0.5), 3L))$plan$draws, 18)
  # Work a successful call would do is what keeps the fuzz small.
  expect_false(cheap_call(model_call(ev2, list(.Machine$integer.max, 1L, numeric(), 1L))))
  expect_true(cheap_call(model_call(ev2, list(.Machine$integer.max, 1L, runif(16384), 1L))))
})

test_that("the model of the pairwise entries predicts their refusals, shapes and statuses", {
  pw <- hostile_entries$Trellisk_pairwiseTailCPP
  pc <- hostile_entries$Trellisk_pairwiseCovCPP
  # From the last argument to the first: minRows, then ranks, then x.
  expect_identical(model_call(pw, list(list(1), c(1, 2), "a"))$error, msg_incompatible)
  expect_identical(model_call(pw, list(list(1), c(1, 2), 2L))$error, msg_single)
  expect_identical(model_call(pc, list(list(1), 1L, 2L, 1))$error, msg_incompatible)
  limit <- hostile_max_columns
  for (entry in list(pw, pc)) {
    expect_match(sprintf("pseudoObs has %d columns; at most %d are supported", limit + 1L, limit),
                 model_call(entry, list(too_wide(), 1L, 2L, 1)[seq_along(entry$kinds)])$plan$expect)
  }
  expect_identical(model_call(pw, list(matrix(0.5, 3, 1), 1L, 2L))$plan$shape, c(0, 4))
  expect_identical(model_call(pc, list(matrix(0.5, 3, 4), 0L, NA, 1))$plan$shape, c(6, 6))
  expect_match("vector is too large", model_call(pc, list(matrix(0.5, 1, 16384), 1L, 2L, 1))$plan$expect)
  expect_false(cheap_call(model_call(pw, list(matrix(0.5, 1, 3000), 1L, 2L))))
  # Common rows (1, 4), (1, 3) and (1, 2); the second column is constant
  # on the first pair's rows and the first on the third's.
  x <- cbind(c(1, NA, 2, 3), c(5, 5, NA, 5), c(1, 2, 3, NaN))
  expect_identical(pairwise_in_r(x, 2L), list(rows = c(2, 2, 2), status = c(3, 0, 2)))
  # minRows below 1, NA among them, acts as 1.
  for (few in list(NA, -5L, 0.5)) expect_identical(pairwise_in_r(x, few), pairwise_in_r(x, 1L))
  expect_identical(pairwise_in_r(x, 3L)$status, c(1, 1, 1))
})

test_that("the model of the fit's objective, start and sandwich predicts their refusals and sizes", {
  obj <- hostile_entries$Trellisk_fitObjectiveCPP
  st <- hostile_entries$Trellisk_fitStartCPP
  sw <- hostile_entries$Trellisk_fitSandwichCPP
  # From the last argument to the first.
  expect_identical(model_call(obj, list(list(1), c(1, 2), "a"))$error, msg_incompatible)
  expect_identical(model_call(st, list(list(1), c(1, 2), 1:2))$error, msg_single)
  expect_identical(model_call(sw, list(list(1), 0.5, 1, c(0.5, 0.5)))$error, msg_not_matrix)
  # The count of loadings is refused before any argument too short.
  limit <- hostile_max_columns
  expect_match(sprintf("`loadings` has %d values; at most %d are supported", limit + 1L, limit),
               model_call(obj, list(numeric(), numeric(), rep(0.5, limit + 1L)))$plan$expect)
  expect_match("`estimates` has 2 values; 3 are needed (one per pair of columns)",
               model_call(st, list(c(1, 2), numeric(), 3L))$plan$expect)
  expect_match("`moments` has 6 columns; 7 are needed (n + d)",
               model_call(sw, list(1:3, 1:3, 1:3, matrix(0, 4, 6)))$plan$expect)
  # Negative or NA columns: an empty start.
  for (columns in list(-3L, NA, NaN)) {
    expect_identical(model_call(st, list(numeric(), numeric(), columns))$plan$length, 0)
  }
  # NaN and NA flags are free ones; flags past the loadings are not read.
  expect_identical(model_call(sw, list(runif(6), runif(4), c(1, 0, NaN, NA, 1), matrix(0, 2, 6)))$plan$sizes$f,
                   3L)
  expect_false(cheap_call(model_call(st, list(runif(4950), runif(4950), 100L))))
  # The judge of the objective sees a gradient off in its last digits.
  args <- list(estimates = c(0.3, NA, 0.5), weights = c(2, 0, 0.5), loadings = c(0.4, 0.8, 0.6))
  right <- do.call(fit_objective_in_r, args)
  expect_length(fit_solve_problems(obj, args, right), 0L)
  expect_length(fit_solve_problems(obj, args, right * c(1, 1, 1 + 1e-9, 1)), 1L)
})
