# Set-up, build, tests and checks. Every target installs what it lacks.
#   make test   install dependencies, build and install osmirR, run all tests
#   make demo   the main job
#   make check  R CMD build (with the vignette) and R CMD check --no-manual
#   make valgrind  the test suite and every kind of entry call under valgrind;
#                  fails on memory errors and definite leaks
#   make sanitize  the test suite built with the address and UB sanitizers
#   make tsan   the threaded paths built with the thread sanitizer
#   make bench  benchmark against e1071 and kernlab, and the thread scaling
#               of training and prediction, into bench/ (BENCH_QUICK=1: a
#               short run)
R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/.lib
STAMP   := $(LIB)/.stamps
export R_LIBS := $(LIB)
export R_MAKEVARS_USER := $(CURDIR)/tools/dev-makevars

PKG_FILES := DESCRIPTION NAMESPACE $(wildcard R/*.R demo/* man/*.Rd) \
             $(shell find src -name '*.cpp' -o -name '*.h' -o -name 'Makevars*')

.PHONY: all deps install test demo check valgrind sanitize tsan bench clean

all: install

$(STAMP)/deps: tools/install-deps.R DESCRIPTION
	@mkdir -p $(STAMP)
	$(RSCRIPT) tools/install-deps.R $(LIB) Rcpp testthat xml2 e1071 callr MASS future future.apply \
	  Matrix SparseM knitr rmarkdown caret recipes rsample parsnip dials tune workflows yardstick \
	  progressr
	@touch $@

deps: $(STAMP)/deps

$(STAMP)/install: $(STAMP)/deps $(PKG_FILES)
	$(R) CMD INSTALL --preclean --library=$(LIB) .
	@touch $@

install: $(STAMP)/install

test: install
	$(RSCRIPT) tools/run-tests.R $(LIB)

demo: install
	$(RSCRIPT) demo/main.R

# The vignette needs pandoc, a system package. Objects left in src by a
# sanitizer build would be linked into the vignette's build of the package,
# so they go first.
check: deps
	command -v pandoc >/dev/null || DEBIAN_FRONTEND=noninteractive \
	  apt-get install -y --no-install-recommends pandoc
	rm -rf .check && mkdir -p .check
	find src \( -name '*.o' -o -name '*.so' \) -delete
	cd .check && R_MAKEVARS_USER= $(R) CMD build ..
	cd .check && R_MAKEVARS_USER= _R_CHECK_FORCE_SUGGESTS_=false \
	  $(R) CMD check --no-manual osmirR_*.tar.gz
	@if grep -E '^(\* .*\.\.\. )?(ERROR|WARNING)' .check/osmirR.Rcheck/00check.log; then \
	  echo "R CMD check reported an ERROR or WARNING"; exit 1; fi

# Under valgrind: the test suite, one file per process and several at once
# (VALGRIND_JOBS), then every kind of entry call in one process.
valgrind: install
	bash tools/valgrind-tests.sh

sanitize: deps
	bash tools/sanitize.sh

tsan: deps
	bash tools/tsan.sh

bench: install
	$(RSCRIPT) tools/install-deps.R $(LIB) kernlab mlbench e1071 callr
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/run.R
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/classes.R
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/continue.R
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/stream.R
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/threads.R
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/predict.R
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/cascade.R
	$(RSCRIPT) tools/install-deps.R $(LIB) SparseM LiblineaR janeaustenr
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/sparse.R

clean:
	rm -rf .lib .check src/*.o src/*/*.o src/*.so
