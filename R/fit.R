#' Fit the one-factor tail model to block maxima
#'
#' Fits the pairwise upper tail dependence of a Trellisk model to data by
#' minimum distance: in the model every pair's coefficient is
#' \eqn{\lambda_{ab} = g_a g_b}{lambda_ab = g_a g_b}, with the tail loading
#' \eqn{g_j = 1 - f_j'(1; \theta_j)}{g_j = 1 - f_j'(1; theta_j)} in
#' \eqn{[0, 1]} (linear and power: \eqn{g = \theta}{g = theta}; sine:
#' \eqn{g = 1 - \theta\cot\theta}{g = 1 - theta cot(theta)}). The
#' \eqn{p = d(d-1)/2} estimates of [tail_dependence()] carry information on
#' \eqn{d} loadings, and the surplus tests whether one common factor explains
#' the tail dependence at all.
#'
#' @section Estimation:
#' The loadings minimise
#' \deqn{Q(g) = (\hat\lambda - \lambda(g))^\top W (\hat\lambda - \lambda(g))}{Q(g) = (lambda.hat - lambda(g))' W (lambda.hat - lambda(g))}
#' over \eqn{[0, 1]^d}, where \eqn{\hat\lambda}{lambda.hat} and its
#' asymptotic covariance \eqn{\Sigma}{Sigma} (\eqn{n} times `vcov()`) come from
#' `tail_dependence(x, margins)`. With `weights = "diagonal"`,
#' \eqn{W = \mathrm{diag}(1/\Sigma_{qq})}{W = diag(1 / Sigma_qq)}: robust,
#' and available for any \eqn{d}. With `weights = "full"`,
#' \eqn{W = \Sigma^{-1}}{W = Sigma^-1}: efficient, but it needs a covariance
#' that is numerically positive definite, hence at least \eqn{p + 1}
#' observations, and its \eqn{p^2} doubles in memory; otherwise it is
#' refused. The optimiser is [stats::optim()]'s `"L-BFGS-B"` with the
#' analytic gradient, started from the leading eigenvector of the
#' \eqn{d \times d}{d x d} matrix of estimates (scaled by the square root of
#' its eigenvalue and clipped into \eqn{(0, 1)}); `$convergence` reports how
#' it ended. Then \eqn{\theta_j}{theta_j} is the family's inverse of
#' \eqn{g_j}: \eqn{\theta = g} for the linear and power families, the root of
#' \eqn{1 - \theta\cot\theta = g}{1 - theta cot(theta) = g} in
#' \eqn{(0, \pi/2]} for the sine family. The sine family's range excludes
#' \eqn{\theta = 0}{theta = 0}; a loading of 0 is represented there by
#' \eqn{\theta = 10^{-8}}{theta = 1e-8}, whose loading is 0 in double
#' precision.
#'
#' @section Standard errors:
#' The loadings' covariance is the sandwich
#' \eqn{V_g = (J^\top W J)^{-1} J^\top W \Sigma W J (J^\top W J)^{-1} / n}{V_g = (J'WJ)^-1 J'W Sigma W J (J'WJ)^-1 / n},
#' with the Jacobian \eqn{J}{J} of \eqn{\lambda(g)}{lambda(g)} at the
#' estimate (\eqn{\partial\lambda_{ab}/\partial g_a = g_b}{d lambda_ab / d g_a = g_b}),
#' and the delta method carries it to \eqn{\theta}{theta}. A loading on the
#' boundary (exactly 0 or 1) has no normal limit, so its standard errors
#' are `NA`; the others are computed with the boundary loadings held fixed.
#' Where the objective is flat along some direction of the free loadings
#' (e.g. loadings identified only through their product, as when the
#' others are on the boundary), their standard errors are `NA` as well, and
#' so are those of every answer built on them ([joint_exceedance()],
#' [exceedance_count()]), with a warning.
#'
#' @section Test of the one-factor structure:
#' `$test` is an `"htest"` with the statistic \eqn{T = nQ}{T = n Q} at the
#' minimum. With full weights its null distribution is \eqn{\chi^2}{chi^2}
#' with \eqn{p - d} degrees of freedom. With diagonal weights it is
#' asymptotically \eqn{\sum_i \mu_i \chi^2_1}{sum_i mu_i chi^2_1}, the
#' \eqn{\mu_i} the eigenvalues of
#' \eqn{M = \Sigma W - \Sigma W J (J^\top W J)^{-1} J^\top W}{M = Sigma W - Sigma W J (J'WJ)^-1 J'W};
#' the p-value is that of the scaled \eqn{a\chi^2_\nu}{a chi^2_nu} with the
#' same mean and variance (Satterthwaite): \eqn{a = \mathrm{tr}(M^2)/\mathrm{tr}(M)}{a = tr(M^2) / tr(M)},
#' \eqn{\nu = \mathrm{tr}(M)^2/\mathrm{tr}(M^2)}{nu = tr(M)^2 / tr(M^2)}, both
#' in `$test$parameter`. Boundary loadings count as fixed (\eqn{d} is then
#' the number of free loadings). Where the test is not defined (every
#' loading on the boundary, or no degrees of freedom left: as many pairs as
#' free loadings, as with three columns, or estimates so alike that their
#' covariance leaves none) its p-value and parameters are `NA`, with a
#' warning that says why.
#'
#' @section Scale:
#' With `weights = "diagonal"` and more pairs than observations
#' (\eqn{p > n}) the fit never forms the \eqn{p \times p}{p x p}
#' covariance. (With \eqn{p \le n}{p <= n} it takes that covariance, which
#' is then no larger than the \eqn{n \times n}{n x n} matrix below and
#' cheaper to form, and the same traces from it.) Everything it needs comes from the per-observation influence
#' vectors of the pairs, streamed pair by pair through the compiled library:
#' the \eqn{n \times n}{n x n} matrix \eqn{G = \sum_q w_q Y_q Y_q^\top}{G = sum_q w_q Y_q Y_q'}
#' and the \eqn{n \times d}{n x d} matrix \eqn{H = \sum_q w_q Y_q J_q^\top}{H = sum_q w_q Y_q J_q'},
#' from which the sandwich's middle is \eqn{H^\top H / n}{H'H / n} and the
#' test's traces follow in \eqn{d \times d}{d x d} algebra. It costs of the
#' order of \eqn{p n (n + d)} operations and \eqn{n^2 + n d} doubles beyond
#' the data, so hundreds of columns fit on one machine when \eqn{n} is in the
#' hundreds or thousands. The option `Trellisk.threads` applies as for
#' [tail_dependence()]. A fit whose peak memory (the estimate's, the pairs'
#' and the route's matrices with every copy made on the way; some 220 bytes
#' a pair on the streamed route, the labels included) would not fit in the
#' share of the memory available that [tail_dependence()] allows a request
#' is refused before anything large is made, and so is `x` with fewer rows than `min_rows`,
#' where no pair can have an estimate.
#'
#' @param x Block maxima: an `n` x `d` numeric matrix, data frame or time
#'   series, `NA` for a gap, `d >= 3`
#'   (the `d` loadings need at least `d` pairs), one observation per row, on
#'   any scale with `margins = "ranks"` and in \eqn{[0, 1]} with
#'   `margins = "uniform"`, as for [tail_dependence()]. Column names name the
#'   coordinates.
#' @param family `"linear"`, `"power"` or `"sine"`, by name or code 1 to 3.
#'   The exponential-power family (code 4) is tail independent, so tail
#'   dependence carries no information about its parameter, and is refused.
#' @param margins `"ranks"` (margins estimated by ranks) or `"uniform"`
#'   (known uniform margins), as for [tail_dependence()].
#' @param weights `"diagonal"` or `"full"`, see Estimation.
#' @param min_rows The fewest common rows a pair needs for an estimate, as
#'   for [tail_dependence()].
#'
#' @section Gaps:
#' With gaps (`NA`) in `x` each pair is estimated on its own common rows, as
#' [tail_dependence()] does, and the fit uses the pairs that have an
#' estimate: their variances (diagonal weights) or their covariance (full
#' weights), with the test's degrees of freedom counting those pairs. A
#' column left without any such pair, or fewer such pairs than loadings, is
#' refused. The streamed route for more pairs than observations stays.
#'
#' @return An object of class `"trellisk_fit"`, a list with
#'   \describe{
#'   \item{`coefficients`}{the estimated \eqn{\theta}{theta}, named after the columns;}
#'   \item{`loadings`}{the estimated tail loadings \eqn{g};}
#'   \item{`std.error`, `vcov`}{the standard errors and covariance matrix of
#'     \eqn{\theta}{theta} (`NA` for boundary loadings);}
#'   \item{`vcov_loadings`}{the covariance matrix of the loadings;}
#'   \item{`boundary`}{whether each loading lies on the boundary 0 or 1;}
#'   \item{`test`}{the `"htest"` of the one-factor structure;}
#'   \item{`objective`}{\eqn{Q} at the minimum;}
#'   \item{`convergence`}{a list with the optimiser's `code` (0 for success),
#'     `message`, `counts` and `converged` (logical);}
#'   \item{`tail`}{the [tail_dependence()] estimate fitted;}
#'   \item{`family`, `code`}{the family's name and its code 1 to 3;}
#'   \item{`margins`, `weights`, `n`, `d`, `call`}{what was fitted: `n` the
#'     rows (blocks) of `x`, as [nobs()] gives it, `d` its columns.}
#'   }
#'   It has methods for [print()], [summary()], [coef()], [vcov()],
#'   [nobs()], [confint()], [fitted()], [residuals()], [plot()] and [simulate()], see
#'   [trellisk_fit].
#'
#' @seealso [trellisk_fit] for the methods, [tail_dependence()],
#'   [tail_dependence_model()], [rtrellisk_ev()].
#' @export
#' @examples
#' set.seed(1)
#' theta <- c(a = 0.3, b = 0.5, c = 0.7, d = 0.8, e = 0.9)
#' y <- rtrellisk_ev(500, theta, "linear", block = Inf)
#' fit <- fit_trellisk(y, "linear")
#' fit
#' summary(fit)
#' fit$test
#' # Efficient weights, on margins known to be uniform:
#' fit_trellisk(y, "linear", margins = "uniform", weights = "full")$test
fit_trellisk <- function(x, family, margins = c("ranks", "uniform"),
                         weights = c("diagonal", "full"), min_rows = 3L) {
  check_given(missing(x), missing(family))
  call <- match.call()
  data_name <- paste(deparse(substitute(x), width.cutoff = 60L), collapse = " ")
  route <- fit_route(x, family, margins, weights)
  min_rows <- check_min_rows(min_rows)
  # Fewer rows than min_rows leave every pair without an estimate; said now,
  # before millions of pairs are found short one by one.
  if (route$n < min_rows) {
    fail("`x` has ", route$n, " rows, fewer than `min_rows` = ", min_rows, ", so no pair can have ",
         "an estimate and none of the ", route$d, " loadings can be fitted; use more rows")
  }
  est <- fit_estimates(route, min_rows)
  obj <- fit_objective(est, route$weights)
  opt <- fit_optimise(obj, est)
  sandwich <- if (route$weights == "full") {
    fit_sandwich_full(est, obj, opt)
  } else if (route$through_cov) {
    fit_sandwich_cov(est, opt)
  } else {
    fit_sandwich_streamed(est, opt, route$margins)
  }
  # The full weights' Cholesky factor and the sandwich's copies of a large
  # covariance, collected now rather than whenever R next looks: the
  # returned estimate's covariance over n is made next, and their peaks
  # would add up.
  rm(obj)
  if (route$through_cov && 8 * est$p^2 > 8e6) invisible(gc(verbose = FALSE))
  test <- fit_test(est, opt, sandwich, route$weights, data_name)
  fit_object(route, est, opt, sandwich, test, call)
}

