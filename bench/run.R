# Runs every benchmark script bench/bench-*.R in one R process, each in an
# environment of its own. Run from the top of the source tree (make bench).
suppressPackageStartupMessages(library(Trellisk))
for (script in sort(Sys.glob(file.path("bench", "bench-*.R")))) {
  cat("\n==", script, "==\n")
  sys.source(script, envir = new.env(parent = globalenv()))
}
