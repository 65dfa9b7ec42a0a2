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
#' \eqn{W = \Sigma_0^{-1}}{W = Sigma0^-1}, \eqn{\Sigma_0}{Sigma0} the
#' estimates' covariance under the fitted model: the diagonal fit first, then
#' \eqn{\Sigma_0}{Sigma0} at its \eqn{\theta}{theta} and the fit again with
#' its weights, twice. The data's own \eqn{\Sigma}{Sigma} is not used for
#' the weights: it moves with the estimates (an estimate that comes out high
#' has a smaller estimated variance and so more weight), which biases the
#' fit and its intervals badly at a few hundred observations.
#' \eqn{\Sigma_0}{Sigma0} has no closed form; it is the covariance estimate
#' of one sample of the model's extreme-value limit at the fitted
#' \eqn{\theta}{theta} (loadings above 0.99 taken at 0.99), of \eqn{k n} rows
#' (\eqn{k} whole, at least 2 and at least \eqn{20 p / n}), with the data's
#' gaps repeated \eqn{k} times, drawn under a seed of its own (R's random
#' stream is left as it was, and the fit is the same on every call).
#' These weights are efficient when the data follow the fitted model (then
#' \eqn{\Sigma_0}{Sigma0} is their covariance up to the sample's noise);
#' otherwise they are merely valid weights. What efficiency buys can be
#' little: at \eqn{d = 10}, on this package's model and on a logistic one,
#' the asymptotic standard deviations are 0-2.4% below those of diagonal
#' weights, and at \eqn{n = 400} the sample's noise in the weights leaves
#' them 0-8% above. The standard errors and the
#' test, which use the data's \eqn{\Sigma}{Sigma}, hold either way (at
#' \eqn{d = 10}, \eqn{n} = 100 to 400, with or without 20% gaps, on this
#' package's model and on a logistic one: coverage of \eqn{\theta}{theta}
#' 0.935-0.956, where the data's own covariance as weights gave 0.25-0.90).
#' Full
#' weights need at least \eqn{p + 1} observations and \eqn{p^2} doubles in
#' memory (several times over); otherwise they are refused.
#' The optimiser is [stats::optim()]'s `"L-BFGS-B"` with the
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
#' The loadings' covariance (diagonal or full weights) is the sandwich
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
#' minimum. Its null distribution is asymptotically
#' \eqn{\sum_i \mu_i \chi^2_1}{sum_i mu_i chi^2_1}, the
#' \eqn{\mu_i} the eigenvalues of
#' \eqn{M = \Sigma P}{M = Sigma P}, \eqn{P = W - W J (J^\top W J)^{-1} J^\top W}{P = W - W J (J'WJ)^-1 J'W}
#' (with full weights from the model and data that follow it,
#' \eqn{\chi^2_{p-d}}{chi^2_(p - d)}); the p-value is that of the scaled
#' \eqn{a\chi^2_\nu}{a chi^2_nu} with the same mean and variance
#' (Satterthwaite): \eqn{a = \mathrm{tr}(M^2)/\mathrm{tr}(M)}{a = tr(M^2) / tr(M)},
#' \eqn{\nu = \mathrm{tr}(M)^2/\mathrm{tr}(M^2)}{nu = tr(M)^2 / tr(M^2)}, both
#' in `$test$parameter`. With \eqn{z_k} the influence vector of block
#' \eqn{k} (\eqn{\Sigma = \sum_k z_k z_k^\top / n}{Sigma = sum_k z_k z_k' / n})
#' and \eqn{K_{kl} = z_k^\top P z_l}{K_kl = z_k' P z_l},
#' \eqn{\mathrm{tr}(M) = \sum_k K_{kk} / n}{tr(M) = sum_k K_kk / n} and
#' \eqn{\mathrm{tr}(M^2)}{tr(M^2)} is the U-statistic
#' \eqn{\sum_{k \ne l} K_{kl}^2 / (n(n-1))}{sum over k != l of K_kl^2 / (n (n - 1))},
#' unbiased for independent blocks; the plug-in value (which adds the
#' \eqn{K_{kk}^2}{K_kk^2}) is inflated by noise when the pairs are many
#' next to \eqn{n}, and made the test conservative (size about 0.01 at
#' \eqn{n = 100}, \eqn{d = 10}). At \eqn{n} of 100 to 400 and \eqn{d = 10}
#' the size at 5% is still somewhat below nominal: about 0.02-0.04 on a
#' logistic model, and lower on this package's own model, whose singular
#' component gives the rank estimates a smaller variance than their
#' asymptotic one (0.015-0.035). Part of the shortfall at small \eqn{n} is
#' that the statistic and its estimated traces move together (both grow in
#' a sample whose pairs' estimates move together). Boundary loadings count as fixed (\eqn{d} is then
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
#' the \eqn{n \times d}{n x d} matrix \eqn{H = \sum_q w_q Y_q J_q^\top}{H = sum_q w_q Y_q J_q'},
#' from which the sandwich's middle is \eqn{H^\top H / n}{H'H / n}, and
#' for the test's traces the products of
#' \eqn{G = \sum_q w_q Y_q Y_q^\top}{G = sum_q w_q Y_q Y_q'} (\eqn{n \times n}{n x n})
#' that they need. Up to 128 observations \eqn{G} itself is formed and
#' the traces are exact. Beyond, \eqn{G} is never formed:
#' \eqn{\mathrm{tr}(M)}{tr(M)} and the diagonal of \eqn{K}{K} stay exact,
#' and \eqn{\sum_{k \ne l} K_{kl}^2}{sum over k != l of K_kl^2} is
#' estimated, without bias, from \eqn{K} times 24 vectors that the same
#' pass over the pairs gives: its part along the constant and 7 leading
#' principal directions of the blocks' pseudo-observations exactly, the
#' rest by 16 random sign vectors (Hutchinson's estimator), drawn under a
#' seed of their own, so the fit is the same on every call. The relative
#' standard error, which each fit states in `$test$method`, was about 1\%
#' of \eqn{\mathrm{tr}(M^2)}{tr(M^2)} at \eqn{d} = 30 to 500 with ranks (3\%
#' with known uniform margins), and moves the test's z-score by half as
#' much. It costs the pairs' influences once more and some \eqn{48 p n}
#' multiply-adds, and some \eqn{3 n d} doubles beyond the data, linear in \eqn{n}: at
#' \eqn{d = 500} and \eqn{n = 20\,000} the fit took 2.1-2.6 times the estimate
#' with its variances (`bench/bench-long-n.R`), so hundreds of columns fit
#' on one machine for records of any length that fit in its memory, and
#' thousands when \eqn{n} is in the
#' hundreds or thousands. The option `Trellisk.threads` applies as for
#' [tail_dependence()]. A fit whose peak memory (the estimate's, the pairs'
#' and the route's matrices with every copy made on the way; some 160 bytes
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
#' @param serial,lag `"independent"` (the default) or `"hac"` for rows
#'   (blocks) that are serially dependent, with the kernel's lag (`NULL`:
#'   chosen from the data), as for [tail_dependence()]; see the section
#'   Serially dependent blocks.
#' @param groups Optional: one group label per column (a factor,
#'   character or whole numbers, or named after the columns), or one whole
#'   number of groups to form by clustering; see Groups. The result then has
#'   class `"trellisk_grouped_fit"` too.
#'
#' @section Serially dependent blocks:
#' With `serial = "hac"` the estimate's covariance \eqn{\Sigma}{Sigma} is the
#' kernel-weighted one of [tail_dependence()] (its section Serially
#' dependent blocks), and so are the diagonal weights, the sandwich and the
#' test on every route: on the streamed route \eqn{G} and \eqn{H} become
#' \eqn{B^\top G B}{B'GB} and \eqn{B^\top H}{B'H}, \eqn{B} the kernel's
#' window matrix. The test's \eqn{\mathrm{tr}(M^2)}{tr(M^2)} is then the
#' plug-in one: the U-statistic over distinct blocks has no such simple form
#' once neighbouring blocks are weighted in (with a lag of 0 the route is the
#' independent one, U-statistic included). What rests on the fit's
#' covariance ([confint()], [joint_exceedance()], [exceedance_count()])
#' follows. On weekly maxima of a max-autoregressive series (lag-1
#' autocorrelation of the maxima about 0.6, 4 columns, 400 replicates,
#' `bench/study-serial.R`) the \eqn{\theta}{theta} intervals covered 0.77
#' and 0.785 treated as independent at \eqn{n} = 120 and 300 (SE/SD 0.65,
#' 0.66; the test's size at 5% 0.16, 0.18), and 0.89 and 0.91 with
#' `serial = "hac"` (SE/SD 0.90, 0.93; size 0.05 in both): the kernel's
#' finite-sample bias leaves short series of strongly dependent blocks
#' somewhat below the level. On independent blocks `"hac"` covered 0.93
#' (size 0.035) at \eqn{n} = 300. With `serial = "independent"` a warning says
#' when the rows look serially dependent.
#'
#' @section Gaps:
#' With gaps (`NA`) in `x` each pair is estimated on its own common rows, as
#' [tail_dependence()] does, and the fit uses the pairs that have an
#' estimate: their variances (diagonal weights) or their covariance (full
#' weights), with the test's degrees of freedom counting those pairs. A
#' column left without any such pair, or fewer such pairs than loadings, is
#' refused. The streamed route for more pairs than observations stays.
#'
#' @section Groups:
#' Where the one-factor test rejects, `groups` fits the grouped model of
#' [rtrellisk_ev()]: each group of columns has a factor of its own made
#' from the common factor with a group parameter \eqn{\phi_k}{phi_k}, so that
#' \eqn{\lambda_{ab} = g_a g_b}{lambda_ab = g_a g_b} within a group and \eqn{g_a \gamma_k \gamma_l g_b}{g_a gamma_k gamma_l g_b}
#' across groups \eqn{k \ne l}{k != l}, \eqn{\gamma_k = 1 - f'(1; \phi_k)}{gamma_k = 1 - f'(1; phi_k)}. `groups` is one
#' label per column, or one whole number \eqn{k}: the groups of
#' average-linkage clustering of \eqn{1 - \hat\lambda}{1 - lambda-hat} cut at \eqn{k} (the
#' order of `plot(tail_dependence(x), order = "cluster")`); the groups used
#' are `$groups`. The coefficients are the columns' \eqn{\theta}{theta} and then the
#' free groups' \eqn{\phi}{phi} (named `"group <label>"`), with the sandwich's
#' covariance on every route; `$group_theta` has every group's. A group of
#' one column has no pair within it, so its share and its column's loading
#' are identified only as their product: its share is held at 1 (its
#' \eqn{\phi}{phi} at the family's top, the column hanging on the common factor).
#' With two groups only the product of their shares is identified: the
#' second's is held at 1. [anova()][anova.trellisk_fit] compares the grouped
#' fit with the one-factor fit on the same estimate. The grouped fit's
#' intervals covered \eqn{\theta}{theta} and \eqn{\phi}{phi} in 0.935-0.975 of 200 samples
#' (\eqn{n = 200}, three groups of three; `tests/testthat/test-r-grouped-fit.R`).
#' The risk answers ([joint_exceedance()], [exceedance_count()]) and
#' `simulate()` (at any block) of a grouped fit are the grouped model's.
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
#'   \item{`weight_cov`}{with full weights, the covariance of the used
#'     pairs' estimates under the fitted model (on the scale of `vcov()` of
#'     the estimate) whose inverse weighs them; `NULL` with diagonal weights;}
#'   \item{`serial`, `lag`, `lag_auto`}{the choice of `serial`, the
#'     kernel's lag (`NULL` with `"independent"`) and whether it was chosen
#'     from the data;}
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
#' # Weights from the fitted model, on margins known to be uniform:
#' fit_trellisk(y, "linear", margins = "uniform", weights = "full")$test
fit_trellisk <- function(x, family, margins = c("ranks", "uniform"),
                         weights = c("diagonal", "full"), min_rows = 3L,
                         serial = c("independent", "hac"), lag = NULL, groups = NULL) {
  check_given(missing(x), missing(family))
  data_name <- paste(deparse(substitute(x), width.cutoff = 60L), collapse = " ")
  if (is.null(groups)) {
    return(fit_with_model(x, family, one_factor_model, margins, weights, min_rows, serial, lag,
                          match.call(), data_name))
  }
  structure <- fit_groups(groups, x, margins, min_rows)
  fit <- fit_with_model(x, family, grouped_model(structure), margins, weights, min_rows, serial,
                        lag, match.call(), data_name, extra = grouped_comparison)
  grouped_fit(fit, structure)
}

