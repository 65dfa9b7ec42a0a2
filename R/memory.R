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

# Refuses a request of `need` bytes beyond the memory available, with what
# it is for (`what`, pasted) and what to do instead (`instead`).
check_memory <- function(need, what, instead) {
  have <- available_memory()
  if (need > have) {
    fail(paste0(what, collapse = ""), " would need ", format_bytes(need), ", more than the ",
         format_bytes(have), " of memory available; ", instead)
  }
  invisible()
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB", "EB")
  k <- max(0L, min(length(units) - 1L, floor(log(max(bytes, 1), 1000))))
  paste(format(signif(bytes / 1000^k, 3L)), units[k + 1L])
}
