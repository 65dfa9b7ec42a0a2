# Serially dependent blocks: weekly-type maxima (5 days) of a
# max-autoregressive series, X_t = max(a X_{t-1}, (1 - a) Z_t) on the
# Frechet scale per column, the innovations Z_t of the columns tied by a
# Gumbel (logistic) copula (a model the package does not sample, without
# exactly equal values). The process is max-linear in the innovations, so
# its block maxima have the innovations' tail dependence, 2 - 2^(1/beta),
# for every a. Coverage of lambda's intervals and SE/SD with serial =
# "independent" and "hac" (a = 0.7: lag-1 autocorrelation of the weekly
# maxima about 0.6), independent blocks (a = 0), and the false alarms of
# the serial check.
#   Rscript bench/study-serial.R [replicates]
suppressPackageStartupMessages(library(Trellisk))
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1]) else 1000L

rgumbel_frechet <- function(n, d, beta) {
  alpha <- 1 / beta
  angle <- stats::runif(n, 0, pi)
  s <- sin(alpha * angle) / sin(angle)^(1 / alpha) *
    (sin((1 - alpha) * angle) / stats::rexp(n))^((1 - alpha) / alpha)
  (s / matrix(stats::rexp(n * d), n))^alpha
}

serial_sample <- function(n, d, a, lambda, block = 5L) {
  days <- n * block
  z <- rgumbel_frechet(days, d, 1 / log2(2 - lambda))
  x <- z
  if (a > 0) for (t in 2:days) x[t, ] <- pmax(a * x[t - 1, ], (1 - a) * z[t, ])
  apply(x, 2, function(v) apply(matrix(v, block), 2, max))
}

cell <- function(n, d, a, share, serial, reps, gaps = 0, cov = "diagonal") {
  set.seed(20231 + n + 1000 * a)
  est <- se <- cover <- numeric(reps)
  warned <- 0
  for (r in seq_len(reps)) {
    x <- serial_sample(n, d, a, share)
    if (gaps > 0) x[sample(length(x), round(gaps * length(x)))] <- NA
    w <- FALSE
    td <- withCallingHandlers(tail_dependence(x, cov = cov, serial = serial),
                              warning = function(cond) {
                                if (grepl("serially dependent", conditionMessage(cond))) w <<- TRUE
                                invokeRestart("muffleWarning")
                              })
    warned <- warned + w
    ci <- confint(td)
    est[r] <- td$estimate[1]
    se[r] <- sqrt(td$var[1])
    cover[r] <- ci[1, 1] <= share && share <= ci[1, 2]
  }
  data.frame(n = n, a = a, gaps = gaps, serial = serial, lag = td$lag %||% 0,
             se_sd = mean(se) / stats::sd(est), coverage = mean(cover),
             mc_se = sqrt(0.95 * 0.05 / reps), warned = warned / reps)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

res <- do.call(rbind, list(
  cell(100, 4, 0.7, 0.5, "independent", reps),
  cell(100, 4, 0.7, 0.5, "hac", reps),
  cell(400, 4, 0.7, 0.5, "independent", reps),
  cell(400, 4, 0.7, 0.5, "hac", reps),
  cell(200, 4, 0.7, 0.5, "hac", reps, gaps = 0.2),
  cell(100, 4, 0, 0.5, "independent", reps),
  cell(100, 4, 0, 0.5, "hac", reps),
  cell(400, 4, 0, 0.5, "hac", reps)))
print(res, digits = 3)
