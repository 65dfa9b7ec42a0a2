#' GEV margins of block maxima, column by column
#'
#' Fits a generalized extreme-value (GEV) distribution to each column of a
#' matrix of block maxima, each column on its own observed blocks, with the
#' standard errors and the covariance of each column's location, scale and
#' shape. The fits give answers in the data's own units: return levels
#' ([return_level()]) with their intervals, and return-level and quantile
#' plots.
#'
#' The GEV distribution function is
#' \deqn{G(z) = \exp\{-[1 + \xi (z - \mu)/\sigma]_+^{-1/\xi}\}}{G(z) = exp(-(1 + xi (z - mu) / sigma)_+^(-1 / xi))}
#' with location \eqn{\mu}{mu}, scale \eqn{\sigma > 0}{sigma > 0} and shape
#' \eqn{\xi}{xi}: \eqn{\xi > 0} a heavy upper tail (Frechet type),
#' \eqn{\xi = 0} the Gumbel limit \eqn{\exp(-e^{-(z-\mu)/\sigma})}{exp(-exp(-(z - mu) / sigma))},
#' \eqn{\xi < 0} a bounded upper tail, ending at \eqn{\mu - \sigma/\xi}{mu - sigma / xi}.
#' This is the sign of the shape in most of the field; Hosking's L-moment
#' writings use \eqn{k = -\xi}{k = -xi}.
#'
#' @section Methods:
#' * `"ml"`, maximum likelihood, by [evd::fgev()] (`optim()`'s BFGS from
#'   moment estimates; where that fails or does not converge, once more
#'   from the L-moment estimates). Each column is fitted after centring and
#'   scaling by its mean and standard deviation, and the estimates are
#'   mapped back: the optimiser's tolerances and finite-difference steps
#'   are absolute, and on data of a scale of 0.01 (weekly returns) or 10^4
#'   (levels in millimetres) they would no longer match the likelihood. The
#'   covariance is the inverse of the observed information. When the shape
#'   is below -0.5 the likelihood is not regular (Smith, 1985) and the
#'   standard errors are not to be trusted; a warning names such columns.
#' * `"lmoments"`, the method of L-moments (Hosking, 1990), the standard
#'   for short hydrological records: the sample L-moments by
#'   [lmom::samlmu()] and the GEV parameters that match them by
#'   [lmom::pelgev()]. L-moments give no likelihood; the covariance is the
#'   jackknife's, from the estimates with each block left out in turn. (The
#'   linearised delta method, through the derivative of the map from the
#'   parameters to the L-moments, agrees on long records but on short ones
#'   misses the map's curvature: at 60 blocks of a GEV with shape 0.15 it
#'   put the scale's standard error at 0.18 on average, against a spread of
#'   the estimates of 0.26 over 2000 samples, where the jackknife gave
#'   0.25.) It is less efficient than maximum likelihood on long records,
#'   often better behaved on short ones, and gives an answer whenever the
#'   L-skewness lies within the GEV's range.
#'
#' @section Gaps and short columns:
#' `NA` and `NaN` are gaps: each column is fitted to its own observed
#' blocks, so columns of different lengths (stations that opened in
#' different years) are fitted as they are; `nobs()` is the number of rows
#' and `summary()$n` each column's count. A column with fewer than
#' `min_blocks` observed blocks, or fewer than 3 distinct values, is not
#' fitted: its row of `coef()` and its covariance are `NA`, and a warning
#' names it and states the minimum. A fit that fails (the optimiser does
#' not converge from either start, the observed information is singular, or
#' the L-skewness lies outside the GEV's range) is `NA` likewise, with a
#' warning naming it; `$status` says what happened to each column. Only
#' when no column can be fitted is it an error. `Inf` is refused.
#'
#' @section The block:
#' A return period counts blocks. Where `x` comes from
#' [block_maxima()] with `unit`, the block ("year", "month", ...) is
#' recorded in the attribute `"block"` of its result and read here; else
#' `block` names it. The printed output and [return_level()] then say
#' what one block is. Subsetting a matrix drops the attribute: give `block`
#' then.
#'
#' @param x Block maxima: an `n` x `d` numeric matrix, data frame of numeric
#'   columns or time series (`ts`, `zoo`, `xts`: their numeric core is
#'   used), one block per row, one column per station, `NA` for a gap.
#' @param method `"ml"` (maximum likelihood, the default) or `"lmoments"`.
#'   See the section Methods.
#' @param min_blocks The fewest observed blocks a column needs to be fitted:
#'   a whole number, at least 5 (three parameters and two blocks to spare);
#'   10 by default. Fits to fewer than some 20 to 30 blocks are rough
#'   whatever the method, with L-moments the steadier.
#' @param block `NULL` (the default: the attribute `"block"` of `x`, if any),
#'   or a short name of one block, such as `"year"`, for the printed output.
#'
#' @return An object of class `"trellisk_margins"`, a list with
#'   \describe{
#'   \item{`coefficients`}{a `d` x 3 matrix, one row per column of `x`,
#'     columns `location`, `scale`, `shape` (`NA` where a column was not
#'     fitted), as [coef()] gives it;}
#'   \item{`std.error`}{the standard errors in the same layout;}
#'   \item{`vcov`}{a 3 x 3 x `d` array, the covariance of each column's
#'     estimates, as [vcov()] gives it;}
#'   \item{`blocks`}{each column's number of observed blocks;}
#'   \item{`status`}{each column's outcome: `"fitted"`, `"too short"`,
#'     `"too few distinct values"`, `"not converged"`,
#'     `"singular information"` or `"outside the GEV's range"`;}
#'   \item{`nonregular`}{for `"ml"`, the columns whose shape is below -0.5;}
#'   \item{`method`, `min_blocks`, `block`, `n`, `d`, `names`}{the choices,
#'     the block's name (`NULL` if unknown), the numbers of rows and
#'     columns and the column names;}
#'   \item{`data`}{the block maxima as a plain matrix (the plots and the
#'     return levels' profile likelihood use them).}
#'   }
#'   It has methods for [print()], [summary()], [coef()], [vcov()],
#'   [confint()], [nobs()] and [plot()]; see [trellisk_margins].
#'
#' @references Coles, S. (2001). *An Introduction to Statistical Modeling
#'   of Extreme Values*. Springer.
#'
#'   Hosking, J. R. M. (1990). L-moments: analysis and estimation of
#'   distributions using linear combinations of order statistics. *Journal
#'   of the Royal Statistical Society, Series B*, 52, 105-124.
#'
#'   Smith, R. L. (1985). Maximum likelihood estimation in a class of
#'   non-regular cases. *Biometrika*, 72, 67-90.
#'
#' @seealso [return_level()], [block_maxima()], [trellisk_margins].
#' @export
#' @examples
#' set.seed(1)
#' dates <- seq(as.Date("1971-01-01"), as.Date("2020-12-31"), by = "day")
#' rain <- cbind(north = rexp(length(dates), 1 / 4), south = rexp(length(dates), 1 / 6))
#' annual <- block_maxima(rain, dates, unit = "year")
#' m <- fit_margins(annual)
#' m
#' coef(m)
#' vcov(m)[, , "north"]
#' confint(m, "south")
#' return_level(m, period = c(10, 100))
#'
#' # L-moments, and a station that opened in 2001
#' annual[1:30, "south"] <- NA
#' summary(fit_margins(annual, method = "lmoments"))
#' plot(m)
fit_margins <- function(x, method = c("ml", "lmoments"), min_blocks = 10L, block = NULL) {
  check_given(missing(x))
  method <- check_choice(method, c("ml", "lmoments"), "method")
  min_blocks <- check_min_blocks(min_blocks)
  block <- margins_block(block, attr(x, "block", exact = TRUE))
  x <- check_observations(x, min_cols = 1L)
  n <- nrow(x)
  d <- ncol(x)
  nms <- column_names(x)
  check_finite_cells(x)
  check_memory(margins_need(n, d), c("fit_margins() of ", d, " columns"),
               "fit fewer columns at a time")
  x <- unname(x)
  params <- c("location", "scale", "shape")
  blocks <- colSums(!is.na(x))
  names(blocks) <- nms
  fits <- fit_columns(x, if (method == "ml") gev_ml else gev_lmoments, min_blocks,
                      list(params, nms))
  coefs <- fits$coefs
  cov <- fits$cov
  status <- fits$status
  names(status) <- nms
  se <- sqrt(pmax(apply(cov, 3L, diag), 0))
  se <- matrix(se, d, 3L, byrow = TRUE, dimnames = list(nms, params))
  nonregular <- if (method == "ml") nms[status == "fitted" & coefs[, "shape"] < -0.5] else character()
  warn_margins(status, blocks, nms, min_blocks, nonregular)
  out <- structure(list(coefficients = coefs, std.error = se, vcov = cov, blocks = blocks,
                        status = status, nonregular = nonregular, method = method,
                        min_blocks = min_blocks, block = block, n = n, d = d, names = nms,
                        data = structure(x, dimnames = list(NULL, nms))),
                   class = "trellisk_margins")
  out
}

