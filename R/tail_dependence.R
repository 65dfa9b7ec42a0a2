#' Pairwise upper tail dependence of block maxima
#'
#' Estimates, for every pair of columns of `x`, the upper tail-dependence
#' coefficient \eqn{\lambda} of an extreme-value copula, together with the
#' asymptotic covariance matrix of all the estimates (or their variances
#' alone).
#'
#' For two coordinates \eqn{(U, V)} of an extreme-value copula with extremal
#' coefficient \eqn{\vartheta}{v}, \eqn{\max(U, V)}{max(U, V)} has
#' distribution function \eqn{x^\vartheta}{x^v} and mean
#' \eqn{m = \vartheta / (\vartheta + 1)}{m = v / (v + 1)}. With
#' \eqn{\bar m}{m} the sample mean of the rowwise maxima of the pair,
#' \deqn{\hat\lambda = 3 - 1 / (1 - \bar m)}{lambda = 3 - 1 / (1 - m)}
#' estimates \eqn{\lambda = 2 - \vartheta}{lambda = 2 - v}. The estimates are
#' asymptotically normal, which [confint()] uses on the scale of
#' \eqn{\sqrt{1 - \lambda}}{sqrt(1 - lambda)}, so that its intervals lie in
#' \eqn{[0, 1]} (see [trellisk_tail]). In the field's words this
#' is the madogram estimator of the pair's extremal coefficient
#' \eqn{\vartheta_{ab}}{v_ab} (\eqn{\hat\vartheta = \bar m / (1 - \bar m)}{v = m / (1 - m)}
#' is the same estimate, and \eqn{\lambda = 2 - \vartheta_{ab}}{lambda = 2 - v_ab});
#' with `margins = "ranks"` it agrees, up to rounding, with the madogram
#' estimate \eqn{(1 + 2\nu)/(1 - 2\nu)}{(1 + 2 nu) / (1 - 2 nu)},
#' \eqn{\nu}{nu} the mean of \eqn{|U_a - U_b| / 2}{|U_a - U_b| / 2} over the
#' pseudo-observations.
#'
#' @section Margins:
#' With `margins = "ranks"` (the default) each column is first turned into
#' pseudo-observations exactly as [pobs()] does (average ranks for ties,
#' divided by \eqn{n + 1}), so `x` may be on any scale: the result is the same
#' for `x`, for `pobs(x)` and for any strictly increasing transform of any
#' column. The covariance then allows for the margins being estimated: the
#' influence of observation \eqn{k} on pair \eqn{(a, b)} is
#' \deqn{IF(k) = M_k - \bar m + A_k + B_k,}{IF(k) = M_k - m + A_k + B_k,}
#' with \eqn{M_k} the pair's maximum, \eqn{A_k = n^{-1} \sum_l 1\{U_{la} \ge
#' U_{lb}\} (1\{U_{ka} \le U_{la}\} - U_{la})}{A_k = mean over l of 1{U_la >= U_lb} (1{U_ka <= U_la} - U_la)}
#' and \eqn{B_k} the same for column \eqn{b} (with \eqn{U_{lb} > U_{la}}{U_lb > U_la}), and
#' entry \eqn{(q, r)} of the covariance is the mean of \eqn{IF_q(k) IF_r(k)}
#' divided by \eqn{(1 - \bar m_q)^2 (1 - \bar m_r)^2}. Ranking removes the
#' sampling noise of the margins from the maxima, so these standard errors are
#' markedly smaller (about half for the package's own models) than the
#' known-margin ones, and the known-margin ones would be far too wide for
#' pseudo-observations.
#'
#' With `margins = "uniform"` the values of `x` are taken as exact uniforms
#' (such as samples of [rtrellisk_ev()] or any simulation with known margins)
#' and must lie in \eqn{[0, 1]}; the covariance is the delta-method one,
#' \eqn{(\overline{M_q M_r} - \bar m_q \bar m_r) / ((1 - \bar m_q)^2 (1 -
#' \bar m_r)^2)}{(mean(M_q M_r) - m_q m_r) / ((1 - m_q)^2 (1 - m_r)^2)}, computed by the package's compiled library.
#'
#' The estimator assumes an extreme-value copula: apply it to block maxima
#' (such as [rtrellisk_ev()] samples) rather than to raw copula samples. For a
#' Trellisk copula the block-maximum limit has
#' \eqn{\lambda_{ab} = (1 - f_a'(1))(1 - f_b'(1))} (see [trellisk_families]).
#'
#' A pair whose rowwise maxima are all 1 has no finite estimate (it comes out
#' as `-Inf`, with `NaN` covariances); pseudo-observations never reach 1.
#'
#' @section Gaps and staggered records:
#' `NA` and `NaN` are gaps. Each pair is estimated from its own common rows
#' \eqn{R_q}{R_q}, those where both of its columns are observed
#' (\eqn{k_q}{k_q} of them), as `cor(use = "pairwise.complete.obs")` does for
#' correlations; with `margins = "ranks"` both columns are ranked on those
#' rows alone (average ranks divided by \eqn{k_q + 1}{k_q + 1}). So a pair's
#' estimate and standard error are exactly those of its two columns after
#' [na.omit()], a pair of complete columns is unaffected by gaps elsewhere,
#' and records that cover different periods are never ranked against each
#' other. With `margins = "uniform"` the pair uses its common rows as they
#' are. With \eqn{\psi_q(i)}{psi_q(i)} the influence of row \eqn{i} on pair
#' \eqn{q} computed on \eqn{R_q} alone (as in the section Margins, divided by
#' \eqn{(1 - \bar m_q)^2}{(1 - m_q)^2}), the covariance of the estimates of
#' pairs \eqn{q} and \eqn{r} is
#' \deqn{\sum_{i \in R_q \cap R_r} \psi_q(i) \psi_r(i) / (k_q k_r),}{sum over i in both R_q and R_r of psi_q(i) psi_r(i) / (k_q k_r),}
#' and `cov` holds it, as [vcov()] gives it; \eqn{n} (all the rows) times it
#' is the asymptotic covariance, as for complete data. A pair of complete
#' columns gets, to the bit, the estimate the complete columns alone give,
#' and with `margins = "ranks"` the standard error too (with
#' `margins = "uniform"` that equals it to rounding).
#'
#' A pair with fewer than `min_rows` common rows, or with a column that is
#' constant on them, has no estimate: its estimate, standard error,
#' interval and its row and column of [vcov()] are `NA`, and one warning
#' counts such pairs and names the first few. A column without a single
#' observed value is an error. When some pair rests on fewer than 30 rows a
#' warning names the one with the fewest: such estimates are noisy (with 10
#' rows about a tenth of the estimates of a coefficient of 0.28 are
#' negative; the intervals stay in \eqn{[0, 1]}, see [trellisk_tail] for how
#' they cover at small n). Any other non-finite
#' value (`Inf`) is refused.
#'
#' @section Serially dependent blocks:
#' Block maxima of a series with persistence (weekly maxima of daily
#' returns, monthly maxima of river flows) are dependent from block to
#' block, and covariances that treat the rows as independent are then too
#' small. With
#' `serial = "hac"` the rows are taken in the order given (a `ts`, `zoo` or
#' `xts` object's time order) and the covariance of pairs \eqn{q} and
#' \eqn{r} weighs the products of the influences of rows \eqn{t} and
#' \eqn{u} by the Bartlett kernel, \eqn{1 - |t - u| / (L + 1)}{1 - |t - u| / (L + 1)}
#' for \eqn{|t - u| \le L}{|t - u| <= L} (Newey and West): with the
#' influences \eqn{\psi}{psi} on the scale of all rows (section Gaps), entry
#' \eqn{(q, r)} is \eqn{\sum_{t,u} (1 - |t - u|/(L + 1))_+ \psi_q(t) \psi_r(u) / (k_q k_r)}{sum over t, u of max(0, 1 - |t - u| / (L + 1)) psi_q(t) psi_r(u) / (k_q k_r)}.
#' A gap contributes no influence at its row, so the lag counts rows, not
#' observations. It covers the full covariance and the variances alone (which
#' equal its diagonal to the bit), ranks and uniform margins, and costs little
#' more than the independent route (the kernel's products come from moving
#' sums of each pair's influences). With
#' `lag = NULL` the lag \eqn{L} is Andrews' plug-in for the Bartlett kernel
#' from AR(1) fits to each column's ranks (one lag for all pairs):
#' \eqn{L = \lfloor 1.1447 (\alpha n)^{1/3} \rfloor}{L = floor(1.1447 (alpha n)^(1/3))},
#' \eqn{\alpha = \sum_j 4\rho_j^2\sigma_j^4 / ((1-\rho_j)^6(1+\rho_j)^2) / \sum_j \sigma_j^4/(1-\rho_j)^4}{alpha = sum_j 4 rho_j^2 s_j^4 / ((1 - rho_j)^6 (1 + rho_j)^2) / sum_j s_j^4 / (1 - rho_j)^4},
#' \eqn{\rho_j}{rho_j} the column's lag-1 autocorrelation of its ranks
#' (held within \eqn{\pm 0.97}{+-0.97}) and \eqn{\sigma_j^2}{s_j^2} its
#' innovation variance, at most \eqn{n / 2}; a whole number fixes it
#' (`lag = 0` gives the independent covariance to the bit). On weekly
#' maxima of a max-autoregressive series (lag-1 autocorrelation of the
#' maxima about 0.6, 400 replicates, `bench/study-serial.R`), treated as
#' independent the intervals covered 0.78 to 0.82 (SE/SD 0.63 to 0.70) at
#' n = 100 to 400, with or without 20% gaps; with `serial = "hac"` they
#' covered 0.91 to 0.925 (SE/SD 0.88 to 0.92): the kernel's finite-sample
#' bias leaves strongly dependent blocks somewhat below the level. On
#' independent blocks `"hac"` covered 0.94 to 0.96, as the independent
#' route does.
#' `vcov()`, `confint()`, `summary()` and the fit
#' ([fit_trellisk()]) use it; `print()` and `summary()` say which was used
#' and the lag.
#'
#' With `serial = "independent"` (the default) each column's lag-1
#' autocorrelation of its ranks is compared with its one-sided 99% band
#' for independent rows (about \eqn{2.33 / \sqrt{n}}{2.33 / sqrt(n)}); when
#' half the columns or more (of those with at least 10 pairs of neighbouring
#' observed rows), and two at least, lie beyond it and above 0.15 (below which the standard
#' errors move by less than some 10%), one warning names the column with the
#' largest and points to `serial = "hac"`. On independent rows that happens
#' in at most 2% of samples whatever the dependence between the columns
#' (each column lies beyond its band with chance 1%), and less often when
#' the columns differ; an autocorrelation of 0.3 at n = 100 lies well
#' beyond.
#'
#' @section Ties:
#' Tied values (rounded data) take average ranks, and the covariance counts
#' a tie as half a rank step, as average ranks move it. Heavy rounding still
#' biases the estimate upwards: on 300 rows, columns with 4 distinct values
#' gave about +0.03 and with 2 about +0.15, while 8 or more gave no bias
#' beyond that of continuous data. A warning names the columns with fewer
#' distinct values than 10, or than half their observed values when that is
#' smaller.
#'
#' @section Singular components:
#' Samples of this package's models, and their block maxima, have rows where
#' two or more columns are exactly equal (coordinates that equal the common
#' factor): a singular component, which the extreme-value limit keeps. On
#' such rows the pseudo-observations of the two columns still differ, by
#' ranking noise of order \eqn{1/\sqrt{n}}{1 / sqrt(n)}, and the pair's
#' maximum takes the larger: with `margins = "ranks"` the estimate is biased
#' downwards by about \eqn{0.4/\sqrt{n}}{0.4 / sqrt(n)} at
#' \eqn{\lambda}{lambda} = 0.72, a share of its standard error that does not
#' shrink as n grows (about 0.3 of it with 14% of the rows equal, 0.5 with
#' 33%, 0.65 with 56%, 0.85 with 68%). The intervals therefore cover less
#' than their level as n grows: 0.944, 0.927, 0.928, 0.919 at n = 100, 400,
#' 1600, 6400 for \eqn{\lambda}{lambda} = 0.72 (1000 replicates each,
#' `bench/study-singular.R`), while exact uniforms, `margins = "uniform"`,
#' cover 0.948 to 0.966. When some pair is equal on a fifth of its rows or
#' more, one warning (once per session) gives the share of rows with equal
#' columns and the pair
#' with the largest share (counted between neighbouring values within a row,
#' so a lower bound), and points to `margins = "uniform"` where the margins
#' are known. Equalities are found on the values as given: data on a common
#' scale keep them, [pobs()] of them does not (ranks per column differ) and
#' hides the case without removing the bias. [fit_trellisk()] and what
#' rests on it (the joint-risk probabilities of [joint_exceedance()]) inherit
#' the bias.
#'
#' @section Many columns:
#' There are \eqn{p = d(d-1)/2} pairs. The full covariance costs of the order
#' of \eqn{p^2 n / 2} operations and \eqn{8 p^2} bytes (16 GB at
#' \eqn{d = 300}), with ranks \eqn{8 p n} bytes besides and about 2 kB a
#' pair for the library's buffers. `cov = "diagonal"` computes the variances
#' alone, in \eqn{O(p n)} time and memory (some 20 bytes a pair kept, about
#' 50 at the peak): every method works as before except [vcov()], which says
#' how to get the rest. The pairs' labels are made only when the values are
#' read by name (about 80 bytes a pair). Its variances equal the full covariance's diagonal (to the bit).
#'
#' By default (`cov = "auto"`) the full covariance is computed unless it
#' has more pairs than the rows can support (its rank is at most
#' \eqn{n - 1}, so with \eqn{p > n - 1} it is singular) or it would take
#' over a quarter of the memory available; then the variances alone are,
#' and a message says why. `cov = "full"` asks for it whatever its size,
#' within the same budget as below.
#'
#' A request is refused before anything large is allocated unless its whole
#' peak (every copy that R and the library make on the way, as measured by
#' the package's benchmark) fits in four fifths of the memory available
#' less 256 MB, which are left to R itself, to the system's own needs and to
#' whatever else runs meanwhile. The memory available is the least of the
#' system's `MemAvailable`, what the process's limits (`ulimit -v`,
#' `ulimit -d`) leave and what its control group's limit leaves (Linux);
#' the option `Trellisk.memory` (bytes) overrides it. The option
#' `Trellisk.threads` (default 1) sets how many threads the library uses;
#' the results do not depend on it.
#'
#' @param x An `n` x `d` numeric matrix, data frame of numeric columns or
#'   time series (`ts`, `zoo`, `xts`: their numeric core is used) with
#'   `d >= 2` columns and `n >= 2` rows, one observation per row, `NA` for a
#'   gap (see the section Gaps and staggered records). With
#'   `margins = "ranks"`, on any scale, with at least 2 distinct values per
#'   column; with `margins = "uniform"`, values in \eqn{[0, 1]}. Column names
#'   name the pairs (otherwise `V1`, `V2`, ...).
#' @param margins `"ranks"` (margins unknown, estimated by ranks) or
#'   `"uniform"` (the values are exact uniforms). See the section Margins.
#' @param cov `"full"` for the whole covariance matrix, `"diagonal"` for the
#'   variances alone, or `"auto"` (the default) for the full covariance
#'   unless it is singular (more pairs than rows less one) or large (over a
#'   quarter of the memory available). See the section Many columns.
#' @param min_rows The fewest common rows a pair needs for an estimate, at
#'   least 2.
#' @param serial `"independent"` (the default: the rows are independent
#'   blocks) or `"hac"` (serially dependent rows, in time order: the
#'   Bartlett-kernel covariance). See the section Serially dependent blocks.
#' @param lag With `serial = "hac"`, the kernel's lag: `NULL` (the default)
#'   to choose it from the data, or a whole number from 0 to `n - 1`.
#'
#' @return An object of class `"trellisk_tail"`, a list with
#'   \describe{
#'   \item{`estimate`}{the \eqn{d(d-1)/2} estimates, named `"a-b"` after the
#'     columns, in the order (1, 2), (1, 3), ..., (1, d), (2, 3), ...; the
#'     order implies the names: with the full covariance they are kept (the
#'     dimnames of `cov`, one vector for all three), with the variances
#'     alone they are made when read (`td$estimate`, `coef(td)`), not kept,
#'     since with millions of pairs a character vector of labels takes four
#'     times the estimates and variances together; `unclass(td)$estimate`
#'     holds the values alone. The names are a plain character vector, so
#'     that the estimate can be read and saved whatever becomes of the
#'     package afterwards: unloaded, loaded again, or not installed where
#'     the saved estimate is read (there, without the package, an estimate
#'     of the variances alone reads unnamed; `td$names` and the order above
#'     name its values). Where they would not fit in memory, reading them by
#'     name is refused with a message;}
#'   \item{`cov`}{their covariance matrix, which [vcov()] returns: the
#'     asymptotic covariance divided by `n`; `NULL` with `cov = "diagonal"`;}
#'   \item{`var`}{its diagonal, the variances of the estimates (the squared
#'     standard errors), also with `cov = "diagonal"`; named as `estimate`;}
#'   \item{`n`, `d`}{the number of observations and of columns;}
#'   \item{`pairs`}{a data frame with the column indices `a`, `b` and the
#'     names `name_a`, `name_b` of each pair, in the estimates' order; the
#'     order implies them, so they are made when read (`td$pairs`), not
#'     kept, and `names(td)` does not list them;}
#'   \item{`rows`}{each pair's number of common rows (for complete records,
#'     every pair's is `n`: made when read, not kept);}
#'   \item{`min_rows`}{the `min_rows` used;}
#'   \item{`names`}{the column names used;}
#'   \item{`margins`, `covariance`}{the choice of `margins`, and the
#'     covariance computed, `"full"` or `"diagonal"`;}
#'   \item{`serial`, `lag`, `lag_auto`}{the choice of `serial`, the kernel's
#'     lag (`NULL` with `"independent"`) and whether it was chosen from the
#'     data.}
#'   }
#'   It has methods for [print()], [summary()], [coef()], [vcov()],
#'   [nobs()], [confint()], [as.data.frame()] and [plot()].
#'
#' @seealso [rtrellisk_ev()], [pobs()], [plot.trellisk_tail()].
#' @export
#' @examples
#' set.seed(1)
#' theta <- c(a = 0.4, b = 0.7, c = 0.9)
#' y <- rtrellisk_ev(1000, theta, "linear", block = 50)
#' td <- tail_dependence(y)
#' td
#' summary(td)
#' confint(td)
#' vcov(td)
#' as.data.frame(td)
#' # true values of the limit for this family: theta_a * theta_b
#' combn(theta, 2, prod)
#'
#' # The same data on another scale give the same result:
#' identical(tail_dependence(-log(-log(y))), td)
#'
#' # Exact uniforms: the standard errors of known margins
#' summary(tail_dependence(y, margins = "uniform"))
#'
#' # Gaps and staggered records: each pair on its own common rows
#' g <- y
#' g[1:300, "a"] <- NA
#' g[sample(length(g), 200)] <- NA
#' summary(tail_dependence(g))
#'
#' # Serially dependent blocks (rows in time order): the kernel's covariance
#' summary(tail_dependence(y, serial = "hac"))
#'
#' # Many columns: the variances alone
#' z <- rtrellisk_ev(200, seq(0.1, 0.9, length.out = 60), "power", block = 10)
#' tdz <- tail_dependence(z, cov = "diagonal")
#' head(summary(tdz))
tail_dependence <- function(x, margins = c("ranks", "uniform"),
                            cov = c("auto", "full", "diagonal"), min_rows = 3L,
                            serial = c("independent", "hac"), lag = NULL) {
  check_given(missing(x))
  tail_estimate(x, margins, cov, min_rows, serial = serial, lag = lag)$estimate
}

