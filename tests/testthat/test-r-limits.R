# Requests too large for the memory there is are refused before anything
# large is made, with what they would need and what to do instead;
# degenerate data give NA with a warning rather than a formula's NaN; and a
# time limit inside the library's loops is an error that R code can catch.

test_that("large requests are refused up front, saying what to do instead", {
  set.seed(91)
  small <- rtrellisk_ev(50, c(a = 0.4, b = 0.6, c = 0.8, d = 0.7), "linear", block = Inf)
  fit <- fit_trellisk(small, "linear")
  # Too few rows for any pair, said before any pair is looked at.
  expect_error(fit_trellisk(matrix(runif(6000), 2), "linear"),
               "^`x` has 2 rows, fewer than `min_rows` = 3, so no pair can have an estimate")
  old <- options(Trellisk.memory = 1e8)
  on.exit(options(old))
  cases <- list(
    list(quote(tail_dependence_model(rep(0.5, 1e6), "linear")),
         "^tail_dependence_model\\(\\) of 1000000 coordinates \\(499,999,500,000 pairs\\) would need .* TB, more than the 100 MB of memory available; use fewer coordinates$"),
    list(quote(tail_dependence(matrix(runif(4e4), 2), cov = "diagonal")),
         "^tail_dependence\\(\\) of 20000 columns \\(199,990,000 pairs\\) would need .* GB, .*; use fewer columns$"),
    list(quote(fit_trellisk(matrix(runif(5000 * 200), 5000), "linear")),
         "^the fit of 200 columns \\(19,900 pairs\\) over n = 5000 observations, .* would need .* MB, .*; use fewer columns, or fewer observations$"),
    list(quote(simulate(fit, nsim = 1e7)),
         "^simulate\\(\\) of 10,000,000 samples of 50 x 4 would need 16 GB, .*; use a smaller nsim, or simulate in batches$")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]])[1])
})

test_that("degenerate data give NA with a warning, or are refused", {
  set.seed(92)
  u <- runif(200)
  same <- cbind(a = u, b = u, c = u, d = u)
  expect_warning(fit <- fit_trellisk(same, "sine", margins = "uniform"),
                 "the one-factor test is not defined here: it has no degrees of freedom")
  expect_true(is.na(fit$test$p.value) && all(is.na(fit$test$parameter)))
  x <- rtrellisk_ev(200, c(0.3, 0.5, 0.7), "linear", block = Inf)
  for (weights in c("diagonal", "full")) {
    expect_warning(three <- fit_trellisk(x, "linear", weights = weights),
                   "no degrees of freedom \\(3 pairs for 3 free loadings\\)")
    expect_true(is.na(three$test$p.value))
    expect_true(all(is.finite(three$std.error)))
  }
  for (value in c(0, 0.5)) {
    expect_error(tail_dependence(unname(cbind(runif(50), value)), margins = "uniform"),
                 "at least 2 distinct values in every column, but column 2 \\(V2\\) is constant")
  }
})

test_that("a process limit is the memory available", {
  skip_on_os("windows")
  skip_if(Sys.which("bash") == "")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(Trellisk)",
    "x <- matrix(runif(4e4), 2)",
    "r <- tryCatch(tail_dependence(x, cov = 'diagonal'), error = conditionMessage)",
    "cat(r, '\\n')"
  ), script)
  old <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  on.exit(if (is.na(old)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old))
  # 3 GB of address space: R itself takes a few hundred MB of it.
  out <- suppressWarnings(system2("bash", c("-c", shQuote(paste(
    "ulimit -v 3000000 &&", shQuote(file.path(R.home("bin"), "Rscript")), "--vanilla",
    shQuote(script)))), stdout = TRUE, stderr = TRUE))
  expect_match(paste(out, collapse = "\n"),
               "would need .* GB, more than the [0-9.]+ GB of memory available; use fewer columns")
})

test_that("a time limit inside the library is an error that can be caught", {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(Trellisk)",
    "limited <- function(expr) tryCatch({ setTimeLimit(elapsed = 0.5, transient = TRUE); expr },",
    "  error = function(e) conditionMessage(e), interrupt = function(i) 'interrupted',",
    "  finally = setTimeLimit())",
    "x <- matrix(runif(50 * 4000), 50)",
    "cat(limited(rtrellisk_ev(1, c(0.5, 0.5), 'linear', .Machine$integer.max)), '\\n')",
    "cat(limited(tail_dependence(x, cov = 'diagonal')), '\\n')",
    "cat(limited(fit_trellisk(x, 'linear')), '\\n')",
    "cat('done\\n')"
  ), script)
  child <- run_r_child(script, timeout = 120)
  expect_identical(child$status, 0L)
  expect_identical(child$stdout, c(rep("reached elapsed time limit ", 3), "done"))
})
