# Reproducible parallel simulation with R's own machinery: L'Ecuyer-CMRG
# streams per worker. The samplers draw only from R's stream, so a result
# depends on the stream a task starts from and on nothing else: the same on
# every run, and the same on any machine that runs the task.

simulate_once <- function(i) {
  y <- Trellisk::rtrellisk_ev(100, c(0.5, 0.7, 0.9), "linear", block = 10)
  td <- Trellisk::tail_dependence(y)
  c(stats::coef(td), stats::confint(td)[, 1])
}
environment(simulate_once) <- globalenv()

test_that("a PSOCK cluster with clusterSetRNGStream() repeats its results exactly", {
  skip_on_cran()
  old_seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old_seed)) assign(".Random.seed", old_seed, envir = globalenv())
          else if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv()),
          add = TRUE)

  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE, after = FALSE)
  # Workers must load this very build, from the same library. (Sending
  # .libPaths itself would set a serialised copy's paths, not the worker's.)
  set_paths <- function(paths) .libPaths(paths)
  environment(set_paths) <- globalenv()
  parallel::clusterCall(cl, set_paths, .libPaths())
  parallel::clusterEvalQ(cl, library(Trellisk))

  run <- function() {
    parallel::clusterSetRNGStream(cl, 123)
    parallel::parLapply(cl, 1:6, simulate_once)
  }
  first <- run()
  second <- run()
  expect_identical(first, second)
  expect_false(identical(first[[1]], first[[2]]))

  # The same tasks from the same streams in this process: parLapply gives
  # each of the two workers three consecutive tasks, the first worker the
  # seed's stream and the second the next stream.
  RNGkind("L'Ecuyer-CMRG")
  set.seed(123)
  stream1 <- .Random.seed
  here <- lapply(1:3, simulate_once)
  assign(".Random.seed", parallel::nextRNGStream(stream1), envir = globalenv())
  here <- c(here, lapply(4:6, simulate_once))
  expect_identical(here, first)
})

# What the thread tests compare, as plain numbers: the fit's moments (with
# and without gaps; the long columns come in several batches of pairs), the
# estimate and its full covariance, and the fit.
thread_results <- function(data) {
  moments <- function(u) .Call("Trellisk_fitMomentsCPP", u, 1L, data$w, data$g, PACKAGE = "Trellisk")
  td <- Trellisk::tail_dependence(data$y, cov = "full")
  fit <- Trellisk::fit_trellisk(data$y, "linear")
  list(moments = moments(data$u), gaps = moments(data$gappy),
       estimate = unname(stats::coef(td)), cov = unname(stats::vcov(td)),
       loadings = unname(stats::coef(fit)), vcov = unname(stats::vcov(fit)),
       statistic = unname(fit$test$statistic), p.value = fit$test$p.value)
}
environment(thread_results) <- globalenv()

# The names of the results that are not identical to `want`'s (a failure
# names them instead of printing matrices of a thousand columns).
differing <- function(got, want) {
  if (!is.list(got) || !identical(names(got), names(want))) return("all (not a list of results)")
  names(want)[!mapply(identical, got, want)]
}

thread_data <- function() {
  set.seed(22)
  gappy <- matrix(runif(150 * 20), 150)
  gappy[sample(length(gappy), 300)] <- NA
  list(y = Trellisk::rtrellisk_ev(150, seq(0.3, 0.9, length.out = 40), "linear", block = 10),
       u = .Call("Trellisk_pseudoObsCPP", matrix(runif(1000 * 35), 1000), PACKAGE = "Trellisk"),
       w = runif(595) + 0.5, g = runif(35), gappy = gappy)
}

# A child Rscript that reads the data, runs `lines` and saves `result`,
# under the environment variables `env` (name = value; "" unsets one). The
# child gives every region every thread asked for, however small its work,
# so that the parent's teams are real.
thread_child <- function(data_file, lines, env = character()) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c("library(Trellisk)", 'Sys.setenv(TRELLISK_THREAD_WORK = "0")',
               paste("thread_results <-", paste(deparse(thread_results), collapse = "\n")),
               sprintf('data <- readRDS("%s")', data_file), lines,
               sprintf('saveRDS(result, "%s", compress = FALSE)', out)), script)
  old <- Sys.getenv(names(env), unset = NA, names = TRUE)
  on.exit(for (name in names(old)) {
    if (is.na(old[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(old[name]))
  })
  for (name in names(env)) {
    if (nzchar(env[[name]])) do.call(Sys.setenv, as.list(env[name])) else Sys.unsetenv(name)
  }
  run <- run_r_child(script, timeout = 120)
  if (!identical(run$status, 0L) || !file.exists(out)) {
    stop("the child ended with status ", run$status, ":\n",
         paste(utils::tail(c(run$stdout, run$stderr), 15), collapse = "\n"), call. = FALSE)
  }
  readRDS(out)
}

test_that("results are the same to the bit on any thread count the runtime grants", {
  skip_on_cran()
  data <- thread_data()
  data_file <- tempfile(fileext = ".rds")
  saveRDS(data, data_file, compress = FALSE)
  old <- options(Trellisk.threads = 1L)
  on.exit(options(old))
  one <- thread_results(data)
  # A limit below the count asked for, a runtime that may start fewer
  # threads than asked (as many as the load leaves free), and plain counts.
  cases <- list(list(threads = 4, env = c(OMP_THREAD_LIMIT = "2")),
                list(threads = 3, env = c(OMP_THREAD_LIMIT = "1")),
                list(threads = 4, env = c(OMP_NUM_THREADS = "2,1")),
                list(threads = max(2L, parallel::detectCores(), na.rm = TRUE), env = c(OMP_DYNAMIC = "true")),
                list(threads = 1, env = c(OMP_DYNAMIC = "", OMP_THREAD_LIMIT = "")),
                list(threads = 2, env = c(OMP_DYNAMIC = "", OMP_THREAD_LIMIT = "")),
                list(threads = 3, env = c(OMP_DYNAMIC = "", OMP_THREAD_LIMIT = "")))
  for (case in cases) {
    got <- thread_child(data_file, sprintf("options(Trellisk.threads = %d)\nresult <- thread_results(data)",
                                           as.integer(case$threads)), case$env)
    expect_identical(differing(got, one), character(),
                     label = sprintf("what differs on %d threads under %s", as.integer(case$threads),
                                     paste(names(case$env), case$env, sep = "=", collapse = " ")))
  }
})

test_that("forked children after a threaded call return the parent's results", {
  skip_on_cran()
  skip_on_os("windows")  # no fork
  data <- thread_data()
  data_file <- tempfile(fileext = ".rds")
  saveRDS(data, data_file, compress = FALSE)
  old <- options(Trellisk.threads = 1L)
  on.exit(options(old))
  one <- thread_results(data)
  # The parent's team of four has started before the children are forked;
  # a child that opened a team of its own would wait for ever, and the
  # child process is ended after two minutes.
  got <- thread_child(data_file, c(
    "options(Trellisk.threads = 4)",
    "parent <- thread_results(data)",
    "children <- parallel::mclapply(1:2, function(i) thread_results(data), mc.cores = 2)",
    "job <- parallel::mcparallel(thread_results(data))",
    "result <- list(parent = parent, children = children, job = parallel::mccollect(job)[[1]])"))
  for (part in c("parent", "first child", "second child", "job")) {
    result <- switch(part, parent = got$parent, job = got$job,
                     got$children[[if (part == "first child") 1L else 2L]])
    expect_identical(differing(result, one), character(), label = paste("what differs in the", part))
  }
})