check_min_blocks <- function(min_blocks) {
  if (!is_number(min_blocks) || length(min_blocks) != 1L || is.na(min_blocks) ||
      min_blocks < 5 || min_blocks != floor(min_blocks) || min_blocks > .Machine$integer.max) {
    fail("`min_blocks` must be a single whole number of at least 5, not ", describe(min_blocks))
  }
  as.integer(min_blocks)
}

# The block's name: as given, else as block_maxima() recorded it on x.
margins_block <- function(block, recorded) {
  if (!is.null(block)) {
    if (!is.character(block) || length(block) != 1L || is.na(block) || !nzchar(block)) {
      fail("`block` must be NULL or a single string naming one block (e.g. \"year\"), not ",
           describe(block))
    }
  } else if (is.character(recorded) && length(recorded) == 1L && !is.na(recorded)) {
    block <- recorded
  }
  block
}

# Each column's fit on its observed values, with its status: columns too
# short or with too few distinct values are not fitted.
fit_columns <- function(x, fitter, min_blocks, names) {
  d <- ncol(x)
  coefs <- matrix(NA_real_, d, 3L, dimnames = names[2:1])
  cov <- array(NA_real_, c(3L, 3L, d), dimnames = names[c(1L, 1L, 2L)])
  status <- rep.int("fitted", d)
  for (j in seq_len(d)) {
    v <- x[, j]
    v <- v[!is.na(v)]
    if (length(v) < min_blocks) {
      status[j] <- "too short"
      next
    }
    if (length(unique(v)) < 3L) {
      status[j] <- "too few distinct values"
      next
    }
    fit <- fitter(v)
    status[j] <- fit$status
    if (!is.null(fit$par)) {
      coefs[j, ] <- fit$par
      cov[, , j] <- fit$cov
    }
  }
  list(coefs = coefs, cov = cov, status = status)
}

