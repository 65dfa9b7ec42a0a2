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
  # 500 MB available: 144 MB of it may be used.
  old <- options(Trellisk.memory = 5e8)
  on.exit(options(old))
  cases <- list(
    list(quote(tail_dependence_model(rep(0.5, 1e6), "linear")),
         "^tail_dependence_model\\(\\) of 1000000 coordinates \\(499,999,500,000 pairs\\) would need .* TB, more than the 144 MB that can safely be used of the 500 MB of memory available; use fewer coordinates$"),
    list(quote(tail_dependence(matrix(runif(4e4), 2), cov = "diagonal")),
         "^tail_dependence\\(\\) of 20000 columns \\(199,990,000 pairs\\) would need .* GB, .*; use fewer columns$"),
    list(quote(fit_trellisk(matrix(runif(5000 * 200), 5000), "linear")),
         "^the fit of 200 columns \\(19,900 pairs\\) over n = 5000 observations, .* would need .* MB, .*; use fewer columns, or fewer observations$"),
    list(quote(simulate(fit, nsim = 1e7)),
         "^simulate\\(\\) of 10,000,000 samples of 50 x 4 would need 22.7 GB, .*; use a smaller nsim or fewer blocks, or simulate in batches$")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]])[1])
})

test_that("each route is refused just below the memory its need asks for, and runs at it", {
  set.seed(93)
  memory_for <- Trellisk:::memory_for
  theta <- c(a = 0.4, b = 0.6, c = 0.8, d = 0.7, e = 0.5, f = 0.3)
  y <- rtrellisk_ev(60, theta, "linear", block = Inf)
  gapped <- y
  gapped[1:40, 1] <- NA
  fit <- fit_trellisk(y, "linear")
  old <- options(Trellisk.memory = NULL, Trellisk.threads = 1L)
  on.exit(options(old))
  # The call, the need its route's function gives for it, and the start of
  # its refusal.
  cases <- list(
    list(quote(tail_dependence(y, cov = "full")),
         Trellisk:::tail_full_need(6, 60, TRUE, FALSE, FALSE, 1, 6), "the full covariance of 15 pairs"),
    list(quote(tail_dependence(y, "uniform", cov = "full")),
         Trellisk:::tail_full_need(6, 60, FALSE, FALSE, FALSE, 1, 6), "the full covariance of 15 pairs"),
    # Column a and another share at most 20 rows: some pair may be short.
    list(quote(tail_dependence(gapped, cov = "full")),
         Trellisk:::tail_full_need(6, 60, TRUE, TRUE, TRUE, 1, 6), "the full covariance of 15 pairs"),
    list(quote(tail_dependence(y, cov = "diagonal")),
         Trellisk:::tail_diagonal_need(6, 60, TRUE, FALSE, FALSE, 1), "tail_dependence() of 6 columns"),
    list(quote(tail_dependence(y[1:20, ], cov = "diagonal")),
         Trellisk:::tail_diagonal_need(6, 20, TRUE, FALSE, TRUE, 1), "tail_dependence() of 6 columns"),
    list(quote(fit_trellisk(y, "linear")),
         Trellisk:::fit_need(6, 60, "cov", TRUE, FALSE, FALSE, 1, 6), "the fit, which holds"),
    list(quote(fit_trellisk(y, "linear", weights = "full")),
         Trellisk:::fit_need(6, 60, "full", TRUE, FALSE, FALSE, 1, 6), "weights = \"full\""),
    list(quote(fit_trellisk(y[1:12, ], "linear")),
         Trellisk:::fit_need(6, 12, "streamed", TRUE, FALSE, TRUE, 1, 6, theta_copy = FALSE), "the fit of 6 columns"),
    list(quote(tail_dependence_model(theta, "linear")),
         Trellisk:::model_need(6, 6), "tail_dependence_model() of 6 coordinates"),
    list(quote(simulate(fit, nsim = 3)), Trellisk:::simulate_need(60, 6, 3), "simulate() of 3 samples"),
    list(quote(exceedance_count(fit, c(20, 20, 50, 50, 100, 100))),
         Trellisk:::exceedance_count_need(6, Trellisk:::exceedance_states(-log1p(-1 / 20)), 3, TRUE),
         "exceedance_count() over 6 columns with standard errors and 3 distinct periods"),
    list(quote(exceedance_count(theta, 20, family = "linear")),
         Trellisk:::exceedance_count_need(6, Trellisk:::exceedance_states(-log1p(-1 / 20)), 1, FALSE),
         "exceedance_count() over 6 columns")
  )
  for (cs in cases) {
    label <- deparse(cs[[1]])[1]
    options(Trellisk.memory = memory_for(cs[[2]]) * (1 - 1e-9))
    refusal <- tryCatch(suppressWarnings(eval(cs[[1]])), error = conditionMessage)
    expect_true(is.character(refusal) && startsWith(refusal, cs[[3]]) &&
                  grepl(" would need ", refusal, fixed = TRUE), label = label)
    options(Trellisk.memory = memory_for(cs[[2]]) * (1 + 1e-9))
    expect_error(suppressWarnings(eval(cs[[1]])), NA, label = label)
  }
  # No headroom was the fault: a full covariance of 331 stations (23.86 GB
  # for its doubles alone) on a 24 GB machine is refused, and the share is
  # said.
  options(Trellisk.memory = 24e9)
  big <- Trellisk:::format_bytes(Trellisk:::tail_full_need(331, 10, TRUE, FALSE, TRUE, 1))
  expect_error(tail_dependence(matrix(runif(3310), 10), cov = "full"),
               paste0("^the full covariance of 54,615 pairs would need ", big, ", more than the ",
                      "18.9 GB that can safely be used of the 24 GB of memory available; ",
                      "use cov = \"diagonal\""))
  expect_identical(Trellisk:::usable_memory(1e9), 0.8 * 1e9 - 256e6)
  expect_identical(Trellisk:::usable_memory(1e8), 0)
})

