# Long records: each column is sorted once per call (to rank it; the
# library reads the order back from the ranks), and the distinct values and
# the rows with equal columns are counted in the library without copies of
# the data. At d = 50, n = 100 000 (one thread): the call's time, the share
# of it that the two counts take, and in a child process the call's peak
# (growth of VmHWM) in bytes a cell of the data.
sorting_sample <- function(n, d, seed) {
  set.seed(seed)
  rtrellisk_ev(n, seq(0.2, 0.9, length.out = d), "linear", block = 10)
}
old <- options(Trellisk.threads = 1L)
x <- sorting_sample(100000, 50, 3)
call <- fastest(function() suppressWarnings(tail_dependence(x, cov = "diagonal")), 3)
counts <- fastest(function() {
  Trellisk:::distinct_values(x)
  Trellisk:::equal_rows(x)
}, 3)
peak <- if (have_hwm()) {
  child(c(
    "set.seed(3)",
    "x <- rtrellisk_ev(100000, seq(0.2, 0.9, length.out = 50), 'linear', block = 10)",
    "options(Trellisk.threads = 1L)",
    "gc(); before <- hwm()",
    "td <- suppressWarnings(tail_dependence(x, cov = 'diagonal'))",
    "cat((hwm() - before) / length(x), '\\n')"
  ))
} else {
  NA
}
cat(sprintf(paste0("tail_dependence(cov = \"diagonal\"), d = 50, n = 100000: %.3f s; ",
                   "distinct values and equal rows on the data as given: %.3f s (%.0f%% of the ",
                   "call); peak %.1f bytes a cell of the data\n"),
            call, counts, 100 * counts / call, peak[1]))
options(old)
