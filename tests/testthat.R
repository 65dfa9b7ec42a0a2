library(testthat)
library(Trellisk)

test_check("Trellisk")
