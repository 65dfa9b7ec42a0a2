# Reads valgrind memcheck logs and fails on any error, or any definitely or
# indirectly lost block, whose stack passes through the package's library.
# R's own reports (its allocator's "possibly lost" blocks and the like) are
# counted and shown, not failed on. Usage: Rscript valgrind-report.R LOG...
logs <- commandArgs(trailingOnly = TRUE)
stopifnot(length(logs) > 0L, all(file.exists(logs)))
ours <- "Trellisk\\.so|/Trellisk/|entry\\.cpp|generators\\.cpp|samplers?\\.cpp|estimate\\.cpp"
kinds <- "^(Invalid (read|write|free)|Conditional jump|Use of uninitialised|Syscall param|Mismatched free|Source and destination overlap|Argument .* of function|.* bytes in .* blocks are (definitely|indirectly) lost)"
failed <- FALSE
summaries <- 0L
for (log in logs) {
  lines <- sub("^==[0-9]+== ?", "", readLines(log, warn = FALSE))
  # A process that R forked to run a command ends its log at the exec.
  if (!any(grepl("^ERROR SUMMARY", lines)) && !any(grepl(kinds, lines))) next
  summaries <- summaries + 1L
  starts <- grep(kinds, lines)
  blocks <- lapply(starts, function(s) {
    end <- s
    while (end < length(lines) && nzchar(lines[end + 1L])) end <- end + 1L
    lines[s:end]
  })
  mine <- Filter(function(b) any(grepl(ours, b)), blocks)
  errors <- grep("^ERROR SUMMARY", lines, value = TRUE)
  definite <- grep("definitely lost:", lines, value = TRUE)
  cat(sprintf("%s: %s; %s; %d report(s) through the package\n", basename(log),
              sub(" \\(suppressed.*", "", tail(errors, 1)), trimws(tail(definite, 1)), length(mine)))
  for (b in mine) cat(b, "", sep = "\n")
  if (length(mine) || !length(errors)) failed <- TRUE
}
if (summaries == 0L) {
  cat("no valgrind summary in", logs, "\n")
  failed <- TRUE
}
quit(status = if (failed) 1L else 0L)