# The estimate, and the data as the library took them: the pseudo-observations
# of complete records with ranks, otherwise x itself (with gaps the library
# ranks each pair on its own rows). The fit goes on from the same data, so
# that they are ranked once, and from the asymptotic covariance (`scaled =
# FALSE`: not divided by n), which its formulas take.
tail_estimate <- function(x, margins = c("ranks", "uniform"), cov = c("auto", "full", "diagonal"),
                          min_rows = 3L, scaled = TRUE, serial = "independent", lag = NULL,
                          serial_what = "the standard errors") {
  margins <- check_margins(margins)
  cov <- check_choice(cov, c("auto", "full", "diagonal"), "cov")
  min_rows <- check_min_rows(min_rows)
  x <- check_observations(x)
  if (nrow(x) < 2L) fail("`x` must have at least 2 rows (observations), not ", nrow(x))
  serial <- check_serial(serial, lag, nrow(x))
  lag <- serial$lag
  serial <- serial$serial
  hac <- serial == "hac"
  d <- ncol(x)
  nms <- column_names(x)
  gaps <- check_gaps(x, nms)
  margin_check(margins, x, gaps)
  # The library counts pairs in 32-bit ints, from (d - 1) * d.
  if ((d - 1) * d > .Machine$integer.max) {
    fail("`x` must have at most 46341 columns, not ", d)
  }
  check_threads()
  n <- nrow(x)
  ranks <- margin_ranks(margins)
  cov <- check_tail_memory(x, cov, ranks, gaps, hac, lag, nms)
  # Complete records (with enough rows) take the complete-data routines, whose
  # results the pairwise route reproduces but does not need to.
  pairwise <- gaps || n < min_rows
  # Their columns are sorted once, to rank them; the library reads the
  # order of each column from its ranks from then on, and ties are
  # counted on the ranks, which tie exactly where the values do.
  # Equal values are counted on the values as given, before they turn into
  # ranks (and before the ranks are held beside them).
  if (ranks) equal <- equal_rows(x)
  ranked <- if (!pairwise && ranks) .Call(Trellisk_pseudoObsCPP, x)
  distinct <- check_distinct(if (is.null(ranked)) x else ranked, nms)
  if (ranks) warn_ties(distinct, if (gaps) colSums(!is.na(x)) else rep.int(n, d), nms)
  prepared <- serial_prepare(x, pairwise, ranks, hac, lag, gaps, nms, serial_what, ranked)
  rm(ranked)
  x <- prepared$x
  lag <- prepared$lag
  # The covariance of the estimates themselves, as vcov() gives it.
  divisor <- if (scaled) as.double(n) else 1
  moments <- if (pairwise) {
    tail_moments_pairwise(x, margins, min_rows, hac, lag, cov, nms, divisor, scaled)
  } else {
    tail_moments_complete(x, margins, min_rows, hac, lag, cov, nms, divisor)
  }
  estimate <- 3 - 1 / (1 - moments$m)
  variance <- moments$variance
  if (!is.null(moments$covariance)) {
    # Kept as the covariance's dimnames, the labels name the values at no
    # cost: one vector, no string of its own.
    labels <- dimnames(moments$covariance)[[1L]]
    names(estimate) <- labels
    names(variance) <- labels
  }
  rows <- moments$rows
  warn_few_rows(rows, estimate, nms)
  if (ranks) warn_equal_rows(equal, rows, nms, d, n)
  td <- structure(list(estimate = estimate, cov = moments$covariance, var = variance,
                       n = n, d = d, names = nms, rows = if (pairwise) rows, min_rows = min_rows,
                       margins = margins, covariance = cov, serial = serial,
                       lag = if (hac) lag, lag_auto = prepared$lag_auto),
                  class = "trellisk_tail")
  list(estimate = td, data = x)
}

