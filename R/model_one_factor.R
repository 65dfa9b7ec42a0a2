# The one-factor model of the pairs' tail dependence (see fit_model.R for
# what a model provides): lambda_ab = g_a g_b, one loading g_j in [0, 1]
# per column, so pair (a, b)'s Jacobian row holds g_b in column a and g_a in
# column b. The library has the same model (src/model_one_factor.h), which
# the fit's routes at scale take.
one_factor_model <- function(d, names) {
  list(label = "one-factor", count = d, names = names, unit = "loadings",
       per = "one loading per column", lower = 0, upper = 1,
       value = function(g, a, b) g[a] * g[b],
       rows = function(g, a, b) list(column = cbind(a, b), value = cbind(g[b], g[a])),
       start = function(estimates, used, known = NULL) start_loadings(estimates, used, d, known),
       simulate = function(n, g, code) {
         # Two loadings of 1 would make two columns one and the same, and
         # their pairs' estimates coincide: the model is taken just inside.
         rtrellisk_ev(n, theta_of_loading(pmin(g, model_top), code), code, block = Inf)
       },
       native = function(g) g,
       # J'v for the sparse Jacobian: the symmetric matrix of v times g.
       jt = function(v, g, a, b) drop(pair_matrix(v, a, b, d) %*% g),
       jwj = function(w, g, a, b) {
         wm <- pair_matrix(w, a, b, d)
         jwj <- wm * tcrossprod(g)
         diag(jwj) <- drop(wm %*% g^2)
         jwj
       })
}
model_top <- 0.99

# The symmetric d x d matrix with v in the cells of the pairs (a, b) and
# (b, a), 0 elsewhere.
pair_matrix <- function(v, a, b, d) {
  m <- numeric(d * d)
  m[(b - 1L) * d + a] <- v
  m[(a - 1L) * d + b] <- v
  dim(m) <- c(d, d)
  m
}

# The leading eigenvector of the matrix of estimates, scaled by the root of
# its eigenvalue: the rank-one matrix g g' nearest to it. Its diagonal and
# the pairs without an estimate are unknown, so the library fills them with
# the current g_a g_b and repeats the power iteration, three times. Power
# iteration over the pairs: O(d^2) a step where eigen() would take O(d^3),
# and a one-factor matrix has a leading eigenvalue well apart from the rest.
# `known`, where given, flags the pairs with an estimate by a value other
# than 0 (the fit's diagonal weights), and the library reads an estimate
# only where its flag is not 0: no flags of 8 bytes a pair are made.
start_loadings <- function(estimates, used, d, known = NULL) {
  p <- length(estimates)
  if (!is.null(known)) {
    lam <- estimates
  } else if (length(used) == p) {
    # Every pair known: the estimates as they are, no copies of a value
    # per pair beside the flags.
    known <- rep.int(1, p)
    lam <- estimates
  } else {
    known <- numeric(p)
    known[used] <- 1
    lam <- numeric(p)
    lam[used] <- estimates[used]
  }
  g <- .Call(Trellisk_fitStartCPP, lam, known, d)
  pmin(pmax(g, 0.01), 0.99)
}
