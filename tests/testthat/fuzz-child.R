# The fuzz, run in a child R process so that a crash of R shows as a failed
# test rather than as a dead test run. Arguments: the directory of the
# helpers, the file for the summary, the number of calls per entry point.
args <- commandArgs(trailingOnly = TRUE)
helpers <- args[1]
out <- args[2]
calls <- as.integer(args[3])
suppressPackageStartupMessages(library(Trellisk))
source(file.path(helpers, "helper-native.R"))
source(file.path(helpers, "helper-hostile.R"))
started <- proc.time()[["elapsed"]]
summary <- fuzz_run(calls)
attr(summary, "seconds") <- proc.time()[["elapsed"]] - started
saveRDS(summary, out)