# The arguments checked, and the route: through the p x p covariance (full
# weights, or no more pairs than observations, where it is no larger than
# the n x n matrix of the streamed route and cheaper to form), or streamed
# over the pairs (many columns). Each route's memory is checked before
# anything large is made.
fit_route <- function(x, family, margins, weights) {
  code <- check_fit_family(family)
  margins <- check_choice(margins, c("ranks", "uniform"), "margins")
  weights <- check_choice(weights, c("diagonal", "full"), "weights")
  x <- check_observations(x)
  d <- ncol(x)
  n <- nrow(x)
  if (d < 3L) {
    fail("`x` must have at least 3 columns: the ", d, " loadings need at least ", d,
         " pairs, and ", d, " columns give only ", d * (d - 1) / 2)
  }
  p <- d * (d - 1) / 2
  ranks <- margins == "ranks"
  gaps <- anyNA(x)
  short <- may_be_short(x, gaps)
  nms <- default_names(colnames(x), d)
  name_bytes <- sum(nchar(nms, type = "bytes"))
  if (weights == "full") {
    if (p > n - 1) {
      fail("weights = \"full\" needs a positive definite covariance of the ", p,
           " estimates, which takes at least ", p + 1, " observations, not ", n,
           "; use weights = \"diagonal\"")
    }
    check_memory(fit_need(d, n, "full", ranks, gaps, short, name_bytes = name_bytes),
                 c("weights = \"full\", with the full ", format(p, big.mark = ","), " x ",
                   format(p, big.mark = ","), " covariance of the estimates (with its factor and ",
                   "inverse),"),
                 "use weights = \"diagonal\", which never forms it")
  } else if (p <= n) {
    need <- fit_need(d, n, "cov", ranks, gaps, short, name_bytes = name_bytes)
    check_memory(need,
                 c("the fit, which holds the ", format(p, big.mark = ","), " x ",
                   format(p, big.mark = ","), " covariance of the estimates,"),
                 names_advice(nms, need))
  } else {
    need <- fit_need(d, n, "streamed", ranks, gaps, short, name_bytes = name_bytes)
    check_memory(need,
                 c("the fit of ", d, " columns (", format(p, big.mark = ",", scientific = FALSE),
                   " pairs) over n = ", n, " observations, with two n x n matrices and some 220 ",
                   "bytes a pair,"),
                 names_advice(nms, need, "use fewer columns, or fewer observations"))
  }
  list(x = x, code = code, margins = margins, weights = weights, n = n, d = d,
       through_cov = weights == "full" || p <= n)
}