# The covariance asked for (or chosen by default) and whether it fits in
# memory: refused with advice before anything large is made.
check_tail_memory <- function(x, cov, ranks, gaps, hac, lag, nms) {
  d <- ncol(x)
  n <- nrow(x)
  p <- d * (d - 1) / 2
  short <- may_be_short(x, gaps)
  name_bytes <- sum(nchar(nms, type = "bytes"))
  if (cov == "auto") cov <- default_cov(d, n, ranks, gaps, short, name_bytes)
  if (cov == "full") {
    need <- tail_full_need(d, n, ranks, gaps, short, name_bytes = name_bytes) +
      if (hac) 8 * p * serial_lag_bound(lag, n) else 0
    check_memory(need, c("the full covariance of ", format(p, big.mark = ",", scientific = FALSE), " pairs"),
                 names_advice(nms, need, paste("use cov = \"diagonal\" for the variances alone",
                                               "(linear in the number of pairs)")))
  } else {
    need <- tail_diagonal_need(d, n, ranks, gaps, short)
    check_memory(need, c("tail_dependence() of ", d, " columns (", format(p, big.mark = ",", scientific = FALSE),
                         " pairs)"), "use fewer columns")
  }
  cov
}

# A constant column has no tail to depend on: by ranks all its values tie,
# and as uniforms its maxima are those of the other column, whose estimate
# would come with a variance of 0. Returns each column's distinct values.
check_distinct <- function(x, nms) {
  distinct <- distinct_values(x)
  constant <- which(distinct < 2L)
  if (length(constant)) {
    j <- constant[1L]
    seen <- sum(!is.na(x[, j]))
    fail("`x` must have at least 2 distinct values in every column, but column ", j,
         " (", nms[j], ") ", if (seen == 1L) "has one observed value" else "is constant")
  }
  distinct
}

