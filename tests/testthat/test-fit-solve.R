# The library's objective, start and sandwich of the one-factor fit with
# diagonal weights against the plain R they replaced (fit_objective_in_r()
# and pair_columns() are in helper-hostile.R).

fit_objective <- function(...) .Call("Trellisk_fitObjectiveCPP", ..., PACKAGE = "Trellisk")
fit_start <- function(...) .Call("Trellisk_fitStartCPP", ..., PACKAGE = "Trellisk")
# The library's list(covariance over all loadings, values) as one vector,
# c(tr(M), tr(M^2), V of the free loadings, K_11, ..., K_nn), the layout
# of the plain R algebra below.
fit_sandwich <- function(weights, loadings, free, moments) {
  r <- .Call("Trellisk_fitSandwichCPP", weights, loadings, free, moments, PACKAGE = "Trellisk")
  keep <- which(is.na(free) | free != 0)
  c(r[[2L]][1:2], r[[1L]][keep, keep], r[[2L]][-(1:2)])
}
fit_moments <- function(...) .Call("Trellisk_fitMomentsCPP", ..., PACKAGE = "Trellisk")

# A symmetric d x d matrix with the pairs' values off the diagonal.
pairs_matrix <- function(values, d, diagonal = 0) {
  pairs <- pair_columns(d)
  m <- matrix(0, d, d)
  m[cbind(pairs$a, pairs$b)] <- values
  m[cbind(pairs$b, pairs$a)] <- values
  diag(m) <- diagonal
  m
}

# The power-iteration start as the package's R code computed it, before
# clipping; pairs of weight 0 are unknown, filled in like the diagonal.
start_in_r <- function(estimates, weights, d) {
  lam <- pairs_matrix(estimates, d)
  missing <- pairs_matrix(weights == 0, d) == 1
  g <- rep(0.5, d)
  v <- rep(1 / sqrt(d), d)
  value <- 0
  for (i in 1:3) {
    diag(lam) <- g^2
    lam[missing] <- tcrossprod(g)[missing]
    for (step in 1:500) {
      u <- drop(lam %*% v)
      size <- sqrt(sum(u * u))
      if (!is.finite(size) || size == 0) break
      u <- u / size
      done <- max(abs(u - v)) < 1e-10
      v <- u
      value <- size
      if (done) break
    }
    if (sum(v) < 0) v <- -v
    g <- sqrt(value) * v
  }
  g
}

# c(tr(M), tr(M^2), V, K_kk) as the package's R code computed them from
# cbind(G, H), K_kk = G_kk - (H B H')_kk by its own Cholesky factor.
sandwich_in_r <- function(weights, loadings, free, moments) {
  d <- length(loadings)
  n <- nrow(moments)
  wm <- pairs_matrix(weights, d)
  jwj <- wm * tcrossprod(loadings)
  diag(jwj) <- drop(wm %*% loadings^2)
  keep <- which(is.na(free) | free != 0)
  bread <- solve(jwj[keep, keep, drop = FALSE])
  gram <- moments[, seq_len(n), drop = FALSE]
  h <- moments[, n + keep, drop = FALSE]
  middle <- crossprod(h) / n
  bc <- bread %*% middle
  trace_m <- sum(diag(gram)) / n - sum(diag(bc))
  trace_m2 <- sum(gram^2) / n^2 - 2 * sum(bread * crossprod(h, gram %*% h)) / n^2 +
    sum(bc * t(bc))
  factor <- chol(jwj[keep, keep, drop = FALSE])
  k_diag <- diag(gram) - colSums(backsolve(factor, t(h), transpose = TRUE)^2)
  c(trace_m, trace_m2, bread %*% middle %*% bread / n, k_diag)
}

# Weights with some pairs of weight 0 and the moments of a sample for them.
sandwich_case <- function(n, d, free = rep(1, d), seed = 1) {
  set.seed(seed)
  p <- d * (d - 1) / 2
  weights <- runif(p, 0.5, 2)
  weights[sample(p, max(1, p %/% 10))] <- 0
  loadings <- runif(d, 0.2, 0.9)
  u <- matrix(runif(n * d), n, d)
  list(weights = weights, loadings = loadings, free = free,
       moments = fit_moments(u, 1L, weights, loadings))
}

