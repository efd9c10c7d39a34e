#!/bin/bash
# Sets up, builds and runs the whole test suite. With CI=true, first: the suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, every fuzz target for
# about 20 seconds, the end-to-end tests with every probe run under valgrind,
# and a Release build (whose optimiser draws warnings of its own) with its unit
# tests. The last thing printed is ctest's summary of the normal build.
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL set the compile jobs and
# the tests run at once (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
# Warnings are errors here; the rest is spelled out so that a tree configured
# otherwise before gets the whole suite.
suite=(-DQUORVEL_WERROR=ON -DQUORVEL_TESTS=ON -DQUORVEL_MANPAGES=ON)

if [[ "${CI:-}" == "true" ]]; then
  echo "== sanitizer build (ASan + UBSan)"
  cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON -DQUORVEL_BENCH=OFF "${suite[@]}" \
    > /dev/null
  cmake --build build-sanitize
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure -LE lab

  echo "== fuzz targets (20 s each)"
  bash scripts/fuzz.sh 20

  echo "== end-to-end tests under valgrind"
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BENCH=ON "${suite[@]}" > /dev/null
  cmake --build build
  QUORVEL_PROBE_WRAPPER="$PWD/scripts/valgrind-probe.sh" ctest --test-dir build -L e2e --output-on-failure

  echo "== Release build (warnings as errors) and its unit tests"
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON "${suite[@]}" > /dev/null
  cmake --build build-release
  ctest --test-dir build-release -L unit --output-on-failure
fi

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BENCH=ON "${suite[@]}" > /dev/null
cmake --build build
ctest --test-dir build --output-on-failure
