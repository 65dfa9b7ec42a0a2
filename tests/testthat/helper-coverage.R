# Replicates of one setting for the Monte Carlo checks of the standard
# errors: per pair, the mean reported standard error over the standard
# deviation of the estimates, and the coverage of the truth by the nominal
# 95% intervals of confint(). `estimate` turns a sample into an estimate.
coverage_study <- function(draw, truth, replicates, estimate = tail_dependence) {
  runs <- replicate(replicates, {
    td <- estimate(draw())
    ci <- confint(td)
    c(coef(td), sqrt(td$var), ci[, 1] <= truth & truth <= ci[, 2])
  })
  p <- length(truth)
  list(ratio = rowMeans(runs[p + seq_len(p), , drop = FALSE]) /
         apply(runs[seq_len(p), , drop = FALSE], 1L, sd),
       coverage = rowMeans(runs[2 * p + seq_len(p), , drop = FALSE]))
}

# Every pair's ratio of standard errors and coverage inside their bands
# (open intervals), with the figures in the failure's label.
expect_within_bands <- function(study, ratio, coverage) {
  expect_true(all(study$ratio > ratio[1L] & study$ratio < ratio[2L]),
              label = paste("SE ratios", paste(format(study$ratio, digits = 3), collapse = " ")))
  expect_true(all(study$coverage > coverage[1L] & study$coverage < coverage[2L]),
              label = paste("coverages", paste(format(study$coverage, digits = 3), collapse = " ")))
}