# The columns' serial dependence, for the check and the lag: on the
# pseudo-observations of complete records once they are made. Returns the
# data as the library goes on from them (`ranked`, the pseudo-observations,
# for complete records with ranks), the lag and whether it was chosen.
serial_prepare <- function(x, pairwise, ranks, hac, lag, gaps, nms, serial_what, ranked) {
  n <- nrow(x)
  stats <- NULL
  if (pairwise && (!hac || is.null(lag))) stats <- column_serial(x, FALSE, gaps)
  if (!pairwise && ranks) x <- ranked
  if (!pairwise && (!hac || is.null(lag))) stats <- column_serial(x, ranks, FALSE)
  lag_auto <- hac && is.null(lag)
  if (lag_auto) lag <- andrews_lag(stats, n)
  if (!hac && !is.null(stats)) warn_serial(stats, nms, serial_what)
  list(x = x, lag = lag, lag_auto = lag_auto)
}

# The pairs' labels are not made for the values of a pair each: they are
# implied by the pairs' order and made when read (see `$.trellisk_tail`),
# as a character vector of a string a pair takes four times the estimates'
# and variances' memory. The covariance alone makes them, as dimnames, the
# p x p result dwarfing them, and then they name the values too. The
# library's results are labelled or divided straight from the call that
# made them: bound to a variable first, R would copy them to set an
# attribute.
#
# Each pair on its own complete rows: the mean maxima, rows, variances and
# (with cov = "full") the covariance.
tail_moments_pairwise <- function(x, margins, min_rows, hac, lag, cov, nms, divisor, scaled) {
  code <- margin_code(margins)
  moments <- if (hac) .Call(Trellisk_serialTailCPP, x, code, min_rows, lag)
             else .Call(Trellisk_pairwiseTailCPP, x, code, min_rows)
  m <- moments[, 1L]
  rows <- as.integer(moments[, 2L])
  status <- as.integer(moments[, 3L])
  variance <- moments[, 4L]
  rm(moments)
  covariance <- NULL
  if (cov == "full") {
    covariance <- .Call(Trellisk_labelPairsCPP,
                        if (hac) .Call(Trellisk_serialCovCPP, x, code, min_rows, lag, divisor)
                        else .Call(Trellisk_pairwiseCovCPP, x, code, min_rows, divisor),
                        pair_labels(nms), 1)
  } else if (scaled) {
    variance <- variance / nrow(x)
  }
  warn_pairs(status, rows, nms, min_rows)
  if (!is.null(covariance)) variance <- diag(covariance, names = FALSE)
  list(m = m, rows = rows, variance = variance, covariance = covariance)
}