# The minimum-distance fit of any model (see fit_model.R) to the pairs'
# estimates: its estimate, sandwich and test on every route.
fit_with_model <- function(x, family, model, margins = "ranks", weights = "diagonal",
                           min_rows = 3L, serial = "independent", lag = NULL, call = NULL,
                           data_name = "x", extra = NULL) {
  route <- fit_route(x, family, margins, weights, model)
  min_rows <- check_min_rows(min_rows)
  # Fewer rows than min_rows leave every pair without an estimate; said now,
  # before millions of pairs are found short one by one.
  if (route$n < min_rows) {
    fail("`x` has ", route$n, " rows, fewer than `min_rows` = ", min_rows, ", so no pair can have ",
         "an estimate and none of the ", route$d, " loadings can be fitted; use more rows")
  }
  route$serial <- check_serial(serial, lag, route$n)
  if (route$serial$serial == "hac" && !route$through_cov) {
    # With the exact traces the window sums of G and H and their copies on
    # the way, (n + lag)^2 doubles each, beside the streamed route's own
    # need; with probes the route's n x d moments over n + lag rows.
    m <- route$n + serial_lag_bound(route$serial$lag, route$n)
    gaps <- anyNA(route$x)
    need <- fit_need(route$d, route$n, "streamed", margin_ranks(route$margins), gaps,
                     may_be_short(route$x, gaps), rows = m, theta_copy = theta_copied(route$code))
    if (route$n <= exact_trace_rows) need <- need + 8 * 5 * m * (m + route$d)
    check_memory(need, c("the fit with serial = \"hac\" over n = ", route$n, " observations,"),
                 "use fewer observations")
  }
  est <- fit_estimates(route, min_rows)
  obj <- fit_objective(est, "diagonal")
  opt <- fit_optimise(obj, est)
  if (route$weights == "full") {
    # The weights from the covariance the model implies at the last step's
    # fit, not from the data's: the data's covariance moves with the
    # estimates, and weights that do so bias the fit.
    for (step in seq_len(full_steps)) {
      obj <- fit_objective(est, "full", model_covariance(route, est, opt$g, min_rows))
      opt <- fit_optimise(obj, est)
    }
  }
  # What a model adds from the fit's own estimate (the grouped model's
  # comparison with the one-factor model), begun before the sandwich: the
  # streamed route's pass over the pairs gives H at the points it names
  # too, which it finishes with.
  more <- if (!is.null(extra)) extra(est, opt, route)
  # The streamed route's garbage of a value per pair (the start's, the
  # estimate's intermediates) collected before the sandwich's d x d
  # matrices are made, rather than whenever R next looks: at thousands of
  # columns their peaks would add up.
  if (!route$through_cov && est$d^2 > 1e6) invisible(gc(verbose = FALSE, full = FALSE))
  sandwich <- if (route$weights == "full") {
    fit_sandwich_full(est, obj, opt, route$margins)
  } else if (route$through_cov) {
    fit_sandwich_cov(est, opt, route$margins)
  } else {
    fit_sandwich_streamed(est, opt, route$margins, more$points)
  }
  # The full weights' Cholesky factor and the sandwich's copies of a large
  # covariance, collected now rather than whenever R next looks: the
  # returned estimate's covariance over n is made next, and their peaks
  # would add up.
  rm(obj)
  if (route$through_cov && 8 * est$p^2 > 8e6) invisible(gc(verbose = FALSE))
  test <- fit_test(est, opt, sandwich, route$weights, data_name)
  fit <- fit_object(route, est, opt, sandwich, test, call)
  if (!is.null(more)) fit$extra <- more$finish(sandwich$points_h)
  fit
}

