# A short tour: generator values of the four families.
library(Trellisk)
g <- function(t, q, theta, family) .Call("Trellisk_generatorCPP", t, q, theta, family, PACKAGE = "Trellisk")
families <- data.frame(family = c("linear", "power", "sine", "exppower"), code = 1:4,
                       theta = c(0.25, 0.5, 1, 2))
families$value <- mapply(g, 0.5, 2L, families$theta, families$code)
families$derivative <- mapply(g, 0.5, 1L, families$theta, families$code)
families$inverse <- mapply(g, 0.5, 3L, families$theta, families$code)
cat("Generator values at t = 0.5\n")
print(families, digits = 6, row.names = FALSE)

# Samples under a fixed seed: four draws of a three-dimensional copula of
# the power family, and three block maxima of 50 draws each.
call <- function(name, ...) .Call(name, ..., PACKAGE = "Trellisk")
set.seed(2026)
cat("\nCopula sample, power family, theta = (0.2, 0.5, 0.8), seed 2026\n")
print(call("Trellisk_randGenCPP_2", 4L, 2L, c(0.2, 0.5, 0.8)), digits = 6)
cat("\nBlock maxima of 50 draws, same family and theta\n")
print(call("Trellisk_randGen_ev_CPP_2", 3L, 2L, c(0.2, 0.5, 0.8), 50L), digits = 6)
