# The memory a request may use, and its refusal before anything large is
# allocated.

# Bytes of memory a new allocation can have: getOption("Trellisk.memory")
# if set, else what the system reports as available (Linux), else no limit
# known (R's own allocation error then speaks).
available_memory <- function() {
  limit <- getOption("Trellisk.memory")
  if (!is.null(limit)) {
    if (!is_number(limit) || length(limit) != 1L || is.na(limit) || limit <= 0) {
      fail("option `Trellisk.memory` must be a single positive number of bytes, not ",
           describe(limit))
    }
    return(as.double(limit))
  }
  info <- "/proc/meminfo"
  if (file.exists(info)) {
    lines <- tryCatch(readLines(info, warn = FALSE), error = function(e) character())
    hit <- grep("^MemAvailable:", lines, value = TRUE)
    if (length(hit)) {
      kb <- suppressWarnings(as.numeric(gsub("[^0-9]", "", hit[1L])))
      if (is.finite(kb) && kb > 0) return(kb * 1024)
    }
  }
  Inf
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB", "EB")
  k <- max(0L, min(length(units) - 1L, floor(log(max(bytes, 1), 1000))))
  paste(format(signif(bytes / 1000^k, 3L)), units[k + 1L])
}
