#!/bin/bash
# Sets up, builds and runs the whole test suite. With CI=true, first: the suite
# under AddressSanitizer + UndefinedBehaviorSanitizer (the package tests left
# out: they build the packages with their own flags, the same as in the normal
# pass), every fuzz target for about 20 seconds, the end-to-end tests with every
# probe run under valgrind, and a Release build (whose optimiser draws warnings
# of its own) with its unit tests. Then the normal build and its whole suite,
# the lab included: ctest's summary is the last thing printed before that
# stage's duration. Each stage prints its duration when it ends.
# Where the lab can run (root, qemu and debootstrap), its guest image is built
# in the background from the start, while the other stages run; its output is
# in build/lab-image.log.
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

stage_name=""
stage_start=0
# Ends the stage before (printing its duration) and announces the next.
stage() {
  local now=$SECONDS
  [[ -z "$stage_name" ]] || echo "== $stage_name: $((now - stage_start)) s"
  stage_name="$1"
  stage_start=$now
  [[ -z "$stage_name" ]] || echo "== $stage_name"
}
trap '[[ -z "$stage_name" ]] || echo "== $stage_name: ended after $((SECONDS - stage_start)) s"' EXIT

image_pid=""
if ((EUID == 0)) && command -v qemu-system-x86_64 > /dev/null && command -v debootstrap > /dev/null; then
  mkdir -p build
  bash tests/lab/build-image.sh > build/lab-image.log 2>&1 &
  image_pid=$!
fi
# The lab's scenarios need the image: waits for its build and fails with its log when it failed.
wait_for_lab_image() {
  [[ -n "$image_pid" ]] || return 0
  local status=0 waited=$SECONDS
  wait "$image_pid" || status=$?
  image_pid=""
  echo "== lab image ready (waited $((SECONDS - waited)) s)"
  if ((status != 0)); then
    echo "the lab's image could not be built; build/lab-image.log:" >&2
    tail -n 40 build/lab-image.log >&2
    exit 1
  fi
}

if [[ "${CI:-}" == "true" ]]; then
  stage "sanitizer build (ASan + UBSan)"
  cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON -DQUORVEL_BENCH=OFF "${suite[@]}" \
    > /dev/null
  cmake --build build-sanitize
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure -LE 'lab|package'

  stage "fuzz targets (20 s each)"
  bash scripts/fuzz.sh 20

  stage "end-to-end tests under valgrind"
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BENCH=ON "${suite[@]}" > /dev/null
  cmake --build build
  QUORVEL_PROBE_WRAPPER="$PWD/scripts/valgrind-probe.sh" ctest --test-dir build -L e2e --output-on-failure

  stage "Release build (warnings as errors) and its unit tests"
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON "${suite[@]}" > /dev/null
  cmake --build build-release
  ctest --test-dir build-release -L unit --output-on-failure
fi

stage "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BENCH=ON "${suite[@]}" > /dev/null
cmake --build build
wait_for_lab_image
stage "tests"
ctest --test-dir build --output-on-failure
stage ""