# Complete records: every pair on all n rows.
tail_moments_complete <- function(x, margins, min_rows, hac, lag, cov, nms, divisor) {
  code <- margin_code(margins)
  rows <- rep.int(nrow(x), ncol(x) * (ncol(x) - 1) / 2)
  # The library's sums, as the gapped route takes them, so that a pair's
  # estimate does not move with gaps in other columns.
  m <- .Call(Trellisk_meanMaximaCPP, x)
  covariance <- NULL
  variance <- NULL
  if (hac && cov == "full") {
    covariance <- .Call(Trellisk_labelPairsCPP,
                        .Call(Trellisk_serialCovCPP, x, code, min_rows, lag, divisor), pair_labels(nms), 1)
  } else if (hac) {
    variance <- divided(.Call(Trellisk_serialTailCPP, x, code, min_rows, lag)[, 4L], divisor)
  } else if (cov == "full") {
    # Divided in the library's own finishing pass, not by the labelling.
    covariance <- .Call(Trellisk_labelPairsCPP, .Call(Trellisk_tailCovCPP, x, code, divisor),
                        pair_labels(nms), 1)
  } else {
    variance <- divided(.Call(Trellisk_estimVar_ev_CPP, x, code), divisor)
  }
  if (!is.null(covariance)) variance <- diag(covariance, names = FALSE)
  list(m = m, rows = rows, variance = variance, covariance = covariance)
}

