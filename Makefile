# Set-up, build, tests and checks. Every target installs what it lacks.
#   make test   install dependencies, build and install osmirR, run all tests
#   make demo   the main job
#   make check  R CMD build (with the vignette) and R CMD check --no-manual
#   make vignette  rebuild the vignette shipped in inst/doc (and its index in
#                  build/), which installations from this tree carry
#   make valgrind  the test suite and every kind of entry call under valgrind;
#                  fails on memory errors and definite leaks
#   make sanitize  the test suite built with the address and UB sanitizers
#   make tsan   the threaded paths built with the thread sanitizer
#   make bench  benchmark against e1071 and kernlab, and the thread scaling
#               of training and prediction, into bench/ (BENCH_QUICK=1: a
#               short run; BENCH_LONG=1: the scaling series goes on to a
#               million rows, osmirR alone beyond 100k)
R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/.lib
STAMP   := $(LIB)/.stamps
export R_LIBS := $(LIB)
export R_MAKEVARS_USER := $(CURDIR)/tools/dev-makevars
# osmirR's sources compile in parallel, one job per core (JOBS=1: one at a
# time); a build on one core takes minutes.
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

PKG_FILES := DESCRIPTION NAMESPACE \
             $(wildcard R/*.R demo/* man/*.Rd inst/doc/* build/vignette.rds) \
             $(shell find src -name '*.cpp' -o -name '*.h' -o -name 'Makevars*')

.PHONY: all deps install test demo check vignette valgrind sanitize tsan bench clean

all: install

# Dependencies in three steps, so that the main job does not wait for the
# test suite's frameworks: the build needs osmirR's Imports and LinkingTo,
# the demo adds its data, and the tests, checks and benchmarks add every
# package of Suggests (all of them, so that no test is skipped).
$(STAMP)/deps-build: tools/install-deps.R DESCRIPTION
	@mkdir -p $(STAMP)
	$(RSCRIPT) tools/install-deps.R $(LIB) --fields=Imports,LinkingTo
	@touch $@

$(STAMP)/deps-demo: $(STAMP)/deps-build
	$(RSCRIPT) tools/install-deps.R $(LIB) mlbench MASS
	@touch $@

$(STAMP)/deps: $(STAMP)/deps-build
	$(RSCRIPT) tools/install-deps.R $(LIB) --fields=Suggests
	@touch $@

deps: $(STAMP)/deps

$(STAMP)/install: $(STAMP)/deps-build $(PKG_FILES)
	MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --preclean --library=$(LIB) .
	@touch $@

install: $(STAMP)/install

test: deps install
	$(RSCRIPT) tools/run-tests.R $(LIB)

demo: install $(STAMP)/deps-demo
	$(RSCRIPT) demo/main.R

# The vignette needs pandoc, a system package. Objects left in src by a
# sanitizer build would be linked into the vignette's build of the package,
# so they go first.
check: deps
	command -v pandoc >/dev/null || DEBIAN_FRONTEND=noninteractive \
	  apt-get install -y --no-install-recommends pandoc
	rm -rf .check && mkdir -p .check
	find src \( -name '*.o' -o -name '*.so' \) -delete
	cd .check && R_MAKEVARS_USER= MAKEFLAGS=-j$(JOBS) $(R) CMD build ..
	cd .check && R_MAKEVARS_USER= MAKEFLAGS=-j$(JOBS) _R_CHECK_FORCE_SUGGESTS_=false \
	  $(R) CMD check --no-manual osmirR_*.tar.gz
	@if grep -E '^(\* .*\.\.\. )?(ERROR|WARNING)' .check/osmirR.Rcheck/00check.log; then \
	  echo "R CMD check reported an ERROR or WARNING"; exit 1; fi

# The built vignette ships in inst/doc, its index in build/vignette.rds, so
# that R CMD INSTALL of this tree installs it (vignette("osmirR")) without
# knitr, rmarkdown or pandoc, which the main job does not need. After a
# change to vignettes/ or to what the vignette shows, `make vignette` builds
# it again, as R CMD build does, and copies the result here.
vignette: deps
	command -v pandoc >/dev/null || DEBIAN_FRONTEND=noninteractive \
	  apt-get install -y --no-install-recommends pandoc
	rm -rf .check/vignette && mkdir -p .check/vignette
	find src \( -name '*.o' -o -name '*.so' \) -delete
	cd .check/vignette && R_MAKEVARS_USER= MAKEFLAGS=-j$(JOBS) $(R) CMD build ../..
	cd .check/vignette && tar xzf osmirR_*.tar.gz osmirR/inst/doc osmirR/build/vignette.rds
	rm -rf inst/doc && mkdir -p inst build
	cp -r .check/vignette/osmirR/inst/doc inst/doc
	cp .check/vignette/osmirR/build/vignette.rds build/vignette.rds

# Under valgrind: the test suite, one file per process and several at once
# (VALGRIND_JOBS), then every kind of entry call in one process.
valgrind: deps install
	bash tools/valgrind-tests.sh

sanitize: deps
	MAKEFLAGS=-j$(JOBS) bash tools/sanitize.sh

tsan: deps
	MAKEFLAGS=-j$(JOBS) bash tools/tsan.sh

bench: deps install
	$(RSCRIPT) tools/install-deps.R $(LIB) kernlab mlbench e1071 callr
	BENCH_QUICK=$(BENCH_QUICK) BENCH_LONG=$(BENCH_LONG) $(RSCRIPT) bench/run.R
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/classes.R
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/continue.R
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/stream.R
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/threads.R
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/threads-jobs.R
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/memory.R
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/predict.R
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/cascade.R
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/regression.R
	$(RSCRIPT) tools/install-deps.R $(LIB) SparseM LiblineaR janeaustenr
	BENCH_QUICK=$(BENCH_QUICK) $(RSCRIPT) bench/sparse.R

clean:
	rm -rf .lib .check src/*.o src/*/*.o src/*.so
