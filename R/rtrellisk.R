#' Random samples of a Trellisk copula
#'
#' Draws `n` samples of the d-dimensional one-factor copula whose coordinate
#' `j` has generator \eqn{f(\cdot; \theta_j)}{f(.; theta_j)} of the given family
#' (\eqn{d} = `length(theta)`). Each sample takes one common uniform
#' \eqn{u} and one uniform \eqn{w_j} per coordinate and sets coordinate
#' \eqn{j} to \eqn{G_u^{-1}(w_j)}, the conditional quantile described in
#' [trellisk_families].
#'
#' Without `u` and `w` the uniforms come from R's random stream, so results
#' follow [set.seed()] (and [RNGkind()], e.g. the L'Ecuyer-CMRG streams of
#' the \pkg{parallel} package). Each sample consumes `1 + d` uniforms in a
#' fixed order: first \eqn{u}, then \eqn{w_1, \dots, w_d}. The result is
#' identical, bit for bit, to passing those same uniforms as `u` and `w`.
#'
#' @param theta Numeric vector of the d per-coordinate parameters, each inside
#'   the family's range (see [trellisk_families]). Its names, if any, become
#'   the column names of the result.
#' @param family Family name (`"linear"`, `"power"`, `"sine"`, `"exppower"`,
#'   partial matching allowed) or code 1 to 4.
#' @section Groups of columns:
#' With `groups` and `group_theta` the samples are those of the grouped
#' (nested) model: each group \eqn{k} of columns has a factor of its own,
#' \eqn{V_k = G_{u}^{-1}(v_k)}{V_k = G_u^-1(v_k)} made from the common factor \eqn{u} by the same
#' conditional quantile with the group's parameter \eqn{\phi_k}{phi_k} and a uniform
#' \eqn{v_k}, and each column \eqn{j} of group \eqn{k} is
#' \eqn{G_{V_k}^{-1}(w_j)}{G_(V_k)^-1(w_j)} with \eqn{\theta_j}{theta_j}. Within a group the
#' columns are the one-factor model's on \eqn{V_k}; across groups they are
#' tied only through \eqn{u}.
#'
#' A group whose generator is the constant 1 -- \eqn{\phi_k = 1}{phi_k = 1}, the top of
#' the linear and power families -- has \eqn{V_k = u} exactly and takes no
#' uniform; with every group so, or with `groups = NULL`, the samples are
#' the one-factor model's, bit for bit. The sine family's top
#' \eqn{\pi/2}{pi/2} is not such a group: its \eqn{f'(1)} is 0, so the group is tied
#' to the common factor in the extreme-value limit (its share
#' \eqn{\gamma_k}{gamma_k} is 1, see [rtrellisk_ev()]), but \eqn{f(t) = \sin(\pi t / 2)}{f(t) = sin(pi t / 2)} still
#' moves \eqn{V_k} off \eqn{u}, and the group takes its uniform. The
#' exponential-power family has no top.
#'
#' From R's stream each sample consumes, in this order: \eqn{u}; one
#' uniform \eqn{v_k} for each group that takes one, in the groups' order;
#' then \eqn{w_1, \dots, w_d}{w_1, ..., w_d}. The result is identical to passing the
#' same uniforms as `u`, `w` and `v` (the column of `v` of a group at the
#' top is not read).
#'
#' @param n Number of samples: a single non-negative whole number.
#' @param u,w Optional supplied uniforms, both or neither: `u` a numeric vector
#'   of length `n` (the common factor of each sample) and `w` an
#'   `n` x `d` numeric matrix (the coordinate uniforms), all strictly inside
#'   \eqn{(0, 1)}.
#' @param groups Optional: one group label per column (a factor, character
#'   or whole numbers; named after the columns, or in their order), with
#'   `group_theta`. Groups are ordered by the factor's levels, the sorted
#'   numbers, or the labels' first appearance.
#' @param group_theta With `groups`: one parameter per group, in the
#'   family's range (named after the groups, or in their order).
#' @param v With `groups`, `u` and `w`: the groups' uniforms, an `n` x (number
#'   of groups) numeric matrix strictly inside \eqn{(0, 1)}, one column per
#'   group in the groups' order (or with the groups' labels as column
#'   names). Needed where some group takes a uniform; the columns of groups
#'   at the top are not read.
#'
#' @return An `n` x `d` numeric matrix whose rows are samples with uniform
#'   margins; column names from `names(theta)`, otherwise none.
#'
#' @seealso [rtrellisk_ev()] for block maxima, [tail_dependence()] to estimate
#'   their tail dependence, [trellisk_families] for the families.
#' @export
#' @examples
#' set.seed(1)
#' x <- rtrellisk(500, c(a = 0.3, b = 0.6, c = 0.9), "linear")
#' head(x)
#' colMeans(x)  # uniform margins: about 0.5
#' cor(x, method = "kendall")
#'
#' # Supplied uniforms reproduce the self-drawn sample exactly:
#' set.seed(2)
#' x <- rtrellisk(3, c(0.5, 0.5), "power")
#' set.seed(2)
#' uw <- matrix(runif(3 * 3), nrow = 3, byrow = TRUE)  # per row: u, w1, w2
#' identical(x, rtrellisk(3, c(0.5, 0.5), "power", u = uw[, 1], w = uw[, -1]))
#'
#' # Two groups, each with a factor of its own: more dependence within them.
#' set.seed(3)
#' y <- rtrellisk(2000, c(a = 0.6, b = 0.7, c = 0.6, d = 0.8), "linear",
#'                groups = c(1, 1, 2, 2), group_theta = c(0.5, 0.9))
#' round(cor(y, method = "kendall"), 2)
rtrellisk <- function(n, theta, family, u = NULL, w = NULL, groups = NULL, group_theta = NULL,
                      v = NULL) {
  check_given(missing(n), missing(theta), missing(family))
  n <- check_count(n)
  code <- check_family(family)
  theta <- check_theta(theta, code)
  supplied <- check_uniforms(u, w)
  grouped <- grouped_structure(groups, group_theta, names(theta), length(theta), code)
  v <- check_group_uniforms(v, grouped, n, supplied)
  grouped <- grouped_finite(grouped)
  if (!is.null(grouped)) {
    return(name_columns(grouped_sample(n, code, theta, grouped, 1L, supplied, u, w, v), theta))
  }
  if (supplied) {
    u <- check_factor(u, n)
    w <- check_coordinates(w, n, length(theta))
    x <- .Call(Trellisk_randGenCPP, n, code, unname(theta), u, w)
  } else {
    x <- .Call(Trellisk_randGenCPP_2, n, code, unname(theta))
  }
  name_columns(x, theta)
}

