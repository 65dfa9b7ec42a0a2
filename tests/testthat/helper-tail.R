# What the tail-dependence estimator targets on block maxima of the linear
# family. The copula's diagonal there is C(x, x) = l x + (1 - l) x^2 with
# l = theta_a * theta_b, so a block of m gives the diagonal C(x^(1/m), x^(1/m))^m,
# the mean of the pair's maximum is 1 minus its integral, and the estimate
# converges to 3 - 1 / (1 - mean). As m grows this tends to l itself.
lambda_linear_block <- function(theta_a, theta_b, block) {
  l <- theta_a * theta_b
  diagonal <- function(x) (l * x^(1 / block) + (1 - l) * x^(2 / block))^block
  mean_max <- 1 - stats::integrate(diagonal, 0, 1, rel.tol = 1e-10)$value
  3 - 1 / (1 - mean_max)
}