# The estimates the fit uses: those of the pairs that have one (pairs with
# too few common rows drop out), with their weights on the diagonal route.
# Vectors over all pairs (`lam_all`, `w_all`, 0 for a pair without an
# estimate) serve the library, which walks every pair; the pairs' cells in a
# d x d matrix serve the p x p routes in R.
fit_estimates <- function(route, min_rows) {
  est <- tail_estimate(route$x, route$margins, if (route$through_cov) "full" else "diagonal",
                       min_rows, scaled = FALSE)
  td <- est$estimate
  d <- route$d
  # Not which(), which would name its result with every pair's label.
  used <- seq_along(td$estimate)[!is.na(td$estimate)]
  if (length(used) < d) {
    fail("the fit has ", d, " parameters (one loading per column) but only ", length(used),
         " pairs have an estimate (at least ", td$min_rows, " common rows); it needs at least ",
         d, "; lower `min_rows` or drop the columns with the shortest records")
  }
  check_covered(td, used)
  all_used <- length(used) == length(td$estimate)
  lam <- unname(td$estimate)
  if (!all_used) lam <- lam[used]
  out <- list(td = td, data = est$data, n = route$n, d = d, p = as.double(length(used)),
              used = used, all_used = all_used, lam = lam)
  if (route$through_cov) {
    out$a <- td$pairs$a[used]
    out$b <- td$pairs$b[used]
  }
  if (route$weights == "diagonal") {
    var <- unname(td$var)
    if (!all_used) var <- var[used]
    bad <- which(!is.finite(var) | var <= 0)
    if (length(bad)) {
      fail("the estimate of pair ", names(td$estimate)[used[bad[1L]]], " has variance ",
           describe(var[[bad[1L]]]), ", so it cannot be weighted")
    }
    out$w <- 1 / var
    out$w_all <- on_all_pairs(out$w, used, all_used, length(td$estimate))
    out$lam_all <- on_all_pairs(lam, used, all_used, length(td$estimate))
  }
  out
}

