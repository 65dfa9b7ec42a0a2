# The full covariance against the machine's arithmetic roof.
#
# The roof: independent multiply chains and add chains on 256-bit (and
# 512-bit) vectors, interleaved, on 1 and 8 threads (roof.cpp), the best of
# several rounds, since other people's work on a shared machine only ever
# lowers it. The covariance's arithmetic: the multiplies and adds its kernel
# does (roof-count.cpp counts them by running its loops, and the formula
# below is checked against that count on small cases):
#   influences  5 p n + p multiplies, 8 p n + 2 p adds, 3 p divisions
#   tiles       32 T n multiplies and as many adds, T = ceil(P / 2) (floor(P / 2) + 1)
#               register tiles of 8 x 4 pairs over the upper triangle, P = ceil(p / 4);
#               with AVX-512, 64 U (U + 1) / 2 n of each, U = ceil(P / 2) tiles of 8 x 8
#               a side (the same when P is even)
#   finish      p (p + 1) / 2 divisions by n, as many by the divisor (n)
# with p = d (d - 1) / 2 pairs. The tiles are all but 0.1% of it at d = 150
# (64 T n against p (p + 1) n for the upper triangle alone); the divisions,
# a few cycles each and outside the multiply and add pipes, are left out of
# the flops and shown apart.
#
# Timed, on 1 and 8 threads, the counts taken in turn within each round:
# the whole call tail_dependence(x, cov = "full") and the library's kernel
# alone on the pseudo-observations the call passes it (tailCovCPP), at
# d = 150 with n = 500 and n = 4000; each as flops / time / roof, the
# fraction of the roof it reaches (the issue's "within 3x" is 1/3 or more).
Rcpp::sourceCpp("roof.cpp", cacheDir = file.path(tempdir(), "trellisk-bench"))
Rcpp::sourceCpp("roof-count.cpp", cacheDir = file.path(tempdir(), "trellisk-bench"))

roof_flops <- function(d, n, wide) {
  p <- d * (d - 1) / 2
  panels <- ceiling(p / 4)
  units <- ceiling(panels / 2)
  tiles <- if (wide) 64 * units * (units + 1) / 2 else 32 * units * (floor(panels / 2) + 1)
  c(influence_mul = 5 * p * n + p, influence_add = 8 * p * n + 2 * p, influence_div = 3 * p,
    tiles_mul = tiles * n, tiles_add = tiles * n, tiles_div = 0,
    finish_mul = 0, finish_add = 0, finish_div = p * (p + 1))
}
# The formula against the counted loops (d, n) on a few small cases, both
# kernels.
for (case in list(c(7, 40), c(13, 257), c(30, 600), c(41, 300))) {
  for (wide in c(FALSE, TRUE)) {
    counted <- roofCount(case[1], case[2], case[2], wide)
    if (!identical(unname(counted), unname(roof_flops(case[1], case[2], wide)))) {
      stop("the formula misses the counted operations at d = ", case[1], ", n = ", case[2])
    }
  }
}
# The kernel that runs: 8 x 8 tiles where the processor has AVX-512 and
# TRELLISK_NO_AVX512 does not turn them off.
kernel512 <- roofHas512() && !nzchar(Sys.getenv("TRELLISK_NO_AVX512"))
flops_of <- function(d, n, wide = kernel512) {
  f <- roof_flops(d, n, wide)
  sum(f[c("influence_mul", "influence_add", "tiles_mul", "tiles_add")])
}

cpu <- readLines("/proc/cpuinfo", warn = FALSE)
field <- function(name) sub("^[^:]*:[[:space:]]*", "", grep(paste0("^", name, "[[:space:]]*:"), cpu, value = TRUE)[1])
cat(sprintf("CPU: %s (family %s, model %s), %d logical processors; AVX-512: %s; kernel: %s\n",
            field("model name"), field("cpu family"), field("model"),
            length(grep("^processor", cpu)), if (roofHas512()) "yes" else "no",
            if (kernel512) "512-bit" else "256-bit"))

