# The two commands a newcomer needs: `make test` and `make run`.
MAKEFLAGS += --no-print-directory
CONFIG ?= config.txt
JOBS ?= $(shell nproc)
CMAKE ?= cmake
PREFIX ?= /usr/local

.PHONY: all build build-deps build-test test test-debug test-e2e test-tsan test-asan test-fuzz fuzz bench bench-archive bench-gallery run demo gallery-screenshot clean deps \
	install uninstall soak-ledger

all: build

# Installs what building needs when it is missing (as root, or through sudo), then builds.
build: build-deps
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=Release -DGAGFETCH_TESTS=OFF >/dev/null
	$(CMAKE) --build build -j $(JOBS)

build-deps:
	scripts/install-deps --build

deps:
	scripts/install-deps

# Every test: the warnings-as-errors build runs the unit tests; the ThreadSanitizer and
# AddressSanitizer+UBSan builds run the unit tests and the end-to-end suite. The end-to-end
# tests mostly wait on the network and the pacing, so more of them run at once than there are
# cores (E2E_JOBS).
E2E_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
test: deps
	$(MAKE) test-debug test-tsan test-asan test-fuzz

test-debug: build-test
	cd build-test && ctest --output-on-failure -j $(JOBS) -E '^e2e[.]'

# The end-to-end suite against the warnings-as-errors build alone: the quick round while working.
test-e2e: build-test
	cd build-test && ctest --output-on-failure -j $(E2E_JOBS) -R '^e2e[.]'

build-test:
	$(CMAKE) -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGAGFETCH_WERROR=ON >/dev/null
	$(CMAKE) --build build-test -j $(JOBS)

test-tsan:
	CXX=clang++ $(CMAKE) -S . -B build-tsan -DGAGFETCH_SANITIZE=thread -DGAGFETCH_WERROR=ON >/dev/null
	$(CMAKE) --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1" ctest --output-on-failure -j $(E2E_JOBS)

test-asan:
	CXX=clang++ $(CMAKE) -S . -B build-asan -DGAGFETCH_SANITIZE=address -DGAGFETCH_WERROR=ON >/dev/null
	$(CMAKE) --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" ctest --output-on-failure -j $(E2E_JOBS)

# The fuzz targets for a short bounded time each (ASan and UBSan); `make fuzz` runs them longer.
FUZZ_SECONDS ?= 30
test-fuzz:
	CXX=clang++ $(CMAKE) -S . -B build-fuzz -DGAGFETCH_FUZZ=ON -DGAGFETCH_TESTS=OFF -DGAGFETCH_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	$(CMAKE) --build build-fuzz -j $(JOBS)
	cd build-fuzz && ASAN_OPTIONS="detect_leaks=1" ctest --output-on-failure -j $(JOBS)

fuzz:
	$(MAKE) test-fuzz FUZZ_SECONDS=600

# The first time: the example configuration (the hot feed, a question after each page) with
# its download folder.
run: build
	@if [ ! -e "$(CONFIG)" ]; then \
	  cp config.example.txt "$(CONFIG)" && mkdir -p downloads && \
	  echo "Copied config.example.txt to $(CONFIG): the hot feed, saved into downloads/, with a question after each page (s stops)." && \
	  echo "Edit $(CONFIG) to choose your request; man ./doc/gagfetch.1 describes every key."; \
	fi
	build/gagfetch -c "$(CONFIG)"

# The program, its manual page, the example configuration and the systemd user units under
# $(PREFIX) (DESTDIR honoured, as `cmake --install build` does); `make uninstall` removes what
# it wrote.
install: build
	DESTDIR="$(DESTDIR)" $(CMAKE) --install build --prefix "$(PREFIX)"

uninstall:
	DESTDIR="$(DESTDIR)" $(CMAKE) -DMANIFEST="$(CURDIR)/build/install_manifest.txt" -P cmake/uninstall.cmake

# Many seeded random stories of cut-short runs against one archive (see
# tests/e2e/test_ledger_stories.py); a failing story prints its seed, and SEED=<seed> STORIES=1
# plays it again.
STORIES ?= 500
STORY_JOBS ?= 4
soak-ledger:
	$(CMAKE) -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGAGFETCH_WERROR=ON >/dev/null
	$(CMAKE) --build build-test -j $(JOBS) --target gagfetch
	cd tests/e2e && GAGFETCH_BIN=$(CURDIR)/build-test/gagfetch GAGFETCH_STORIES=$(STORIES) \
	  GAGFETCH_STORY_JOBS=$(STORY_JOBS) $(if $(SEED),GAGFETCH_SEED=$(SEED)) python3 -m unittest -v test_ledger_stories

# The saver benchmark against curl, over nginx on loopback (see doc/BENCHMARKS.md).
bench: build
	scripts/install-deps --bench
	python3 bench/run_bench.py $(BENCH_ARGS)

# What an archive of 1,000,000 media of other folders costs a run's start-up and memory.
bench-archive: build
	scripts/install-deps --bench
	python3 bench/archive_startup.py $(BENCH_ARGS)

# A gallery refresh with nothing new over 100,000 media, and thumbnails per CPU second, on a
# Release build without the tests.
bench-gallery:
	scripts/install-deps --bench
	$(CMAKE) -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DGAGFETCH_TESTS=OFF >/dev/null
	$(CMAKE) --build build-rel -j $(JOBS) --target gagfetch
	python3 bench/gallery.py $(BENCH_ARGS)

# Whole runs against the test suite's fake service with small made-up feeds, recorded into an
# archive whose gallery it builds; the last line is the gallery's address.
demo: build
	python3 scripts/demo.py

# doc/gallery.png, the picture in the README: the first request page of the demo's gallery in
# headless Chromium (scripts/install-deps installs it), 1200x900.
gallery-screenshot: demo
	python3 scripts/gallery_screenshot.py demo-output/gallery doc/gallery.png

clean:
	rm -rf build build-test build-rel build-tsan build-asan build-fuzz demo-output bench-work
