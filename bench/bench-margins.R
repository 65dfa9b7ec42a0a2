# fit_margins() at d = 500 and 2000 columns of n = 50 and 100 blocks, by
# maximum likelihood and by L-moments, and return_level() with and without
# its profile-likelihood intervals. Run by run.R with the bench directory
# as the working directory, or alone:
#   R_LIBS=.lib Rscript -e 'fastest <- function(f, i) min(replicate(i, system.time(f())[["elapsed"]])); source("bench/bench-margins.R")'
suppressPackageStartupMessages(library(Trellisk))

set.seed(26)
gev <- function(n, d) {
  xi <- stats::runif(d, -0.2, 0.3)
  u <- matrix(stats::runif(n * d), n)
  sweep((sweep(-log(u), 2, -xi, "^") - 1), 2, xi, "/") * 5 + 20
}
for (n in c(50, 100)) for (d in c(500, 2000)) {
  y <- gev(n, d)
  ml <- fastest(function() fit_margins(y), 1)
  lm <- fastest(function() fit_margins(y, method = "lmoments"), 1)
  cat(sprintf("fit_margins() of %d columns x %d blocks: ml %.2f s, lmoments %.2f s\n", d, n, ml, lm))
}
m <- suppressWarnings(fit_margins(gev(100, 2000)))
cat(sprintf(paste0("return_level() of 2000 columns x 100 blocks, one period: delta only %.3f s, ",
                   "with the profile likelihood %.2f s\n"),
            fastest(function() return_level(m, 100, profile = FALSE), 3),
            fastest(function() return_level(m, 100), 1)))