check_min_rows <- function(min_rows) {
  ok <- is_number(min_rows) && length(min_rows) == 1L && !is.na(min_rows) && min_rows >= 2 &&
    min_rows <= .Machine$integer.max && min_rows == floor(min_rows)
  if (!ok) fail("`min_rows` must be a single whole number of at least 2, not ", describe(min_rows))
  as.integer(min_rows)
}

# The columns a < b of every pair of d columns, in the library's order
# (1, 2), (1, 3), ..., (1, d), (2, 3), ...
pair_index <- function(d) {
  if (d < 2L) return(list(a = integer(), b = integer()))
  list(a = rep.int(seq_len(d - 1L), (d - 1L):1L), b = sequence((d - 1L):1L, from = 2:d))
}

# Every pair of columns with their names: made when `pairs` is read, since
# the pairs' order implies it and kept it would take 24 bytes a pair, more
# than the estimates and variances together.
pair_table <- function(nms) {
  ab <- pair_index(length(nms))
  list2DF(list(a = ab$a, b = ab$b, name_a = nms[ab$a], name_b = nms[ab$b]))
}

# The fit takes the asymptotic variances themselves: no copy divided by 1.
divided <- function(v, divisor) if (divisor == 1) v else v / divisor

# The pairs' labels "a-b", in the pairs' order.
pair_labels <- function(nms) .Call(Trellisk_pairLabelsCPP, nms)

