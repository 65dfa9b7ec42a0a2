# The README's quick start, run as it stands: generator values, a sample, its
# block-maximum counterpart and the estimate of their tail dependence, under
# a fixed seed; writes the README's figures to man/figures/.
library(Trellisk)

families <- data.frame(family = c("linear", "power", "sine", "exppower"),
                       theta = c(0.25, 0.5, 1, 2))
for (q in c("value", "derivative", "inverse")) {
  families[[q]] <- mapply(generator, 0.5, families$theta, families$family, q)
}
cat("Generator values at t = 0.5\n")
print(families, digits = 6, row.names = FALSE)

# Samples under a fixed seed: four draws of a three-dimensional copula of
# the power family, and three block maxima of 50 draws each.
set.seed(2026)
cat("\nCopula sample, power family, theta = (0.2, 0.5, 0.8), seed 2026\n")
print(rtrellisk(4, c(0.2, 0.5, 0.8), "power"), digits = 6)
cat("\nBlock maxima of 50 draws, same family and theta\n")
print(rtrellisk_ev(3, c(0.2, 0.5, 0.8), "power", block = 50), digits = 6)

cat("\nQuick start\n")
# --- quick start ---
set.seed(1)
theta <- c(a = 0.4, b = 0.7, c = 0.9)
x <- rtrellisk(1000, theta, "linear")               # the copula
y <- rtrellisk_ev(1000, theta, "linear", block = 50) # block maxima of 50 draws
print(head(x, 3))
print(head(y, 3))
td <- tail_dependence(y)
print(summary(td))
print(combn(theta, 2, prod)) # true values for this family: theta_a * theta_b
# --- end of quick start ---

figures <- file.path("man", "figures")
dir.create(figures, showWarnings = FALSE, recursive = TRUE)
draw <- function(name, expr, width = 640, height = 640) {
  grDevices::png(file.path(figures, name), width = width, height = height, res = 96)
  on.exit(grDevices::dev.off())
  expr
}
draw("pairs-sample.png",
     pairs(x, pch = 20, cex = 0.6, col = grDevices::adjustcolor("steelblue4", 0.5),
           main = "rtrellisk(1000, theta, \"linear\")", gap = 0.4))
draw("pairs-block-maxima.png",
     pairs(y, pch = 20, cex = 0.6, col = grDevices::adjustcolor("firebrick4", 0.5),
           main = "rtrellisk_ev(1000, theta, \"linear\", block = 50)", gap = 0.4))
draw("tail-dependence.png", plot(td, main = "tail_dependence(y)"), width = 640, height = 520)

# A larger model: 30 coordinates, read off the heat map.
set.seed(2)
theta30 <- stats::setNames(seq(0.05, 0.95, length.out = 30), sprintf("x%02d", 1:30))
td30 <- tail_dependence(rtrellisk_ev(2000, theta30, "power", block = 20))
draw("tail-dependence-30.png", plot(td30, main = "30 coordinates, power family"),
     width = 760, height = 640)
cat("\nFigures written to", figures, "\n")

cat("\nThe one-factor fit on real data: weekly maxima of the daily log-losses of EuStockMarkets\n")
# --- EuStockMarkets ---
losses <- -diff(log(EuStockMarkets))              # daily log-losses, 1859 days
week <- (seq_len(nrow(losses)) - 1L) %/% 5L       # five trading days a week
keep <- week < max(week)                          # complete weeks only
weekly <- apply(losses[keep, ], 2, function(v) tapply(v, week[keep], max))
print(dim(weekly))
td_eu <- tail_dependence(weekly)                  # margins estimated by ranks
print(summary(td_eu))
fit_eu <- fit_trellisk(weekly, "linear")
print(summary(fit_eu))
print(fit_trellisk(weekly, "linear", weights = "full")$test)
# --- end of EuStockMarkets ---
draw("fit-eustockmarkets.png", plot(fit_eu, main = "EuStockMarkets, weekly maxima of log-losses"),
     width = 600, height = 560)