# Bytes alive at once: the data, its copy in the object, the per-column
# results (a 3 x 3 covariance and the rest, some 200 bytes a column) and
# one column's fit.
margins_need <- function(n, d) 3 * 8 * as.double(n) * d + 400 * as.double(d) + 1e5

# One warning for the columns not fitted and one for those whose
# likelihood is not regular, each naming the columns.
warn_margins <- function(status, blocks, nms, min_blocks, nonregular) {
  fitted <- status == "fitted"
  if (!any(fitted)) {
    short <- status == "too short"
    fail("`x` has no column that can be fitted: ",
         if (all(short)) {
           paste0("every column has fewer than min_blocks = ", min_blocks,
                  " observed blocks (the most is ", max(blocks), ")")
         } else {
           paste0("column ", quoted(nms[1L]), " is ", status[1L],
                  if (status[1L] == "too short") paste0(" (", blocks[1L], " observed blocks; ",
                                                         "at least min_blocks = ", min_blocks,
                                                         " are needed)"))
         })
  }
  short <- which(status == "too short")
  if (length(short)) {
    warn(length(short), " ", plural(length(short), "column"), " of `x` ",
         if (length(short) == 1L) "has" else "have", " fewer than min_blocks = ", min_blocks,
         " observed blocks and ", if (length(short) == 1L) "is" else "are",
         " not fitted (NA): ", named_counts(nms[short], blocks[short], "blocks"))
  }
  other <- which(!fitted & status != "too short")
  if (length(other)) {
    warn(length(other), " ", plural(length(other), "column"), " of `x` could not be fitted ",
         "(NA): ", paste(utils::head(sprintf("\"%s\" (%s)", nms[other], status[other]), 5L),
                         collapse = ", "),
         if (length(other) > 5L) paste(" and", length(other) - 5L, "more"),
         "; see $status")
  }
  if (length(nonregular)) {
    warn(length(nonregular), " ", plural(length(nonregular), "column"), " of `x` ",
         if (length(nonregular) == 1L) "has" else "have",
         " a fitted shape below -0.5, where maximum likelihood is not regular and its ",
         "standard errors are not to be trusted: ", quoted(nonregular),
         "; method = \"lmoments\" is an alternative")
  }
}

