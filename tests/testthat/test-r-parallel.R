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