# The columns a < b of the pairs at positions k of d columns' pairs, without
# the indices of every pair: row a of the pairs' triangle starts after
# (a - 1)(2d - a) / 2 pairs, so a is the root of that quadratic, rounded
# down and then moved by one where rounding put it on the wrong row.
pair_at <- function(d, k) {
  k <- as.double(k)
  before <- function(a) (a - 1) * (2 * d - a) / 2
  a <- floor(((2 * d - 1) - sqrt(pmax((2 * d - 1)^2 - 8 * (k - 1), 0))) / 2) + 1
  a <- a - (before(a) >= k)
  a <- a + (before(a + 1) < k)
  list(a = a, b = k - before(a) + a)
}

# The labels of the pairs at positions k alone, as pair_labels() makes them.
pair_label_at <- function(nms, k) {
  ab <- pair_at(length(nms), k)
  enc2utf8(paste0(nms[ab$a], "-", nms[ab$b]))
}

# NA and NaN are gaps, taken pairwise; any other non-finite value is an
# error, and so is a column without a single observed value. Returns
# whether there are gaps at all.
check_gaps <- function(x, nms) {
  if (!anyNA(x)) {
    if (length(x) && (min(x) == -Inf || max(x) == Inf)) bad_value(x, which(is.infinite(x))[1L], nms)
    return(FALSE)
  }
  observed <- !is.na(x)
  if (any(x[observed] == Inf | x[observed] == -Inf)) {
    bad_value(x, which(is.infinite(x))[1L], nms)
  }
  empty <- which(colSums(observed) == 0L)
  if (length(empty)) {
    fail("`x` has no observed value in column ", empty[1L], " (", nms[empty[1L]], ")",
         if (length(empty) > 1L) paste0(" nor in ", length(empty) - 1L, " more"),
         "; drop it first, e.g. with x[, colSums(!is.na(x)) > 0]")
  }
  TRUE
}

bad_value <- function(x, k, nms) {
  cell <- cell_of(k, nrow(x))
  fail("`x` must hold finite numbers or NA (a gap), but row ", cell[1L],
       ", column ", cell[2L], " (", nms[cell[2L]], ") is ", describe(x[[k]]))
}

check_unit_values <- function(x, gaps) {
  vals <- if (gaps) x[!is.na(x)] else x
  if (length(vals) && (min(vals) < 0 || max(vals) > 1)) {
    k <- which(!is.na(x) & (x < 0 | x > 1))[1L]
    cell <- cell_of(k, nrow(x))
    fail("`x` must hold values in [0, 1] with margins = \"uniform\" (exact uniforms; ",
         "for data on any other scale use margins = \"ranks\"), not ",
         describe(x[[k]]), " (row ", cell[1L], ", column ", cell[2L], ")")
  }
}

# The number of distinct observed values in each column, counted by the
# library a column at a time (a copy of one column per thread, or none for
# pseudo-observations, whose ranks count their ties).
distinct_values <- function(x) .Call(Trellisk_distinctValuesCPP, x)

# Heavy rounding biases the estimate upwards even with the ties' ranks
# averaged: measured on 300 rows, columns with 4 distinct values gave about
# +0.03 and with 2 about +0.15, while 8 or more gave no bias beyond that of
# continuous data. The threshold is 10 distinct values, or half the observed
# values when a column has fewer than 20.
ties_threshold <- function(observed) pmin(10, observed / 2)

warn_ties <- function(distinct, observed, nms) {
  heavy <- which(distinct < ties_threshold(observed))
  if (length(heavy)) {
    shown <- utils::head(heavy, 5L)
    warning(length(heavy), " column", if (length(heavy) > 1L) "s have" else " has",
            " heavily tied values (", paste0(nms[shown], " with ", distinct[shown],
                                            collapse = ", "),
            if (length(heavy) > 5L) ", ..." else "", " distinct values): estimates from ",
            "so few distinct values are biased upwards", call. = FALSE)
  }
}

# Rows where two columns hold the very same value: the singular component of
# the package's own models and their block maxima, where coordinates equal
# the common factor. The library sorts each row's observed values (gaps
# left out), one row at a time: within a row, equal values come out next to
# one another in column order, and each two neighbours count one equal row
# for their pair. Returns the number of rows with any equality and the
# counts of the pairs of neighbours (pair indices in the library's order);
# a pair that is equal only where a third column lies between them is not
# counted, so the counts are lower bounds.
equal_rows <- function(x) {
  stats::setNames(.Call(Trellisk_equalRowsCPP, x), c("rows", "pair", "count"))
}

# A singular component biases the rank-based estimate downwards: on the rows
# where both columns are equal the pseudo-observations still differ, by
# ranking noise of order 1 / sqrt(n), and the pair's maximum takes the larger
# of the two. The bias is about a constant share of the standard error at
# every n (with 14, 33, 68% of the rows equal, about -0.27, -0.50, -0.85
# standard errors at n = 1600), so the intervals' coverage does not recover
# as n grows (0.92 at lambda = 0.72, n = 6400). Known margins have no such
# bias. One warning when some pair is equal on a fifth of its rows or more
# (a third of a standard error and beyond), with the share of such rows;
# once per session, as every sample of the package's own models carries
# such rows and a simulation study would otherwise get one per replicate.
equal_share <- 0.2
equal_note <- new.env(parent = emptyenv())

