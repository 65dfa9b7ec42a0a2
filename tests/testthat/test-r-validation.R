# Every argument of every exported function is refused in R, with one
# message that names it, before anything reaches the native entry points
# (whose own messages would read "expecting a single value" and the like).

ours <- function(e) {
  inherits(e, "simpleError") && !inherits(e, "C++Error") && is.null(conditionCall(e))
}

theta2 <- c(0.5, 0.5)
td_ok <- matrix(c(0.2, 0.5, 0.9, 0.6, 0.1, 0.7), ncol = 2)
# An estimate for the methods' refusals, on enough rows that it is made
# without the warning of few rows.
# Rows in a scrambled order (7 t mod 31): rising rows would look serially
# dependent and warn.
td_rows <- cbind(1:30, c(2:30, 1))[(1:30 * 7) %% 31, ]

cases <- list(
  # n
  list(quote(rtrellisk(-1, theta2, "linear")), "^`n` must be a single non-negative whole number, not -1$"),
  list(quote(rtrellisk(2.5, theta2, "linear")), "^`n` must be .* not 2\\.5$"),
  list(quote(rtrellisk(c(1, 2), theta2, "linear")), "^`n` must be .* not a double vector of length 2$"),
  list(quote(rtrellisk(1:2, theta2, "linear")), "^`n` must be .* not an integer vector of length 2$"),
  list(quote(rtrellisk(NA, theta2, "linear")), "^`n` must be .* not NA$"),
  list(quote(rtrellisk(NA_integer_, theta2, "linear")), "^`n` must be .* not NA$"),
  list(quote(rtrellisk("3", theta2, "linear")), "^`n` must be .* not \"3\"$"),
  list(quote(rtrellisk(NULL, theta2, "linear")), "^`n` must be .* not NULL$"),
  list(quote(rtrellisk(Inf, theta2, "linear")), "^`n` must be .* not Inf$"),
  list(quote(rtrellisk(TRUE, theta2, "linear")), "^`n` must be .* not TRUE$"),
  list(quote(rtrellisk(3e9, theta2, "linear")), "^`n` must be .* not 3e\\+09$"),
  list(quote(rtrellisk_ev(-2, theta2, "linear", 3)), "^`n` must be a single non-negative"),
  # family
  list(quote(rtrellisk(2, theta2, "gumbel")), "^`family` must be one of \"linear\", \"power\", \"sine\", \"exppower\" or a code 1 to 4, not \"gumbel\"$"),
  list(quote(rtrellisk(2, theta2, 5)), "^`family` must be one of .* not 5$"),
  list(quote(rtrellisk(2, theta2, 0)), "^`family` must be one of .* not 0$"),
  list(quote(rtrellisk(2, theta2, 1.5)), "^`family` must be one of .* not 1\\.5$"),
  list(quote(rtrellisk(2, theta2, NA)), "^`family` must be one of .* not NA$"),
  list(quote(rtrellisk(2, theta2, c("linear", "power"))), "^`family` must be one of .* not a character vector of length 2$"),
  list(quote(rtrellisk(2, theta2, "")), "^`family` must be one of .* not \"\"$"),
  list(quote(rtrellisk(2, theta2, TRUE)), "^`family` must be one of .* not TRUE$"),
  list(quote(rtrellisk(2, theta2)), "^`family` is missing, with no default$"),
  list(quote(rtrellisk(theta = theta2, family = 1)), "^`n` is missing, with no default$"),
  list(quote(generator(0.5)), "^`theta` is missing, with no default$"),
  list(quote(tail_dependence()), "^`x` is missing, with no default$"),
  list(quote(pobs()), "^`x` is missing, with no default$"),
  list(quote(generator(0.5, 0.5, "cosine")), "^`family` must be one of"),
  # theta: type, finiteness, family range
  list(quote(rtrellisk(2, "0.5", "linear")), "^`theta` must be a numeric vector, not \"0.5\"$"),
  list(quote(rtrellisk(2, list(0.5), "linear")), "^`theta` must be a numeric vector, not a list of length 1$"),
  list(quote(rtrellisk(2, matrix(0.5, 2, 2), "linear")), "^`theta` must be a numeric vector, not a 2 x 2 double matrix$"),
  list(quote(rtrellisk(2, numeric(), "linear")), "^`theta` must have at least one element .* not an empty double vector$"),
  list(quote(rtrellisk(2, c(0.5, NA), "linear")), "^`theta` must be finite, not NA \\(element 2\\)$"),
  list(quote(rtrellisk(2, c(0.5, NaN), "power")), "^`theta` must be finite, not NaN \\(element 2\\)$"),
  list(quote(rtrellisk(2, Inf, "exppower")), "^`theta` must be finite, not Inf \\(element 1\\)$"),
  list(quote(rtrellisk(2, c(0.5, 1.01), "linear")), "^`theta` must lie in \\[0, 1\\] for the linear family, not 1\\.01 \\(element 2\\)$"),
  list(quote(rtrellisk(2, -0.1, "linear")), "^`theta` must lie in \\[0, 1\\] for the linear family, not -0\\.1"),
  list(quote(rtrellisk(2, c(0.2, -1e-9), "power")), "^`theta` must lie in \\[0, 1\\] for the power family, not -1e-09 \\(element 2\\)$"),
  list(quote(rtrellisk(2, 1.5, "pow")), "^`theta` must lie in \\[0, 1\\] for the power family"),
  list(quote(rtrellisk(2, 0, "sine")), "^`theta` must lie in \\[1e-300, pi/2\\] for the sine family, not 0 \\(element 1\\)$"),
  list(quote(rtrellisk(2, -0.5, "sine")), "^`theta` must lie in \\[1e-300, pi/2\\] for the sine family, not -0\\.5"),
  list(quote(rtrellisk(2, 1.6, 3)), "^`theta` must lie in \\[1e-300, pi/2\\] for the sine family, not 1\\.6"),
  list(quote(rtrellisk(2, 0, "exppower")), "^`theta` must lie in \\[1e-06, Inf\\) for the exppower family, not 0"),
  list(quote(rtrellisk(2, c(1, -2), 4)), "^`theta` must lie in \\[1e-06, Inf\\) for the exppower family, not -2 \\(element 2\\)$"),
  list(quote(generator(0.5, 2, "linear")), "^`theta` must lie in \\[0, 1\\] for the linear family"),
  list(quote(rtrellisk_ev(2, 7, "power", 2)), "^`theta` must lie in \\[0, 1\\]"),
  # block
  list(quote(rtrellisk_ev(2, theta2, "linear", 0)), "^`block` must be a single positive whole number, not 0$"),
  list(quote(rtrellisk_ev(2, theta2, "linear", -3)), "^`block` must be a single positive whole number, not -3$"),
  list(quote(rtrellisk_ev(2, theta2, "linear", 2.5)), "^`block` must be .* not 2\\.5$"),
  list(quote(rtrellisk_ev(2, theta2, "linear", c(2, 3))), "^`block` must be .* not a double vector of length 2$"),
  list(quote(rtrellisk_ev(2, theta2, "linear", NULL)), "^`block` must be .* not NULL$"),
  list(quote(rtrellisk_ev(2, theta2, "linear", "10")), "^`block` must be .* not \"10\"$"),
  list(quote(rtrellisk_ev(2, theta2, "linear")), "^`block` is missing, with no default$"),
  # u and w: together, sizes, values
  list(quote(rtrellisk(2, theta2, "linear", u = c(0.1, 0.2))), "^`u` and `w` must be given together: `u` was given without `w`$"),
  list(quote(rtrellisk(2, theta2, "linear", w = matrix(0.5, 2, 2))), "^`u` and `w` must be given together: `w` was given without `u`$"),
  list(quote(rtrellisk(2, theta2, "linear", u = 0.1, w = matrix(0.5, 2, 2))), "^`u` must be a numeric vector of length 2 \\(n\\), not 0\\.1$"),
  list(quote(rtrellisk(2, theta2, "linear", u = c(0.1, 0.2, 0.3), w = matrix(0.5, 2, 2))), "^`u` must be a numeric vector of length 2 \\(n\\), not a double vector of length 3$"),
  list(quote(rtrellisk(2, theta2, "linear", u = c("a", "b"), w = matrix(0.5, 2, 2))), "^`u` must be a numeric vector of length 2"),
  list(quote(rtrellisk(2, theta2, "linear", u = matrix(0.5, 2, 1), w = matrix(0.5, 2, 2))), "^`u` must be a numeric vector of length 2 \\(n\\), not a 2 x 1 double matrix$"),
  list(quote(rtrellisk(2, theta2, "linear", u = c(0.1, 0), w = matrix(0.5, 2, 2))), "^`u` must lie strictly between 0 and 1, not 0 \\(element 2\\)$"),
  list(quote(rtrellisk(2, theta2, "linear", u = c(1, 0.5), w = matrix(0.5, 2, 2))), "^`u` must lie strictly between 0 and 1, not 1 \\(element 1\\)$"),
  list(quote(rtrellisk(2, theta2, "linear", u = c(0.1, NA), w = matrix(0.5, 2, 2))), "^`u` must lie strictly between 0 and 1, not NA \\(element 2\\)$"),
  list(quote(rtrellisk(2, theta2, "linear", u = c(0.1, 0.2), w = c(0.5, 0.5, 0.5, 0.5))), "^`w` must be a 2 x 2 numeric matrix \\(n rows, one column per element of `theta`\\), not a double vector of length 4$"),
  list(quote(rtrellisk(2, theta2, "linear", u = c(0.1, 0.2), w = matrix(0.5, 2, 3))), "^`w` must be a 2 x 2 numeric matrix .* not a 2 x 3 double matrix$"),
  list(quote(rtrellisk(2, theta2, "linear", u = c(0.1, 0.2), w = matrix(0.5, 3, 2))), "^`w` must be a 2 x 2 numeric matrix .* not a 3 x 2 double matrix$"),
  list(quote(rtrellisk(2, theta2, "linear", u = c(0.1, 0.2), w = data.frame(a = 1:2 / 3, b = 1:2 / 3))), "^`w` must be a 2 x 2 numeric matrix .* not a data frame with 2 columns$"),
  list(quote(rtrellisk(2, theta2, "linear", u = c(0.1, 0.2), w = matrix("a", 2, 2))), "^`w` must be a 2 x 2 numeric matrix .* not a 2 x 2 character matrix$"),
  list(quote(rtrellisk(2, theta2, "linear", u = c(0.1, 0.2), w = matrix(c(0.5, 0.5, 1.5, 0.5), 2))), "^`w` must lie strictly between 0 and 1, not 1\\.5 \\(element 3\\)$"),
  list(quote(rtrellisk(2, theta2, "linear", u = c(0.1, 0.2), w = matrix(c(0.5, NaN, 0.5, 0.5), 2))), "^`w` must lie strictly between 0 and 1, not NaN \\(element 2\\)$"),
  list(quote(rtrellisk_ev(2, theta2, "linear", 3, u = rep(0.5, 5), w = matrix(0.5, 6, 2))), "^`u` must be a numeric vector of length 6 \\(n \\* block\\), not a double vector of length 5$"),
  list(quote(rtrellisk_ev(2, theta2, "linear", 3, u = rep(0.5, 6), w = matrix(0.5, 2, 2))), "^`w` must be a 6 x 2 numeric matrix \\(n \\* block rows, one column per element of `theta`\\), not a 2 x 2 double matrix$"),
  list(quote(rtrellisk_ev(2, theta2, "linear", 3, u = rep(0.5, 6), w = matrix(0.5, 6, 1))), "^`w` must be a 6 x 2 numeric matrix .* not a 6 x 1 double matrix$"),
  list(quote(rtrellisk_ev(2, theta2, "linear", 3, u = rep(0.5, 6), w = matrix(-0.5, 6, 2))), "^`w` must lie strictly between 0 and 1, not -0\\.5 \\(element 1\\)$"),
  list(quote(rtrellisk_ev(2, theta2, "linear", 3, w = matrix(0.5, 6, 2))), "^`u` and `w` must be given together"),
  list(quote(rtrellisk_ev(2e5, theta2, "linear", 2e4, u = 0.5, w = matrix(0.5, 1, 2))), "^`n \\* block` must not exceed 2147483647 when `u` and `w` are supplied, not 4000000000$"),
  # generator: t and what
  list(quote(generator(1.5, 0.5, "power")), "^`t` must lie in \\[0, 1\\], not 1\\.5 \\(element 1\\)$"),
  list(quote(generator(c(0.5, -0.1), 0.5, "power")), "^`t` must lie in \\[0, 1\\], not -0\\.1 \\(element 2\\)$"),
  list(quote(generator(c(0.5, NA), 0.5, "power")), "^`t` must lie in \\[0, 1\\], not NA \\(element 2\\)$"),
  list(quote(generator("0.5", 0.5, "power")), "^`t` must be a numeric vector, not \"0.5\"$"),
  list(quote(generator(NULL, 0.5, "power")), "^`t` must be a numeric vector, not NULL$"),
  list(quote(generator(0.5, 0.5, "power", "integral")), "^`what` must be one of \"value\", \"derivative\", \"inverse\", not \"integral\"$"),
  list(quote(generator(0.5, 0.5, "power", 1)), "^`what` must be one of .* not 1$"),
  list(quote(generator(0.5, 0.5, "power", NA_character_)), "^`what` must be one of .* not NA$"),
  list(quote(generator(0.5, NA, "power")), "^`theta` must be a numeric vector, not NA$"),
  list(quote(generator(0.5, NA_real_, "power")), "^`theta` must be finite, not NA \\(element 1\\)$"),
  # tail_dependence: x
  list(quote(tail_dependence(c(0.1, 0.5))), "^`x` must be a numeric matrix or data frame, not a double vector of length 2$"),
  list(quote(tail_dependence(matrix(0.5, 3, 1))), "^`x` must have at least 2 columns, not 1$"),
  list(quote(tail_dependence(matrix(0.5, 1, 3))), "^`x` must have at least 2 rows \\(observations\\), not 1$"),
  list(quote(tail_dependence(matrix("0.5", 3, 2))), "^`x` must be a numeric matrix or data frame, not a 3 x 2 character matrix$"),
  list(quote(tail_dependence(matrix(TRUE, 3, 2))), "^`x` must be a numeric matrix or data frame, not a 3 x 2 logical matrix$"),
  list(quote(tail_dependence(list(a = 0.5, b = 0.5))), "^`x` must be a numeric matrix or data frame, not a list of length 2$"),
  list(quote(tail_dependence(NULL)), "^`x` must be a numeric matrix or data frame, not NULL$"),
  list(quote(tail_dependence(data.frame(a = c(0.1, 0.2), b = c("x", "y")))), "^`x` must have numeric columns only, but column 2 \\(b\\) is of class \"character\"; drop it with x\\[-2\\] or keep the numeric columns with x\\[sapply\\(x, is.numeric\\)\\]$"),
  list(quote(tail_dependence(data.frame(a = c(0.1, 0.2), b = factor(c("x", "y"))))), "^`x` must have numeric columns only, but column 2 \\(b\\) is of class \"factor\"; drop it with x\\[-2\\]"),
  list(quote(tail_dependence(cbind(c(0.2, 0.5), c(0.3, 1.2)), "uniform")), "^`x` must hold values in \\[0, 1\\] with margins = \"uniform\" \\(exact uniforms; for data on any other scale use margins = \"ranks\"\\), not 1\\.2 \\(row 2, column 2\\)$"),
  list(quote(tail_dependence(cbind(c(0.2, 0.5), c(-3, 0.4)), "uniform")), "^`x` must hold values in \\[0, 1\\] .* not -3 \\(row 1, column 2\\)$"),
  list(quote(tail_dependence(cbind(c(0.2, Inf), c(0.3, 0.4)), "uniform")), "^`x` must hold finite numbers or NA \\(a gap\\), but row 2, column 1 \\(V1\\) is Inf$"),
  list(quote(tail_dependence(matrix(0.5, 2, 46342), "uniform")), "^`x` must have at most 46341 columns, not 46342$"),
  list(quote(tail_dependence(cbind(c(0.2, 0.5), c(0.3, -Inf)), "uniform")), "^`x` must hold finite numbers or NA \\(a gap\\), but row 2, column 2 \\(V2\\) is -Inf$"),
  # tail_dependence with ranks (the default): complete, varying columns
  list(quote(tail_dependence(cbind(a = c(2, 5, 1), b = c(NA, NaN, NA)))), "^`x` has no observed value in column 2 \\(b\\); drop it first"),
  list(quote(tail_dependence(data.frame(a = c(2, 5, 1), b = c(3, 8, Inf)))), "^`x` must hold finite numbers or NA \\(a gap\\), but row 3, column 2 \\(b\\) is Inf$"),
  list(quote(tail_dependence(cbind(a = c(2, 5, 1), b = c(7, 7, 7), c = 1:3))), "^`x` must have at least 2 distinct values in every column, but column 2 \\(b\\) is constant$"),
  list(quote(tail_dependence(matrix(1:6, 3), margins = "rank s")), "^`margins` must be one of \"ranks\", \"uniform\", not \"rank s\"$"),
  list(quote(tail_dependence(matrix(1:6, 3), margins = c("ranks", "uniform", "x"))), "^`margins` must be one of .* not a character vector of length 3$"),
  list(quote(tail_dependence(matrix(1:6, 3), cov = "none")), "^`cov` must be one of \"auto\", \"full\", \"diagonal\", not \"none\"$"),
  list(quote(vcov(tail_dependence(td_rows, cov = "diagonal"))), "^only the variances were computed \\(cov = \"diagonal\"\\).*tail_dependence\\(x, cov = \"full\"\\)"),
  # methods
  list(quote(confint(tail_dependence(td_rows), level = 95)), "^`level` must be a single number strictly between 0 and 1, not 95$"),
  list(quote(summary(tail_dependence(td_rows), level = c(0.9, 0.95))), "^`level` must be .* not a double vector of length 2$"),
  list(quote(confint(tail_dependence(td_rows), "V2-V1")), "^`parm` must name pairs such as \"V1-V2\", not \"V2-V1\"$"),
  list(quote(confint(tail_dependence(td_rows), 2)), "^`parm` must be pair labels or indices 1 to 1, not 2$"),
  list(quote(print(tail_dependence(td_rows), digits = 0)), "^`digits` must be a single positive whole number, not 0$"),
  list(quote(print(tail_dependence(td_rows), max = -1)), "^`max` must be a single non-negative whole number, not -1$"),
  list(quote(print(summary(tail_dependence(td_rows)), digits = "3")), "^`digits` must be .* not \"3\"$"),
  # pobs
  list(quote(pobs(c(1, NA, 3))), "^`x` must not contain missing values, not NA \\(element 2\\)$"),
  list(quote(pobs(cbind(1:3, c(1, NA, 3)))), "^`x` must not contain missing values, not NA \\(row 2, column 2\\)$"),
  list(quote(pobs(letters)), "^`x` must be a numeric vector, matrix or data frame, not a character vector of length 26$"),
  list(quote(pobs(data.frame(a = 1:3, b = letters[1:3]))), "^`x` must have numeric columns only, but column 2 \\(b\\) is of class \"character\"; drop it"),
  # what was given, as R users know it: a factor, an object of its class, an
  # array with its dimensions, and "a" or "an" as the words are spoken
  list(quote(rtrellisk(structure(3, class = "x"), 0.5, "linear")), "^`n` must be a single non-negative whole number, not an object of class \"x\" of length 1$"),
  list(quote(rtrellisk(ordered(2), 0.5, "linear")), "^`n` must be .* not an ordered factor of length 1$"),
  list(quote(rtrellisk(as.raw(3), 0.5, "linear")), "^`n` must be .* not a raw vector of length 1$"),
  list(quote(rtrellisk(table(4), 0.5, "linear")), "^`n` must be .* not a 1-dimensional integer array of length 1 of class \"table\"$"),
  list(quote(pobs(factor(c("a", "b")))), "^`x` must be a numeric vector, matrix or data frame, not a factor of length 2$"),
  list(quote(pobs(array(1:8, c(2, 2, 2)))), "^`x` must be a numeric vector, matrix or data frame, not a 3-dimensional 2 x 2 x 2 integer array$"),
  list(quote(pobs(Sys.Date())), "^`x` must be .* not an object of class \"Date\" of length 1$"),
  list(quote(generator(factor(1), 0.5, "power")), "^`t` must be a numeric vector, not a factor of length 1$"),
  list(quote(generator(0.5, 0.5, "power", factor("value"))), "^`what` must be one of .* not a factor of length 1$"),
  list(quote(rtrellisk(2, theta2, factor("linear"))), "^`family` must be one of .* not a factor of length 1$"),
  list(quote(rtrellisk(2, array(0.5, c(1, 1, 1)), "power")), "^`theta` must be a numeric vector, not a 3-dimensional 1 x 1 x 1 double array$"),
  list(quote(ptrellisk(array(0.5, c(1, 2, 1)), theta2, "power")), "^`q` must be a numeric vector \\(one point\\) or a numeric matrix or data frame \\(one point per row\\), not a 3-dimensional 1 x 2 x 1 double array$"),
  list(quote(ptrellisk(factor(c(1, 2)), theta2, "power")), "^`q` must be a numeric vector .* not a factor of length 2$"),
  list(quote(rtrellisk(2, theta2, "linear", u = factor(c(1, 2)), w = matrix(0.5, 2, 2))), "^`u` must be a numeric vector of length 2 \\(n\\), not a factor of length 2$"),
  list(quote(rtrellisk(2, theta2, "linear", u = c(0.1, 0.2), w = array(0.5, c(2, 2, 1)))), "^`w` must be a 2 x 2 numeric matrix .* not a 3-dimensional 2 x 2 x 1 double array$"),
  list(quote(rtrellisk(8, theta2, "linear", u = rep(0.5, 8), w = matrix(0.5, 8, 3))), "^`w` must be an 8 x 2 numeric matrix \\(n rows, one column per element of `theta`\\), not an 8 x 3 double matrix$"),
  list(quote(rtrellisk(11, theta2, "linear", u = rep(0.5, 11), w = matrix(0.5, 11, 1))), "^`w` must be an 11 x 2 numeric matrix .* not an 11 x 1 double matrix$"),
  list(quote(rtrellisk(110, theta2, "linear", u = rep(0.5, 110), w = matrix(0.5, 110, 1))), "^`w` must be a 110 x 2 numeric matrix .* not a 110 x 1 double matrix$")
)

