# The memory a request may use, and its refusal before anything large is
# allocated.

# Bytes of memory a new allocation can have: getOption("Trellisk.memory")
# if set; else the least of what the system reports as available, what the
# process's own limits leave (RLIMIT_AS over its address space, RLIMIT_DATA
# over its data) and what its control group leaves (Linux); else no limit
# known (R's own allocation error then speaks). A limit is read afresh at
# each call, since ulimit and the cgroup can change under a running R.
available_memory <- function() {
  limit <- getOption("Trellisk.memory")
  if (!is.null(limit)) {
    if (!is_number(limit) || length(limit) != 1L || is.na(limit) || limit <= 0) {
      fail("option `Trellisk.memory` must be a single positive number of bytes, not ",
           describe(limit))
    }
    return(as.double(limit))
  }
  min(system_available(), process_available(), cgroup_available())
}

read_lines <- function(file) {
  if (!file.exists(file)) return(character())
  tryCatch(readLines(file, warn = FALSE), error = function(e) character())
}

# The number in kB on the line of `key` in a /proc file, in bytes.
proc_kb <- function(lines, key) {
  hit <- grep(paste0("^", key, ":"), lines, value = TRUE)
  if (!length(hit)) return(NA_real_)
  kb <- suppressWarnings(as.numeric(gsub("[^0-9]", "", hit[1L])))
  if (is.finite(kb)) kb * 1024 else NA_real_
}

system_available <- function() {
  bytes <- proc_kb(read_lines("/proc/meminfo"), "MemAvailable")
  if (is.finite(bytes) && bytes > 0) bytes else Inf
}

# The soft limits of /proc/self/limits less what the process already holds.
process_available <- function() {
  limits <- read_lines("/proc/self/limits")
  status <- read_lines("/proc/self/status")
  soft <- function(name) {
    hit <- grep(paste0("^", name, " "), limits, value = TRUE)
    if (!length(hit)) return(Inf)
    value <- strsplit(trimws(sub(name, "", hit[1L], fixed = TRUE)), "[[:space:]]+")[[1L]][1L]
    bytes <- suppressWarnings(as.numeric(value))
    if (is.finite(bytes)) bytes else Inf
  }
  left <- function(limit, used) {
    if (!is.finite(limit)) return(Inf)
    max(0, limit - if (is.finite(used)) used else 0)
  }
  min(left(soft("Max address space"), proc_kb(status, "VmSize")),
      left(soft("Max data size"), proc_kb(status, "VmData")))
}

# cgroup v2 (memory.max, memory.current) or v1 (memory.limit_in_bytes,
# memory.usage_in_bytes) of the process's own group, when it has a limit.
cgroup_available <- function() {
  groups <- read_lines("/proc/self/cgroup")
  number <- function(file) {
    v <- read_lines(file)
    if (!length(v)) return(NA_real_)
    suppressWarnings(as.numeric(v[1L]))
  }
  unified <- sub("^0::", "", grep("^0::", groups, value = TRUE))
  for (path in unique(c(if (length(unified)) file.path("/sys/fs/cgroup", unified[1L]),
                        "/sys/fs/cgroup"))) {
    limit <- number(file.path(path, "memory.max"))
    if (is.finite(limit)) return(max(0, limit - max(0, number(file.path(path, "memory.current")), na.rm = TRUE)))
  }
  v1 <- sub("^[0-9]+:[^:]*memory[^:]*:", "", grep("^[0-9]+:[^:]*memory[^:]*:", groups, value = TRUE))
  for (path in unique(c(if (length(v1)) file.path("/sys/fs/cgroup/memory", v1[1L]),
                        "/sys/fs/cgroup/memory"))) {
    limit <- number(file.path(path, "memory.limit_in_bytes"))
    # No limit reads as the largest page-aligned 64-bit number.
    if (is.finite(limit) && limit < 2^60) {
      return(max(0, limit - max(0, number(file.path(path, "memory.usage_in_bytes")), na.rm = TRUE)))
    }
  }
  Inf
}

# The share of the memory available that a request may take: four fifths of
# it, less a reserve kept for R itself. MemAvailable is the kernel's
# estimate, counting page cache that does not all come back under pressure,
# and the kernel keeps watermarks of free memory of its own; other processes
# go on growing while a long computation runs (the out-of-memory killer has
# ended R at 23.4 of 24.7 GB). The reserve is R's room once the request is
# made (printing, summaries, the session's next small steps: a fresh R with
# the package takes some 60 MB) and, under a limit of address space, the
# address space that each thread's malloc arena claims (64 MB each).
memory_share <- 0.8
memory_reserve <- 256e6