#' Random block-maximum (extreme-value) samples of a Trellisk copula
#'
#' Each of the `n` samples is the componentwise maximum of `block`
#' independent draws of [rtrellisk()], every coordinate raised to the power
#' `block` so that the margins are uniform again. As `block` grows the samples
#' approach the extreme-value copula in the domain of attraction of the
#' Trellisk copula, whose pairwise upper tail dependence
#' [tail_dependence()] estimates.
#'
#' From R's random stream, sample `i` consumes `block * (1 + d)` uniforms:
#' draw after draw of its block, each draw's factor before its `d`
#' coordinates. Supplied uniforms follow the same layout: draw `k` of block
#' `i` (both counted from 1) takes `u[(i - 1) * block + k]` and row
#' `(i - 1) * block + k` of `w`.
#'
#' @section The limit, `block = Inf`:
#' With `block = Inf` the samples are exact draws of the extreme-value limit
#' itself (whose distribution function is [ptrellisk_ev()] with
#' `block = Inf`), not an approximation by a large block. The limit is
#' max-stable, with the representation
#' \deqn{Z_j = \max(c_j / E_j, \max\{1 / \Gamma_i : j \in S_i\}), \qquad U_j = \exp(-1 / Z_j),}{Z_j = max(c_j / E_j, max of 1 / Gamma_i over the shocks i with j in S_i),  U_j = exp(-1 / Z_j),}
#' where \eqn{c_j = f_j'(1)}, \eqn{E_1, \dots, E_d} are independent standard
#' exponentials, \eqn{\Gamma_1 < \Gamma_2 < \dots}{Gamma_1 < Gamma_2 < ...} the arrival times of a
#' unit-rate Poisson process, and each shock \eqn{i} draws its subset
#' \eqn{S_i} independently, with \eqn{P(j \in S_i) = 1 - c_j}.
#'
#' The draws come from R's stream, sample after sample, in this order:
#' first \eqn{E_1, \dots, E_d} (one exponential each, as [rexp()] draws
#' it); then shock after shock, as long as some coordinate is still
#' \emph{open} -- reached by no shock yet, with \eqn{c_j < 1}, and with
#' \eqn{1/Z_j \ge \Gamma}{1/Z_j >= Gamma} for the last arrival time \eqn{\Gamma} (0 before the
#' first shock) -- one exponential, the gap to the next arrival time
#' \eqn{\Gamma_i}{Gamma_i}, and then, for \eqn{j = 1, \dots, d} in turn, one uniform (as
#' [runif()] draws it) for each coordinate that is open at \eqn{\Gamma_i}{Gamma_i};
#' \eqn{j} joins \eqn{S_i} when its uniform is below \eqn{1 - c_j}. No
#' later shock can change a coordinate that is not open, so the shocks stop
#' there: once \eqn{1/\Gamma_i}{1/Gamma_i} is below \eqn{Z_j} for every coordinate that
#' no shock has reached (coordinates with \eqn{c_j = 1} are never reached).
#' Hence `set.seed()` and the L'Ecuyer-CMRG streams of \pkg{parallel}
#' reproduce the samples; supplied `u` and `w` are refused with
#' `block = Inf`.
#'
#' @section Groups of columns:
#' With `groups` and `group_theta` the limit is that of the grouped model:
#' each group \eqn{k} has a factor of its own, made from the common factor
#' by the family's rule with parameter \eqn{\phi_k}{phi_k}, and each column
#' is made from its group's factor with \eqn{\theta_j}{theta_j}. In the limit,
#' with \eqn{\gamma_k = 1 - f'(1; \phi_k)}{gamma_k = 1 - f'(1; phi_k)}, a common shock reaches
#' group \eqn{k} with probability \eqn{\gamma_k}{gamma_k}, group \eqn{k} has shocks
#' of its own at rate \eqn{1 - \gamma_k}{1 - gamma_k}, and a shock that reaches a group
#' reaches each of its open columns with probability \eqn{1 - c_j}: the
#' pairs' coefficients are \eqn{(1 - c_i)(1 - c_j)} within a group and
#' \eqn{(1 - c_i)\gamma_k\gamma_l(1 - c_j)}{(1 - c_i) gamma_k gamma_l (1 - c_j)} across groups \eqn{k \ne l}{k != l}
#' ([tail_dependence_model()]). The draws: \eqn{E_1, \dots, E_d}{E_1, ..., E_d}; then the
#' common shocks as above, except that a column is open only if its group
#' can be reached (\eqn{\gamma_k > 0}{gamma_k > 0}), and that before the first open
#' column of a group at a shock, one uniform decides whether the shock
#' reaches the group (below \eqn{\gamma_k}{gamma_k}; no uniform where
#' \eqn{\gamma_k = 1}{gamma_k = 1}); then, group after group with \eqn{\gamma_k < 1}{gamma_k < 1}, its own
#' shocks in the same way (gaps of rate \eqn{1 - \gamma_k}{1 - gamma_k}, one uniform per
#' open column of the group). With every \eqn{\gamma_k = 1}{gamma_k = 1} the samples are
#' those without groups, bit for bit.
#'
#' At a finite block each draw of a block is a draw of the grouped model of
#' [rtrellisk()]: from R's stream, sample \eqn{i} consumes `block` times
#' \eqn{1 + K' + d} uniforms (\eqn{K'} the groups below the top), draw after
#' draw, each draw's \eqn{u}, then its groups' \eqn{v_k}, then its
#' \eqn{w_j}; supplied, draw \eqn{r} of the whole (as above) takes `u[r]`,
#' row \eqn{r} of `v` and row \eqn{r} of `w`. A group at the top (at a
#' finite block: \eqn{\phi_k = 1}{phi_k = 1} for the linear and power families, see
#' [rtrellisk()]) takes no uniform, and with every group so the samples are
#' those without groups, bit for bit.
#'
#' @inheritParams rtrellisk
#' @param block Block size: a single positive whole number, or `Inf` for
#'   exact samples of the extreme-value limit (see below).
#' @param u,w Optional supplied uniforms, both or neither: `u` a numeric vector
#'   of length `n * block` and `w` an `(n * block)` x `d` numeric matrix, all
#'   strictly inside \eqn{(0, 1)}, laid out block after block as described
#'   above. Not with `block = Inf`.
#' @param v With `groups`, `u` and `w`: the groups' uniforms, an
#'   `(n * block)` x (number of groups) numeric matrix, laid out as `w`
#'   (see [rtrellisk()]). Not with `block = Inf`.
#'
#' @return An `n` x `d` numeric matrix of block-maximum samples with uniform
#'   margins; column names from `names(theta)`, otherwise none. With
#'   `block = 1` it equals `rtrellisk()` on the same uniforms.
#'
#' @seealso [rtrellisk()], [tail_dependence()], [ptrellisk_ev()] for the
#'   distribution function, [tail_dependence_model()].
#' @export
#' @examples
#' set.seed(1)
#' theta <- c(a = 0.3, b = 0.6, c = 0.9)
#' y <- rtrellisk_ev(500, theta, "power", block = 20)
#' head(y)
#' # True upper tail dependence of the pairs: theta_a * theta_b
#' combn(theta, 2, prod)
#' summary(tail_dependence(y))
#' # Exact samples of the limit, compared with the model's coefficients:
#' z <- rtrellisk_ev(2000, theta, "power", block = Inf)
#' cbind(estimate = coef(tail_dependence(z)), model = tail_dependence_model(theta, "power"))
rtrellisk_ev <- function(n, theta, family, block, u = NULL, w = NULL, groups = NULL,
                         group_theta = NULL, v = NULL) {
  check_given(missing(n), missing(theta), missing(family), missing(block))
  n <- check_count(n)
  code <- check_family(family)
  theta <- check_theta(theta, code)
  block <- check_block_or_limit(block)
  grouped <- grouped_structure(groups, group_theta, names(theta), length(theta), code)
  if (block == Inf) {
    if (!is.null(u) || !is.null(w) || !is.null(v)) {
      fail(if (is.null(v)) "`u` and `w`" else "`v`", " cannot be used with `block = Inf`: ",
           "the limit is drawn from R's random stream only (exponentials and uniforms, see ",
           "?rtrellisk_ev)")
    }
    x <- if (is.null(grouped)) {
      .Call(Trellisk_randGen_evLimit_CPP, n, code, unname(theta))
    } else {
      .Call(Trellisk_randGen_evLimitGroupedCPP, n, code, unname(theta), grouped$index,
            grouped$share)
    }
    return(name_columns(x, theta))
  }
  supplied <- check_uniforms(u, w)
  if (supplied) {
    draws <- as.double(n) * block
    if (draws > .Machine$integer.max) {
      fail("`n * block` must not exceed ", .Machine$integer.max,
           " when `u` and `w` are supplied, not ", format(draws, scientific = FALSE))
    }
    draws <- as.integer(draws)
  }
  v <- check_group_uniforms(v, grouped, if (supplied) draws else n * block, supplied,
                            what = "n * block")
  grouped <- grouped_finite(grouped)
  if (!is.null(grouped)) {
    return(name_columns(grouped_sample(n, code, theta, grouped, block, supplied, u, w, v), theta))
  }
  if (supplied) {
    u <- check_factor(u, draws, what = "n * block")
    w <- check_coordinates(w, draws, length(theta), what = "n * block")
    x <- .Call(Trellisk_randGen_ev_CPP, n, code, unname(theta), u, w, block)
  } else {
    x <- .Call(Trellisk_randGen_ev_CPP_2, n, code, unname(theta), block)
  }
  name_columns(x, theta)
}

# Block maxima of the grouped model at a finite block (1: the draws
# themselves), from supplied uniforms or R's stream; the result refused
# first if it cannot fit.
grouped_sample <- function(n, code, theta, grouped, block, supplied, u, w, v) {
  d <- length(theta)
  check_memory(8 * as.double(n) * d + 16 * (d + grouped$count),
               c("a sample of ", n, " x ", d, " values"), "draw fewer samples at a time")
  phi <- unname(grouped$phi)
  if (supplied) {
    draws <- as.integer(n * block)
    what <- if (block == 1L) "n" else "n * block"
    u <- check_factor(u, draws, what = what)
    w <- check_coordinates(w, draws, d, what = what)
    .Call(Trellisk_randGenGroupedCPP, n, code, unname(theta), grouped$index, phi, u, v, w,
          as.integer(block))
  } else {
    .Call(Trellisk_randGenGroupedCPP_2, n, code, unname(theta), grouped$index, phi,
          as.integer(block))
  }
}

name_columns <- function(x, theta) {
  if (!is.null(names(theta))) colnames(x) <- names(theta)
  x
}
