# The grouped model beside the one-factor model at d = 500 in ten groups of
# 50, one thread, fastest of 3: the fit (n = 100, its comparison with the
# one-factor fit included), its peak memory over the data (each fit in a
# fresh R, Linux) and R's allocations, the count of a grouped fit with
# standard errors over 40 columns, and the exact limit sampler (n = 2000)
# per cell. Targets: the grouped fit within 2 times the one-factor fit's
# time and memory.
set.seed(1)
d <- 500
groups <- rep(1:10, each = 50)
x <- rtrellisk_ev(100, runif(d, 0.5, 0.9), "linear", block = Inf, groups = groups,
                  group_theta = runif(10, 0.6, 0.95))
old <- options(Trellisk.threads = 1L)
one_time <- fastest(function() suppressWarnings(fit_trellisk(x, "linear")), 3)
grouped_time <- fastest(function() suppressWarnings(fit_trellisk(x, "linear", groups = groups)), 3)
grouped <- suppressWarnings(fit_trellisk(x, "linear", groups = groups))
allocated <- function(f) as.numeric(bench::mark(f(), iterations = 1, check = FALSE)$mem_alloc)
one_alloc <- allocated(function() suppressWarnings(fit_trellisk(x, "linear")))
grouped_alloc <- allocated(function() suppressWarnings(fit_trellisk(x, "linear", groups = groups)))
# The peak of the resident memory over what the data took, in a fresh R.
peak <- function(call) {
  if (!have_hwm() || !file.exists("/proc/self/clear_refs")) return(NA_real_)
  child(c("options(Trellisk.threads = 1L)", "set.seed(1)",
          "groups <- rep(1:10, each = 50)",
          "x <- rtrellisk_ev(100, runif(500, 0.5, 0.9), 'linear', block = Inf, groups = groups,",
          "                  group_theta = runif(10, 0.6, 0.95))",
          "rss <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
          "  grep('^VmRSS', readLines('/proc/self/status'), value = TRUE))) * 1024",
          "invisible(gc())", "cat('5', file = '/proc/self/clear_refs')", "before <- rss()",
          paste0("fit <- suppressWarnings(", call, ")"), "cat(hwm() - before, '\\n')"))
}
one_peak <- peak("fit_trellisk(x, 'linear')")
grouped_peak <- peak("fit_trellisk(x, 'linear', groups = groups)")
count_time <- fastest(function() exceedance_count(grouped, period = 20), 3)
theta <- runif(d, 0.5, 0.9)
one_draw <- fastest(function() rtrellisk_ev(2000, theta, "linear", block = Inf), 3)
grouped_draw <- fastest(function() {
  rtrellisk_ev(2000, theta, "linear", block = Inf, groups = groups, group_theta = rep(0.8, 10))
}, 3)
options(old)
cat(sprintf("fit d = 500, n = 100: one-factor %.3f s, grouped %.3f s, ratio %.2f (target <= 2)\n",
            one_time, grouped_time, grouped_time / one_time))
cat(sprintf("fit memory: peak over the data one-factor %.1f MB, grouped %.1f MB, ratio %.2f (target <= 2)\n",
            one_peak / 1e6, grouped_peak / 1e6, grouped_peak / one_peak))
cat(sprintf("fit R allocations: one-factor %.1f MB, grouped %.1f MB, ratio %.2f\n",
            one_alloc / 1e6, grouped_alloc / 1e6, grouped_alloc / one_alloc))
cat(sprintf("exceedance_count() of the grouped fit, all 500 columns with standard errors: %.3f s, %.2f of the fit's time (target <= 1)\n",
            count_time, count_time / grouped_time))
cat(sprintf("limit sampler d = 500, n = 2000: one-factor %.3f s, grouped %.3f s, ratio %.2f\n",
            one_draw, grouped_draw, grouped_draw / one_draw))
