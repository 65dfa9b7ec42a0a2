# Serially dependent blocks: weekly-type maxima (5 days) of a
# max-autoregressive series, X_t = max(a X_{t-1}, (1 - a) Z_t) on the
# Frechet scale per column, the innovations Z_t of the columns tied by a
# Gumbel (logistic) copula (a model the package does not sample, without
# exactly equal values). The process is max-linear in the innovations, so
# its block maxima have the innovations' tail dependence, 2 - 2^(1/beta),
# for every a. Coverage of lambda's intervals and SE/SD with serial =
# "independent" and "hac" (a = 0.85: lag-1 autocorrelation of the weekly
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
  data.frame(n = n, a = a, gaps = gaps, cov = cov, serial = serial, last_lag = td$lag %||% 0,
             se_sd = mean(se) / stats::sd(est), coverage = mean(cover),
             mc_se = sqrt(0.95 * 0.05 / reps), warned = warned / reps)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

fit_cell <- function(n, d, a, lambda, serial, reps) {
  set.seed(20232 + n + 1000 * a)
  theta <- sqrt(lambda)  # linear family: lambda_ab = theta_a theta_b
  est <- se <- reject <- lag <- numeric(reps)
  for (r in seq_len(reps)) {
    fit <- suppressWarnings(fit_trellisk(serial_sample(n, d, a, lambda), "linear", serial = serial))
    est[r] <- fit$coefficients[1]
    se[r] <- fit$std.error[1]
    reject[r] <- fit$test$p.value < 0.05
    lag[r] <- fit$lag %||% 0
  }
  data.frame(n = n, a = a, serial = serial, mean_lag = mean(lag), se_sd = mean(se) / stats::sd(est),
             coverage = mean(abs(est - theta) <= stats::qnorm(0.975) * se),
             size = mean(reject), mc_se = sqrt(0.95 * 0.05 / reps))
}

# a = 0.85: the weekly maxima's lag-1 autocorrelation is about 0.6.
tail_cells <- list(
  list(100, 3, 0.85, 0.5, "independent"), list(100, 3, 0.85, 0.5, "hac"),
  list(400, 3, 0.85, 0.5, "independent"), list(400, 3, 0.85, 0.5, "hac"),
  list(400, 3, 0.85, 0.5, "hac", cov = "full"),
  list(200, 3, 0.85, 0.5, "independent", gaps = 0.2), list(200, 3, 0.85, 0.5, "hac", gaps = 0.2),
  list(100, 3, 0, 0.5, "independent"), list(100, 3, 0, 0.5, "hac"),
  list(400, 3, 0, 0.5, "independent"), list(400, 3, 0, 0.5, "hac"))
tail_res <- do.call(rbind, lapply(tail_cells, function(a) {
  do.call(cell, c(list(n = a[[1]], d = a[[2]], a = a[[3]], share = a[[4]], serial = a[[5]],
                       reps = reps), a[-(1:5)]))
}))
cat("lambda of pair 1-2 (", reps, " replicates):\n", sep = "")
print(tail_res, digits = 3)
fit_res <- do.call(rbind, list(
  fit_cell(120, 4, 0.85, 0.5, "independent", reps), fit_cell(120, 4, 0.85, 0.5, "hac", reps),
  fit_cell(300, 4, 0.85, 0.5, "independent", reps), fit_cell(300, 4, 0.85, 0.5, "hac", reps),
  fit_cell(300, 4, 0, 0.5, "hac", reps)))
cat("theta_1 of the fit, linear family, d = 4 (", reps, " replicates):\n", sep = "")
print(fit_res, digits = 3)

# The serial check: its false alarms on independent blocks (columns weakly
# and strongly dependent, with gaps) and how often it speaks up on
# dependent ones.
alarm <- function(make, reps) {
  mean(vapply(seq_len(reps), function(r) {
    found <- FALSE
    withCallingHandlers(suppressMessages(tail_dependence(make(), cov = "diagonal")),
                        warning = function(w) {
                          if (grepl("serially dependent", conditionMessage(w))) found <<- TRUE
                          invokeRestart("muffleWarning")
                        })
    found
  }, logical(1)))
}
set.seed(20233)
checks <- list(
  "independent, d = 4, n = 50, weak" = function() rtrellisk_ev(50, c(0.2, 0.3, 0.4, 0.5), "linear", Inf),
  "independent, d = 4, n = 400, weak" = function() rtrellisk_ev(400, c(0.2, 0.3, 0.4, 0.5), "linear", Inf),
  "independent, d = 2, n = 100, strong" = function() rtrellisk_ev(100, c(0.95, 0.95), "linear", Inf),
  "independent, d = 10, n = 100, strong" = function() rtrellisk_ev(100, rep(0.95, 10), "linear", Inf),
  "independent, d = 4, n = 200, 20% gaps" = function() {
    x <- rtrellisk_ev(200, c(0.5, 0.6, 0.7, 0.8), "linear", Inf)
    x[sample(length(x), 160)] <- NA
    x
  },
  "a = 0.85, d = 3, n = 50" = function() serial_sample(50, 3, 0.85, 0.5),
  "a = 0.7, d = 3, n = 100" = function() serial_sample(100, 3, 0.7, 0.5),
  "a = 0.85, d = 3, n = 100" = function() serial_sample(100, 3, 0.85, 0.5))
cat("share of samples warned of serial dependence (", reps, " replicates):\n", sep = "")
print(vapply(checks, alarm, 0, reps = reps))
