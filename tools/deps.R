# Installs into the project-local library whatever the given packages need
# and R cannot already find. Packages come from R's configured repository;
# where none is configured, Debian's r-cran-* packages are tried instead.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
wanted <- args[-1]
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
.libPaths(c(lib, .libPaths()))
missing <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing) == 0L) quit(status = 0L)

repos <- getOption("repos")
configured <- length(repos) > 0L && !all(repos %in% c("", "@CRAN@"))
if (configured) {
  message("Installing into ", lib, ": ", paste(missing, collapse = ", "))
  install.packages(missing, lib = lib, repos = repos,
                   Ncpus = max(1L, min(4L, parallel::detectCores(), na.rm = TRUE)))
} else if (nzchar(Sys.which("apt-get"))) {
  debs <- paste0("r-cran-", tolower(missing))
  message("No CRAN repository is configured; trying Debian packages: ",
          paste(debs, collapse = " "))
  system2("apt-get", c("install", "-y", debs))
} else {
  stop("no package repository is configured: set options(repos = ...) ",
       "or install ", paste(missing, collapse = ", "), " by hand", call. = FALSE)
}
still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
if (length(still) > 0L) {
  stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
}
