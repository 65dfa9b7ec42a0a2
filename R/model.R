#' Upper tail dependence of the model
#'
#' The pairwise upper tail-dependence coefficients of the Trellisk copula
#' (and of its block maxima and their extreme-value limit, which share
#' them): \eqn{\lambda_{ab} = (1 - c_a)(1 - c_b)} with \eqn{c_j = f_j'(1)}
#' (see [trellisk_families]). The result is named and ordered exactly like
#' `coef(tail_dependence(x))` for a sample `x` of the model, so the two can
#' be compared or subtracted directly. With `groups` and `group_theta`
#' (see [rtrellisk_ev()]), pairs across groups \eqn{k \ne l}{k != l} have
#' \eqn{(1 - c_a)\gamma_k\gamma_l(1 - c_b)}{(1 - c_a) gamma_k gamma_l (1 - c_b)}, \eqn{\gamma_k = 1 - f'(1; \phi_k)}{gamma_k = 1 - f'(1; phi_k)}.
#'
#' @inheritParams rtrellisk_ev
#'
#' @return A named numeric vector of the \eqn{d(d-1)/2} coefficients, pairs
#'   in the order (1, 2), (1, 3), ..., (1, d), (2, 3), ..., named `"a-b"`
#'   after `names(theta)` (`V1`, `V2`, ... where there are none).
#'
#' @seealso [tail_dependence()] for the estimate, [ptrellisk_ev()].
#' @export
#' @examples
#' theta <- c(a = 0.4, b = 0.7, c = 0.9)
#' tail_dependence_model(theta, "linear")   # theta_a * theta_b
#' tail_dependence_model(c(0.5, 1, pi / 2), "sine")
#' set.seed(1)
#' y <- rtrellisk_ev(2000, theta, "linear", block = Inf)
#' coef(tail_dependence(y)) - tail_dependence_model(theta, "linear")
tail_dependence_model <- function(theta, family, groups = NULL, group_theta = NULL) {
  check_given(missing(theta), missing(family))
  code <- check_family(family)
  theta <- check_theta(theta, code)
  d <- length(theta)
  grouped <- grouped_structure(groups, group_theta, names(theta), d, code)
  p <- d * (d - 1) / 2
  check_memory(model_need(d, sum(nchar(names(theta), type = "bytes"))),
               c("tail_dependence_model() of ", d, " coordinates (",
                 format(p, big.mark = ",", scientific = FALSE), " pairs)"),
               "use fewer coordinates")
  c <- .Call(Trellisk_generatorVecCPP, rep.int(1, d), 1L, unname(theta), code)
  # Names as tail_dependence() gives them to the columns of a sample.
  nms <- default_names(names(theta), d)
  if (d < 2L) return(structure(numeric(), names = character()))
  ab <- pair_index(d)
  lambda <- (1 - c[ab$a]) * (1 - c[ab$b])
  if (!is.null(grouped)) {
    k <- grouped$index
    across <- k[ab$a] != k[ab$b]
    lambda[across] <- lambda[across] * grouped$share[k[ab$a][across]] * grouped$share[k[ab$b][across]]
  }
  structure(lambda, names = paste(nms[ab$a], nms[ab$b], sep = "-"))
}
