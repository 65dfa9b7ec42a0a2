# What the minimum-distance fit (fit.R) asks of a model of the pairs' tail
# dependence. A model is a function of the data's columns, model(d, names),
# that returns a list with
#   label         the structure's name in the test and its messages
#                 ("one-factor": "Test of the one-factor tail structure");
#   count, names  the number of parameters psi and their names;
#   unit, per     what the parameters are called in messages, and why there
#                 are as many ("loadings", "one loading per column");
#   lower, upper  every parameter's bounds, the optimiser's box; a parameter
#                 on a bound has no normal limit and is held fixed;
#   value(psi, a, b)  lambda(psi) of the pairs (a, b), a < b;
#   rows(psi, a, b)   their sparse rows of the Jacobian d lambda / d psi:
#                 list(column, value), two length(a) x k matrices, k at most
#                 4, column 0 in an unused slot;
#   start(estimates, used)  the optimiser's start from every pair's estimate
#                 (`used` those that have one); a start with a third
#                 argument `known` is also given one value a pair, 0 exactly
#                 where a pair has no estimate;
# and, optionally,
#   theta(psi, code), slope(theta, code)  the family's parameters of psi and
#                 d theta / d psi, where psi are not loadings of the family;
#   simulate(n, psi, code)  n rows of the fitted model's extreme-value limit,
#                 which weights = "full" takes its weights from;
#   native(psi)   psi as the library's fit routes take it (with its "model"
#                 attribute, see src/fit_models.h); without it the fit stays
#                 in R, through the covariance of the estimates;
#   jt(v, psi, a, b), jwj(w, psi, a, b)  J'v and J'WJ in the model's own
#                 order of operations, where the Jacobian's would differ.
# The one-factor model is model_one_factor.R.

# The dense length(a) x count Jacobian from the model's sparse rows.
model_jacobian <- function(model, psi, a, b) {
  rows <- model$rows(psi, a, b)
  jac <- matrix(0, length(a), model$count)
  for (k in seq_len(ncol(rows$column))) {
    use <- rows$column[, k] > 0L
    jac[cbind(seq_along(a)[use], rows$column[use, k])] <- rows$value[use, k]
  }
  jac
}

# J'v, with J the Jacobian at psi of the pairs (a, b).
model_jt <- function(model, v, psi, a, b) {
  if (!is.null(model$jt)) return(model$jt(v, psi, a, b))
  drop(crossprod(model_jacobian(model, psi, a, b), v))
}

# J'WJ for the diagonal weights w of the pairs (a, b).
model_jwj <- function(model, w, psi, a, b) {
  if (!is.null(model$jwj)) return(model$jwj(w, psi, a, b))
  jac <- model_jacobian(model, psi, a, b)
  crossprod(jac, w * jac)
}

# The family's parameters of the fitted psi, and d theta / d psi: by
# default psi are loadings, carried by the family's map.
model_theta <- function(model, psi, code) {
  if (!is.null(model$theta)) model$theta(psi, code) else theta_of_loading(psi, code)
}
model_slope <- function(model, theta, code) {
  if (!is.null(model$slope)) model$slope(theta, code) else theta_slope(theta, code)
}