cat("\nStation networks: daily rainfall at six gauges with staggered records and gaps\n")
# --- station networks ---
set.seed(14)
dates <- seq(as.Date("1976-01-01"), as.Date("2025-12-31"), by = "day")
theta <- c(Aber = 0.55, Bala = 0.7, Cery = 0.8, Dyfi = 0.85, Elan = 0.75, Ffos = 0.6)
# Daily rainfall (mm, to 0.1 mm) at six gauges that share a common driver.
rain <- round(qgamma(rtrellisk(length(dates), theta, "power"), shape = 0.7, scale = 6), 1)
colnames(rain) <- names(theta)
rain[dates < as.Date("1991-01-01"), "Cery"] <- NA          # opened in 1991
rain[dates >= as.Date("2012-01-01"), "Ffos"] <- NA         # closed in 2012
rain[dates >= as.Date("2001-06-01") & dates < as.Date("2002-04-01"), "Bala"] <- NA  # failed
rain[sample(length(rain), 0.02 * length(rain))] <- NA       # scattered missing days
annual <- block_maxima(rain, format(dates, "%Y"))
print(annual[c(1, 26, 50), ])
td <- tail_dependence(annual)
print(summary(td))
fit <- fit_trellisk(annual, "power")
print(summary(fit)$coefficients)
cat("Complete years:", sum(stats::complete.cases(annual)), "of", nrow(annual), "\n")
# --- end of station networks ---

cat("\nJoint risk: the six gauges' 100-year and 50-year levels\n")
# --- joint risk ---
# All six exceed their 100-year levels in the same year:
print(joint_exceedance(fit, period = 100))
# Bala exceeds its 50-year level in a year when Dyfi exceeds its own:
print(joint_exceedance(fit, period = 50, columns = "Bala", given = "Dyfi"))
# How many of the six exceed their 50-year levels at once:
print(exceedance_count(fit, period = 50))
# The same count in the data, beside the model's, at levels the 50 years can show:
print(empirical_count(annual, period = 5))
print(exceedance_count(fit, period = 5)[, c("k", "at_least", "at_least_lower", "at_least_upper")])
# --- end of joint risk ---

cat("\nIn millimetres: the gauges' margins, return levels, a joint question and an event set\n")
# --- data units ---
margins <- fit_margins(annual, block = "year")
print(return_level(margins, 100, parm = c("Aber", "Dyfi")))
# Aber over 60 mm and Dyfi over 60 mm in the same year:
print(joint_exceedance(fit, threshold = c(Aber = 60, Dyfi = 60), margins = margins))
# Ten thousand years of annual maxima in millimetres at the six gauges, and
# how many exceed their own 100-year level in each year:
set.seed(15)
event_set <- simulate(fit, nsim = 1, blocks = 1e4, margins = margins)[[1]]
levels_100 <- return_level(margins, 100, profile = FALSE)
over <- rowSums(sweep(event_set, 2, levels_100$estimate[match(colnames(event_set), levels_100$column)], ">"))
print(table(over))
draw("return-levels.png", plot(margins, parm = c("Aber", "Dyfi")), width = 720, height = 420)
draw("event-set-count.png", graphics::barplot(table(factor(over, levels = 0:6)) / length(over), log = "y",
                                              xlab = "gauges over their 100-year level",
                                              ylab = "share of simulated years"),
     width = 560, height = 400)
# --- end of data units ---

cat("\nWhen one factor is not enough: a simulated network of three regions\n")
# --- grouped ---
region <- rep(c("coast", "hills", "plain"), each = 4)
theta <- c(0.85, 0.8, 0.9, 0.75, 0.8, 0.85, 0.7, 0.9, 0.8, 0.75, 0.85, 0.9)
names(theta) <- paste0(substr(region, 1, 1), 1:4)
set.seed(2027)
maxima <- rtrellisk_ev(400, theta, "linear", block = Inf, groups = region,
                       group_theta = c(coast = 0.7, hills = 0.6, plain = 0.8))
one <- fit_trellisk(maxima, "linear")
grouped <- fit_trellisk(maxima, "linear", groups = region)
print(anova(one, grouped))
observed <- empirical_count(maxima, period = 10)
draw("count-law.png", {
  graphics::par(mfrow = c(1, 2))
  plot(observed, model = exceedance_count(one, period = 10), main = "one-factor fit")
  plot(observed, model = exceedance_count(grouped, period = 10), main = "grouped fit")
}, width = 720, height = 420)
# --- end of grouped ---
