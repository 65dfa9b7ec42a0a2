# Helpers of the bench-*.R scripts, which run.R sources into environments
# whose parent holds these.

# The fastest of a few runs: on a shared machine the minimum is the least
# disturbed measurement.
fastest <- function(f, iterations) {
  timing <- bench::mark(f(), iterations = iterations, check = FALSE, filter_gc = FALSE)
  as.numeric(timing$min)
}

# Runs `lines` in a fresh R process with the package loaded and hwm(), the
# high-water mark of its resident memory in bytes (VmHWM, Linux only), and
# returns the numbers of the last line it prints. A fresh process measures
# peak memory from what loading the package and making the data took, and
# times what a heap grown by other benchmarks would change.
child <- function(lines) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(Trellisk))",
    paste0("hwm <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', ",
           "grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) * 1024"),
    lines), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}

# Whether hwm() can be read here.
have_hwm <- function() file.exists("/proc/self/status")