on_all_pairs <- function(v, used, all_used, p_all) {
  if (all_used) return(v)
  out <- numeric(p_all)
  out[used] <- v
  out
}

# The symmetric d x d matrix with v in the cells of the pairs (a, b) and
# (b, a), 0 elsewhere.
pair_matrix <- function(v, a, b, d) {
  m <- numeric(d * d)
  m[(b - 1L) * d + a] <- v
  m[(a - 1L) * d + b] <- v
  dim(m) <- c(d, d)
  m
}

# The p x d Jacobian of lambda(g): row q holds g_b in column a and g_a in
# column b.
pair_jacobian <- function(g, a, b, d) {
  jac <- matrix(0, length(a), d)
  jac[cbind(seq_along(a), a)] <- g[b]
  jac[cbind(seq_along(a), b)] <- g[a]
  jac
}

# Q(g) and its gradient. With diagonal weights one pass of the library over
# the pairs gives both, and the optimiser asks for both at the same point.
# With full weights the residuals are whitened by the Cholesky factor of the
# covariance, which is refused when numerically singular.
fit_objective <- function(est, weights) {
  if (weights == "diagonal") {
    last <- NULL
    value <- NULL
    objective_at <- function(g) {
      if (!identical(g, last)) {
        value <<- .Call(Trellisk_fitObjectiveCPP, est$lam_all, est$w_all, g)
        last <<- g
      }
      value
    }
    return(list(fn = function(g) objective_at(g)[1L], gr = function(g) objective_at(g)[-1L]))
  }
  sigma <- used_cov(est$td, est$used)
  factor <- tryCatch(chol(sigma), error = function(e) NULL)
  # Without names: diag() would compare both dimnames, making every label.
  if (is.null(factor) ||
      min(diag(factor, names = FALSE))^2 < 1e-10 * max(diag(sigma, names = FALSE))) {
    fail("weights = \"full\" needs a numerically positive definite covariance of the ",
         est$p, " estimates, but theirs is singular (", est$n, " observations); use ",
         "weights = \"diagonal\"")
  }
  a <- est$a
  b <- est$b
  lam <- est$lam
  whiten <- function(r) backsolve(factor, r, transpose = TRUE)
  # J'v for the sparse Jacobian: the symmetric matrix of v times g.
  jt <- function(v, g) drop(pair_matrix(v, a, b, est$d) %*% g)
  list(fn = function(g) sum(whiten(lam - g[a] * g[b])^2),
       gr = function(g) -2 * jt(backsolve(factor, whiten(lam - g[a] * g[b])), g),
       factor = factor, whiten = whiten)
}