# The arguments checked, and the route: through the p x p covariance (full
# weights, or no more pairs than observations, where it is no larger than
# the n x n matrix of the streamed route and cheaper to form, or a model the
# library does not have), or streamed over the pairs (many columns). Each
# route's memory is checked before anything large is made.
fit_route <- function(x, family, margins, weights, model = one_factor_model) {
  code <- check_fit_family(family)
  margins <- check_margins(margins)
  weights <- check_choice(weights, c("diagonal", "full"), "weights")
  x <- check_observations(x)
  d <- ncol(x)
  n <- nrow(x)
  if (d < 3L) {
    fail("`x` must have at least 3 columns: the ", d, " loadings need at least ", d,
         " pairs, and ", d, " columns give only ", d * (d - 1) / 2)
  }
  p <- d * (d - 1) / 2
  ranks <- margin_ranks(margins)
  gaps <- anyNA(x)
  short <- may_be_short(x, gaps)
  nms <- default_names(colnames(x), d)
  model <- model(d, nms)
  through_cov <- weights == "full" || p <= n || is.null(model$native)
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
  } else if (through_cov) {
    need <- fit_need(d, n, "cov", ranks, gaps, short, name_bytes = name_bytes)
    check_memory(need,
                 c("the fit, which holds the ", format(p, big.mark = ","), " x ",
                   format(p, big.mark = ","), " covariance of the estimates,"),
                 names_advice(nms, need))
  } else {
    need <- fit_need(d, n, "streamed", ranks, gaps, short, name_bytes = name_bytes,
                     theta_copy = theta_copied(code))
    check_memory(need,
                 c("the fit of ", d, " columns (", format(p, big.mark = ",", scientific = FALSE),
                   " pairs) over n = ", n, " observations, with ",
                   if (n <= exact_trace_rows) "two n x n matrices" else "n x d matrices",
                   " and some ", round(need / p), " bytes a pair,"),
                 "use fewer columns, or fewer observations")
  }
  list(x = x, code = code, margins = margins, weights = weights, n = n, d = d, model = model,
       through_cov = through_cov)
}

