# The package's samplers against a literal implementation of their rules
# (literal-samplers.cpp) and against the floor: the uniform draws alone
# plus one generator quantity per cell. Results are checked for identity
# before anything is timed.
Rcpp::sourceCpp("literal-samplers.cpp", cacheDir = file.path(tempdir(), "trellisk-bench"))

ours <- function(name, ...) .Call(name, ..., PACKAGE = "Trellisk")

same_draws <- function(seed, a, b) {
  set.seed(seed)
  x <- a()
  sx <- .Random.seed
  set.seed(seed)
  y <- b()
  if (!identical(x, y) || !identical(sx, .Random.seed)) stop("results differ from the literal sampler")
}

median_time <- function(expr_fn) {
  m <- bench::mark(expr_fn(), iterations = NULL, min_time = 0.4, check = FALSE,
                   filter_gc = FALSE, time_unit = "ms")
  as.numeric(m$median)
}

family_names <- c("linear", "power", "sine", "exp-power")
thetas <- function(family, d, equal) {
  lo <- c(0.1, 0.1, 0.2, 0.5)[family]
  hi <- c(0.9, 0.9, 1.5, 4)[family]
  if (equal) rep((lo + hi) / 2, d) else seq(lo, hi, length.out = d)
}

rows <- list()
report <- function(sampler, setting, family, t_lit, t_ours, t_floor) {
  rows[[length(rows) + 1L]] <<- data.frame(
    sampler = sampler, setting = setting, family = family_names[family],
    literal_ms = t_lit, ours_ms = t_ours, floor_ms = t_floor,
    speedup = t_lit / t_ours, vs_floor = t_ours / t_floor)
}

settings <- list(
  list(d = 2L, equal = FALSE, n = 40000L, label = "d = 2, distinct theta"),
  list(d = 20L, equal = FALSE, n = 4000L, label = "d = 20, distinct theta"),
  list(d = 20L, equal = TRUE, n = 4000L, label = "d = 20, equal theta")
)
for (s in settings) for (fam in 1:4) {
  th <- thetas(fam, s$d, s$equal)
  same_draws(fam, function() ours("Trellisk_randGenCPP_2", 500L, fam, th),
             function() literalRandGen2(500L, fam, th))
  report("randGenCPP_2", s$label, fam,
         median_time(function() literalRandGen2(s$n, fam, th)),
         median_time(function() ours("Trellisk_randGenCPP_2", s$n, fam, th)),
         median_time(function() floorDraws(s$n, fam, th)))
}

n <- 200L
m <- 100L
for (fam in 1:4) {
  th <- thetas(fam, 3L, FALSE)
  same_draws(fam, function() ours("Trellisk_randGen_ev_CPP_2", 20L, fam, th, m),
             function() literalRandGenEv2(20L, fam, th, m))
  report("randGen_ev_CPP_2", "m = 100, d = 3, distinct theta", fam,
         median_time(function() literalRandGenEv2(n, fam, th, m)),
         median_time(function() ours("Trellisk_randGen_ev_CPP_2", n, fam, th, m)),
         median_time(function() floorDraws(n * m, fam, th)))
}

# The supplied-uniform samplers, on uniforms drawn once.
set.seed(1)
for (fam in 1:4) {
  th <- thetas(fam, 20L, FALSE)
  u <- runif(4000L)
  w <- matrix(runif(4000L * 20L), 4000L)
  if (!identical(ours("Trellisk_randGenCPP", 4000L, fam, th, u, w),
                 literalRandGen(4000L, fam, th, u, w))) stop("randGenCPP differs")
  report("randGenCPP", "d = 20, distinct theta", fam,
         median_time(function() literalRandGen(4000L, fam, th, u, w)),
         median_time(function() ours("Trellisk_randGenCPP", 4000L, fam, th, u, w)), NA)
  th <- thetas(fam, 3L, FALSE)
  u <- runif(n * m)
  w <- matrix(runif(n * m * 3L), n * m)
  if (!identical(ours("Trellisk_randGen_ev_CPP", n, fam, th, u, w, m),
                 literalRandGenEv(n, fam, th, u, w, m))) stop("randGen_ev_CPP differs")
  report("randGen_ev_CPP", "m = 100, d = 3, distinct theta", fam,
         median_time(function() literalRandGenEv(n, fam, th, u, w, m)),
         median_time(function() ours("Trellisk_randGen_ev_CPP", n, fam, th, u, w, m)), NA)
}

out <- do.call(rbind, rows)
options(width = 200)
cat("Median times; speedup = literal / ours, vs_floor = ours / floor",
    "(floor: the draws plus one generator quantity per cell)\n")
print(out, digits = 3, row.names = FALSE)