test_that("each bad argument gets one message of ours naming it", {
  expect_refusals(cases, function(e, label) {
    expect_true(ours(e), label = paste("our own error from", label))
    expect_no_match(conditionMessage(e), "expecting a single value|not compatible|not a matrix",
                    label = label)
  })
})

test_that("a refused call draws nothing from R's random stream", {
  set.seed(11)
  before <- .Random.seed
  tryCatch(rtrellisk(-1, theta2, "linear"), error = identity)
  tryCatch(rtrellisk(5, c(0.5, 2), "linear"), error = identity)
  tryCatch(rtrellisk_ev(5, theta2, "linear", 0), error = identity)
  tryCatch(rtrellisk_ev(5, c(0.5, 0), "sine", 2), error = identity)
  tryCatch(rtrellisk(5, theta2, "linear", u = rep(0.5, 5), w = matrix(2, 5, 2)), error = identity)
  expect_identical(.Random.seed, before)
})

test_that("a bad Trellisk.threads option is refused before the estimate", {
  old <- options(Trellisk.threads = 0)
  on.exit(options(old))
  e <- tryCatch(tail_dependence(td_ok), error = identity)
  expect_identical(conditionMessage(e),
                   "option `Trellisk.threads` must be a single positive whole number, not 0")
  options(Trellisk.threads = "4")
  expect_error(tail_dependence(td_ok), "option `Trellisk.threads` must be .* not \"4\"$")
})