# L-BFGS-B on [0, 1]^d from the power-iteration start, the objective scaled
# by its value there.
fit_optimise <- function(obj, est) {
  g0 <- start_loadings(unname(est$td$estimate), est$used, est$d)
  scale <- max(obj$fn(g0), 1e-300)
  opt <- stats::optim(g0, obj$fn, obj$gr, method = "L-BFGS-B", lower = 0, upper = 1,
                      control = list(fnscale = scale, factr = 1e5, maxit = 1000L))
  g <- pmin(pmax(opt$par, 0), 1)
  boundary <- g <= 0 | g >= 1
  list(g = g, boundary = boundary, free = which(!boundary), objective = obj$fn(g), opt = opt)
}

# The sandwich on the free loadings and the test's traces, each route
# returning list(vg, trace_m, trace_m2).
#
# Diagonal weights through the p x p covariance.
fit_sandwich_cov <- function(est, opt) {
  gg <- opt$g
  free <- opt$free
  w <- est$w
  wm <- pair_matrix(w, est$a, est$b, est$d)
  jwj <- wm * tcrossprod(gg)
  diag(jwj) <- drop(wm %*% gg^2)
  bread <- safe_inverse(jwj[free, free, drop = FALSE])
  sigma <- used_cov(est$td, est$used)
  wj <- w * pair_jacobian(gg, est$a, est$b, est$d)[, free, drop = FALSE]
  swj <- sigma %*% wj
  middle <- crossprod(wj, swj)
  bc <- bread %*% middle
  # Without names: diag() would compare both dimnames, making every label.
  trace_m <- sum(diag(sigma, names = FALSE) * w) - sum(diag(bc))
  trace_m2 <- sum(sigma * sigma * tcrossprod(w)) - 2 * sum(bread * crossprod(swj, w * swj)) +
    sum(bc * t(bc))
  list(vg = bread %*% middle %*% bread / est$n, trace_m = trace_m, trace_m2 = trace_m2)
}