test_that("the objective and its gradient are the weighted squares over the pairs of nonzero weight", {
  set.seed(3)
  g <- runif(5, 0.2, 0.9)
  lam <- runif(10, 0.1, 0.8)
  w <- runif(10, 0.5, 3)
  # Pairs without an estimate: weight 0, whatever stands in their place.
  w[c(2, 9)] <- 0
  lam[2] <- NA
  lam[9] <- NaN
  cases <- list(
    pairs = list(lam, w, g),
    # Longer vectors: only the first p values belong to the pairs.
    longer = list(c(lam, 5, NA), c(w, 7, 1), g),
    two = list(0.6, 2, c(0.3, 0.9)),
    one = list(numeric(), numeric(), 0.7),
    none = list(numeric(), numeric(), numeric())
  )
  for (name in names(cases)) {
    args <- cases[[name]]
    got <- do.call(fit_objective, args)
    expect_length(got, length(args[[3]]) + 1L)
    expect_false(anyNA(got), label = name)
    expect_equal(got, do.call(fit_objective_in_r, args), tolerance = 1e-12, label = name)
  }
  # The gradient is that of Q.
  got <- fit_objective(lam, w, g)
  step <- 1e-6
  numeric_gradient <- vapply(seq_along(g), function(j) {
    e <- replace(numeric(5), j, step)
    (fit_objective(lam, w, g + e)[1] - fit_objective(lam, w, g - e)[1]) / (2 * step)
  }, 0)
  expect_equal(got[-1], numeric_gradient, tolerance = 1e-7)
})

test_that("the start is the power iteration of the package's R code, unknown pairs filled in", {
  set.seed(4)
  g <- c(0.3, 0.5, 0.7, 0.9, 0.6, 0.4)
  pairs <- pair_columns(6)
  lam <- g[pairs$a] * g[pairs$b] + rnorm(15, sd = 0.02)
  w <- rep(1, 15)
  gaps <- replace(w, c(1, 7, 12), 0)
  cases <- list(
    complete = list(lam, w, 6L),
    gaps = list(replace(lam, c(1, 7, 12), NA), gaps, 6L),
    # Eigenvalues -0.75 and 0.75: no convergence within the 500 steps.
    alternating = list(rep(-0.5, 3), rep(1, 3), 3L),
    # A later round converges to a vector of negative sum, which is turned.
    turned = list(c(0.8, -0.6, 0.8), rep(1, 3), 3L),
    # An estimate NaN stops each round at once.
    nan = list(c(0.2, NaN, 0.3), rep(1, 3), 3L),
    two = list(0.4, 1, 2L),
    one = list(numeric(), numeric(), 1L)
  )
  for (name in names(cases)) {
    args <- cases[[name]]
    got <- do.call(fit_start, args)
    expect_length(got, args[[3]])
    expect_equal(got, do.call(start_in_r, args), tolerance = 1e-12, label = name)
  }
  # No columns, negative or NA ones among them: an empty start.
  for (columns in list(0L, -3L, NA_integer_)) {
    expect_identical(fit_start(numeric(), numeric(), columns), numeric())
  }
})

test_that("the sandwich and the traces agree with the dense algebra of the package's R code", {
  cases <- list(
    free = sandwich_case(12, 6),
    # Flags not 0 mark free loadings, NaN and NA among them.
    some_fixed = sandwich_case(12, 6, free = c(1, 0, NaN, 1, 0, NA)),
    # More free loadings than one block of the factorisation.
    blocked = sandwich_case(20, 150, free = replace(rep(1, 150), c(3, 70, 140), 0)),
    # The triangular solves in two batches of observations on one thread
    # (138 and 62 at 600 free loadings).
    batched = sandwich_case(200, 600)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    got <- do.call(fit_sandwich, case)
    want <- do.call(sandwich_in_r, case)
    f <- sum(is.na(case$free) | case$free != 0)
    n <- nrow(case$moments)
    expect_length(got, 2 + f^2 + n)
    expect_equal(got[1], want[1], tolerance = 1e-12, label = paste(name, "trace of M"))
    expect_equal(got[2], want[2], tolerance = 1e-12, label = paste(name, "trace of M^2"))
    v <- 2 + seq_len(f^2)
    expect_equal(got[v], want[v], tolerance = 1e-12, label = paste(name, "covariance"))
    expect_equal(got[-(1:(2 + f^2))], want[-(1:(2 + f^2))], tolerance = 1e-12,
                 label = paste(name, "distinct blocks' terms K_kk"))
  }
  # The covariance itself comes over all loadings, NA where one is held
  # fixed, and named after the loadings when they are named.
  case <- cases$some_fixed
  case$loadings <- structure(case$loadings, names = letters[1:6])
  v <- do.call(function(...) .Call("Trellisk_fitSandwichCPP", ..., PACKAGE = "Trellisk"),
               unname(case))[[1L]]
  fixed <- c(2, 5)
  expect_identical(dimnames(v), list(letters[1:6], letters[1:6]))
  expect_true(all(is.na(v[fixed, ])) && all(is.na(v[, fixed])))
  expect_false(anyNA(v[-fixed, -fixed]))
  # No free loading: the traces of G alone.
  case <- cases$free
  case$free <- rep(0, 6)
  gram <- case$moments[, 1:12]
  expect_equal(do.call(fit_sandwich, case), c(sum(diag(gram)) / 12, sum(gram^2) / 144, diag(gram)),
               tolerance = 1e-12)
  # J'WJ singular (every loading 0): nothing can be said.
  case <- cases$some_fixed
  case$loadings <- numeric(6)
  expect_identical(do.call(fit_sandwich, case), rep(NA_real_, 2 + 4^2 + 12))
})