# The estimates the fit uses: those of the pairs that have one (pairs with
# too few common rows drop out), with their weights on the diagonal route.
# Vectors over all pairs (`lam_all`, `w_all`, 0 for a pair without an
# estimate) serve the library, which walks every pair; the pairs' cells in a
# d x d matrix serve the p x p routes in R.
fit_estimates <- function(route, min_rows) {
  serial <- route$serial
  est <- tail_estimate(route$x, route$margins, if (route$through_cov) "full" else "diagonal",
                       min_rows, scaled = FALSE, serial = serial$serial, lag = serial$lag,
                       serial_what = "the fit's standard errors and test")
  td <- est$estimate
  d <- route$d
  model <- route$model
  # Not which(), which would name its result with every pair's label; with
  # every pair estimated, R's compact sequence, which takes no memory.
  lam <- tail_values(td, "estimate")
  used <- if (anyNA(lam)) seq_along(lam)[!is.na(lam)] else seq_along(lam)
  if (length(used) < model$count) {
    fail("the fit has ", model$count, " parameters (", model$per, ") but only ", length(used),
         " pairs have an estimate (at least ", td$min_rows, " common rows); it needs at least ",
         model$count, "; lower `min_rows` or drop the columns with the shortest records")
  }
  check_covered(td, used)
  p_all <- length(lam)
  all_used <- length(used) == p_all
  # With every pair used, the estimates themselves: no copy of a value per
  # pair.
  if (!all_used) lam <- lam[used]
  out <- list(td = td, data = est$data, n = route$n, d = d, model = model, p = as.double(length(used)),
              used = used, all_used = all_used, lam = lam,
              lag = if (identical(td$serial, "hac")) td$lag)
  if (route$through_cov) {
    ab <- pair_index(d)
    out$a <- ab$a[used]
    out$b <- ab$b[used]
  }
  # Diagonal weights serve both routes: the full one takes its first step
  # with them.
  var <- tail_values(td, "var")
  if (!all_used) var <- var[used]
  # which() only when some variance is bad: its operands alone take 16
  # bytes a pair.
  bad <- if (anyNA(var) || min(var) <= 0 || max(var) == Inf) which(!is.finite(var) | var <= 0)
  if (length(bad)) {
    fail("the estimate of pair ", pair_label_at(td$names, used[bad[1L]]), " has variance ",
         describe(var[[bad[1L]]]), ", so it cannot be weighted")
  }
  out$w <- 1 / var
  rm(var)
  out$w_all <- on_all_pairs(out$w, used, all_used, p_all)
  out$lam_all <- on_all_pairs(lam, used, all_used, p_all)
  out
}

on_all_pairs <- function(v, used, all_used, p_all) {
  if (all_used) return(v)
  out <- numeric(p_all)
  out[used] <- v
  out
}

# Q(psi) and its gradient. With diagonal weights one pass of the library
# over the pairs gives both (a model the library does not have: one pass in
# R over the used pairs), and the optimiser asks for both at the same point.
# With full weights the residuals are whitened by the Cholesky factor of the
# covariance, which is refused when numerically singular.
fit_objective <- function(est, weights, sigma = NULL) {
  # Forced here, not first inside the tryCatch() below, which would take
  # any error in making it (a refusal for memory) for a singular matrix.
  force(sigma)
  model <- est$model
  a <- est$a
  b <- est$b
  lam <- est$lam
  if (weights == "diagonal") {
    last <- NULL
    value <- NULL
    objective_at <- function(g) {
      if (!identical(g, last)) {
        value <<- if (!is.null(model$native)) {
          .Call(Trellisk_fitObjectiveCPP, est$lam_all, est$w_all, model$native(g))
        } else {
          r <- lam - model$value(g, a, b)
          c(sum(est$w * r * r), -2 * model_jt(model, est$w * r, g, a, b))
        }
        last <<- g
      }
      value
    }
    return(list(fn = function(g) objective_at(g)[1L], gr = function(g) objective_at(g)[-1L]))
  }
  factor <- tryCatch(chol(sigma), error = function(e) NULL)
  # Without names: diag() would compare both dimnames, making every label.
  if (is.null(factor) ||
      min(diag(factor, names = FALSE))^2 < 1e-10 * max(diag(sigma, names = FALSE))) {
    fail("weights = \"full\" needs a numerically positive definite covariance of the ",
         est$p, " estimates under the fitted model, but it is singular here (loadings ",
         "on the boundary or estimates that coincide); use weights = \"diagonal\"")
  }
  whiten <- function(r) backsolve(factor, r, transpose = TRUE)
  list(fn = function(g) sum(whiten(lam - model$value(g, a, b))^2),
       gr = function(g) -2 * model_jt(model, backsolve(factor, whiten(lam - model$value(g, a, b))), g, a, b),
       factor = factor, whiten = whiten, sigma = sigma)
}

# L-BFGS-B in the model's box from its start, the objective scaled by its
# value there.
fit_optimise <- function(obj, est) {
  model <- est$model
  lower <- model$lower
  upper <- model$upper
  # The estimates as the fit holds them (0 where a pair has none, which the
  # start does not read), not a copy without their names; to a start that
  # takes them, the weights, 0 exactly where a pair has no estimate (every
  # variance is checked finite and positive), as the known pairs' flags.
  g0 <- if ("known" %in% names(formals(model$start))) {
    model$start(est$lam_all, est$used, known = est$w_all)
  } else {
    model$start(est$lam_all, est$used)
  }
  scale <- max(obj$fn(g0), 1e-300)
  opt <- stats::optim(g0, obj$fn, obj$gr, method = "L-BFGS-B", lower = lower, upper = upper,
                      control = list(fnscale = scale, factr = 1e5, maxit = 1000L))
  g <- pmin(pmax(opt$par, lower), upper)
  boundary <- g <= lower | g >= upper
  list(g = g, boundary = boundary, free = which(!boundary), objective = obj$fn(g), opt = opt)
}