counts <- c(1L, 8L)
rounds <- 5
roof_iterations <- 2e8
widths <- if (roofHas512()) c(256, 512) else 256
# Rounds of the roof at 1 and 8 threads, each width in turn: taken before
# and after the calls, so that the best of them comes from the quieter
# spells of the run.
roof_rounds <- function(rounds) {
  roofs <- matrix(NA_real_, rounds, 2 * length(widths) + 2,
                  dimnames = list(NULL, c(paste0(rep(widths, each = 2), "/", counts),
                                          paste0("256x32/", counts))))
  for (i in seq_len(rounds)) {
    for (b in widths) for (t in counts) {
      roofs[i, paste0(b, "/", t)] <- roofGflops(b, t, roof_iterations)
    }
    for (t in counts) roofs[i, paste0("256x32/", t)] <- roofGflops(256, t, roof_iterations, TRUE)
  }
  roofs
}
roofs <- roof_rounds(rounds)

roof_sample <- function(n, d, seed) {
  set.seed(seed)
  rtrellisk_ev(n, seq(0.2, 0.9, length.out = d), "linear", block = 10)
}
roof_times <- function(fs, rounds) {
  times <- array(NA_real_, c(rounds, length(fs), length(counts)),
                 dimnames = list(NULL, names(fs), counts))
  for (i in seq_len(rounds)) {
    for (k in seq_along(counts)) {
      options(Trellisk.threads = counts[k])
      for (f in names(fs)) {
        gc()
        times[i, f, k] <- system.time(fs[[f]]())[["elapsed"]]
      }
    }
  }
  apply(times, c(2, 3), min)
}

old <- options(Trellisk.threads = 1L)
calls <- list()
for (n in c(500L, 4000L)) {
  d <- 150L
  x <- roof_sample(n, d, 1)
  u <- .Call(Trellisk:::Trellisk_pseudoObsCPP, x)
  code <- Trellisk:::margin_code("ranks")
  kernel <- function() invisible(.Call(Trellisk:::Trellisk_tailCovCPP, u, code, as.double(n)))
  fs <- list(whole = function() invisible(suppressWarnings(tail_dependence(x, cov = "full"))),
             kernel = kernel)
  # The 256-bit kernel beside the 512-bit one, where that one runs.
  if (kernel512) {
    fs$kernel256 <- function() {
      Sys.setenv(TRELLISK_NO_AVX512 = "1")
      on.exit(Sys.unsetenv("TRELLISK_NO_AVX512"))
      kernel()
    }
  }
  calls[[length(calls) + 1L]] <- list(d = d, n = n, times = roof_times(fs, if (n > 1000L) 2 else 3))
  rm(x, u)
}
options(old)
roofs <- rbind(roofs, roof_rounds(rounds))
roof <- apply(roofs, 2, max)

cat("roof, GFLOP/s (best of", nrow(roofs), "rounds; 1 / 8 threads):\n")
for (b in widths) {
  cat(sprintf("  %d-bit: %.1f / %.1f  (8 threads, rounds: %s)\n", b, roof[paste0(b, "/1")],
              roof[paste0(b, "/8")], paste(sprintf("%.0f", roofs[, paste0(b, "/8")]), collapse = " ")))
}
if (roofHas512()) {
  cat(sprintf("  256-bit with 32 registers: %.1f / %.1f\n", roof["256x32/1"], roof["256x32/8"]))
}
for (call in calls) {
  d <- call$d
  n <- call$n
  times <- call$times
  cat(sprintf("\nd = %d, n = %d: %.4g flops (%.4g divisions apart)\n", d, n, flops_of(d, n),
              sum(roof_flops(d, n, kernel512)[c("influence_div", "finish_div")])))
  for (f in rownames(times)) {
    flops <- flops_of(d, n, kernel512 && f != "kernel256")
    for (k in seq_along(counts)) {
      t <- counts[k]
      gflops <- flops / times[f, k] / 1e9
      of <- gflops / roof[paste0(widths, "/", t)]
      cat(sprintf("  %-9s %d thread%s: %.3f s, %.1f GFLOP/s; of the roof: %s\n", f, t,
                  if (t > 1) "s" else " ", times[f, k], gflops,
                  paste(sprintf("%.2f (%d-bit, %.1fx)", of, widths, 1 / of), collapse = ", ")))
    }
  }
}
