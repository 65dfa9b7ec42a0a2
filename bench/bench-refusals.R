# Requests too large for the memory a process may use are refused at once:
# each case of the review, run in a fresh R process under a 6 GB limit of
# address space (ulimit -v), with the time from the call (its data made
# beforehand) to its refusal.
cases <- list(
  c("theta <- rep(0.5, 1e6)", "tail_dependence_model(theta, 'linear')"),
  c("x <- matrix(runif(4e4), 2)", "tail_dependence(x, cov = 'diagonal')"),
  c("x <- matrix(runif(5e4 * 400), 5e4)", "fit_trellisk(x, 'linear')"),
  c("fit <- fit_trellisk(rtrellisk_ev(50, c(0.4, 0.6, 0.8, 0.7), 'linear', block = Inf), 'linear')",
    "simulate(fit, nsim = 1e7)"),
  c("x <- matrix(runif(6000), 2)", "fit_trellisk(x, 'linear')")
)
if (.Platform$OS.type == "unix" && nzchar(Sys.which("bash"))) {
  script <- tempfile(fileext = ".R")
  lines <- c("suppressPackageStartupMessages(library(Trellisk))", "set.seed(1)")
  for (cs in cases) {
    lines <- c(lines, cs[1], "t0 <- proc.time()[[3]]",
               sprintf("r <- tryCatch({ %s; 'returned' }, error = conditionMessage)", cs[2]),
               sprintf("cat(sprintf('%%5.2f s  %%s\\n        %%s\\n', proc.time()[[3]] - t0, %s, r))",
                       deparse(cs[2])))
  }
  writeLines(lines, script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2("bash", c("-c", shQuote(paste("ulimit -v 6000000 &&", shQuote(rscript), shQuote(script)))),
                 stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  cat("Refusals under a 6 GB limit of address space (target: within a second each):\n")
  cat(out, sep = "\n")
}
