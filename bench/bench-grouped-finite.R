# The grouped model at a finite block beside the one-factor model, per
# cell, fastest of 3: the sampler from R's stream (d = 200 in ten groups,
# n = 5000 blocks of 1 and n = 200 of 50: the R-level checks, about a
# millisecond a call, then weigh little) for each family, and the distribution
# function (d = 20 in four groups, 20 points, C and the complement of a
# block of 100) against the one-factor one.
set.seed(1)
families <- c("linear", "power", "sine", "exppower")
ranges <- list(linear = c(0.1, 0.9), power = c(0.1, 0.9), sine = c(0.2, 1.5), exppower = c(0.5, 4))
d <- 200
groups <- rep(1:10, each = 20)
for (family in families) {
  theta <- seq(ranges[[family]][1], ranges[[family]][2], length.out = d)
  phi <- seq(ranges[[family]][1], ranges[[family]][2], length.out = 10)
  for (block in c(1, 50)) {
    n <- if (block == 1) 5000 else 200
    one <- fastest(function() rtrellisk_ev(n, theta, family, block), 3)
    grouped <- fastest(function() {
      rtrellisk_ev(n, theta, family, block, groups = groups, group_theta = phi)
    }, 3)
    cells <- n * block * d
    cat(sprintf("sampler %-8s block %3d: one-factor %6.1f ns/cell, grouped %6.1f ns/cell, ratio %.2f\n",
                family, block, 1e9 * one / cells, 1e9 * grouped / cells, grouped / one))
  }
}
d <- 20
groups <- rep(1:4, each = 5)
q <- matrix(runif(20 * d, 0.6, 1), 20)
for (family in families) {
  theta <- seq(ranges[[family]][1], ranges[[family]][2], length.out = d)
  phi <- seq(ranges[[family]][1], ranges[[family]][2], length.out = 4)
  for (block in c(1, 100)) {
    one <- fastest(function() ptrellisk_ev(q, theta, family, block), 3)
    grouped <- fastest(function() {
      ptrellisk_ev(q, theta, family, block, groups = groups, group_theta = phi)
    }, 3)
    cat(sprintf("cdf %-8s block %3d, d = 20: one-factor %8.3f ms/point, grouped %8.3f ms/point, ratio %.0f\n",
                family, block, 1e3 * one / 20, 1e3 * grouped / 20, grouped / one))
  }
}