named_counts <- function(nms, counts, what) {
  shown <- utils::head(sprintf("\"%s\" (%d %s)", nms, counts, what), 5L)
  paste0(paste(shown, collapse = ", "),
         if (length(nms) > 5L) paste(" and", length(nms) - 5L, "more"))
}

# Maximum likelihood for one column's observed values, through evd::fgev()
# on the column centred and scaled. Its default start (moment estimates)
# fails now and then on heavy or bounded tails; the L-moment estimates are
# the second start.
gev_ml <- function(v) {
  centre <- mean(v)
  spread <- stats::sd(v)
  s <- (v - centre) / spread
  fit <- ml_attempt(s, NULL)
  if (!identical(fit$status, "fitted")) {
    start <- tryCatch(lmom_par(s), error = function(e) NULL)
    if (!is.null(start)) {
      again <- ml_attempt(s, list(loc = start[1L], scale = start[2L], shape = start[3L]))
      if (identical(again$status, "fitted") || is.null(fit$par)) fit <- again
    }
  }
  if (is.null(fit$par)) return(fit)
  back <- c(spread, spread, 1)
  fit$par <- c(centre, 0, 0) + back * fit$par
  fit$cov <- fit$cov * outer(back, back)
  fit
}

ml_attempt <- function(s, start) {
  args <- list(s, std.err = TRUE, warn.inf = FALSE)
  if (!is.null(start)) args$start <- start
  fit <- tryCatch(suppressWarnings(do.call(evd::fgev, args)), error = function(e) NULL)
  if (is.null(fit)) {
    # The information could not be inverted: the estimates without it.
    args$std.err <- FALSE
    fit <- tryCatch(suppressWarnings(do.call(evd::fgev, args)), error = function(e) NULL)
    if (is.null(fit) || !ml_converged(fit)) return(list(status = "not converged"))
    return(list(status = "singular information"))
  }
  if (!ml_converged(fit)) return(list(status = "not converged"))
  cov <- unname(fit$var.cov)
  if (!all(is.finite(cov)) || any(diag(cov) <= 0)) return(list(status = "singular information"))
  list(status = "fitted", par = unname(fit$estimate[c("loc", "scale", "shape")]), cov = cov)
}

# fgev() reports optim()'s code 0 as "successful".
ml_converged <- function(fit) {
  code <- fit$convergence
  identical(code, "successful") || (is.numeric(code) && length(code) == 1L && code == 0)
}

# L-moment estimates (location, scale, shape) in this package's sign of
# the shape; lmom's k is -shape.
lmom_par <- function(v) {
  p <- lmom::pelgev(lmom::samlmu(v, nmom = 3L))
  c(p[[1L]], p[[2L]], -p[[3L]])
}

gev_lmoments <- function(v) {
  par <- tryCatch(suppressWarnings(lmom_par(v)), error = function(e) NULL)
  if (is.null(par) || !all(is.finite(par)) || par[2L] <= 0) {
    return(list(status = "outside the GEV's range"))
  }
  psi <- tryCatch(suppressWarnings(lmom_influence(v)), error = function(e) NULL)
  if (is.null(psi)) return(list(status = "outside the GEV's range"))
  k <- length(v)
  list(status = "fitted", par = par, cov = crossprod(psi) / (k * (k - 1)))
}

