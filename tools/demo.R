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
