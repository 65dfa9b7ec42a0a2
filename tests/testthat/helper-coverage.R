# Replicates of one setting for the Monte Carlo checks of the standard
# errors: per pair, the mean reported standard error over the standard
# deviation of the estimates, and the coverage of the truth by the nominal
# 95% intervals of confint(). `estimate` turns a sample into an estimate.
coverage_study <- function(draw, truth, replicates, estimate = tail_dependence) {
  runs <- replicate(replicates, {
    td <- estimate(draw())
    ci <- confint(td)
    c(coef(td), sqrt(td$var / td$n), ci[, 1] <= truth & truth <= ci[, 2])
  })
  p <- length(truth)
  list(ratio = rowMeans(runs[p + seq_len(p), , drop = FALSE]) /
         apply(runs[seq_len(p), , drop = FALSE], 1L, sd),
       coverage = rowMeans(runs[2 * p + seq_len(p), , drop = FALSE]))
}
