# block_maxima(): one long block against tapply(), the daily records of a
# network, the peak memory of each against the budget its memory check
# holds it to, and what the short edge blocks of a record did to the
# estimates before they were dropped. Run by run.R with the bench directory
# as the working directory.
suppressPackageStartupMessages(library(Trellisk))

set.seed(8)
n <- 1e6
one <- matrix(rnorm(n), n, 1)
label <- rep("all", n)
bm_time <- fastest(function() block_maxima(one, label), 3)
tapply_time <- fastest(function() tapply(one[, 1], label, max), 3)
cat(sprintf("one block of %g rows: block_maxima() %.3f s, tapply() %.3f s (ratio %.2f)\n",
            n, bm_time, tapply_time, bm_time / tapply_time))
rm(one)

dates <- seq(as.Date("1976-01-01"), as.Date("2025-12-31"), by = "day")
daily <- matrix(rexp(length(dates) * 50), length(dates), 50)
daily[sample(length(daily), 0.02 * length(daily))] <- NA
years <- format(dates, "%Y")
cat(sprintf(paste0("50 years of daily records at 50 stations: by labels %.3f s, by dates ",
                   "(unit = \"year\") %.3f s, monthly by dates %.3f s\n"),
            fastest(function() block_maxima(daily, years), 3),
            fastest(function() block_maxima(daily, dates, unit = "year"), 3),
            fastest(function() block_maxima(daily, dates, unit = "month"), 3)))
rm(daily)

# Peak resident memory over the call, in a fresh process whose high-water
# mark is reset once the data are made (Linux: /proc/self/clear_refs), and
# the budget the memory check asks for (target: 1 to 1.5 times the peak).
if (have_hwm()) {
  peak <- function(n, d, blocks) {
    child(c(
      sprintf("n <- %d; d <- %d; nb <- %d", n, d, blocks),
      "x <- matrix(rnorm(n * d), n, d); by <- rep(seq_len(nb), each = n / nb)",
      "invisible(gc()); writeLines('5', '/proc/self/clear_refs'); before <- hwm()",
      "bm <- block_maxima(x, by)",
      "cat(hwm() - before, Trellisk:::block_maxima_need(n, d, nb), '\\n')"
    ))
  }
  cat("peak memory over block_maxima() against its budget:\n")
  # Long blocks (sorted), many short ones (in turns), wide and narrow.
  shapes <- list(c(1e6, 1, 1), c(1e6, 20, 1), c(1e6, 20, 1000), c(36500, 300, 100),
                 c(14600, 2000, 40), c(1e5, 10, 1e5), c(1e4, 1000, 5000))
  for (cs in shapes) {
    v <- peak(cs[1], cs[2], cs[3])
    cat(sprintf("  n = %g, d = %g, %g blocks: peak %.0f MB, budget %.0f MB (budget / peak %.2f)\n",
                cs[1], cs[2], cs[3], v[1] / 1e6, v[2] / 1e6, v[2] / v[1]))
  }
}

# 40 full years of daily records at two stations, with and without a block
# of 5 days at each edge (27 to 31 December before, 1 to 5 January after),
# the edges taken as years by the labels alone as block_maxima() did before
# it held them against a typical block: the mean estimate over replicates.
options(Trellisk.threads = 1L)
replicates <- 100
shift <- numeric(replicates)
for (r in seq_len(replicates)) {
  edges <- seq(as.Date("1979-12-27"), as.Date("2020-01-05"), by = "day")
  x <- rtrellisk(length(edges), c(0.7, 0.7), "linear")
  inside <- format(edges, "%Y") %in% as.character(1980:2019)
  full <- block_maxima(x[inside, ], format(edges[inside], "%Y"))
  g <- factor(format(edges, "%Y"))
  with_edges <- apply(x, 2, function(v) tapply(v, g, max))
  shift[r] <- tail_dependence(with_edges)$estimate - tail_dependence(full)$estimate
}
cat(sprintf(paste0("two 5-day edge blocks taken as years, over %d replicates of 40 years: ",
                   "the estimate shifts by %.4f on average (MC SE %.4f); block_maxima() ",
                   "now drops them\n"), replicates, mean(shift), sd(shift) / sqrt(replicates)))
