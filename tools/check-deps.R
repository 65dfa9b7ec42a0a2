# Checks the header dependencies of src/Makevars and src/Makevars.win
# against the sources' #include "..." lines: every object must depend on
# exactly the package headers its source includes, directly or through
# another header. Fails with the lines to add or remove.
# Run from the package root: Rscript tools/check-deps.R
src <- "src"
local_includes <- function(file) {
  lines <- readLines(file, warn = FALSE)
  found <- regmatches(lines, regexec('^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)"', lines))
  unique(vapply(Filter(length, found), `[`, "", 2L))
}
headers <- basename(Sys.glob(file.path(src, "*.h")))
direct <- lapply(setNames(nm = headers), function(h) local_includes(file.path(src, h)))
closure <- function(included) {
  seen <- character()
  while (length(todo <- setdiff(included, seen))) {
    seen <- c(seen, todo)
    included <- unique(c(included, unlist(direct[intersect(todo, headers)], use.names = FALSE)))
  }
  sort(seen)
}
sources <- Sys.glob(file.path(src, "*.cpp"))
objects <- sub("\\.cpp$", ".o", basename(sources))
wanted <- setNames(lapply(sources, function(f) closure(local_includes(f))), objects)
missing_headers <- setdiff(unlist(wanted), headers)
if (length(missing_headers)) {
  stop("included but not in src/: ", paste(missing_headers, collapse = ", "), call. = FALSE)
}

# The prerequisites each object gets from a makefile's rules, $(OBJECTS)
# standing for every object; continuation lines joined.
declared <- function(makefile) {
  text <- paste(readLines(makefile, warn = FALSE), collapse = "\n")
  lines <- strsplit(gsub("\\\\\n", " ", text), "\n")[[1]]
  lines <- sub("#.*", "", lines)
  rules <- grep("^[^=\t]*[^:=]:[^=]", lines, value = TRUE)
  got <- setNames(replicate(length(objects), character(), simplify = FALSE), objects)
  for (rule in rules) {
    parts <- strsplit(rule, ":", fixed = TRUE)[[1]]
    targets <- strsplit(trimws(parts[1]), "[[:space:]]+")[[1]]
    prereqs <- strsplit(trimws(paste(parts[-1], collapse = ":")), "[[:space:]]+")[[1]]
    targets <- unique(unlist(lapply(targets, function(t) if (t == "$(OBJECTS)") objects else t)))
    for (t in intersect(targets, objects)) got[[t]] <- union(got[[t]], intersect(prereqs, headers))
    unknown <- setdiff(grep("\\.o$", targets, value = TRUE), objects)
    if (length(unknown)) got[[".unknown"]] <- c(got[[".unknown"]], unknown)
  }
  got
}

problems <- character()
for (makefile in file.path(src, c("Makevars", "Makevars.win"))) {
  if (!file.exists(makefile)) next
  got <- declared(makefile)
  for (o in objects) {
    add <- setdiff(wanted[[o]], got[[o]])
    drop <- setdiff(got[[o]], wanted[[o]])
    if (length(add)) problems <- c(problems, sprintf("%s: add the line `%s: %s`", makefile, o, paste(add, collapse = " ")))
    if (length(drop)) problems <- c(problems, sprintf("%s: %s does not include %s", makefile, o, paste(drop, collapse = " ")))
  }
  for (o in got[[".unknown"]]) problems <- c(problems, sprintf("%s: %s has no source", makefile, o))
}
if (length(problems)) {
  stop("the header dependencies do not match the #include lines:\n", paste(problems, collapse = "\n"),
       call. = FALSE)
}
cat("header dependencies match the #include lines of", length(sources), "sources\n")
