#' Distribution function of a Trellisk copula
#'
#' Evaluates the copula \eqn{C} of [rtrellisk()] at each row of `q`.
#' Given the factor \eqn{U = u}, coordinate \eqn{j} has distribution
#' function \eqn{G_j(u, x) = f_j(x)} for \eqn{x \ge u} and \eqn{x f_j'(u)}
#' for \eqn{x < u}, and the coordinates are independent, so
#' \deqn{C(x) = \int_0^1 \prod_j G_j(u, x_j)\, du.}{C(x) = integral over u in (0, 1) of prod_j G_j(u, x_j).}
#' Between consecutive sorted values of \eqn{x} the integrand is a constant
#' times the product of \eqn{f_j'(u)} over the coordinates with
#' \eqn{x_j < u}. For the linear family (\eqn{f'} constant) and the power
#' family (the product is one power of \eqn{u}) the integrals are closed; for
#' the sine and exponential-power families they are computed by adaptive
#' Gauss-Kronrod quadrature in the compiled library, to an absolute error
#' below \eqn{10^{-10}}{1e-10}. With a large \eqn{\theta} the
#' exponential-power slope \eqn{f'(u) = f(u) u^{\theta - 1}}{f'(u) = f(u) u^(theta - 1)} is a spike
#' within about \eqn{1/\theta}{1/theta} below the upper end of its interval, which
#' the nodes of a quadrature rule spread over the interval step over; the
#' quadrature therefore cuts that end into pieces whose widths double from
#' \eqn{1/\theta}{1/theta}, and the accuracy holds for every \eqn{\theta}, however
#' large.
#'
#' Coordinates at 1 drop out of the integral (their \eqn{G_j} is 1), so the
#' margins are exact: `ptrellisk(c(x, 1, ..., 1), theta, family)` is `x`
#' itself, and a point with a coordinate at 0 gives 0.
#'
#' The copula has no density: it puts positive mass on the diagonals, where
#' coordinates equal the common factor (see [trellisk_families]), so it is
#' not absolutely continuous, and only the distribution function is given.
#'
#' @section Groups of columns:
#' With `groups` and `group_theta`, the grouped model of [rtrellisk()]:
#' given \eqn{U = u}, group \eqn{k}'s factor \eqn{V_k} has the conditional law
#' \eqn{G_u} of \eqn{\phi_k}{phi_k} (density \eqn{f'(u)} below \eqn{u}, an atom of
#' \eqn{f(u) - u f'(u)} at \eqn{u}, density \eqn{f'(t)} above), and
#' \deqn{C(x) = \int_0^1 \prod_k H_k(u, x)\, du, \qquad H_k(u, x) = E\Big[\prod_{j \in k} G_j(V_k, x_j) \,\Big|\, U = u\Big],}{C(x) = integral over u of prod_k H_k(u, x),  H_k(u, x) = E[prod over j in group k of G_j(V_k, x_j) | U = u],}
#' an integral inside an integral, both by the adaptive Gauss-Kronrod
#' rule above (split at the sorted coordinates, the exponential-power
#' family's spike resolved as above), each piece to \eqn{10^{-13}}{1e-13} per unit
#' length: the result agrees with a plain nested [integrate()] to
#' \eqn{10^{-10}}{1e-10} and better. It costs about \eqn{d^2} times the quadrature's
#' nodes per point, where the one-factor function has closed forms or one
#' quadrature: milliseconds per point at \eqn{d = 50}. Margins are exact;
#' with every group at the top (as [rtrellisk()] says) or `groups = NULL`
#' the result is the one-factor function's, bit for bit.
#'
#' @inheritParams rtrellisk
#' @param q The points: a numeric vector of length d (one point) or an
#'   n x d numeric matrix or data frame, one point per row, with values in
#'   \eqn{[0, 1]}. A row with `NA` gives `NA`.
#'
#' @return A numeric vector with one value per row of `q`.
#'
#' @seealso [ptrellisk_ev()] for block maxima and the extreme-value limit,
#'   [rtrellisk()] for samples.
#' @export
#' @examples
#' theta <- c(0.3, 0.6, 0.9)
#' ptrellisk(c(0.5, 0.5, 0.5), theta, "linear")
#' ptrellisk(c(0.4, 1, 1), theta, "sine")          # a margin: 0.4
#' # Against the empirical distribution function of a sample:
#' set.seed(1)
#' x <- rtrellisk(1e5, theta, "power")
#' q <- rbind(c(0.5, 0.5, 0.5), c(0.2, 0.7, 0.9))
#' ptrellisk(q, theta, "power")
#' c(mean(x[, 1] <= 0.5 & x[, 2] <= 0.5 & x[, 3] <= 0.5),
#'   mean(x[, 1] <= 0.2 & x[, 2] <= 0.7 & x[, 3] <= 0.9))
#' # The grouped model, its third column in a group of its own:
#' ptrellisk(c(0.5, 0.5, 0.5), theta, "linear", groups = c(1, 1, 2), group_theta = c(0.8, 0.6))
ptrellisk <- function(q, theta, family, groups = NULL, group_theta = NULL) {
  check_given(missing(q), missing(theta), missing(family))
  code <- check_family(family)
  theta <- check_theta(theta, code)
  q <- check_points(q, length(theta))
  grouped <- grouped_finite(grouped_structure(groups, group_theta, names(theta), length(theta),
                                              code))
  copula_cdf(q, 1 - q, theta, code, complement = FALSE, grouped = grouped)
}