# Bytes a request may take of `have` bytes available.
usable_memory <- function(have = available_memory()) max(0, memory_share * have - memory_reserve)

# The least memory available under which a request of `need` bytes passes.
memory_for <- function(need) (need + memory_reserve) / memory_share

# Refuses a request of `need` bytes (its whole peak, as the route's function
# below gives it) beyond the share of the memory available it may take,
# with what it is for (`what`, pasted) and what to do instead (`instead`).
check_memory <- function(need, what, instead) {
  have <- available_memory()
  usable <- usable_memory(have)
  if (need > usable) {
    fail(paste0(what, collapse = ""), " would need ", format_bytes(need), ", more than the ",
         format_bytes(usable), " that can safely be used of the ", format_bytes(have),
         " of memory available; ", instead)
  }
  invisible()
}

# The threads the library's buffers are counted for: the option, as the
# library caps it no higher.
memory_threads <- function() {
  threads <- getOption("Trellisk.threads", 1L)
  if (is_number(threads) && length(threads) == 1L && !is.na(threads) && threads >= 1) {
    min(as.double(threads), 1024)
  } else {
    1
  }
}

# The peak of each route in bytes, beyond the data it is given: the growth
# of the process's resident high-water mark over a call, measured by
# bench/bench-memory.R in fresh R processes at several sizes, with each
# term's coefficient taken a little above the most it was measured to take
# (R's collections free intermediates at times that vary with the heap, so
# the same route's peak varies by some 10% to 30%). Every function takes
# plain numbers, so a call site states what it is about to do.
#
# Terms that several routes share:
# - R's passes over the n x d data (the checks of values and gaps, the
#   pseudo-observations or the columns' orders) and the library's counts
#   over it: 56 bytes a cell, the most measured and a twentieth. Measured
#   as the growth of the peak over tail_dependence(cov = "diagonal") less
#   its other terms, at d = 50, n = 100 000 and d = 200, n = 20 000, in
#   fresh processes, two runs each (the same to 0.1 MB): 43-44 bytes a cell
#   with ranks and 24 with uniform margins on complete records, 39-53 with
#   2% of the cells missing (53 with uniform margins at d = 50). The full
#   covariance and the fit hold more beside the data at their peak, within
#   their own terms;
# - each thread's buffers of a column's length (sorts, counts, influences):
#   at 4 threads against 1, 39 bytes a row more per thread on complete
#   records and 132 with gaps, where each thread also holds a pair's rows,
#   its margins on them and their orders;
# - the library's panels of the maxima or influences of a chunk of
#   observations, a chunk's doubles a pair (the covariance's kernel, whose
#   chunk the library states: kernel_size("covariance_chunk"));
# - R's vectors of a value per pair: means, estimates and their
#   intermediates, variances, rows (the pairs' table is not kept).
data_need <- function(n, d, threads = memory_threads(), gaps = FALSE) {
  56 * n * d + (if (gaps) 144 else 48) * n * threads
}

# The sizes that fix the library's working sets (its covariance kernel's
# chunk, the fit's batch, the laws the exceedance rules keep, their largest
# level and tail cut), as the library states them, so that no budget here
# restates a kernel's internals. Read at the first use and kept.
kernel_sizes <- new.env(parent = emptyenv())
kernel_size <- function(name) {
  if (is.null(kernel_sizes$values)) kernel_sizes$values <- .Call(Trellisk_kernelSizesCPP)
  kernel_sizes$values[[name]]
}

# tail_dependence(cov = "diagonal"): the vectors of a value per pair (with
# uniform margins the mean maxima's intermediates, a column against all
# later ones at a time; with gaps the p x 4 moments and their columns), and
# where some pair may rest on fewer than 30 rows (`short`, see
# may_be_short()) the vectors that count them; and the data's.
tail_diagonal_need <- function(d, n, ranks = TRUE, gaps = FALSE, short = n < 30,
                               threads = memory_threads()) {
  p <- d * (d - 1) / 2
  per_pair <- if (gaps) 80 else if (ranks) 40 else 48
  (per_pair + if (short) 32 else 0) * p + data_need(n, d, threads, gaps)
}

