# Set-up, build and checks for Trellisk. Everything installs into the
# project-local library .lib/, so nothing outside the checkout is touched.
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
export R_LIBS := $(LIB)
export R_LIBS_USER := $(LIB)

PKG_SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R) $(wildcard src/*.cpp src/*.h src/Makevars*)
STAMP := $(LIB)/Trellisk/DESCRIPTION

.PHONY: all deps install demo test bench docs check check-deps check-fma check-memory check-sanitizers clean

all: install

deps:
	@$(RSCRIPT) tools/deps.R $(LIB) Rcpp evd lmom testthat

$(STAMP): $(PKG_SOURCES)
	@$(MAKE) --no-print-directory deps
	MAKEFLAGS=-j2 $(R) CMD INSTALL --no-multiarch --preclean --library=$(LIB) .
	@touch $(STAMP)

install: $(STAMP)

demo: install
	$(RSCRIPT) tools/demo.R

test: install check-fma check-deps
	$(RSCRIPT) tools/run-tests.R

# Every object depends in src/Makevars (and Makevars.win) on the headers its
# source includes, so that an edit of a header recompiles it.
check-deps:
	@$(RSCRIPT) tools/check-deps.R

# No multiply-add may be fused, even where the compiler is told it may use
# FMA instructions: compile every source with -mfma and look for one.
check-fma: deps
	@$(RSCRIPT) tools/check-fma.R

# The test suite under valgrind memcheck, the fuzz in process and the leak
# loops shortened, gctorture left to make test; fails on any memory error or
# lost block of the library.
VALGRIND_LOG := $(LIB)/valgrind
# The R layer's tests add R code only over what the library's tests cover,
# and valgrind's emulation computes R's long-double sums in double
# precision, which moves their last digits.
MEMCHECK_EXCLUDE := ^r-
check-memory: install
	rm -rf $(VALGRIND_LOG) && mkdir -p $(VALGRIND_LOG)
	TRELLISK_FUZZ_IN_PROCESS=1 TRELLISK_FUZZ_CALLS=250 TRELLISK_LEAK_REPEATS=200 TRELLISK_UNDER_VALGRIND=1 \
	  TRELLISK_TEST_EXCLUDE="$(MEMCHECK_EXCLUDE)" \
	  $(R) -d "valgrind --tool=memcheck --leak-check=full --num-callers=40 --track-origins=yes \
	  --log-file=$(VALGRIND_LOG)/memcheck-%p.log" --vanilla -f tools/run-tests.R
	$(RSCRIPT) tools/valgrind-report.R $(VALGRIND_LOG)/memcheck-*.log

# The test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (installed into a temporary library).
check-sanitizers: deps
	$(RSCRIPT) tools/check-sanitizers.R $(LIB)

bench: install
	@$(RSCRIPT) tools/deps.R $(LIB) bench
	$(RSCRIPT) bench/run.R

docs: deps
	@$(RSCRIPT) tools/deps.R $(LIB) roxygen2
	$(RSCRIPT) -e 'roxygen2::roxygenise()'

check: deps
	rm -rf check && mkdir -p check
	cd check && $(R) CMD build .. && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --as-cran --no-manual Trellisk_*.tar.gz

clean:
	rm -rf check src/*.o src/*.so
