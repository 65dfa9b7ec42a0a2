# A pair of complete columns is estimated from the same sums whichever
# route the data take: a gap in another column sends them to the gapped
# route, and their estimates must not move by a bit.
test_that("complete pairs' estimates do not move with gaps in another column", {
  set.seed(5)
  x <- rtrellisk_ev(120, c(0.3, 0.5, 0.7, 0.8, 0.6), "linear", block = 10)
  gappy <- cbind(x, extra = runif(120))
  gappy[c(3, 50), "extra"] <- NA
  for (margins in c("uniform", "ranks")) {
    for (cov in c("diagonal", "full")) {
      alone <- suppressWarnings(tail_dependence(x, margins, cov))
      with_gap <- suppressWarnings(tail_dependence(gappy, margins, cov))
      keep <- names(alone$estimate)
      expect_identical(with_gap$estimate[keep], alone$estimate, label = paste(margins, cov))
      # Known margins' variances come from the delta method's sums on
      # complete records and from the influences on gapped ones: equal to
      # rounding only.
      if (margins == "ranks") {
        expect_identical(with_gap$var[keep], alone$var, label = paste(margins, cov))
      } else {
        expect_equal(with_gap$var[keep], alone$var, tolerance = 1e-12, label = paste(margins, cov))
      }
    }
  }
})
