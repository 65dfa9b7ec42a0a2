# Every object the library makes or coerces must be protected while it
# allocates: under gctorture() a collection runs at every allocation, so an
# unprotected object is reclaimed and its memory reused at once.

# Under valgrind (make check-memory) these add nothing: R's collector does
# not hand freed objects back to malloc, so valgrind cannot see their reuse,
# and a collection at every allocation would take most of the run.
under_valgrind <- nzchar(Sys.getenv("TRELLISK_UNDER_VALGRIND"))

tortured <- function(expr) {
  gctorture(TRUE)
  on.exit(gctorture(FALSE))
  tryCatch(expr, error = identity)
}

for (entry in hostile_entries) {
  test_that(sprintf("%s under gctorture gives what it gives without", entry$name), {
    skip_if_not(entry_available(entry$name))
    skip_if(under_valgrind)
    for (args in list(valid_arguments(entry), coerced_arguments(entry))) {
      set.seed(8)
      plain <- call_entry(entry, args)
      after_plain <- .Random.seed
      set.seed(8)
      torture <- tortured(call_entry(entry, args))
      expect_identical(torture, plain)
      expect_identical(.Random.seed, after_plain)
    }
  })

  # An entry point without arguments has no way to fail.
  cases <- unlist(failing_calls(entry), recursive = FALSE)
  if (length(cases)) test_that(sprintf("%s fails under gctorture as it fails without", entry$name), {
    skip_if_not(entry_available(entry$name))
    skip_if(under_valgrind)
    for (case in cases) {
      plain <- caught(call_entry(entry, case$args))
      torture <- tortured(call_entry(entry, case$args))
      expect_match(conditionMessage(torture), case$message)
      expect_identical(conditionMessage(torture), conditionMessage(plain))
      expect_identical(class(torture), class(plain))
    }
  })
}