# The pairs' labels, a character vector made with the full covariance (its
# dimnames) and when an estimate's values are read by name. Each
# label is a string of its own in R's cache: a pointer to it in the vector,
# R's 48-byte header, and its bytes (two names, the dash and the
# terminator) rounded up to R's size classes of small vectors (8, 16, 32,
# 64, 128 bytes; beyond, a block of its own with malloc's overhead), taken
# at the names' mean length (`name_bytes`, the bytes of all d names), and
# some 16 bytes for the cache's hash table, which doubles as it fills. As
# measured (the growth of the resident high-water mark over
# pair_labels() of 1 to 18 million pairs): 74 to 83 bytes a pair with the
# names "V1", ..., "Vd", 92 with 12-byte names, 120 with 30-byte names.
labels_need <- function(d, name_bytes = default_name_bytes(d)) {
  if (d < 2) return(0)
  p <- d * (d - 1) / 2
  bytes <- ceiling(2 * name_bytes / d + 2)
  size <- if (bytes > 128) 8 * ceiling(bytes / 8) + 16 else 8 * 2^ceiling(log2(max(1, bytes / 8)))
  p * (8 + 48 + size + 16)
}

# The bytes of the names "V1", ..., "Vd" that unnamed columns are given.
default_name_bytes <- function(d) {
  if (d < 1) return(0)
  digits <- floor(log10(seq_len(min(d, 1e7))) + 1)
  d + if (d <= 1e7) sum(digits) else d * 8
}

# tail_dependence(cov = "full"): the p x p result, once (labelled in place),
# with ranks or gaps the p x n influences and the columns' orders the
# library holds while it forms the result, and its panels, with a tenth
# more for the heap's slack around blocks this large; its labels; and what
# the variances' route keeps.
tail_full_need <- function(d, n, ranks = TRUE, gaps = FALSE, short = n < 30,
                           threads = memory_threads(), name_bytes = default_name_bytes(d)) {
  p <- d * (d - 1) / 2
  influences <- ranks || gaps
  1.1 * (8 * p * p + (if (influences) 8 * p * n else 0) + 8 * kernel_size("covariance_chunk") * p) +
    (if (influences) 16 * n * d else 0) + labels_need(d, name_bytes) +
    tail_diagonal_need(d, n, ranks, gaps, short, threads)
}

# fit_trellisk() by its route:
# - "streamed" (diagonal weights, more pairs than observations): the larger
#   of the variances' estimate and what the fit holds once it is made (the
#   estimates and variances, with gaps each pair's rows, and the data) with
#   the fit's own: the weights and the start's vector of a value per pair
#   and their transients, the loadings' covariance (d x d, which the
#   library makes after it lets go of its factor of J'WJ, as large) and,
#   for a family whose loadings are not theta itself (`theta_copy`), theta's
#   covariance beside it; and then up to exact_trace_rows observations the library's n x (n + d)
#   moments with the sandwich's n x n and n x d products, and twice the
#   library's batch of pairs (as measured); beyond them (the test's traces
#   by probes, see fit_sandwich_probed()) nothing n x n: the moments of
#   `rows` (n + the lag) rows and d + t + 1 columns (t the probes) alive
#   with H while the library sums it and with the sandwich's n x d solve,
#   the probes and their products in R, the data's copy for the probes'
#   basis with gaps, the d x d factor twice and the library's probe batch;
# - "cov" (diagonal weights, no more pairs than observations): the larger
#   of the full estimate's peak and what the sandwich and the test's traces
#   hold at once in R: the estimate's covariance, its square and the
#   weights' outer product, then the returned estimate's covariance over n
#   while the two may not yet be collected;
# - "full" (full weights): the larger of the full estimate's peak and the
#   estimate's covariance with its Cholesky factor and the returned
#   estimate's covariance over n, and the p x d Jacobians.
fit_need <- function(d, n, route = c("streamed", "cov", "full"), ranks = TRUE, gaps = FALSE,
                     short = n < 30, threads = memory_threads(), name_bytes = default_name_bytes(d),
                     rows = n, theta_copy = TRUE) {
  route <- match.arg(route)
  p <- d * (d - 1) / 2
  variances <- tail_diagonal_need(d, n, ranks, gaps, short, threads)
  estimate <- if (route == "streamed") {
    kept <- (if (gaps) 20 else 16) * p + data_need(n, d, threads, gaps)
    max(variances, kept + 32 * p + 8 * d * d * (1 + theta_copy))
  } else {
    tail_full_need(d, n, ranks, gaps, short, threads, name_bytes)
  }
  # The test's n x p influences on the covariance routes (with their
  # squares, alive at once), and for full weights the fitted model's sample
  # (a few times n rows, see model_rows_per_pair) with its influences and
  # covariance.
  influences <- 8 * p * n
  sample_rows <- max(2, ceiling(model_rows_per_pair * p / n)) * n
  switch(route,
         streamed = estimate + if (n <= exact_trace_rows) {
           8 * (2 * n * n + 3 * n * d) + 2 * kernel_size("fit_batch_bytes")
         } else {
           t <- trace_components + 1 + trace_probes
           8 * (3 * rows * d + 8 * rows * t + (if (gaps) 3 * n * d else 0) + 2 * d * d) +
             8 * rows * threads + kernel_size("fit_probe_batch_bytes")
         },
         cov = max(estimate, 4 * 8 * p * p + variances) + 64 * p + 2 * influences,
         full = max(estimate, 3 * 8 * p * p + variances,
                    8 * p * p + 8 * sample_rows * d +
                      tail_full_need(d, sample_rows, ranks, gaps, FALSE, threads, name_bytes)) +
           8 * p * p * 2 + 64 * p + 4 * 8 * p * d + 2 * influences)
}