# Diagonal weights streamed: the library's n x (n + d) moments of the data
# as the estimate took them, then one factorisation of J'WJ and products of
# order d^2 n, also in the library.
fit_sandwich_streamed <- function(est, opt, margins) {
  moments <- .Call(Trellisk_fitMomentsCPP, est$data, as.integer(margins == "ranks"), est$w_all,
                   opt$g)
  sandwich <- .Call(Trellisk_fitSandwichCPP, est$w_all, opt$g, as.double(!opt$boundary), moments)
  vg <- sandwich[-(1:2)]
  dim(vg) <- c(length(opt$free), length(opt$free))
  list(vg = vg, trace_m = sandwich[1L], trace_m2 = sandwich[2L])
}

# Full weights: W Sigma W = W, so the sandwich collapses to its bread.
fit_sandwich_full <- function(est, obj, opt) {
  jf <- pair_jacobian(opt$g, est$a, est$b, est$d)[, opt$free, drop = FALSE]
  wj <- backsolve(obj$factor, obj$whiten(jf))
  list(vg = safe_inverse(crossprod(jf, wj)) / est$n)
}

# n Q against chi-squared (full weights) or the Satterthwaite scaled
# chi-squared of the traces (diagonal weights).
#
# A degenerate fit has no test: with every loading on the boundary, or no
# degrees of freedom left (as many pairs as free loadings, or estimates so
# alike that their covariance leaves none), the p-value and the null
# distribution's parameters are NA, with a warning that says why, rather
# than what the formulas give from rounding errors.
fit_test <- function(est, opt, sandwich, weights, data_name) {
  statistic <- est$n * opt$objective
  free <- length(opt$free)
  why <- if (free == 0L) {
    paste0("all ", est$d, " loadings lie on the boundary of [0, 1]")
  }
  if (weights == "full") {
    df <- est$p - free
    if (is.null(why) && df < 1) {
      why <- paste0("it has no degrees of freedom (", est$p, " pairs for ", free, " free loadings)")
    }
    test <- list(statistic = c(`n Q` = statistic), parameter = c(df = if (is.null(why)) df else NA_real_),
                 p.value = if (is.null(why)) stats::pchisq(statistic, df, lower.tail = FALSE) else NA_real_,
                 method = "Test of the one-factor tail structure (full weights, chi-squared)")
  } else {
    a_scale <- sandwich$trace_m2 / sandwich$trace_m
    nu <- sandwich$trace_m^2 / sandwich$trace_m2
    # The degrees of freedom of M are p minus the free loadings in theory;
    # computed from M's traces they vanish up to rounding when none are left.
    if (is.null(why) && !(is.finite(a_scale) && a_scale > 0 && is.finite(nu) &&
                          nu > sqrt(.Machine$double.eps))) {
      why <- paste0("it has no degrees of freedom (",
                    if (est$p <= free) paste0(est$p, " pairs for ", free, " free loadings")
                    else "the estimates' covariance leaves none once the loadings are fitted", ")")
    }
    ok <- is.null(why)
    test <- list(statistic = c(`n Q` = statistic),
                 parameter = c(scale = if (ok) a_scale else NA_real_, df = if (ok) nu else NA_real_),
                 p.value = if (ok) stats::pchisq(statistic / a_scale, nu, lower.tail = FALSE) else NA_real_,
                 method = paste("Test of the one-factor tail structure",
                                "(diagonal weights, Satterthwaite scaled chi-squared)"))
  }
  if (!is.null(why)) {
    warning("the one-factor test is not defined here: ", why, "; its p-value is NA",
            call. = FALSE)
  }
  test$data.name <- data_name
  class(test) <- "htest"
  test
}