#' Distribution function of block maxima and of the extreme-value limit
#'
#' The distribution function of the samples of [rtrellisk_ev()]: for a block
#' of \eqn{m} draws, \eqn{C_m(q) = C(q^{1/m})^m}{C_m(q) = C(q^(1/m))^m}, with
#' \eqn{C} the copula ([ptrellisk()]); for `block = Inf`, its limit as
#' \eqn{m \to \infty}{m -> Inf}, the extreme-value copula
#' \deqn{C_\infty(q) = \exp(-\ell(-\log q_1, \dots, -\log q_d)),}{C_Inf(q) = exp(-l(-log q_1, ..., -log q_d)),}
#' with \eqn{c_j = f_j'(1)} (\eqn{1 - \theta_j} for the linear and power
#' families, \eqn{\theta_j \cot\theta_j}{theta_j cot(theta_j)} for the sine family, 1 for the
#' exponential-power family) and
#' \deqn{\ell(z) = \sum_j c_j z_j + \sum_{k=1}^d (z_{(k)} - z_{(k+1)}) (1 - c_{(1)} \cdots c_{(k)}),}{l(z) = sum_j c_j z_j + sum_k (z_(k) - z_(k+1)) (1 - c_(1) ... c_(k)),}
#' where \eqn{z_{(1)} \ge \dots \ge z_{(d)}}{z_(1) >= ... >= z_(d)} are the \eqn{z_j} in
#' decreasing order, \eqn{c_{(i)}}{c_(i)} their \eqn{c}'s and
#' \eqn{z_{(d+1)} = 0}{z_(d+1) = 0}. For two coordinates this gives the upper tail
#' dependence \eqn{\lambda = (1 - c_a)(1 - c_b)} of [tail_dependence_model()].
#'
#' For a finite block, \eqn{1 - C(q^{1/m})}{1 - C(q^(1/m))} is computed
#' directly, as the integral of \eqn{1 - \prod_j G_j}{1 - prod_j G_j}, from
#' \eqn{1 - q_j^{1/m}}{1 - q_j^(1/m)} evaluated without cancellation, and
#' \eqn{C_m} as \eqn{\exp(m \log(1 - (1 - C)))}{exp(m log1p(-(1 - C)))}: the
#' result stays accurate to about \eqn{10^{-9}}{1e-9} for blocks up to
#' \eqn{10^4}{1e4} and beyond, for every parameter the functions accept.
#' Margins are exact, as for [ptrellisk()].
#'
#' With `groups` and `group_theta`, a finite block takes the grouped
#' copula of [ptrellisk()] the same way (its complement integrated
#' directly, through \eqn{1 - H_k} and the logarithms of the
#' \eqn{G_j}); in the limit (`block = Inf`, [rtrellisk_ev()]), with \eqn{\gamma_k = 1 - f'(1; \phi_k)}{gamma_k = 1 - f'(1; phi_k)} and \eqn{P_k(t)} the
#' product of \eqn{c_j} over group \eqn{k}'s columns with \eqn{z_j \ge t}{z_j >= t},
#' \deqn{\ell(z) = \sum_j c_j z_j + \int_0^\infty \Big[\sum_k (1 - \gamma_k)(1 - P_k(t)) + 1 - \prod_k \big(1 - \gamma_k (1 - P_k(t))\big)\Big]\,dt,}{l(z) = sum_j c_j z_j + integral over t >= 0 of [sum_k (1 - gamma_k)(1 - P_k(t)) + 1 - prod_k (1 - gamma_k (1 - P_k(t)))],}
#' a sum over the columns by decreasing \eqn{z}, as above.
#'
#' @inheritParams ptrellisk
#' @inheritParams rtrellisk_ev
#' @param block Block size: a single positive whole number, or `Inf` for the
#'   extreme-value limit. `block = 1` is [ptrellisk()].
#'
#' @return A numeric vector with one value per row of `q`.
#'
#' @seealso [rtrellisk_ev()] for samples, [ptrellisk()],
#'   [tail_dependence_model()].
#' @export
#' @examples
#' theta <- c(a = 0.4, b = 0.7)
#' q <- c(0.3, 0.6)
#' # Block maxima approach the limit as the block grows:
#' sapply(c(1, 10, 100, 1e4), function(m) ptrellisk_ev(q, theta, "linear", m))
#' ptrellisk_ev(q, theta, "linear", Inf)
#' # The limit's diagonal is x^(2 - lambda):
#' x <- 0.5
#' c(ptrellisk_ev(c(x, x), theta, "linear", Inf), x^(2 - prod(theta)))
ptrellisk_ev <- function(q, theta, family, block, groups = NULL, group_theta = NULL) {
  check_given(missing(q), missing(theta), missing(family), missing(block))
  code <- check_family(family)
  theta <- check_theta(theta, code)
  q <- check_points(q, length(theta))
  block <- check_block_or_limit(block)
  grouped <- grouped_structure(groups, group_theta, names(theta), length(theta), code)
  # Every group at the family's top is the one-factor model: in the limit
  # where its share is 1, at a finite block where its factor is the common
  # one (see grouped_structure()).
  grouped <- if (block == Inf) {
    if (!is.null(grouped) && all(grouped$share == 1)) NULL else grouped
  } else {
    grouped_finite(grouped)
  }
  if (block == 1) return(copula_cdf(q, 1 - q, theta, code, complement = FALSE, grouped = grouped))
  out <- rep(NA_real_, nrow(q))
  ok <- if (anyNA(q)) stats::complete.cases(q) else rep(TRUE, nrow(q))
  qq <- q[ok, , drop = FALSE]
  lq <- log(qq)
  if (block == Inf) {
    l <- if (is.null(grouped)) {
      .Call(Trellisk_stableTailCPP, -lq, unname(theta), code)
    } else {
      .Call(Trellisk_stableTailGroupedCPP, -lq, unname(theta), code, grouped$index, grouped$share)
    }
    value <- exp(-l)
  } else {
    # x = q^(1/m) rounds to 1 for large m; 1 - x is taken from expm1().
    comp <- copula_cdf(exp(lq / block), -expm1(lq / block), theta, code, complement = TRUE,
                       grouped = grouped)
    value <- exp(block * log1p(-comp))
  }
  # A point with at most one coordinate below 1 is a margin: exactly q_j.
  single <- rowSums(qq < 1) <= 1L
  if (any(single) && ncol(qq)) {
    s <- qq[single, , drop = FALSE]
    value[single] <- s[cbind(seq_len(nrow(s)), max.col(-s, ties.method = "first"))]
  }
  out[ok] <- value
  out
}

# C(x) (or 1 - C(x)) at the rows of x, given y = 1 - x; NA rows give NA.
# With `grouped` (grouped_finite()), the grouped model's.
copula_cdf <- function(x, y, theta, code, complement, grouped = NULL) {
  cdf <- function(x, y) {
    if (is.null(grouped)) {
      .Call(Trellisk_copulaCdfCPP, x, y, unname(theta), code, as.integer(complement))
    } else {
      .Call(Trellisk_copulaCdfGroupedCPP, x, y, unname(theta), code, grouped$index,
            unname(grouped$phi), as.integer(complement))
    }
  }
  if (!anyNA(x)) return(cdf(x, y))
  out <- rep(NA_real_, nrow(x))
  ok <- stats::complete.cases(x)
  out[ok] <- cdf(x[ok, , drop = FALSE], y[ok, , drop = FALSE])
  out
}
