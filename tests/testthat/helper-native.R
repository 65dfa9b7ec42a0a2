# Direct access to the native entry points, as the package's own R code
# reaches them.
native <- function(name, ...) .Call(name, ..., PACKAGE = "Trellisk")

gen <- function(t, quantity, theta, family) {
  native("Trellisk_generatorCPP", t, quantity, theta, family)
}

# C's pow() differs from R's `^` only where an infinite exponent meets a
# negative base, or -Inf meets a non-integer exponent: R gives NaN there.
cpow <- function(x, y) {
  r <- suppressWarnings(x^y)
  if (!is.na(x) && !is.na(y)) {
    if (x < 0 && is.infinite(y)) {
      r <- if (abs(x) == 1) 1 else if ((abs(x) < 1) == (y > 0)) 0 else Inf
    } else if (x == -Inf && is.finite(y) && y != floor(y)) {
      r <- if (y > 0) Inf else 0
    }
  }
  r
}

# The generator families evaluated in R, operation for operation. R's
# arithmetic never fuses a multiply and an add, so a library built with
# contraction would disagree here.
generator_in_r <- function(t, quantity, theta, family) suppressWarnings({
  q <- if (quantity == 1L) "d" else if (quantity == 2L) "v" else "i"
  if (family == 1L) {
    c <- 1 - theta
    switch(q, d = c, v = (c * t) + theta, i = (t - theta) / c)
  } else if (family == 2L) {
    c <- 1 - theta
    switch(q, d = cpow(t, -theta) * c, v = cpow(t, c), i = cpow(t, 1 / c))
  } else if (family == 3L) {
    s <- sin(theta)
    switch(q, d = (cos(t * theta) * theta) / s, v = sin(t * theta) / s,
           i = asin(t * s) / theta)
  } else {
    e <- exp((cpow(t, theta) - 1) / theta)
    switch(q, d = e * cpow(t, theta - 1), v = e,
           i = cpow((log(t) * theta) + 1, 1 / theta))
  }
})

# The error an expression raises, or NULL.
caught <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)