test_that("the default covariance is the variances alone where the full one is singular or large", {
  set.seed(94)
  old <- options(Trellisk.memory = NULL, Trellisk.threads = 1L)
  on.exit(options(old))
  # Small d with more rows than pairs keeps the full covariance, silently.
  y <- rtrellisk_ev(40, c(a = 0.4, b = 0.6, c = 0.8, d = 0.7), "linear", block = Inf)
  expect_no_message(td <- tail_dependence(y))
  expect_identical(td$covariance, "full")
  expect_identical(td, tail_dependence(y, cov = "full"))
  # 6 pairs from 6 rows: rank at most 5. One message, and the variances
  # that cov = "diagonal" gives.
  msgs <- character()
  short <- withCallingHandlers(suppressWarnings(tail_dependence(y[1:6, ])), message = function(m) {
    msgs <<- c(msgs, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  expect_identical(msgs, paste0("tail_dependence() computed the variances alone (cov = \"diagonal\"): ",
                                "the full covariance of the 6 pairs has rank at most 5 with 6 rows; ",
                                "ask for it with cov = \"full\"\n"))
  expect_identical(short, suppressWarnings(tail_dependence(y[1:6, ], cov = "diagonal")))
  expect_null(short$cov)
  # Asked for, it is computed all the same; the fit's routes never ask.
  expect_no_message(full <- suppressWarnings(tail_dependence(y[1:6, ], cov = "full")))
  expect_identical(dim(full$cov), c(6L, 6L))
  expect_no_message(suppressWarnings(fit_trellisk(y[1:6, ], "linear")))
  # Large: over a quarter of the memory available, though it would fit.
  need <- Trellisk:::tail_full_need(100, 5000, TRUE, FALSE, FALSE)
  options(Trellisk.memory = 3.9 * need)
  expect_message(cov <- Trellisk:::default_cov(100, 5000, TRUE, FALSE, FALSE),
                 paste0("the full covariance of the 4,950 pairs would need ",
                        Trellisk:::format_bytes(need), ", over a quarter of the .* of memory ",
                        "available; ask for it with cov = \"full\""))
  expect_identical(cov, "diagonal")
  options(Trellisk.memory = 4.1 * need)
  expect_no_message(cov <- Trellisk:::default_cov(100, 5000, TRUE, FALSE, FALSE))
  expect_identical(cov, "full")
  # Both reasons at once, as for a network of 331 stations and 10 years on a
  # 24 GB machine.
  options(Trellisk.memory = 24e9)
  big <- Trellisk:::format_bytes(Trellisk:::tail_full_need(331, 10, TRUE, FALSE, TRUE, 1))
  expect_message(td <- suppressWarnings(tail_dependence(matrix(runif(3310), 10))),
                 paste0("54,615 pairs has rank at most 9 with 10 rows and would need ", big,
                        ", over a quarter of the 24 GB of memory available; cov = \"full\" would ",
                        "be refused, as it needs more than the 18.9 GB that can safely be used"))
  expect_identical(td$covariance, "diagonal")
  expect_error(tail_dependence(y, cov = "none"), "`cov` must be one of \"auto\", \"full\", \"diagonal\"")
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
  # AddressSanitizer reserves terabytes of address space for its shadow
  # memory, which no address-space limit leaves it.
  skip_if(grepl("libasan", Sys.getenv("LD_PRELOAD")), "AddressSanitizer preloaded")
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
               "would need .* GB, more than the [0-9.]+ [kMG]?B that can safely be used of the [0-9.]+ GB of memory available; use fewer columns")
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
