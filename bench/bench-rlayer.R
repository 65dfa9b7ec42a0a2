# What the R layer costs on top of the native entry points, and how the
# paths compare: each case is timed against the bare .Call it wraps, in one
# process, and reported as a ratio (1 = no overhead). Run with `make bench`.
native <- function(name, ...) .Call(name, ..., PACKAGE = "Trellisk")

set.seed(1)
cases <- expand.grid(n = c(100L, 10000L), d = c(2L, 10L))
rows <- list()
for (k in seq_len(nrow(cases))) {
  n <- cases$n[k]
  d <- cases$d[k]
  theta <- seq(0.1, 0.9, length.out = d)
  u <- runif(n)
  w <- matrix(runif(n * d), n)
  y <- rtrellisk_ev(n, theta, "linear", 5L)
  res <- bench::mark(
    rtrellisk = rtrellisk(n, theta, "linear"),
    randGenCPP_2 = native("Trellisk_randGenCPP_2", n, 1L, theta),
    rtrellisk_uw = rtrellisk(n, theta, "linear", u = u, w = w),
    randGenCPP = native("Trellisk_randGenCPP", n, 1L, theta, u, w),
    rtrellisk_ev = rtrellisk_ev(n, theta, "linear", 5L),
    randGen_ev_CPP_2 = native("Trellisk_randGen_ev_CPP_2", n, 1L, theta, 5L),
    tail_dependence = tail_dependence(y),
    estimCov_ev_CPP = native("Trellisk_estimCov_ev_CPP", y),
    check = FALSE, min_iterations = 5L, time_unit = "ms", filter_gc = FALSE
  )
  med <- stats::setNames(as.numeric(res$median), as.character(res$expression))
  rows[[k]] <- data.frame(
    n = n, d = d,
    rtrellisk = med[["rtrellisk"]] / med[["randGenCPP_2"]],
    rtrellisk_uw = med[["rtrellisk_uw"]] / med[["randGenCPP"]],
    rtrellisk_ev = med[["rtrellisk_ev"]] / med[["randGen_ev_CPP_2"]],
    tail_dependence = med[["tail_dependence"]] / med[["estimCov_ev_CPP"]],
    native_ms_tail = med[["estimCov_ev_CPP"]]
  )
}
out <- do.call(rbind, rows)
cat("Time of each R function over the native call it wraps (median ratio),\n",
    "and the native covariance estimate's own median time in ms:\n", sep = "")
print(out, digits = 3, row.names = FALSE)
