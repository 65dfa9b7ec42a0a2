# The README's table of standard errors and coverage for both kinds of
# margins: R replicates of n block maxima, per setting the mean reported
# standard error over the Monte Carlo standard deviation of the estimates and
# the coverage of nominal 95% intervals (averaged over the pairs).
# Run: R_LIBS=.lib Rscript tools/coverage-margins.R
library(Trellisk)
# The Gumbel copula sampler of the test suite.
source(file.path("tests", "testthat", "helper-gumbel.R"))
study <- function(draw, truth, analyse, replicates = 500L) {
  runs <- replicate(replicates, {
    td <- analyse(draw())
    ci <- confint(td)
    c(coef(td), sqrt(td$var), ci[, 1] <= truth & truth <= ci[, 2])
  })
  p <- length(truth)
  c(se_over_sd = mean(rowMeans(runs[p + seq_len(p), ]) / apply(runs[seq_len(p), ], 1, sd)),
    coverage = mean(runs[2 * p + seq_len(p), ]))
}
theta <- c(a = 0.4, b = 0.7, c = 0.9)
settings <- list(
  "rtrellisk_ev(1000, theta, \"linear\", block = Inf)" =
    list(draw = function() rtrellisk_ev(1000, theta, "linear", block = Inf),
         truth = tail_dependence_model(theta, "linear")),
  "Gumbel copula, beta = 1.5, d = 3, n = 1000" =
    list(draw = function() rgumbel_copula(1000, 3, 1.5), truth = rep(2 - 2^(1 / 1.5), 3))
)
analyses <- list(
  "ranks, data on any scale" = function(u) tail_dependence(qexp(u)),
  "uniform, the exact uniforms" = function(u) tail_dependence(u, margins = "uniform"),
  "uniform, applied to pobs(x) (wrong)" = function(u) tail_dependence(pobs(u), margins = "uniform")
)
set.seed(2026)
rows <- list()
for (s in names(settings)) for (a in names(analyses)) {
  r <- study(settings[[s]]$draw, settings[[s]]$truth, analyses[[a]])
  rows[[length(rows) + 1L]] <- data.frame(setting = s, margins = a, se_over_sd = r[[1]],
                                          coverage = r[[2]])
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
