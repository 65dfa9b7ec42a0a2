# Values of odd shapes and classes, as messages describe them and as the
# functions that take vectors take them.

test_that("describe() names a value as R users know it, with the article it is spoken with", {
  cases <- list(
    list(NULL, "NULL"),
    list(3, "3"),
    list(NA, "NA"),
    list("a", "\"a\""),
    list(c(a = 0.25), "0.25"),
    list(1:2, "an integer vector of length 2"),
    list(c(0.5, 1), "a double vector of length 2"),
    list(integer(), "an empty integer vector"),
    list(as.raw(1), "a raw vector of length 1"),
    list(factor(c("a", "b", "a")), "a factor of length 3"),
    list(ordered("a"), "an ordered factor of length 1"),
    list(structure(3, class = "x"), "an object of class \"x\" of length 1"),
    list(structure(list(1, 2), class = "x"), "an object of class \"x\" of length 2"),
    list(as.Date("2020-01-01"), "an object of class \"Date\" of length 1"),
    list(list(1), "a list of length 1"),
    list(data.frame(a = 1, b = 2), "a data frame with 2 columns"),
    list(sum, "a function"),
    list(array(1:3), "a 1-dimensional integer array of length 3"),
    list(table(c(1, 1, 2)), "a 1-dimensional integer array of length 2 of class \"table\""),
    list(array(0.5, c(2, 3, 4)), "a 3-dimensional 2 x 3 x 4 double array"),
    list(array(0, rep(1, 8)), "an 8-dimensional 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 double array"),
    list(structure(array(1:8, c(2, 2, 2)), class = "x"), "a 3-dimensional 2 x 2 x 2 integer array of class \"x\""),
    list(ts(matrix(1:6, 3)), "a 3 x 2 integer matrix of class \"mts\""),
    list(matrix(list(1, 2), 2), "a 2 x 1 list matrix"),
    # "an" before eight, eleven and eighteen, also as the thousands' group
    list(matrix(0, 8, 2), "an 8 x 2 double matrix"),
    list(matrix(0, 80, 1), "an 80 x 1 double matrix"),
    list(matrix(0, 11, 1), "an 11 x 1 double matrix"),
    list(matrix(0, 18, 1), "an 18 x 1 double matrix"),
    list(matrix(0, 11000, 1), "an 11000 x 1 double matrix"),
    list(matrix(0, 1, 1), "a 1 x 1 double matrix"),
    list(matrix(0, 110, 1), "a 110 x 1 double matrix"),
    list(matrix(0, 1100, 1), "a 1100 x 1 double matrix"),
    list(matrix(0, 180, 1), "a 180 x 1 double matrix")
  )
  for (cs in cases) {
    expect_identical(describe(cs[[1]]), cs[[2]])
  }
})

test_that("pobs() takes a one-dimensional array, as tapply() returns, like a vector", {
  x <- c(5, 1, 3, 2)
  expect_identical(pobs(array(x)), pobs(x))
  maxima <- tapply(x, c(1, 1, 2, 3), max)
  expect_identical(pobs(maxima), rank(as.vector(maxima)) / 4)
  expect_error(pobs(array(c(1, NA))), "^`x` must not contain missing values, not NA \\(element 2\\)$")
})
