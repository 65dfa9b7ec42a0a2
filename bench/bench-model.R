# The model's functions against the samplers of the same size, in one
# process (ratios of medians, n = 1e5): the distribution function at d = 5
# over a sample of the same n and d, and exact samples of the limit at
# d = 10 over block maxima of 5 draws. Run with `make bench`.
set.seed(1)
n <- 1e5
cases <- list(linear = seq(0.1, 0.9, length.out = 5), sine = seq(0.2, 1.5, length.out = 5))
rows <- list()
for (fam in names(cases)) {
  theta <- cases[[fam]]
  q <- rtrellisk(n, theta, fam)
  res <- bench::mark(
    rtrellisk = rtrellisk(n, theta, fam),
    ptrellisk = ptrellisk(q, theta, fam),
    check = FALSE, min_iterations = 5L, time_unit = "ms", filter_gc = FALSE
  )
  med <- stats::setNames(as.numeric(res$median), as.character(res$expression))
  rows[[fam]] <- data.frame(what = paste0("ptrellisk / rtrellisk, d = 5, ", fam),
                            ratio = med[["ptrellisk"]] / med[["rtrellisk"]],
                            ms = med[["ptrellisk"]])
}
theta <- seq(0.1, 0.9, length.out = 10)
res <- bench::mark(
  limit = rtrellisk_ev(n, theta, "linear", block = Inf),
  block5 = rtrellisk_ev(n, theta, "linear", block = 5),
  check = FALSE, min_iterations = 5L, time_unit = "ms", filter_gc = FALSE
)
med <- stats::setNames(as.numeric(res$median), as.character(res$expression))
rows$limit <- data.frame(what = "rtrellisk_ev(block = Inf) / (block = 5), d = 10, linear",
                         ratio = med[["limit"]] / med[["block5"]], ms = med[["limit"]])
out <- do.call(rbind, rows)
cat("n = 1e5; time ratio of medians, and the first function's median in ms\n",
    "(targets: at most 3 and 30 for ptrellisk, at most 1 for the limit):\n", sep = "")
print(out, digits = 3, row.names = FALSE)
