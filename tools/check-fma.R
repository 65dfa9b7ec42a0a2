# Compiles each library source to assembly with FMA instructions enabled
# and fails if any fused multiply-add was emitted.
cxx <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX17"), stdout = TRUE)
cxx <- strsplit(trimws(cxx[length(cxx)]), "[[:space:]]+")[[1]]
rcpp <- system.file("include", package = "Rcpp")
includes <- c(paste0("-I", R.home("include")), paste0("-I", rcpp))
bad <- character()
for (src in Sys.glob("src/*.cpp")) {
  out <- tempfile(fileext = ".s")
  status <- system2(cxx[1], c(cxx[-1], "-O3", "-mfma", "-ffp-contract=fast", includes,
                              "-fopenmp", "-S", src, "-o", out))
  if (status != 0) stop("could not compile ", src, call. = FALSE)
  if (any(grepl("vfn?m(add|sub)", readLines(out)))) bad <- c(bad, src)
}
if (length(bad)) stop("fused multiply-add emitted in: ", paste(bad, collapse = ", "), call. = FALSE)
cat("no fused multiply-add in", length(Sys.glob("src/*.cpp")), "sources\n")
