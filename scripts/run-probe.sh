#!/bin/bash
# Sets up, builds and runs probe_sockets on this host, passing on every argument
# (e.g. -w 1000 -c 1500). Installs only what the build needs and configures
# without tests, benchmarks and manual pages, in a build tree of its own
# (build-probe), so that the options of the full build in build/ stay as they
# are. Prints the probe's status line; exits with its status.
# CMAKE_BUILD_PARALLEL_LEVEL sets the compile jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake -S . -B build-probe -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF \
  -DQUORVEL_MANPAGES=OFF > /dev/null
cmake --build build-probe --target probe_sockets > /dev/null
exec build-probe/probe_sockets "$@"
