#' Return levels of fitted GEV margins
#'
#' The level that each column's block maximum exceeds on average once in
#' `period` blocks, in the data's own units, with delta-method intervals
#' and, for maximum-likelihood margins, profile-likelihood intervals.
#'
#' The `T`-block return level is the GEV quantile \eqn{z_T}{z_T} with
#' \eqn{G(z_T) = 1 - 1/T}{G(z_T) = 1 - 1/T}:
#' \deqn{z_T = \mu + \sigma \frac{y^{-\xi} - 1}{\xi}, \quad y = -\log(1 - 1/T),}{z_T = mu + sigma (y^(-xi) - 1) / xi, y = -log(1 - 1/T),}
#' and \eqn{\mu - \sigma \log y}{mu - sigma log(y)} at \eqn{\xi = 0}{xi = 0}.
#' `period` counts blocks: with yearly maxima `period = 100` is the
#' 100-year level, with weekly maxima it is the level of 100 weeks. The
#' printed output says what one block is where the margins know it (see
#' the section The block of [fit_margins()]).
#'
#' @section Intervals:
#' The delta-method interval is \eqn{\hat z_T \pm z\,\mathrm{se}}{z_T -/+ z se},
#' \eqn{z} the normal quantile of `level` and the standard error from the
#' gradient of \eqn{z_T}{z_T} in (location, scale, shape) and the column's
#' covariance ([vcov()] of the margins). It is symmetric, while the
#' likelihood of a long return level is not: a positive shape is far less
#' certain upwards than downwards, so for long periods the delta interval
#' reaches too little above the estimate. Over 400 samples of 100 blocks of
#' a GEV(10, 2, 0.1) (`bench/study-return-levels.R`), 95% delta intervals
#' covered the 10-block level 0.940 (maximum likelihood and L-moments
#' alike), the 100-block level 0.915 and 0.907, missing mostly above; the
#' profile intervals covered 0.958 and 0.968.
#'
#' With maximum likelihood, `profile = TRUE` adds the profile-likelihood
#' interval, the set of levels \eqn{z}{z} whose profile deviance
#' \eqn{2\{\ell(\hat\theta) - \max_{\sigma,\xi} \ell(z, \sigma, \xi)\}}{2 (l(theta.hat) - max over sigma, xi of l(z, sigma, xi))}
#' stays below the \eqn{\chi^2_1}{chi-squared(1)} quantile of `level`
#' (Coles, 2001, section 3.3.3): the GEV reparametrised by the return level,
#' the scale and the shape, maximised over the last two by `optim()` for
#' each trial level, its ends found by stepping out from the estimate and
#' then [uniroot()]. Where the deviance stays below the quantile as far as
#' 50 (delta-method) standard errors from the estimate the limit is `Inf`
#' (upper) or `-Inf` (lower); `NA` where the optimiser finds no point of
#' the support, and for a column whose shape is below -0.5, where the
#' likelihood is not regular and the deviance has no
#' \eqn{\chi^2}{chi-squared} limit. It costs some tens of milliseconds a column and period
#' (62 s for 2000 columns of 100 blocks, `bench/bench-margins.R`);
#' `profile = FALSE` leaves it out.
#'
#' @param margins A `"trellisk_margins"` object from [fit_margins()].
#' @param period Return periods in blocks: numbers greater than 1.
#' @param level Confidence level of the intervals, in (0, 1).
#' @param parm Columns to include: names or indices; all by default.
#' @param profile For maximum-likelihood margins, whether to add the
#'   profile-likelihood intervals (`TRUE` by default); ignored for
#'   L-moments.
#'
#' @return A data frame of class `"trellisk_return_level"`, one row per
#'   column and period (the periods of a column together), with the columns
#'   `column`, `period`, `estimate` (the return level), `std.error`,
#'   `lower`, `upper` (the delta-method interval) and, for maximum
#'   likelihood with `profile = TRUE`, `profile.lower`, `profile.upper`;
#'   `NA` for a column that was not fitted. Its attributes `level`,
#'   `method` and `block` (`NULL` when unknown) say what it holds. `print()`
#'   shows at most `max` rows.
#'
#' @seealso [fit_margins()], [trellisk_margins] for the return-level plot.
#' @export
#' @examples
#' set.seed(2)
#' q <- function(u, mu, sigma, xi) mu + sigma * ((-log(u))^-xi - 1) / xi
#' y <- cbind(a = q(runif(60), 10, 2, 0.1), b = q(runif(60), 5, 1, -0.1))
#' m <- fit_margins(y, block = "year")
#' rl <- return_level(m, period = c(10, 50, 100))
#' rl
#' # The delta method by hand for column b's 100-year level
#' p <- coef(m)["b", ]
#' grad <- sapply(1:3, function(i) {
#'   h <- replace(numeric(3), i, 1e-6)
#'   (q(1 - 1 / 100, p[1] + h[1], p[2] + h[2], p[3] + h[3]) -
#'      q(1 - 1 / 100, p[1] - h[1], p[2] - h[2], p[3] - h[3])) / 2e-6
#' })
#' sqrt(drop(grad %*% vcov(m)[, , "b"] %*% grad))
#' rl$std.error[rl$column == "b" & rl$period == 100]
return_level <- function(margins, period, level = 0.95, parm, profile = TRUE) {
  check_given(missing(margins), missing(period))
  check_gev_margins(margins)
  if (!is_number(period) || !length(period) || anyNA(period) || any(!is.finite(period)) ||
      any(period <= 1)) {
    bad <- if (is_number(period) && length(period)) which(is.na(period) | !is.finite(period) | period <= 1)[1L]
    fail("`period` must be return periods in blocks, numbers greater than 1, not ",
         if (!is.null(bad) && !is.na(bad)) paste0(describe(period[[bad]]), " (element ", bad, ")")
         else describe(period))
  }
  level <- check_level(level)
  if (!is.logical(profile) || length(profile) != 1L || is.na(profile)) {
    fail("`profile` must be TRUE or FALSE, not ", describe(profile))
  }
  idx <- if (missing(parm)) seq_len(margins$d) else check_parm(parm, margins$names, "column")
  profile <- profile && margins$method == "ml"
  period <- as.double(period)
  k <- length(period)
  z <- qnorm((1 + level) / 2)
  rows <- lapply(idx, function(j) {
    par <- margins$coefficients[j, ]
    est <- se <- rep(NA_real_, k)
    if (!anyNA(par)) {
      g <- rl_gradient(par, period)
      est <- rl_quantile(par, period)
      se <- sqrt(pmax(rowSums((g %*% margins$vcov[, , j]) * g), 0))
    }
    out <- data.frame(column = margins$names[j], period = period, estimate = est,
                      std.error = se, lower = est - z * se, upper = est + z * se,
                      stringsAsFactors = FALSE)
    if (profile) {
      # Below a shape of -0.5 the likelihood is not regular and its
      # deviance has no chi-squared limit.
      ci <- if (anyNA(par) || par[3L] < -0.5) matrix(NA_real_, k, 2L)
            else rl_profile(margins$data[, j], par, period, est, se, level)
      out$profile.lower <- ci[, 1L]
      out$profile.upper <- ci[, 2L]
    }
    out
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  structure(out, class = c("trellisk_return_level", "data.frame"), level = level,
            method = margins$method, block = margins$block)
}

check_gev_margins <- function(margins, arg = "margins") {
  if (!inherits(margins, "trellisk_margins")) {
    fail("`", arg, "` must be a \"trellisk_margins\" object from fit_margins(), not ",
         describe(margins))
  }
}

# -log(1 - 1 / T), accurately for long periods.
rl_y <- function(period) -log1p(-1 / period)

# (y^-xi - 1) / xi and its derivative in xi, by series where xi log y is
# small and the closed forms lose their digits: with L = log y,
# a = -L + xi L^2 / 2 - xi^2 L^3 / 6 and a' = L^2 / 2 - xi L^3 / 3.
rl_a <- function(xi, y, slope = TRUE) {
  L <- log(y)
  small <- which(abs(xi * L) < 1e-4)
  # xi is one number: its series only where xi * L is small (event sets
  # of millions of cells come through here, so no ifelse()).
  a <- expm1(-xi * L) / xi
  a[small] <- (-L + xi * L^2 / 2 - xi^2 * L^3 / 6)[small]
  if (!slope) return(list(a = a))
  da <- (-xi * L * exp(-xi * L) - expm1(-xi * L)) / xi^2
  da[small] <- (L^2 / 2 - xi * L^3 / 3 + xi^2 * L^4 / 8)[small]
  list(a = a, da = da)
}

rl_quantile <- function(par, period) {
  par[1L] + par[2L] * rl_a(par[3L], rl_y(period))$a
}

# One row per period: the derivative of the return level in (location,
# scale, shape).
rl_gradient <- function(par, period) {
  a <- rl_a(par[3L], rl_y(period))
  cbind(1, a$a, par[2L] * a$da)
}

# Profile-likelihood intervals of the return levels of one column, a
# k x 2 matrix. Computed on the column centred and scaled as its fit was
# (levels and parameters move with it, the deviance does not), so that the
# optimiser's tolerances match the likelihood.
rl_profile <- function(col, par, period, est, se, level) {
  v <- col[!is.na(col)]
  centre <- mean(v)
  spread <- stats::sd(v)
  s <- (v - centre) / spread
  p0 <- c((par[1L] - centre) / spread, par[2L] / spread, par[3L])
  best <- gev_nll(p0, s)
  q <- stats::qchisq(level, 1)
  out <- matrix(NA_real_, length(period), 2L)
  for (i in seq_along(period)) {
    y <- rl_y(period[i])
    step <- se[i] / spread
    if (!is.finite(step) || step <= 0) next
    lim <- profile_limits(function(z, start) profile_nll(z, y, start, s),
                          (est[i] - centre) / spread, step, c(log(p0[2L]), p0[3L]), best, q)
    out[i, ] <- centre + spread * lim
  }
  out
}

# The two ends of a profile-likelihood interval of a quantity at `est`
# (its standard error `step`), on the scale of the fit: prof(value, start)
# maximises the likelihood over the other parameters with the quantity
# held at `value`, from `start`, and returns optim()'s result or NULL; `best`
# is the negative log-likelihood at the estimate, `q` the chi-squared
# quantile. An end is -Inf or Inf where the deviance stays below `q` as far
# as 50 steps, NA where the optimiser finds no point of the support.
profile_limits <- function(prof, est, step, start0, best, q) {
  out <- c(NA_real_, NA_real_)
  for (side in 1:2) {
    sign <- if (side == 1L) -1 else 1
    start <- start0
    inner <- est
    found <- FALSE
    # Out from the estimate in standard errors, finely where the limits
    # usually lie (1 to 4), then further apart towards a flat profile.
    offsets <- c(1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 50)
    for (m in offsets) {
      z <- est + sign * m * step
      fit <- prof(z, start)
      if (is.null(fit)) break
      if (2 * (fit$value - best) >= q) {
        found <- TRUE
        break
      }
      start <- fit$par
      best <- min(best, fit$value)
      inner <- z
    }
    if (found) {
      # An end to a thousandth of a standard error: the inner
      # optimisations' own tolerance makes the deviance ragged below that,
      # and a tighter search on some short records ran for hundreds of
      # steps.
      out[side] <- tryCatch(stats::uniroot(function(z) {
        f <- prof(z, start)
        if (is.null(f)) q else 2 * (f$value - best) - q
      }, sort(c(inner, z)), tol = 1e-3 * step, maxiter = 40L)$root, error = function(e) NA_real_)
    } else if (m == 50 && !is.null(fit)) {
      out[side] <- sign * Inf
    }
  }
  out
}

# Profile-likelihood intervals of the parameters of one column fitted by
# maximum likelihood, a 3 x 2 matrix: the location and the shape on their
# own scale, the scale on the log scale (so that its lower end stays above
# 0), mapped back. On the column centred and scaled, as its fit was.
par_profile <- function(col, par, se, level) {
  v <- col[!is.na(col)]
  centre <- mean(v)
  spread <- stats::sd(v)
  s <- (v - centre) / spread
  # (location, log scale, shape) of the standardised column.
  p0 <- c((par[1L] - centre) / spread, log(par[2L] / spread), par[3L])
  steps <- c(se[1L] / spread, se[2L] / par[2L], se[3L])
  best <- gev_nll(c(p0[1L], exp(p0[2L]), p0[3L]), s)
  q <- stats::qchisq(level, 1)
  out <- matrix(NA_real_, 3L, 2L)
  for (i in 1:3) {
    if (!is.finite(steps[i]) || steps[i] <= 0) next
    prof <- function(value, start) fixed_nll(i, value, start, s)
    out[i, ] <- profile_limits(prof, p0[i], steps[i], p0[-i], best, q)
  }
  out[1L, ] <- centre + spread * out[1L, ]
  out[2L, ] <- spread * exp(out[2L, ])
  out
}

# The negative log-likelihood maximised over two of (location, log scale,
# shape) with parameter i held at `value`; NULL where no point of the
# support is found. A start outside the support is moved in: a shape of 0
# (the Gumbel, unbounded both ways) where the shape is free, else a wider
# scale.
fixed_nll <- function(i, value, start, s) {
  full <- function(r) {
    p <- numeric(3)
    p[i] <- value
    p[-i] <- r
    p
  }
  fn <- function(r) {
    p <- full(r)
    gev_nll(c(p[1L], exp(p[2L]), p[3L]), s)
  }
  gr <- function(r) {
    p <- full(r)
    sigma <- exp(p[2L])
    sc <- -colSums(gev_score(s, c(p[1L], sigma, p[3L])))
    (sc * c(1, sigma, 1))[-i]
  }
  if (!is.finite(fn(start))) {
    if (i != 3L) {
      start[length(start)] <- 0
    } else {
      for (k in 1:20) {
        start[2L] <- start[2L] + log(2)
        if (is.finite(fn(start))) break
      }
    }
    if (!is.finite(fn(start))) return(NULL)
  }
  profile_optim(start, fn, gr)
}

# The GEV's negative log-likelihood maximised over (log scale, shape) with
# the level z of exceedance probability 1 - exp(-y) held fixed: location =
# z - scale a(shape). NULL where the optimiser finds no point in the support.
profile_nll <- function(z, y, start, s) {
  fn <- function(q) {
    sigma <- exp(q[1L])
    gev_nll(c(z - sigma * rl_a(q[2L], y)$a, sigma, q[2L]), s)
  }
  gr <- function(q) {
    sigma <- exp(q[1L])
    a <- rl_a(q[2L], y)
    sc <- -colSums(gev_score(s, c(z - sigma * a$a, sigma, q[2L])))
    c(sigma * (sc[2L] - a$a * sc[1L]), sc[3L] - sigma * a$da * sc[1L])
  }
  if (!is.finite(fn(start))) {
    # A start outside the support (a level beyond the data's bounded tail):
    # a heavier tail at the same scale contains every value.
    start <- c(start[1L], max(start[2L], 0) + 0.5)
    if (!is.finite(fn(start))) return(NULL)
  }
  profile_optim(start, fn, gr)
}

# The profile's BFGS run, NULL where it fails or ends outside the support.
profile_optim <- function(start, fn, gr) {
  fit <- tryCatch(stats::optim(start, fn, gr, method = "BFGS",
                               control = list(reltol = 1e-9, maxit = 200L)),
                  error = function(e) NULL)
  if (is.null(fit) || !is.finite(fit$value)) return(NULL)
  fit
}

#' @rdname return_level
#' @param x A `"trellisk_return_level"` object.
#' @param digits Significant digits to print.
#' @param max Largest number of rows `print()` shows; the rest are counted
#'   in one line.
#' @param ... Ignored.
#' @export
print.trellisk_return_level <- function(x, digits = 4L, max = 20L, ...) {
  digits <- check_whole(digits, "digits", 1, "positive")
  max <- check_count(max, "max")
  cat(sprintf("Return levels of GEV margins (%s), %s%% intervals: delta method%s\n",
              method_words(attr(x, "method")), format(100 * attr(x, "level"), digits = 3L),
              if ("profile.lower" %in% names(x)) " and profile likelihood" else ""))
  cat(block_line(attr(x, "block")), "\n", sep = "")
  k <- nrow(x)
  shown <- seq_len(min(k, max))
  if (length(shown)) print(as.data.frame(unclass(x), stringsAsFactors = FALSE)[shown, , drop = FALSE],
                           digits = digits, row.names = FALSE)
  more_line(k - length(shown), "row", "the data frame itself")
  invisible(x)
}

method_words <- function(method) {
  if (identical(method, "ml")) "maximum likelihood" else "L-moments"
}

# What a period counts.
block_line <- function(block) {
  if (is.null(block)) {
    "Periods count blocks (rows of the data); what one block is was not recorded"
  } else {
    sprintf("Periods count blocks: one block is one %s", block)
  }
}