warn_equal_rows <- function(equal, rows, nms, d, n) {
  if (!length(equal$pair) || isTRUE(equal_note$shown)) return(invisible())
  share <- equal$count / rows[equal$pair]
  worst <- which.max(share)
  if (!length(worst) || !(share[worst] >= equal_share)) return(invisible())
  q <- equal$pair[worst]
  warning(sprintf(paste0(
    "%s%% of the rows hold columns with exactly equal values (pair %s in %s%% of its ",
    "rows): a singular component, such as samples of this package's models and their ",
    "block maxima carry. With margins = \"ranks\" it biases the estimates of such pairs ",
    "downwards by a share of their standard error that does not shrink as n grows (about ",
    "0.3 with a fifth of the rows equal, 0.7 with half), so the intervals cover less ",
    "than their level; if the margins are known (exact uniforms), margins = \"uniform\" ",
    "has no such bias (this warning is given once per session)"),
    format(100 * equal$rows / n, digits = 2L), pair_label_at(nms, q), format(100 * share[worst], digits = 2L)),
    call. = FALSE)
  equal_note$shown <- TRUE
}

# One warning for the pairs left without an estimate, naming the first few.
warn_pairs <- function(status, rows, nms, min_rows) {
  bad <- which(status != 0L)
  if (!length(bad)) return(invisible())
  few <- sum(status == 1L)
  flat <- length(bad) - few
  reasons <- c(if (few) sprintf("%d with fewer than %d common rows", few, min_rows),
               if (flat) sprintf("%d with a column constant on their common rows", flat))
  shown <- utils::head(bad, 5L)
  warning(length(bad), " of ", length(status), " pairs have no estimate (",
          paste(reasons, collapse = ", "), "): ",
          paste0(pair_label_at(nms, shown), " (n = ", rows[shown], ")", collapse = ", "),
          if (length(bad) > 5L) ", ..." else "", "; they are NA", call. = FALSE)
}

# Below this many common rows estimates are noisy: at n = 10 a tenth of the
# estimates of a coefficient of 0.28 come out negative.
few_rows <- 30L

# Counts the estimated pairs (those whose estimate is not NA) that rest on
# few rows. The common case allocates no vector of a value per pair; the
# rest costs some 30 bytes a pair, which the budget counts where some pair
# may be short (see may_be_short()).
warn_few_rows <- function(rows, estimate, nms) {
  if (min(rows) >= few_rows) return(invisible())
  few <- rows < few_rows
  missing <- is.na(estimate)
  few[missing] <- FALSE
  count <- sum(few)
  if (!count) return(invisible())
  k <- which.min(replace(rows, !few, NA_integer_))
  warning(count, " of ", length(estimate) - sum(missing), " estimated pairs ",
          if (count == 1L) "rests" else "rest", " on fewer than ",
          few_rows, " common rows (the fewest: ", pair_label_at(nms, k), ", n = ", rows[k], "); their ",
          "estimates are noisy and may fall below 0", call. = FALSE)
}

# Whether some pair may rest on fewer than few_rows common rows, and so
# cost warn_few_rows() its vectors: a pair of columns observed on k_a and
# k_b of the n rows has at least k_a + k_b - n in common.
may_be_short <- function(x, gaps) {
  n <- nrow(x)
  if (n < few_rows) return(TRUE)
  if (!gaps) return(FALSE)
  observed <- sort(colSums(!is.na(x)), partial = 1:2)
  observed[1L] + observed[2L] - n < few_rows
}

# The covariance that cov = "auto" takes: the full one, unless it is large
# (over a quarter of the memory available, where it would crowd out what
# the user does next) or the rows cannot support it (with n rows its rank
# is at most n - 1, so with more pairs it is singular); then the variances
# alone, said in one message.
default_cov <- function(d, n, ranks, gaps, short, name_bytes = default_name_bytes(d)) {
  p <- d * (d - 1) / 2
  singular <- p > n - 1
  need <- tail_full_need(d, n, ranks, gaps, short, name_bytes = name_bytes)
  have <- available_memory()
  large <- need > have / 4
  if (!singular && !large) return("full")
  why <- c(if (singular) paste0("has rank at most ", n - 1, " with ", n, " rows"),
           if (large) paste0("would need ", format_bytes(need), ", over a quarter of the ",
                             format_bytes(have), " of memory available"))
  # Pointing to cov = "full" where it would only be refused sends the user
  # round in a circle.
  usable <- usable_memory(have)
  advice <- if (need > usable) {
    paste0("cov = \"full\" would be refused, as it needs more than the ", format_bytes(usable),
           " that can safely be used")
  } else {
    "ask for it with cov = \"full\""
  }
  message("tail_dependence() computed the variances alone (cov = \"diagonal\"): the full ",
          "covariance of the ", format(p, big.mark = ",", scientific = FALSE), " pairs ",
          paste(why, collapse = " and "), "; ", advice)
  "diagonal"
}
