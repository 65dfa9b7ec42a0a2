# A copula that the package does not sample, for checks of its statistics.
# Gumbel copula with parameter beta >= 1: U_j = exp(-(E_j / S)^alpha) with
# alpha = 1 / beta, E_j standard exponentials and S positive stable with
# Laplace transform exp(-t^alpha) (Kanter's representation). Its upper tail
# dependence is 2 - 2^alpha for every pair.
rgumbel_copula <- function(n, d, beta) {
  alpha <- 1 / beta
  angle <- runif(n, 0, pi)
  s <- sin(alpha * angle) / sin(angle)^(1 / alpha) *
    (sin((1 - alpha) * angle) / rexp(n))^((1 - alpha) / alpha)
  exp(-(matrix(rexp(n * d), n) / s)^alpha)
}
