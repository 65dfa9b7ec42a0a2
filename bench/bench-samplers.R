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
  m <- bench::mark(expr_fn(), iterations = NULL, min_time = 0.15, check = FALSE,
                   filter_gc = FALSE, time_unit = "ms")
  as.numeric(m$median)
}

# Median times in ms of each function, the best of interleaved rounds, so
# that a burst of load elsewhere on the machine does not land on one side.
timed <- function(...) {
  fns <- list(...)
  best <- rep(Inf, length(fns))
  for (round in 1:3) for (k in seq_along(fns)) best[k] <- min(best[k], median_time(fns[[k]]))
  best
}

family_names <- c("linear", "power", "sine", "exp-power")
thetas <- function(family, d, equal) {
  lo <- c(0.1, 0.1, 0.2, 0.5)[family]
  hi <- c(0.9, 0.9, 1.5, 4)[family]
  if (equal) rep((lo + hi) / 2, d) else seq(lo, hi, length.out = d)
}

rows <- list()
report <- function(sampler, setting, family, t) {
  t_lit <- t[1]
  t_ours <- t[2]
  t_floor <- if (length(t) > 2) t[3] else NA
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
         timed(function() literalRandGen2(s$n, fam, th),
               function() ours("Trellisk_randGenCPP_2", s$n, fam, th),
               function() floorDraws(s$n, fam, th)))
}

n <- 200L
m <- 100L
for (fam in 1:4) {
  th <- thetas(fam, 3L, FALSE)
  same_draws(fam, function() ours("Trellisk_randGen_ev_CPP_2", 20L, fam, th, m),
             function() literalRandGenEv2(20L, fam, th, m))
  report("randGen_ev_CPP_2", "m = 100, d = 3, distinct theta", fam,
         timed(function() literalRandGenEv2(n, fam, th, m),
               function() ours("Trellisk_randGen_ev_CPP_2", n, fam, th, m),
               function() floorDraws(n * m, fam, th)))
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
         timed(function() literalRandGen(4000L, fam, th, u, w),
               function() ours("Trellisk_randGenCPP", 4000L, fam, th, u, w)))
  th <- thetas(fam, 3L, FALSE)
  u <- runif(n * m)
  w <- matrix(runif(n * m * 3L), n * m)
  if (!identical(ours("Trellisk_randGen_ev_CPP", n, fam, th, u, w, m),
                 literalRandGenEv(n, fam, th, u, w, m))) stop("randGen_ev_CPP differs")
  report("randGen_ev_CPP", "m = 100, d = 3, distinct theta", fam,
         timed(function() literalRandGenEv(n, fam, th, u, w, m),
               function() ours("Trellisk_randGen_ev_CPP", n, fam, th, u, w, m)))
}

out <- do.call(rbind, rows)
out <- out[order(out$sampler, out$setting), ]
options(width = 200)
cat("Median times (best of 3 rounds); speedup = literal / ours, vs_floor = ours / floor",
    "(floor: the draws plus one generator quantity per cell)\n")
print(out, digits = 3, row.names = FALSE)
