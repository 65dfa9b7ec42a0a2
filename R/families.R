#' The four generator families and their parameter ranges
#'
#' Every Trellisk copula is built from one common uniform factor \eqn{U} and,
#' for each coordinate \eqn{j}, a generator \eqn{f_j(t) = f(t; \theta_j)} from
#' one family shared by all coordinates. Families are chosen by name
#' (`"linear"`, `"power"`, `"sine"`, `"exppower"`, partial matching allowed) or
#' by code 1 to 4.
#'
#' | Code | Family | \eqn{f(t; \theta)} | \eqn{\theta} range | \eqn{f'(1)} |
#' |---|---|---|---|---|
#' | 1 | `"linear"` | \eqn{(1 - \theta) t + \theta} | \eqn{[0, 1]} | \eqn{1 - \theta} |
#' | 2 | `"power"` | \eqn{t^{1 - \theta}} | \eqn{[0, 1]} | \eqn{1 - \theta} |
#' | 3 | `"sine"` | \eqn{\sin(\theta t) / \sin\theta}{sin(theta t) / sin(theta)} | \eqn{[10^{-300}, \pi/2]}{[1e-300, pi/2]} | \eqn{\theta \cot\theta}{theta cot(theta)} |
#' | 4 | `"exppower"` | \eqn{\exp((t^\theta - 1) / \theta)}{exp((t^theta - 1) / theta)} | \eqn{[10^{-6}, \infty)}{[1e-06, Inf)} | 1 |
#'
#' @section Why these ranges:
#' Given \eqn{U = u}, coordinate \eqn{j} is drawn by inverting
#' \deqn{G_u(x) = x f'(u) \textrm{ for } x < u, \qquad G_u(x) = f(x) \textrm{ for } x \ge u.}{G_u(x) = x f'(u) for x < u, f(x) for x >= u.}
#' Its margin is uniform whatever \eqn{f}, since
#' \eqn{\int_0^1 G_u(x)\,du = x f(x) + x (1 - f(x)) = x}{integral of G_u(x) over u in (0, 1) = x f(x) + x (1 - f(x)) = x}, and \eqn{G_u} is a
#' distribution function on \eqn{[0, 1]} exactly when \eqn{f(1) = 1},
#' \eqn{f \ge 0}, \eqn{f' \ge 0} and \eqn{u f'(u) \le f(u)}, that is when
#' \eqn{t / f(t)} is nondecreasing on \eqn{(0, 1]}. For each family:
#'
#' * linear: \eqn{f' = 1 - \theta \ge 0} needs \eqn{\theta \le 1};
#'   \eqn{(t / f)' = \theta / f^2 \ge 0} needs \eqn{\theta \ge 0}.
#'   \eqn{\theta = 0} is independence (\eqn{f(t) = t}), \eqn{\theta = 1}
#'   comonotonicity (\eqn{f \equiv 1}{f = 1}: every coordinate equals \eqn{U}).
#' * power: \eqn{f' = (1 - \theta) t^{-\theta} \ge 0} needs \eqn{\theta \le 1};
#'   \eqn{t / f = t^\theta} is nondecreasing for \eqn{\theta \ge 0}. The same
#'   two end points as the linear family.
#' * sine: \eqn{f' = \theta \cos(\theta t) / \sin\theta}{f' = theta cos(theta t) / sin(theta)} stays non-negative on
#'   \eqn{[0, 1]} only for \eqn{|\theta| \le \pi/2}, and \eqn{t / f(t)} is
#'   nondecreasing there because \eqn{x / \sin x}{x / sin(x)} is increasing on
#'   \eqn{(0, \pi)}. \eqn{\theta = 0} is refused: the formula is \eqn{0/0}
#'   there (its limit, \eqn{f(t) = t}, is independence). A negative
#'   \eqn{\theta} gives the same generator as \eqn{|\theta|}, so it is refused
#'   too, to keep one parameter per copula. Near 0 the arithmetic runs into
#'   the subnormal numbers, where doubles carry ever fewer digits. The
#'   distribution function of large blocks multiplies \eqn{\theta} by
#'   distances \eqn{1 - q^{1/m}}{1 - q^(1/m)} as small as \eqn{10^{-10}}{1e-10} and errs by more
#'   than \eqn{10^{-12}}{1e-12} from about \eqn{\theta = 10^{-303}}{theta = 1e-303}; below
#'   \eqn{2.2 \times 10^{-308}}{2.2e-308} the generator itself loses digits, and at the
#'   smallest double a sample is mostly ties instead of nearly independent
#'   coordinates. The R functions therefore refuse
#'   \eqn{\theta < 10^{-300}}{theta < 1e-300}. Nothing is lost: the copula
#'   differs from independence by about \eqn{\theta^2}{theta^2}, which is below
#'   double precision long before; use the linear family with
#'   \eqn{\theta = 0} for independence.
#' * exppower: \eqn{f' = f(t) t^{\theta - 1} > 0} for every \eqn{\theta}, and
#'   \eqn{(\log(t / f(t)))' = (1 - t^\theta) / t}{(log(t / f(t)))' = (1 - t^theta) / t}, which is non-negative on
#'   \eqn{(0, 1]} exactly when \eqn{\theta > 0}. \eqn{\theta = 0} is \eqn{0/0}
#'   (its limit is again independence); as \eqn{\theta \to \infty}{theta -> Inf} the copula
#'   tends to comonotonicity. In double precision \eqn{t^\theta - 1} loses
#'   accuracy as \eqn{\theta} nears 0 (relative error about
#'   \eqn{10^{-16} / \theta}{1e-16 / theta}); below about \eqn{10^{-16}}{1e-16} the computed
#'   \eqn{t^\theta} is exactly 1 and the generator collapses to
#'   \eqn{f \equiv 1}{f = 1}, the comonotone copula instead of near-independence.
#'   The R functions therefore refuse \eqn{\theta < 10^{-6}}{theta < 1e-6} for this
#'   family (the compiled entry points take any value, for both families). Use the linear
#'   family with \eqn{\theta = 0} for independence, and the power or linear
#'   family with \eqn{\theta} near 0 for weak dependence.
#'
#' At the end points \eqn{\theta = 1} of the linear and power families the
#' generator's inverse divides by zero, but the sampler only takes the inverse
#' when the coordinate uniform reaches \eqn{f(u) = 1}, which never happens for
#' a uniform strictly below 1; those samples are exact copies of the factor.
#'
#' @section Tail dependence:
#' As a copula's upper tail is that of its block maxima, the upper
#' tail-dependence coefficient of coordinates \eqn{a} and \eqn{b} is
#' \deqn{\lambda_{ab} = (1 - f_a'(1)) (1 - f_b'(1)),}{lambda_ab = (1 - f_a'(1)) (1 - f_b'(1)),}
#' and the extremal coefficient of their block-maximum limit is
#' \eqn{2 - \lambda_{ab}}. Hence \eqn{\lambda_{ab} = \theta_a \theta_b} for the
#' linear and power families, \eqn{(1 - \theta_a \cot\theta_a)(1 - \theta_b
#' \cot\theta_b)}{(1 - theta_a cot(theta_a)) (1 - theta_b cot(theta_b))} for the sine family, and 0 for the exppower family, whose
#' coordinates are tail independent for every \eqn{\theta}.
#' [tail_dependence()] estimates \eqn{\lambda_{ab}} from block maxima.
#'
#' @name trellisk_families
#' @seealso [generator()], [rtrellisk()], [rtrellisk_ev()]
#' @examples
#' # f, f' and f^-1 of each family at t = 0.5
#' sapply(c("linear", "power", "sine", "exppower"), function(fam) {
#'   sapply(c("value", "derivative", "inverse"), function(q)
#'     generator(0.5, 0.5, fam, q))
#' })
#'
#' # A parameter outside the family's range is refused:
#' try(rtrellisk(2, c(0.5, 2), "linear"))
NULL

# The families, their native codes, and the parameter range in which each
# generator f is nondecreasing with f(1) = 1 and t / f(t) nondecreasing on
# (0, 1], i.e. in which the sampler yields a copula, as the library defines
# them (one trait per family, src/families.h), read when the package loads.
# `floor` is the smallest parameter the R functions accept where the range
# is open at 0 but the arithmetic gives out before it (see check_theta());
# `range` is what they accept; `tail_dependent` is FALSE for a family whose
# loading 1 - f'(1) is 0 whatever theta.
family_table <- NULL

.onLoad <- function(libname, pkgname) {
  family_table <<- as.data.frame(.Call(Trellisk_familyTableCPP), stringsAsFactors = FALSE)
}