# The fitted object: loadings and their covariance (NA for boundary
# loadings), carried to theta by the family's map.
fit_object <- function(route, est, opt, sandwich, test, call) {
  nms <- est$td$names
  d <- est$d
  code <- route$code
  gg <- opt$g
  g <- structure(gg, names = nms)
  if (length(opt$free) == d) {
    vcov_g <- sandwich$vg
    dimnames(vcov_g) <- list(nms, nms)
  } else {
    vcov_g <- matrix(NA_real_, d, d, dimnames = list(nms, nms))
    vcov_g[opt$free, opt$free] <- sandwich$vg
  }
  theta <- structure(theta_of_loading(gg, code), names = nms)
  slope <- theta_slope(theta, code)
  # The linear and power families map loadings to theta one to one.
  vcov_theta <- if (all(slope == 1)) vcov_g else vcov_g * tcrossprod(slope)
  opt_out <- opt$opt
  # The estimate fitted, with the covariance of the estimates as
  # tail_dependence() gives it (the fit's formulas took the asymptotic one).
  tail <- est$td
  tail$var <- tail$var / est$n
  if (!is.null(tail$cov)) tail$cov <- tail$cov / est$n
  structure(list(coefficients = theta, loadings = g,
                 std.error = structure(sqrt(diag(vcov_theta)), names = nms),
                 vcov = vcov_theta, vcov_loadings = vcov_g,
                 boundary = structure(opt$boundary, names = nms),
                 test = test, objective = opt$objective,
                 convergence = list(code = opt_out$convergence, message = opt_out$message,
                                    counts = opt_out$counts, converged = opt_out$convergence == 0L),
                 tail = tail, family = family_table$name[code], code = code,
                 margins = route$margins, weights = route$weights, n = est$n, d = d,
                 call = call),
            class = "trellisk_fit")
}

# Every column must keep at least one pair with an estimate, or its loading
# is not determined.
check_covered <- function(td, used) {
  if (length(used) == length(td$estimate)) return(invisible())
  covered <- tabulate(c(td$pairs$a[used], td$pairs$b[used]), td$d)
  lost <- which(covered == 0L)
  if (length(lost)) {
    j <- lost[1L]
    fail("column ", j, " (", td$names[j], ") has no pair with an estimate (every pair with it ",
         "has fewer than ", td$min_rows, " common rows), so its loading cannot be fitted",
         if (length(lost) > 1L) paste0("; nor can ", length(lost) - 1L, " more"),
         "; drop it or lower `min_rows`")
  }
}

# The covariance of the pairs that have estimates. With every pair used it
# is the estimate's own matrix, names and all, which the fit's algebra
# carries at no cost: unname() would copy its p x p doubles, with the
# estimate's still alive. A subset is made once and unnamed in place.
used_cov <- function(td, used) {
  if (length(used) == nrow(td$cov)) return(td$cov)
  sigma <- td$cov[used, used, drop = FALSE]
  dimnames(sigma) <- NULL
  sigma
}

check_fit_family <- function(family) {
  code <- check_family(family)
  if (code == 4L) {
    fail("the exppower family is tail independent (every loading 1 - f'(1) is 0), so ",
         "tail dependence carries no information about theta; `family` must be ",
         "\"linear\", \"power\" or \"sine\"")
  }
  code
}

# The leading eigenvector of the matrix of estimates, scaled by the root of
# its eigenvalue: the rank-one matrix g g' nearest to it. Its diagonal and
# the pairs without an estimate are unknown, so the library fills them with
# the current g_a g_b and repeats the power iteration, three times. Power
# iteration over the pairs: O(d^2) a step where eigen() would take O(d^3),
# and a one-factor matrix has a leading eigenvalue well apart from the rest.
start_loadings <- function(estimates, used, d) {
  known <- numeric(length(estimates))
  known[used] <- 1
  lam <- numeric(length(estimates))
  lam[used] <- estimates[used]
  g <- .Call(Trellisk_fitStartCPP, lam, known, d)
  pmin(pmax(g, 0.01), 0.99)
}

safe_inverse <- function(m) {
  if (!length(m)) return(m)
  tryCatch(solve(m), error = function(e) matrix(NA_real_, nrow(m), ncol(m)))
}

# The sine family's stand-in for theta = 0, outside its range: its loading
# 1 - theta cot(theta) is 0 in double precision.
sine_floor <- 1e-8

theta_of_loading <- function(g, code) {
  if (code != 3L) return(g)
  vapply(g, function(gj) {
    if (gj <= 0) return(sine_floor)
    if (gj >= 1) return(pi / 2)
    stats::uniroot(function(t) 1 - t / tan(t) - gj, c(sine_floor, pi / 2),
                   tol = 1e-15)$root
  }, numeric(1))
}

# d theta / d g at the estimate.
theta_slope <- function(theta, code) {
  if (code != 3L) return(rep(1, length(theta)))
  1 / (theta / sin(theta)^2 - 1 / tan(theta))
}
