# Compiles each library source to assembly with FMA instructions enabled
# and fails if any fused multiply-add was emitted.
cxx <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX17"), stdout = TRUE)
cxx <- strsplit(trimws(cxx[length(cxx)]), "[[:space:]]+")[[1]]
rcpp <- system.file("include", package = "Rcpp")
includes <- c(paste0("-I", R.home("include")), paste0("-I", rcpp))
# Two sources at a time (as make test runs its files), each compiler its own
# process.
jobs <- suppressWarnings(as.integer(Sys.getenv("TRELLISK_TEST_JOBS", "2")))
if (is.na(jobs) || jobs < 1L || .Platform$OS.type != "unix") jobs <- 1L
sources <- Sys.glob("src/*.cpp")
fused <- parallel::mclapply(sources, function(src) {
  out <- tempfile(fileext = ".s")
  status <- system2(cxx[1], c(cxx[-1], "-O3", "-mfma", "-ffp-contract=fast", includes,
                              "-fopenmp", "-S", src, "-o", out))
  if (status != 0) return(NA)
  any(grepl("vfn?m(add|sub)", readLines(out)))
}, mc.cores = jobs, mc.preschedule = FALSE)
failed <- !vapply(fused, is.logical, NA) | vapply(fused, function(f) isTRUE(is.na(f)), NA)
if (any(failed)) stop("could not compile ", paste(sources[failed], collapse = ", "), call. = FALSE)
bad <- sources[vapply(fused, isTRUE, NA)]
if (length(bad)) stop("fused multiply-add emitted in: ", paste(bad, collapse = ", "), call. = FALSE)
cat("no fused multiply-add in", length(Sys.glob("src/*.cpp")), "sources\n")