# tail_dependence_model(): the coefficients and their intermediates, the
# pairs' indices, and their labels (`name_bytes`, the bytes of all d names).
model_need <- function(d, name_bytes = 0) {
  p <- d * (d - 1) / 2
  p * 8 * 8 + labels_need(d, name_bytes)
}

# simulate() of a fit: the list of samples, and one sample in the making
# and its copy as it is named, with a tenth for the heap's slack and some
# 512 bytes a sample for its header and names.
simulate_need <- function(n, d, nsim) 1.1 * 8 * n * d * (nsim + 2) + 512 * nsim

# Bytes at the peak of joint_exceedance() over k of d columns, `rows` sets
# of levels, `states` shock counts and at most `distinct` levels in a set:
# the levels (twice), then without a gradient about 50 bytes a column
# (copies of the coefficients and levels) and some 30 MB of the session's
# own and its garbage, whatever d; with one, what the
# library keeps for the derivatives (kernel_size("joint_per_level_state")
# doubles per level and shock count, a few vectors of a shock count's
# length and the result), per set the gradients over all d loadings, their
# matrix and the delta method's block of them, and the garbage. Where the
# loadings' covariance has NA (`copy`) the model takes the free loadings'
# part of it: a first copy, its mask of NA and the final copy, some 20
# bytes a cell, all alive at once when the heap is as large as a fit of d
# columns makes it (R collects sooner in a small heap, so smaller fits take
# less): counted as 22, since the rest of the budget is small beside it. As
# measured in bench/bench-exceedance.R (186 MB at d = 3000 with the copy,
# 5.8 MB without).
joint_exceedance_need <- function(k, d, rows, states, distinct, gradient, copy = FALSE) {
  levels <- 2 * 8 * rows * k
  if (!gradient) return(levels + 50 * k + 3e7)
  kernel <- 8 * (kernel_size("joint_per_level_state") * states * distinct +
                   kernel_size("joint_per_state") * states + 2 * k)
  levels + kernel + 3 * 8 * rows * d + (if (copy) 22 * d^2 else 0) + 7e6
}

# Bytes at the peak of exceedance_count() over d columns, as measured in
# bench/bench-exceedance.R and bench/bench-memory.R: the library's result
# and the laws of (shocks, count) it keeps at once
# (kernel_size("count_laws")); R's vectors
# of a value per count (the levels, the result's columns, the cumulated
# law, the data frame), some 250 bytes a column with their garbage, and a
# few MB for the session's small allocations; with derivatives the law
# above each of several levels, and the garbage of the delta method's
# blocks, which R's collector lets grow with the heap it already holds (a
# fit of d columns, some 200 bytes a pair), and the factor of the loadings'
# covariance with its Cholesky copy: two d x d matrices' worth.
# Where the covariance has NA (`copy`), the model's copy of the free
# loadings' block, and the factor's pivoted copies of it: some five d x d
# matrices (measured 4.1 at d = 1500).
exceedance_count_need <- function(d, states, levels = 1, gradient = TRUE, copy = FALSE) {
  len <- d + 1
  need <- 8 * len * (if (gradient) len else 1) + kernel_size("count_laws") * 8 * states * len +
    250 * len + 2.5e6
  if (gradient) {
    need <- need + 2 * 8 * d^2 + (if (copy) 40 * d^2 else 0) +
      if (levels > 1L) 8 * levels * states * len else 0
  }
  need
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB", "EB")
  k <- max(0L, min(length(units) - 1L, floor(log(max(bytes, 1), 1000))))
  paste(format(signif(bytes / 1000^k, 3L)), units[k + 1L])
}
