# The samplers written out in R, step by step and without shortcuts: all
# three generator quantities of every cell, then the comparisons.
cq_in_r <- function(u, w, theta, family) {
  inv <- generator_in_r(w, 3L, theta, family)
  der <- generator_in_r(u, 1L, theta, family)
  val <- generator_in_r(u, 2L, theta, family)
  if (isTRUE(w >= val)) inv else if (isTRUE(u * der > w)) w / der else u
}

sample_in_r <- function(n, family, theta, factorU, coordW) {
  d <- length(theta)
  out <- matrix(0, n, d)
  for (i in seq_len(n)) for (j in seq_len(d)) {
    out[i, j] <- cq_in_r(factorU[i], coordW[i, j], theta[j], family)
  }
  out
}

# C's pow(), reached through the power family's value (t^(1 - theta)):
# R's own `^` squares by x * x, which pow() need not match to the bit.
pow_c <- function(x, p) vapply(x, function(t) gen(t, 2L, 1 - p, 2L), 0)

block_max_in_r <- function(n, family, theta, factorU, coordW, m) {
  d <- length(theta)
  out <- matrix(0, n, d)
  for (i in seq_len(n)) {
    rows <- (i - 1) * m + seq_len(m)
    s <- sample_in_r(m, family, theta, factorU[rows], coordW[rows, , drop = FALSE])
    for (j in seq_len(d)) {
      best <- pow_c(s[1, j], m)
      for (k in seq_len(m)[-1]) {
        v <- pow_c(s[k, j], m)
        if (isTRUE(v > best)) best <- v
      }
      out[i, j] <- best
    }
  }
  out
}

# The uniforms that `count` draws of 1 + d accepted values each take from
# R's stream, laid out as the supplied-uniform samplers read them.
laid_out_draws <- function(count, d) {
  r <- matrix(runif(count * (1 + d)), ncol = 1 + d, byrow = TRUE)
  list(factorU = r[, 1], coordW = r[, -1, drop = FALSE])
}

rand_gen <- function(...) native("Trellisk_randGenCPP", ...)
rand_gen_2 <- function(...) native("Trellisk_randGenCPP_2", ...)
rand_gen_ev <- function(...) native("Trellisk_randGen_ev_CPP", ...)
rand_gen_ev_2 <- function(...) native("Trellisk_randGen_ev_CPP_2", ...)
