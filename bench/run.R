# Runs every benchmark script in this directory (bench-*.R) in one R
# process against the installed package.
suppressPackageStartupMessages({
  library(bench)
  library(Trellisk)
})
here <- local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", args[grepl("^--file=", args)])
  if (length(file)) dirname(normalizePath(file[1])) else "bench"
})
sys.source(file.path(here, "common.R"), envir = globalenv())
for (script in sort(Sys.glob(file.path(here, "bench-*.R")))) {
  cat("\n##", basename(script), "\n")
  sys.source(script, envir = new.env(parent = globalenv()), chdir = TRUE)
}
