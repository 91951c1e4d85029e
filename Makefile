# Build, test and run the host. See README.md.
JOBS ?= $(shell nproc)
# The whole-program tests and the repeated runs of the line tests mostly wait on real time-outs,
# not on the CPU: run many at once.
E2E_JOBS ?= 16
# make install PREFIX=... DESTDIR=...
PREFIX ?= /usr/local

.PHONY: all deps build asan tsan fuzz test run clean bench install uninstall package

all: build

deps:
	sh scripts/install-deps

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELLA_WERROR=ON >/dev/null
	cmake --build build -j $(JOBS)

# Unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVELLA_SANITIZE=ON -DCORVELLA_WERROR=ON >/dev/null
	cmake --build build-asan -j $(JOBS)

# The tests that start threads (serial, modem, tty, transfers, the local shell) under
# ThreadSanitizer.
tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELLA_TSAN=ON -DCORVELLA_WERROR=ON >/dev/null
	cmake --build build-tsan -j $(JOBS)

# The fuzz targets (clang's libFuzzer with the sanitizers), in a build tree of their own.
# A long run of one: build-fuzz/fuzz_config -max_total_time=600 fuzz/grown/config fuzz/corpus/config
fuzz: deps
	cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	cmake --build build-fuzz -j $(JOBS)

test: build asan tsan fuzz
	cd build && ctest --output-on-failure -j $(JOBS) --timeout 300 -LE 'e2e|shuffle'
	cd build && ctest --output-on-failure -j $(E2E_JOBS) --timeout 400 -L 'e2e|shuffle'
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 300 -L unit
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) --timeout 300 -L unit
	cd build-fuzz && ctest --output-on-failure -j $(JOBS) --timeout 300

run: build
	cd examples/host && ../../build/corvella

bench: build
	sh bench/run-all

# The list of what make install put in place is kept apart: cpack rewrites install_manifest.txt.
install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"
	cp build/install_manifest.txt build/installed.txt

uninstall:
	DESTDIR="$(DESTDIR)" cmake -DMANIFEST=build/installed.txt -P cmake/uninstall.cmake

# The Debian package corvella_<version>_<arch>.deb, here.
package: build
	cd build && cpack
	cp build/corvella_*.deb .

clean:
	rm -rf build build-asan build-tsan build-fuzz web/node_modules web/public/vendor