# Each block's influence on the L-moment estimates, k x 3, by the
# jackknife: (k - 1) times the mean of the leave-one-out estimates less
# the estimate without the block, so that the estimates less their limit
# are about colMeans(psi), and crossprod(psi) / (k (k - 1)) is the
# jackknife's covariance. The linearised influence (that of the
# probability-weighted moments carried through the derivative of the map
# from parameters to L-moments) agrees at 500 blocks but misses the map's
# curvature on short records: at 60 blocks of a GEV with shape 0.15 it put
# the scale's standard error at 0.18 on average against a spread of 0.26
# over 2000 samples, where the jackknife gave 0.25.
lmom_influence <- function(v) {
  k <- length(v)
  loo <- vapply(seq_len(k), function(i) lmom_par(v[-i]), numeric(3))
  if (!all(is.finite(loo))) return(NULL)
  -(k - 1) * sweep(t(loo), 2L, rowMeans(loo))
}

# The GEV's negative log-likelihood at (location, scale, shape) for values
# v, Inf outside the support; the Gumbel form for a shape within 1e-8 of 0.
gev_nll <- function(par, v) {
  mu <- par[1L]
  sigma <- par[2L]
  xi <- par[3L]
  if (!is.finite(sigma) || sigma <= 0 || !is.finite(xi) || !is.finite(mu)) return(Inf)
  w <- (v - mu) / sigma
  k <- length(v)
  if (abs(xi) < 1e-8) return(k * log(sigma) + sum(w) + sum(exp(-w)))
  t <- 1 + xi * w
  if (any(t <= 0)) return(Inf)
  lt <- log(t)
  k * log(sigma) + (1 + 1 / xi) * sum(lt) + sum(exp(-lt / xi))
}

# Each value's score, the derivative of its log-density in (location,
# scale, shape): a k x 3 matrix. A shape within 1e-5 of 0 is taken at
# +-1e-5, where the closed form has not yet lost its digits.
gev_score <- function(v, par) {
  mu <- par[1L]
  sigma <- par[2L]
  xi <- par[3L]
  if (abs(xi) < 1e-5) xi <- if (xi < 0) -1e-5 else 1e-5
  w <- (v - mu) / sigma
  t <- 1 + xi * w
  lt <- log(t)
  tp <- exp(-lt / xi)
  d_mu <- ((1 + xi) / t - tp / t) / sigma
  d_sigma <- (-1 + (1 + xi) * w / t - w * tp / t) / sigma
  d_xi <- (1 - tp) * (lt / xi^2 - w / (xi * t)) - w / t
  cbind(d_mu, d_sigma, d_xi)
}

# The n x 3 matrix of each block's influence on column j's estimates,
# 0 at its gaps, scaled as the pairs' influences are: the estimates less
# their limit are about colSums(psi) / k, k the column's observed blocks,
# and crossprod(psi) / k^2 estimates their covariance (for L-moments the
# stored covariance is the jackknife's, k / (k - 1) times that). Maximum
# likelihood: k times the inverse information (vcov) times the block's
# score; L-moments: the jackknife's, see lmom_influence(). NA rows
# throughout for a column not fitted. Joint
# answers that carry the margins' error (with serial = "hac" the kernel
# weighs the products of these rows) build on it.
margin_influence <- function(object, j) {
  if (is.character(j)) j <- match(j, object$names)
  col <- object$data[, j]
  seen <- which(!is.na(col))
  psi <- matrix(0, object$n, 3L, dimnames = list(NULL, colnames(object$coefficients)))
  par <- object$coefficients[j, ]
  if (anyNA(par)) {
    psi[] <- NA_real_
    return(psi)
  }
  v <- col[seen]
  psi[seen, ] <- if (object$method == "ml") {
    length(v) * gev_score(v, par) %*% object$vcov[, , j]
  } else {
    lmom_influence(v)
  }
  psi
}