# The sandwich on the free loadings and the test's traces, each route
# returning list(vg, trace_m, trace_m2, trace_m2_plug).
#
# tr(M) and tr(M^2), M = Sigma P with P = W - W J B J' W, from the
# per-block influence vectors z_k (Sigma = sum_k z_k z_k' / n): with
# K_kl = z_k' P z_l, tr(M) = sum_k K_kk / n is unbiased, but the plug-in
# tr(M^2) = sum_kl K_kl^2 / n^2 carries the n terms K_kk^2, whose mean is of
# the order of tr(M)^2 rather than tr(M^2); with p pairs near n they
# inflate it several-fold and make the test conservative. The U-statistic
# over distinct blocks, sum over k != l of K_kl^2 / (n (n - 1)), is unbiased
# for independent blocks and never negative.
unbiased_trace_m2 <- function(trace_m2_plug, k_diag, n) {
  if (n < 2) return(NA_real_)
  max((n * n * trace_m2_plug - sum(k_diag^2)) / (n * (n - 1)), 0)
}

# Every used pair's influences, n x p.
fit_influences <- function(est, margins) {
  z <- .Call(Trellisk_fitInfluencesCPP, est$data, margin_code(margins))
  if (!est$all_used) z <- z[, est$used, drop = FALSE]
  z
}

# Diagonal weights through the p x p covariance.
fit_sandwich_cov <- function(est, opt, margins) {
  gg <- opt$g
  free <- opt$free
  w <- est$w
  jwj <- model_jwj(est$model, w, gg, est$a, est$b)
  bread <- safe_inverse(jwj[free, free, drop = FALSE])
  sigma <- used_cov(est$td, est$used)
  wj <- w * model_jacobian(est$model, gg, est$a, est$b)[, free, drop = FALSE]
  swj <- sigma %*% wj
  middle <- crossprod(wj, swj)
  bc <- bread %*% middle
  # Without names: diag() would compare both dimnames, making every label.
  trace_m <- sum(diag(sigma, names = FALSE) * w) - sum(diag(bc))
  trace_m2 <- sum(sigma * sigma * tcrossprod(w)) - 2 * sum(bread * crossprod(swj, w * swj)) +
    sum(bc * t(bc))
  if (isTRUE(est$lag > 0)) return(serial_traces(vg = bread %*% middle %*% bread / est$n, trace_m, trace_m2))
  # K_kk = z_k' W z_k - (z_k' W J) B (J' W z_k), n p f operations.
  z <- fit_influences(est, margins)
  zwj <- z %*% wj
  k_diag <- drop(z^2 %*% w) - rowSums((zwj %*% bread) * zwj)
  list(vg = bread %*% middle %*% bread / est$n, trace_m = trace_m,
       trace_m2 = unbiased_trace_m2(trace_m2, k_diag, est$n), trace_m2_plug = trace_m2)
}

# Diagonal weights streamed: the library's n x (n + d) moments of the data
# as the estimate took them, then one factorisation of J'WJ and products of
# order m^2 n, also in the library. K_kk = G_kk - (H B H')_kk, with B the
# inverse of J'WJ (J'WJ formed here, m x m, from the weights over the pairs).
# `points` (columns of the model's parameters, without serial dependence)
# asks the same pass for H there as well, returned as `points_h`; the
# probes' route returns none, and the caller makes its own pass.
fit_sandwich_streamed <- function(est, opt, margins, points = NULL, traces = trace_route(est$n)) {
  if (traces == "probes") return(fit_sandwich_probed(est, opt, margins))
  psi <- sandwich_loadings(est, opt)
  if (!is.null(points)) attr(psi, "points") <- points
  moments <- .Call(Trellisk_fitMomentsCPP, est$data, margin_code(margins), est$w_all, psi)
  n <- est$n
  m <- est$model$count
  points_h <- if (!is.null(points)) moments[, n + m + seq_len(m * ncol(points)), drop = FALSE]
  if (isTRUE(est$lag > 0)) {
    # The influences Z enter only through G = Z W Z' and H = Z W J, so
    # their window sums B'Z (see src/serial.cpp) give B'GB and B'H; the
    # library's formulas divide by the rows they see, n + lag, not n.
    gram <- window_sums(moments[, seq_len(n), drop = FALSE], est$lag)
    moments <- cbind(t(window_sums(t(gram), est$lag)),
                     window_sums(moments[, n + seq_len(m), drop = FALSE], est$lag))
    rm(gram)
    sandwich <- .Call(Trellisk_fitSandwichCPP, est$w_all, psi, as.double(!opt$boundary), moments)
    ratio <- (n + est$lag) / n
    values <- sandwich[[2L]]
    vg <- sandwich[[1L]] * ratio^2
    return(serial_traces(vg, values[1L] * ratio, values[2L] * ratio^2))
  }
  sandwich <- .Call(Trellisk_fitSandwichCPP, est$w_all, psi, as.double(!opt$boundary), moments)
  vg <- sandwich[[1L]]
  traces <- sandwich[[2L]][1:2]
  # K_kk = G_kk - (H B H')_kk, from the library's own factor of J'WJ.
  k_diag <- sandwich[[2L]][-(1:2)]
  rm(sandwich)
  list(vg = vg, trace_m = traces[1L],
       trace_m2 = unbiased_trace_m2(traces[2L], k_diag, n), trace_m2_plug = traces[2L],
       points_h = points_h)
}

# The test's traces on the streamed route: exact through the n x n matrix G
# up to exact_trace_rows observations, where it costs p n^2 / 2
# multiply-adds, no more than a few times what the probes below take
# (2 p n t), both small beside the pairs' influences; by probes beyond, in
# work and memory linear in n.
trace_route <- function(n) if (n <= exact_trace_rows) "exact" else "probes"
exact_trace_rows <- 128L

