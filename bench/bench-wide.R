# Wide networks at n = 50, one thread: what the variances-only estimate
# keeps and peaks at per pair, the fit's peak per pair, summary() and
# confint() of the estimate against the estimate's own memory and time, and
# the fit's time over the estimate's. Each size runs in a fresh R process
# (a heap grown by other benchmarks changes what R's collections cost):
# - kept: the growth of R's memory in use (gc()) with the estimate alive
#   (it keeps no labels: they are made when its values are read by name,
#   and what they take is measured alone in another fresh process);
# - peak: the growth of the resident high-water mark (VmHWM, Linux) over a
#   call, from the memory resident before it;
# - summary() and confint(): their peak over the estimate's kept memory,
#   their time over the estimate's;
# times the fastest and memory the most of three processes each (one past
# 5000 columns).
# Targets: kept <= 40 bytes a pair, the fit's peak <= 80,
# summary() and confint() within 2 x the estimate's memory and time, fit /
# estimate <= 3. TRELLISK_BENCH_WIDE (column counts, comma-separated)
# replaces the default sizes, e.g. TRELLISK_BENCH_WIDE=2000,10000 (the fit
# at d = 10 000 peaks at some 5 GB). Run by run.R with the bench directory
# as the working directory.
suppressPackageStartupMessages(library(Trellisk))

sizes <- Sys.getenv("TRELLISK_BENCH_WIDE", "2000,4000")
sizes <- as.integer(strsplit(sizes, ",")[[1]])

# The data and the helpers of one measuring process.
preamble <- function(d) {
  c("options(Trellisk.threads = 1L)",
    sprintf("d <- %d; p <- d * (d - 1) / 2", d),
    "set.seed(3)",
    "x <- rtrellisk_ev(50, seq(0.2, 0.95, length.out = d), 'linear', block = Inf)",
    "rss <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmRSS', readLines('/proc/self/status'), value = TRUE))) * 1024",
    "used <- function() sum(gc()[, 2]) * 1e6",
    "peak_of <- function(expr) { invisible(gc()); cat('5', file = '/proc/self/clear_refs'); r0 <- rss();",
    "  t <- system.time(expr)[['elapsed']]; c(t, (hwm() - r0) / p) }")
}

# The estimate, then its summary() or its confint(): each in a process of
# its own, as the labels the first makes would hide the second's.
estimate_size <- function(d) {
  both <- lapply(c("summary", "confint"), function(f) child(c(preamble(d),
    "u0 <- used()",
    "est <- peak_of(td <- suppressWarnings(tail_dependence(x, cov = 'diagonal')))",
    "kept <- (used() - u0) / p",
    sprintf("then <- peak_of(v <- %s(td)); rm(v)", f),
    "cat(est, kept, then, '\\n')")))
  c(pmin(both[[1]][1], both[[2]][1]), pmax(both[[1]][2:3], both[[2]][2:3]), both[[1]][4:5],
    both[[2]][4:5])
}

# The fit alone: the memory the estimate freed would hide part of its peak.
fit_size <- function(d) {
  child(c(preamble(d), "cat(peak_of(f <- suppressWarnings(fit_trellisk(x, 'linear'))), '\\n')"))
}

# The labels' own memory per pair: their strings and the vector that holds
# them, made alone.
labels_kept <- function(d) {
  child(c(
    sprintf("d <- %d; p <- d * (d - 1) / 2", d),
    "nms <- paste0('V', seq_len(d))",
    "u0 <- sum(gc()[, 2]) * 1e6",
    "labels <- Trellisk:::pair_labels(nms)",
    "cat((sum(gc()[, 2]) * 1e6 - u0) / p, '\\n')"
  ))
}

if (!have_hwm() || !file.exists("/proc/self/clear_refs")) {
  cat("bench-wide.R: no /proc/self/status or clear_refs here (Linux only); skipped\n")
} else {
  cat("n = 50, one thread, fresh R process per size; bytes per pair, seconds\n")
  for (d in sizes) {
    # Times the fastest and peaks the largest of a few processes each,
    # the estimate's and the fit's interleaved; one of each past 5000
    # columns.
    runs <- lapply(seq_len(if (d > 5000) 1L else 3L), function(i) c(estimate_size(d), fit_size(d)))
    times <- c(1, 4, 6, 8)
    v <- Reduce(function(a, b) ifelse(seq_along(a) %in% times, pmin(a, b), pmax(a, b)), runs)
    labels <- labels_kept(d)
    names(v) <- c("est_t", "est_peak", "kept", "sm_t", "sm_peak", "ci_t", "ci_peak", "fit_t", "fit_peak")
    cat(sprintf("\nd = %d (%s pairs):\n", d, format(d * (d - 1) / 2, big.mark = " ")))
    cat(sprintf("  tail_dependence(cov = \"diagonal\"): %.2f s, peak %.0f, kept %.0f (target <= 40); its labels, made when the values are read by name, %.0f\n",
                v[["est_t"]], v[["est_peak"]], v[["kept"]], labels))
    # summary() and confint() name every pair: against the estimate read
    # by name (kept with its labels), and against what it keeps alone.
    named <- v[["kept"]] + labels
    cat(sprintf("  summary(): %.2f s (%.2f x the estimate), peak %.0f (%.2f x the estimate with its labels, %.2f x without; target <= 2)\n",
                v[["sm_t"]], v[["sm_t"]] / v[["est_t"]], v[["sm_peak"]], v[["sm_peak"]] / named, v[["sm_peak"]] / v[["kept"]]))
    cat(sprintf("  confint(): %.2f s (%.2f x the estimate), peak %.0f (%.2f x the estimate with its labels, %.2f x without; target <= 2)\n",
                v[["ci_t"]], v[["ci_t"]] / v[["est_t"]], v[["ci_peak"]], v[["ci_peak"]] / named, v[["ci_peak"]] / v[["kept"]]))
    cat(sprintf("  fit_trellisk(): %.2f s, fit / estimate %.2f (target <= 3), peak %.0f (target <= 80)\n",
                v[["fit_t"]], v[["fit_t"]] / v[["est_t"]], v[["fit_peak"]]))
  }
}
