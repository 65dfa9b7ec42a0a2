# Tables of refused calls: each case is list(call, pattern), and the call
# must fail with a message that matches the pattern. `check(e, label)` adds
# what a table asks of every error besides; by default that it comes
# without a call, as the package's own refusals do. Messages on the way (the
# default covariance's choice) are not what a table is about.
expect_refusals <- function(cases, check = NULL, env = parent.frame()) {
  if (is.null(check)) {
    check <- function(e, label) {
      expect_null(conditionCall(e), label = paste("the call of the error from", label))
    }
  }
  for (cs in cases) {
    label <- deparse(cs[[1]], width.cutoff = 200L)
    e <- tryCatch({ suppressMessages(eval(cs[[1]], env)); NULL }, error = function(e) e)
    if (is.null(e)) {
      fail(paste("no error from", label))
      next
    }
    expect_match(conditionMessage(e), cs[[2]], label = label)
    check(e, label)
  }
}