# The streamed route without G. Everything but tr(M^2) is as exact:
# the library's H (and diag G) are the exact route's to the bit, and so are
# the sandwich and tr(M) (with serial = "hac" the window sums are taken per
# pair instead of on G and H, which moves their last bits). tr(M^2) needs
# sum over k != l of K_kl^2 = ||E||_F^2, E = K - diag(K), K = Z P Z' (n x n):
# exactly that takes p n^2 / 2 or n p^2 / 2 multiply-adds, so it is
# estimated from the products of K with a few vectors, which one pass over
# the pairs gives beside H (G X = sum over q of z_q (z_q' X)). The estimate
# deflates E by a basis Q fixed before the probes (Hutch++'s split):
# ||E||^2 = ||Q'EQ||^2 + 2 ||(I - QQ')EQ||^2 + ||(I - QQ')E(I - QQ')||^2,
# the first two exact from E Q, the last by Hutchinson's estimator over
# Rademacher probes w projected off Q, E ||(I - QQ')E(I - QQ')w||^2, which is
# unbiased for any Q. E's largest eigenvalues come from the data's common
# factors (the pairs' influences move together with the blocks' levels):
# Q = the constant and the leading principal components of the blocks'
# pseudo-observations. At d = 100 to 500, n = 800 to 1500 (ranks, gaps or
# not; linear, power and sine families) one probe's relative standard
# deviation is 0.035-0.05 with Q against 0.05-0.56 without; with known
# uniform margins about 0.15. With trace_probes = 16 probes that is about
# 1% (4% uniform) of tr(M^2), which moves the test's z-score by half as
# much; each fit states its own standard error (from its probes' spread) in
# the test's method. 24 columns of probes in all (one basis vector, seven
# components, 16 probes) fill the library's tiles of 8.
# With serial = "hac" the same for K in the window rows, whose plug-in
# ||K||^2 adds the squares of its diagonal back.
# The probes are drawn under the fit's own seed, so the fit is the same on
# every call and any number of threads.
trace_probes <- 16L
trace_components <- 7L

fit_sandwich_probed <- function(est, opt, margins, seed = 20231L) {
  n <- est$n
  lag <- if (isTRUE(est$lag > 0)) min(as.integer(est$lag), n - 1L) else 0L
  rows <- n + lag
  drawn <- with_own_seed(trace_probe_vectors(est, margins, lag), seed)
  basis <- drawn$basis
  probes <- cbind(basis, drawn$omega)
  psi <- sandwich_loadings(est, opt)
  moments <- .Call(Trellisk_fitProbeMomentsCPP, est$data, margin_code(margins), est$w_all, psi,
                   probes, lag)
  out <- .Call(Trellisk_fitProbeSandwichCPP, est$w_all, psi, as.double(!opt$boundary), moments,
               probes)
  rm(moments)
  vg <- out[[1L]]
  out <- out[[2L]]
  trace_m <- out[1L]
  if (is.na(trace_m)) {
    return(list(vg = vg, trace_m = NA_real_, trace_m2 = NA_real_, trace_m2_plug = NA_real_))
  }
  k_diag <- out[1L + seq_len(rows)]
  kp <- out[-seq_len(1L + rows)]
  dim(kp) <- c(rows, ncol(probes))
  rm(out)
  # E = K - diag(K), whose squares are what the probes must estimate; the
  # diagonal's are exact.
  kp <- kp - k_diag * probes
  sq <- probe_squares(kp, basis)
  if (lag > 0L) {
    ratio <- rows / n
    total <- sq$total + sum(k_diag^2)
    return(list(vg = vg * ratio^2, trace_m = trace_m * ratio, trace_m2 = total / n^2,
                trace_m2_plug = total / n^2, trace_m2_se = sq$se / n^2, probes = trace_probes))
  }
  list(vg = vg, trace_m = trace_m, trace_m2 = sq$total / (n * (n - 1)),
       trace_m2_plug = (sq$total + sum(k_diag^2)) / n^2, trace_m2_se = sq$se / (n * (n - 1)),
       probes = trace_probes)
}

# ||E||_F^2 from E [Q, w] (rows x (k + s)), Q the orthonormal basis, w the
# probes projected off it: the exact parts and the probes' mean, with the
# standard error of that mean.
probe_squares <- function(ep, basis) {
  k <- ncol(basis)
  eq <- ep[, seq_len(k), drop = FALSE]
  ew <- ep[, -seq_len(k), drop = FALSE]
  qeq <- crossprod(basis, eq)
  exact <- sum(qeq^2) + 2 * sum((eq - basis %*% qeq)^2)
  per_probe <- colSums((ew - basis %*% crossprod(basis, ew))^2)
  list(total = exact + mean(per_probe), se = stats::sd(per_probe) / sqrt(length(per_probe)))
}

# The basis Q and the probes, in the rows the library's moments have (n, or
# n + lag window rows). Q: the constant and trace_components principal
# directions of the blocks' centred pseudo-observations (column ranks over
# the observed values, a gap at its column's mean), by two steps of
# subspace iteration from a random start; with a lag, their window sums.
# Any Q leaves the estimate unbiased; this one only makes it precise.
trace_probe_vectors <- function(est, margins, lag) {
  u <- est$data
  n <- nrow(u)
  if (anyNA(u)) {
    for (j in seq_len(ncol(u))) {
      v <- u[, j]
      seen <- !is.na(v)
      if (margin_ranks(margins)) v[seen] <- rank(v[seen]) / (sum(seen) + 1)
      v[!seen] <- if (any(seen)) mean(v[seen]) else 0
      u[, j] <- v
    }
  }
  mu <- colMeans(u)
  k <- max(0L, min(trace_components, ncol(u), n - 2L))
  centred <- function(v) u %*% v - rep(drop(crossprod(mu, v)), each = n)
  centred_t <- function(y) crossprod(u, y) - tcrossprod(mu, colSums(y))
  y <- centred(matrix(stats::rnorm(ncol(u) * k), ncol(u)))
  for (step in 1:2) y <- centred(centred_t(qr.Q(qr(y))))
  basis <- cbind(1, y)
  if (lag > 0L) basis <- window_sums(basis, lag)
  decomposition <- qr(basis)
  basis <- qr.Q(decomposition)[, seq_len(decomposition$rank), drop = FALSE]
  rows <- n + lag
  omega <- matrix(sample(c(-1, 1), rows * trace_probes, replace = TRUE), rows)
  list(basis = basis, omega = omega - basis %*% crossprod(basis, omega))
}

# The loadings at which the library takes the sandwich, named: it returns
# their covariance over all loadings (NA for those on the boundary) named
# after them, in its final form, since in R naming it (it is held by the
# list it comes in) or filling in the boundary's rows would copy a d x d
# matrix, at thousands of columns the fit's peak.
sandwich_loadings <- function(est, opt) {
  psi <- est$model$native(opt$g)
  names(psi) <- est$model$names
  psi
}

