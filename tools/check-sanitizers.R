# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer
# into a temporary library and runs the test suite against it. R itself is
# not built with the sanitizers, so their runtime is preloaded into R, and
# leak detection is off: R keeps much of its memory to the end on purpose.
# Allocations too large for any machine must come back as NULL, as from
# malloc(), so that R reports its own "cannot allocate" error.
# Usage: Rscript tools/check-sanitizers.R PROJECT_LIBRARY
args <- commandArgs(trailingOnly = TRUE)
project_lib <- normalizePath(args[1])
cxx <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"), stdout = TRUE)
cxx <- strsplit(cxx, " ")[[1]][1]
asan <- system2(cxx, "-print-file-name=libasan.so", stdout = TRUE)
ubsan <- system2(cxx, "-print-file-name=libubsan.so", stdout = TRUE)
if (!file.exists(asan) || !file.exists(ubsan)) {
  cat("no sanitizer runtime found for", cxx, "\n")
  quit(status = 1L)
}
work <- tempfile("sanitizers-")
dir.create(file.path(work, "lib"), recursive = TRUE)
makevars <- file.path(work, "Makevars")
flags <- "-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all"
writeLines(c(paste("CXXFLAGS =", flags), paste("CXX17FLAGS =", flags),
             "LDFLAGS = -fsanitize=address,undefined"), makevars)
r <- file.path(R.home("bin"), "R")
env <- c(paste0("R_MAKEVARS_USER=", shQuote(makevars)),
         paste0("R_LIBS=", shQuote(project_lib)))
# Built from a copy, so that no sanitized object is left in src/.
source_copy <- file.path(work, "Trellisk")
dir.create(source_copy)
file.copy(c("DESCRIPTION", "NAMESPACE", "R", "src"), source_copy, recursive = TRUE)
unlink(Sys.glob(file.path(source_copy, "src", c("*.o", "*.so"))))
status <- system2(r, c("CMD", "INSTALL", "--no-test-load", "--no-multiarch",
                       paste0("--library=", file.path(work, "lib")), source_copy), env = env)
if (status != 0L) quit(status = status)
run_env <- c(paste0("LD_PRELOAD=", shQuote(paste(normalizePath(c(asan, ubsan)), collapse = " "))),
             "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allow_user_segv_handler=1:allocator_may_return_null=1",
             "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1", "TRELLISK_SANITIZED=1",
             paste0("R_LIBS=", shQuote(paste(file.path(work, "lib"), project_lib, sep = .Platform$path.sep))))
status <- system2(file.path(R.home("bin"), "Rscript"), "tools/run-tests.R", env = run_env)
unlink(work, recursive = TRUE)
quit(status = status)
