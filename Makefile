# Top-level entry points. `make test` and `make demo` install what is missing,
# configure, build and run; nothing else has to be set up by hand.
BUILD        ?= build
NATIVE_BUILD ?= build-native
JOBS         ?= $(shell nproc)
CTEST_JOBS   ?= $(shell n=$$(nproc); [ $$n -gt 8 ] && echo 8 || echo $$n)
FUZZ_SECONDS ?= 600
SOAK_SECONDS ?= 60
N            ?= 30

TOOLCHAIN := $(CURDIR)/cmake/mingw-w64-x86_64.cmake
WINE_ENV  := $(CURDIR)/cmake/wine-env.sh

.PHONY: all prereqs configure build native test test-wine test-native test-repeat demo demo-build package bench fuzz soak clean

all: build

prereqs:
	@bash cmake/prereqs.sh

configure: prereqs
	@cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=$(TOOLCHAIN) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

native: prereqs
	@cmake -S . -B $(NATIVE_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(NATIVE_BUILD) -j$(JOBS)

test-native: native
	@ctest --test-dir $(NATIVE_BUILD) --output-on-failure -j$(CTEST_JOBS)

# The wineserver is started persistent and warmed up with its output on
# /dev/null before ctest; it is always ended again, also when a test fails.
# No test is retried: one that fails now and then is a fault to mend.
test-wine: build
	@bash $(WINE_ENV) start $(BUILD)
	@rc=0; ctest --test-dir $(BUILD) --output-on-failure -j$(CTEST_JOBS) --timeout 300 || rc=$$?; \
	  bash $(WINE_ENV) stop $(BUILD); exit $$rc

# The Wine suite N times in a row (make test-repeat N=30), without retry; a
# summary of the failures of each run in $(BUILD)/test-repeat/summary.txt.
test-repeat: build
	@bash cmake/test-repeat.sh $(BUILD) $(N) $(CTEST_JOBS)

test: test-native test-wine

# The demo builds only what its job needs: the DLL, the host tool, the test
# engine and the print job.
demo-build: configure
	@cmake --build $(BUILD) -j$(JOBS) --target GXClnRD gxhost GXClnt gx_demo_job

# make demo MODE=forked: the same job through a forked client.
MODE ?= inproc
demo: demo-build
	@MODE=$(MODE) bash tools/demo.sh $(BUILD)

# The release packages (ZIP, MSI, their SHA-256 files) in $(BUILD)/package;
# SIGN_CERT=cert.pem SIGN_KEY=key.pem signs the DLL, the host tool and the MSI.
package: configure
	@JOBS=$(JOBS) SIGN_CERT="$(SIGN_CERT)" SIGN_KEY="$(SIGN_KEY)" SIGN_PASS_FILE="$(SIGN_PASS_FILE)" \
	  SIGN_TIMESTAMP="$(SIGN_TIMESTAMP)" bash packaging/package.sh $(BUILD)

bench: build
	@bash bench/run.sh $(BUILD) $(BENCH_ARGS)

fuzz: native
	@bash tests/native/fuzz.sh $(NATIVE_BUILD) $(FUZZ_SECONDS)

# The full reliability suite and the whole fault-injection sweep (minutes);
# docs/reliability.md shows their figures.
soak: build
	@rc=0; bash tests/reliability/soak.sh $(BUILD) $(SOAK_SECONDS) || rc=$$?; \
	  bash tests/inject/sweep.sh $(BUILD) || rc=$$?; exit $$rc

clean:
	-@bash $(WINE_ENV) stop $(BUILD) 2>/dev/null
	rm -rf $(BUILD) $(NATIVE_BUILD)