# Full weights W = Sigma0^-1, Sigma0 the covariance under the fitted model:
# the sandwich with the data's covariance Sigma, which holds whether or not
# Sigma0 is the estimates' covariance, and the test's traces as for
# diagonal weights, with P = W - W J B J' W formed (p x p, as the route
# already holds).
fit_sandwich_full <- function(est, obj, opt, margins) {
  jf <- model_jacobian(est$model, opt$g, est$a, est$b)[, opt$free, drop = FALSE]
  wj <- backsolve(obj$factor, obj$whiten(jf))
  bread <- safe_inverse(crossprod(jf, wj))
  sigma <- used_cov(est$td, est$used)
  swj <- sigma %*% wj
  vg <- bread %*% crossprod(wj, swj) %*% bread / est$n
  pm <- chol2inv(obj$factor) - wj %*% bread %*% t(wj)
  m <- sigma %*% pm
  trace_m <- sum(diag(m))
  trace_m2 <- sum(m * t(m))
  if (isTRUE(est$lag > 0)) {
    out <- serial_traces(vg, trace_m, trace_m2)
    out$weight_cov <- obj$sigma
    return(out)
  }
  z <- fit_influences(est, margins)
  k_diag <- rowSums((z %*% pm) * z)
  list(vg = vg, trace_m = trace_m, trace_m2 = unbiased_trace_m2(trace_m2, k_diag, est$n),
       trace_m2_plug = trace_m2, weight_cov = obj$sigma)
}

# With serially dependent rows the test's traces are the plug-in ones of the
# kernel-weighted covariance: the U-statistic over distinct blocks, which
# removes the plug-in's noise for independent blocks, has no such simple
# form once neighbouring blocks are weighted in.
serial_traces <- function(vg, trace_m, trace_m2) {
  list(vg = vg, trace_m = trace_m, trace_m2 = trace_m2, trace_m2_plug = trace_m2)
}

# The window sums B'M of the rows of M (n x k) for the Bartlett kernel with
# `lag`: row s (s = 1, ..., n + lag) sums rows max(1, s - lag) to min(s, n),
# over sqrt(lag + 1), so that (B'M)'(B'M) weights the cross products of
# rows t and u by 1 - |t - u| / (lag + 1).
window_sums <- function(m, lag) {
  n <- nrow(m)
  s <- seq_len(n + lag)
  cum <- rbind(0, apply(m, 2L, cumsum))
  (cum[pmin(s, n) + 1L, , drop = FALSE] - cum[pmax(s - lag, 1L), , drop = FALSE]) / sqrt(lag + 1)
}

# Steps of the full weights: the diagonal fit, then the weights from the
# model at the last fit, refitted this many times.
full_steps <- 2L

# The asymptotic covariance of the used pairs' estimates under the fitted
# model, from one sample of the model's extreme-value limit at the fitted
# theta, of k n rows (k whole, at least 20 rows a pair), the data's gaps
# repeated k times so that each pair keeps its share of rows. The model's
# covariance has no closed form (it takes the four-column laws of the pairs'
# maxima, and the ranks' correction); a sample of many rows gives it with
# an error of order 1/sqrt(k n), independent of the data's estimates, which
# is what the weights need: noise in them costs a little efficiency, never
# validity (the sandwich and the test use the data's covariance). The
# sample is drawn under a seed of its own, R's random stream restored after.
model_covariance <- function(route, est, g, min_rows) {
  if (is.null(route$model$simulate)) {
    fail("weights = \"full\" takes its weights from samples of the fitted model, which the ",
         route$model$label, " model cannot draw; use weights = \"diagonal\"")
  }
  n <- route$n
  k <- max(2L, ceiling(model_rows_per_pair * est$p / n))
  sim <- with_own_seed(route$model$simulate(k * n, g, route$code))
  gaps <- is.na(route$x)
  if (any(gaps)) sim[gaps[rep(seq_len(n), k), , drop = FALSE]] <- NA
  td <- suppressWarnings(tail_estimate(sim, route$margins, "full", min_rows, scaled = FALSE))
  sigma <- used_cov(td$estimate, est$used)
  if (anyNA(sigma)) {
    fail("weights = \"full\" needs the covariance of every used pair under the fitted model, ",
         "but some pair has no estimate on the model's sample; use weights = \"diagonal\"")
  }
  sigma
}
model_rows_per_pair <- 20

# expr evaluated with R's random stream set to a fixed seed, the caller's
# stream (and its kind) restored after, as if untouched.
with_own_seed <- function(expr, seed = 20231L) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    RNGkind(kind[1L], kind[2L], kind[3L])
    if (had) assign(".Random.seed", old, envir = env) else if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
  })
  suppressWarnings(RNGkind("Mersenne-Twister", "Inversion", "Rejection"))
  set.seed(seed)
  expr
}

# n Q against the Satterthwaite scaled chi-squared of the traces.
#
# A degenerate fit has no test: with every loading on the boundary, or no
# degrees of freedom left (as many pairs as free loadings, or estimates so
# alike that their covariance leaves none), the p-value and the null
# distribution's parameters are NA, with a warning that says why, rather
# than what the formulas give from rounding errors.
fit_test <- function(est, opt, sandwich, weights, data_name) {
  statistic <- est$n * opt$objective
  free <- length(opt$free)
  model <- est$model
  why <- if (free == 0L) {
    paste0("all ", model$count, " ", model$unit, " lie on the boundary of [", model$lower, ", ",
           model$upper, "]")
  }
  a_scale <- sandwich$trace_m2 / sandwich$trace_m
  nu <- sandwich$trace_m^2 / sandwich$trace_m2
  # The degrees of freedom of M are p minus the free loadings in theory;
  # computed from M's traces they vanish up to rounding when none are left
  # (judged on the plug-in traces, whose rounding errors do not cancel).
  nu_plug <- sandwich$trace_m^2 / sandwich$trace_m2_plug
  if (is.null(why) && (est$p <= free || !(is.finite(nu_plug) && nu_plug > sqrt(.Machine$double.eps) &&
                                          is.finite(a_scale) && a_scale > 0 && is.finite(nu)))) {
    why <- paste0("it has no degrees of freedom (",
                  if (est$p <= free) paste0(est$p, " pairs for ", free, " free ", model$unit)
                  else "the estimates' covariance leaves none once the loadings are fitted", ")")
  }
  ok <- is.null(why)
  test <- list(statistic = c(`n Q` = statistic),
               parameter = c(scale = if (ok) a_scale else NA_real_, df = if (ok) nu else NA_real_),
               p.value = if (ok) stats::pchisq(statistic / a_scale, nu, lower.tail = FALSE) else NA_real_,
               method = paste0("Test of the ", model$label, " tail structure (",
                               if (weights == "full") "full weights from the fitted model" else "diagonal weights",
                               "; scaled chi-squared of matching mean and variance, ",
                               if (!isTRUE(est$lag > 0)) "tr(M^2) by the U-statistic over distinct blocks"
                               else paste0("serially dependent rows, Bartlett kernel with lag ", est$lag,
                                           ", plug-in traces"),
                               probe_note(sandwich), ")"))
  if (!is.null(why)) {
    warning("the ", model$label, " test is not defined here: ", why, "; its p-value is NA",
            call. = FALSE)
  }
  test$data.name <- data_name
  class(test) <- "htest"
  test
}