test_that("objective, start and sandwich do not depend on the number of threads", {
  case <- sandwich_case(20, 150, seed = 9)
  pairs <- pair_columns(150)
  lam <- case$loadings[pairs$a] * case$loadings[pairs$b] + rnorm(length(pairs$a), sd = 0.01)
  run <- function() {
    list(objective = fit_objective(lam, case$weights, case$loadings),
         start = fit_start(lam, case$weights, 150L),
         sandwich = do.call(fit_sandwich, case))
  }
  old <- options(Trellisk.threads = 1L)
  on.exit(options(old))
  one <- run()
  batched <- sandwich_case(200, 600)
  one_batched <- do.call(fit_sandwich, batched)
  # 20 observations: uneven shares of the triangular solves on 3 threads,
  # and shares longer than the solves' eight columns at a time on 2; 200
  # observations at 600 loadings: two batches of the solves on one thread,
  # one on more, its 25 blocks of eight shared out whole.
  for (threads in c(2L, 3L, 4L, 8L)) {
    options(Trellisk.threads = threads)
    expect_identical(run(), one, label = sprintf("%d threads", threads))
    expect_identical(do.call(fit_sandwich, batched), one_batched,
                     label = sprintf("200 observations, %d threads", threads))
  }
})

# The library's walk over the pairs in plain R, one scalar operation at a
# time: the stretches of whole rows (src/fit_model.h), each adding its pairs
# in order into a vector of its own, the stretches then added in order.
pair_stretches <- function(d) {
  total <- 0.5 * d * (d - 1)
  first <- 0L
  done <- 0
  for (a in seq_len(d) - 1L) {
    done <- done + (d - 1 - a)
    count <- length(first)
    if (count < 32 && done >= total * count / 32 && a + 1 < d) first <- c(first, a + 1L)
  }
  c(first, d)
}

over_stretches_in_r <- function(d, width, body) {
  st <- pair_stretches(d)
  parts <- vector("list", length(st) - 1L)
  for (s in seq_along(parts)) {
    acc <- numeric(width)
    for (a in seq_len(st[s + 1L] - st[s]) + st[s]) {
      if (a < d) for (b in (a + 1L):d) acc <- body(a, b, (a - 1) * d - (a - 1) * a / 2 + (b - a), acc)
    }
    parts[[s]] <- acc
  }
  parts
}

# The objective and the start as the generic walk takes them, pair by pair.
objective_in_order <- function(lam, w, g) {
  d <- length(g)
  parts <- over_stretches_in_r(d, d + 1L, function(a, b, q, acc) {
    if (w[q] == 0) return(acc)
    r <- lam[q] - g[a] * g[b]
    wr <- w[q] * r
    acc[a] <- acc[a] + wr * g[b]
    acc[b] <- acc[b] + wr * g[a]
    acc[d + 1L] <- acc[d + 1L] + wr * r
    acc
  })
  out <- numeric(d + 1L)
  for (acc in parts) out <- out + acc
  c(out[d + 1L], -2 * out[seq_len(d)])
}

start_in_order <- function(lam, w, d) {
  g <- rep(0.5, d)
  v <- rep(1 / sqrt(d), d)
  value <- 0
  for (outer in 1:3) {
    for (step in 1:500) {
      parts <- over_stretches_in_r(d, d, function(a, b, q, acc) {
        cell <- if (w[q] == 0) g[a] * g[b] else lam[q]
        acc[a] <- acc[a] + cell * v[b]
        acc[b] <- acc[b] + cell * v[a]
        acc
      })
      u <- (g * g) * v
      for (acc in parts) u <- u + acc
      squares <- 0
      for (j in seq_len(d)) squares <- squares + u[j] * u[j]
      size <- sqrt(squares)
      if (!is.finite(size) || size == 0) break
      u <- u / size
      change <- max(abs(u - v))
      v <- u
      value <- size
      if (change < 1e-10) break
    }
    total <- 0
    for (j in seq_len(d)) total <- total + v[j]
    if (total < 0) v <- -v
    g <- sqrt(value) * v
  }
  g
}

test_that("the objective and the start add every term in the pairs' order, on any threads", {
  # d = 40: stretches of several rows, odd and even (the start walks rows
  # two at a time); d = 9: a stretch a row; pairs of weight 0 among them.
  old <- options(Trellisk.threads = 1L)
  on.exit(options(old))
  for (d in c(9L, 40L)) {
    set.seed(d)
    p <- d * (d - 1) / 2
    g <- runif(d, 0.2, 0.9)
    pairs <- pair_columns(d)
    lam <- g[pairs$a] * g[pairs$b] + rnorm(p, sd = 0.02)
    w <- replace(runif(p, 0.5, 2), sample(p, p %/% 7), 0)
    want <- list(objective_in_order(lam, w, g), start_in_order(lam, w, d))
    for (threads in c(1L, 3L)) {
      options(Trellisk.threads = threads)
      expect_identical(list(fit_objective(lam, w, g), fit_start(lam, w, d)), want,
                       label = sprintf("d = %d, %d threads", d, threads))
    }
  }
})
