# Serially dependent rows: block maxima of a series with persistence are
# dependent from block to block, and standard errors that treat the rows as
# independent are then too small. serial = "hac" weights the cross products
# of the per-row influences by the Bartlett kernel (src/serial.cpp); the
# lag, unless given, comes from each column's ranks.

check_serial <- function(serial, lag, n) {
  serial <- check_choice(serial, c("independent", "hac"), "serial")
  if (is.null(lag)) return(list(serial = serial, lag = NULL))
  if (serial != "hac") {
    fail("`lag` is used only with serial = \"hac\"; leave it out (or NULL) with serial = \"",
         serial, "\"")
  }
  ok <- is_number(lag) && length(lag) == 1L && !is.na(lag) && lag >= 0 && lag <= n - 1 &&
    lag == floor(lag)
  if (!ok) {
    fail("`lag` must be NULL (chosen from the data) or a single whole number from 0 to ",
         max(n - 1, 0), " (the rows less one), not ", describe(lag))
  }
  list(serial = serial, lag = as.integer(lag))
}

# Each column's lag-1 autocorrelation of its ranks in the rows' order, the
# ranks centred; a gap contributes nothing, so a pair of neighbouring rows
# counts only where both are observed. `ranked` says x holds complete
# pseudo-observations already. Returns the autocorrelations, their z
# scores (about standard normal for independent rows: the lag-1 sum has
# `pairs` terms, over the observed sum of squares) and the innovation
# variances of an AR(1) fitted to each.
column_serial <- function(x, ranked, gaps) {
  n <- nrow(x)
  u <- if (ranked) x else .Call(Trellisk_pseudoObsCPP, x)
  if (gaps) {
    observed <- !is.na(x)
    u[!observed] <- NA
    u <- u - rep(colMeans(u, na.rm = TRUE), each = n)
    u[!observed] <- 0
    seen <- colSums(observed)
    pairs <- colSums(observed[-1L, , drop = FALSE] & observed[-n, , drop = FALSE])
    rm(observed)
  } else {
    u <- u - rep(colMeans(u), each = n)
    seen <- rep.int(n, ncol(x))
    pairs <- rep.int(n - 1, ncol(x))
  }
  squares <- colSums(u * u)
  lagged <- colSums(u[-1L, , drop = FALSE] * u[-n, , drop = FALSE])
  rho <- lagged / squares
  list(rho = rho, z = lagged / (squares / seen) / sqrt(pairs), pairs = pairs,
       sigma2 = (squares / seen) * (1 - pmin(rho^2, 1)))
}

# Andrews' AR(1) plug-in bandwidth of the Bartlett kernel, one lag for all
# pairs from the columns' rank series: alpha = sum 4 rho^2 s^4 /
# ((1 - rho)^6 (1 + rho)^2) / sum s^4 / (1 - rho)^4, lag = floor(1.1447
# (alpha n)^(1/3)), at most n / 2. An autocorrelation is held within
# +-0.97, where the formula would otherwise run away.
andrews_lag <- function(stats, n) {
  ok <- is.finite(stats$rho) & is.finite(stats$sigma2) & stats$pairs >= 2
  if (!any(ok) || n < 3) return(0L)
  rho <- pmax(pmin(stats$rho[ok], 0.97), -0.97)
  s4 <- stats$sigma2[ok]^2
  alpha <- sum(4 * rho^2 * s4 / ((1 - rho)^6 * (1 + rho)^2)) / sum(s4 / (1 - rho)^4)
  if (!is.finite(alpha)) return(0L)
  as.integer(max(0, min(floor(1.1447 * (alpha * n)^(1 / 3)), floor(n / 2), n - 2)))
}

# Below this lag-1 autocorrelation the standard errors move by less than
# some 10%, which long records would otherwise be warned of for nothing.
serial_min_rho <- 0.15

# Columns with too few neighbouring pairs of observed rows say nothing.
serial_min_pairs <- 10L

# The check behind serial = "independent": each column's rank lag-1
# autocorrelation against its one-sided null band (z above qnorm(0.99)).
# One warning when at least half the columns, and two at least, lie beyond
# it. For
# independent rows each column lies beyond with chance 1%, so the share of
# such columns reaches a half with chance at most 2% whatever the
# dependence between columns (Markov's inequality), and far less when the
# columns are not all alike; a simulation study of independent replicates
# would otherwise meet it often enough to be a nuisance. Persistence that
# matters is far beyond: a lag-1 autocorrelation of 0.3 at n = 100 is z = 3.
warn_serial <- function(stats, nms, what) {
  usable <- which(stats$pairs >= serial_min_pairs & is.finite(stats$z))
  if (!length(usable)) return(invisible())
  beyond <- stats$z[usable] > stats::qnorm(0.99) & stats$rho[usable] > serial_min_rho
  if (sum(beyond) < max(2, length(usable) / 2)) return(invisible())
  worst <- usable[which.max(stats$z[usable])]
  warning(sprintf(paste0(
    "the rows look serially dependent: %d of %d columns have a lag-1 autocorrelation of ",
    "their ranks beyond the band of independent rows (the largest: %s, %s); %s treat the ",
    "rows as independent and are then too small: use serial = \"hac\" (rows in time order)"),
    sum(beyond), length(usable), nms[worst], format(stats$rho[worst], digits = 2L), what),
    call. = FALSE)
}

# The largest lag a call can use: the one given, or the automatic one's cap.
# The window sums hold n + lag values a pair where the influences hold n.
serial_lag_bound <- function(lag, n) if (is.null(lag)) floor(n / 2) else lag