# How tr(M^2) was estimated where it was not computed exactly.
probe_note <- function(sandwich) {
  if (is.null(sandwich$probes) || !is.finite(sandwich$trace_m2_se) || !(sandwich$trace_m2 > 0)) {
    return("")
  }
  paste0("; tr(M^2) estimated from ", sandwich$probes, " random probes, relative standard error ",
         format(100 * sandwich$trace_m2_se / sandwich$trace_m2, digits = 2), "%")
}

# The fitted object: loadings and their covariance (NA for boundary
# loadings), carried to theta by the family's map.
fit_object <- function(route, est, opt, sandwich, test, call) {
  nms <- est$model$names
  d <- est$model$count
  code <- route$code
  gg <- opt$g
  g <- structure(gg, names = nms)
  # The streamed route's covariance comes over all loadings and named.
  if (nrow(sandwich$vg) == d) {
    vcov_g <- sandwich$vg
    if (!identical(dimnames(vcov_g), list(nms, nms))) dimnames(vcov_g) <- list(nms, nms)
  } else {
    vcov_g <- matrix(NA_real_, d, d, dimnames = list(nms, nms))
    vcov_g[opt$free, opt$free] <- sandwich$vg
  }
  theta <- structure(model_theta(est$model, gg, code), names = nms)
  slope <- model_slope(est$model, theta, code)
  # The linear and power families map loadings to theta one to one. The
  # others scale it a column at a time, each cell by slope_i slope_j as
  # tcrossprod(slope) forms it: with thousands of columns its d x d would
  # be a third such matrix alive at once.
  vcov_theta <- vcov_g
  if (!all(slope == 1)) for (j in seq_len(d)) vcov_theta[, j] <- vcov_g[, j] * (slope * slope[j])
  opt_out <- opt$opt
  # The estimate fitted, with the covariance of the estimates as
  # tail_dependence() gives it (the fit's formulas took the asymptotic one).
  tail <- est$td
  tail$var <- .subset2(tail, "var") / est$n
  if (!is.null(.subset2(tail, "cov"))) tail$cov <- .subset2(tail, "cov") / est$n
  weight_cov <- NULL
  if (!is.null(sandwich$weight_cov)) {
    labels <- pair_label_at(nms, est$used)
    weight_cov <- sandwich$weight_cov / est$n
    dimnames(weight_cov) <- list(labels, labels)
  }
  structure(list(coefficients = theta, loadings = g,
                 std.error = structure(sqrt(diag(vcov_theta)), names = nms),
                 vcov = vcov_theta, vcov_loadings = vcov_g,
                 boundary = structure(opt$boundary, names = nms),
                 test = test, objective = opt$objective,
                 convergence = list(code = opt_out$convergence, message = opt_out$message,
                                    counts = opt_out$counts, converged = opt_out$convergence == 0L),
                 tail = tail, family = family_table$name[code], code = code,
                 margins = route$margins, weights = route$weights, weight_cov = weight_cov,
                 serial = route$serial$serial, lag = est$lag, lag_auto = isTRUE(est$td$lag_auto),
                 n = est$n, d = est$d, call = call),
            class = "trellisk_fit")
}

# Every column must keep at least one pair with an estimate, or its loading
# is not determined.
check_covered <- function(td, used) {
  if (length(used) == length(.subset2(td, "estimate"))) return(invisible())
  ab <- pair_index(td$d)
  covered <- tabulate(c(ab$a[used], ab$b[used]), td$d)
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
  fam <- family_table[code, ]
  if (!fam$tail_dependent) {
    fail("the ", fam$name, " family is tail independent (every loading 1 - f'(1) is 0), so ",
         "tail dependence carries no information about theta; `family` must be ",
         quoted_or(family_table$name[family_table$tail_dependent]))
  }
  code
}

safe_inverse <- function(m) {
  if (!length(m)) return(m)
  tryCatch(solve(m), error = function(e) matrix(NA_real_, nrow(m), ncol(m)))
}

# The family's loading map as the library computes it: quantity 1 the
# loading g(theta) = 1 - f'(1), 2 the slope d theta / d g at theta, 3 theta
# of a loading, NaN where the map has no closed inverse.
loading_map <- function(x, quantity, code) {
  .Call(Trellisk_loadingMapCPP, as.double(x), quantity, code)
}

# theta of each loading; where the inverse has no closed form, the root of
# the library's loading between the thetas of the loadings 0 and 1.
theta_of_loading <- function(g, code) {
  theta <- structure(loading_map(g, 3L, code), names = names(g))
  open <- which(is.nan(theta) & !is.na(g))
  if (length(open)) {
    ends <- loading_map(c(0, 1), 3L, code)
    theta[open] <- vapply(g[open], function(gj) {
      stats::uniroot(function(t) loading_map(t, 1L, code) - gj, ends, tol = 1e-15)$root
    }, numeric(1))
  }
  theta
}

# d theta / d g at the estimate.
theta_slope <- function(theta, code) loading_map(theta, 2L, code)

# Whether the family's loadings are not theta itself, so that theta's
# covariance is a matrix of its own beside the loadings' (fit_object()).
theta_copied <- function(code) !isTRUE(all(theta_slope(c(0.25, 0.75), code) == 1))
