# Ten thousand failing calls of each kind must leave nothing behind: no
# growth of R's heap (objects kept alive by a skipped release), of the
# process (C++ objects skipped by a long jump), no protection-stack
# imbalance, and R's random stream where it stood.
leak_repeats <- as.integer(Sys.getenv("TRELLISK_LEAK_REPEATS", "10000"))

repeat_failing <- function(entry, case, times) {
  for (i in seq_len(times)) {
    e <- tryCatch(call_entry(entry, case$args), error = identity)
    if (!grepl(case$message, conditionMessage(e))) {
      stop(sprintf("%s failed with '%s', expected '%s'", entry$name, conditionMessage(e), case$message))
    }
  }
}

# The loops take minutes, so CRAN's checks skip them (skip_on_cran(), and
# the warm-up below with them); make test and make check-memory run them
# (tools/run-tests.R sets NOT_CRAN).
long_loops <- interactive() || isTRUE(as.logical(Sys.getenv("NOT_CRAN", "false")))

# R's heap and the C heap grow during the first thousands of calls whatever
# the calls; all kinds of failure are run once before anything is measured.
if (long_loops) {
  for (entry in Filter(function(e) entry_available(e$name), hostile_entries)) {
    for (case in unlist(failing_calls(entry), recursive = FALSE)) repeat_failing(entry, case, 500L)
  }
}

for (entry in hostile_entries) {
  cases <- failing_calls(entry)
  for (kind in names(cases)) {
    test_that(sprintf("%s: %d failing calls (%s) leave nothing behind", entry$name, leak_repeats, kind), {
      skip_on_cran()
      skip_if_not(entry_available(entry$name))
      set.seed(99)
      # The calls of a kind are shared among its cases.
      each <- ceiling(leak_repeats / length(cases[[kind]]))
      for (case in cases[[kind]]) repeat_failing(entry, case, each %/% 10L)  # warm up
      seed <- .Random.seed
      heap <- r_heap_bytes()
      resident <- resident_bytes()
      messages <- captured_messages(
        for (case in cases[[kind]]) repeat_failing(entry, case, each)
      )
      heap_growth <- r_heap_bytes() - heap
      resident_growth <- resident_bytes() - resident
      expect_lt(heap_growth, 2^19)
      if (!is.na(resident)) expect_lt(resident_growth, 2^20)
      expect_false(any(grepl("stack imbalance", messages)), label = paste(messages, collapse = "\n"))
      expect_identical(.Random.seed, seed)
    })
  }
}

test_that("a warning turned into an error in a coercion leaves nothing behind", {
  skip_on_cran()
  entry <- hostile_entries$Trellisk_generatorCPP
  case <- list(args = list(0.5, 2L, 0.5, 1 + 2i), message = "imaginary parts discarded")
  old <- options(warn = 2)
  on.exit(options(old))
  repeat_failing(entry, case, 2000L)
  heap <- r_heap_bytes()
  resident <- resident_bytes()
  set.seed(4)
  seed <- .Random.seed
  messages <- captured_messages(repeat_failing(entry, case, leak_repeats))
  expect_lt(r_heap_bytes() - heap, 2^19)
  if (!is.na(resident)) expect_lt(resident_bytes() - resident, 2^20)
  expect_false(any(grepl("stack imbalance", messages)))
  expect_identical(.Random.seed, seed)
})

test_that("the leak measures see a leak", {
  # The smallest leak guarded against above: one short vector kept alive
  # in each of ten thousand calls (a coerced argument whose release was
  # skipped) must exceed the heap bound.
  kept <- vector("list", 10000L)
  heap <- r_heap_bytes()
  for (i in seq_len(10000L)) kept[[i]] <- c(0.5, 0.5)
  expect_gt(r_heap_bytes() - heap, 2^19)
})
