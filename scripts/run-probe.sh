#!/bin/bash
# Sets up, builds and runs probe_sockets on this host, passing on every argument
# (e.g. -w 1000 -c 1500). Prints the probe's status line; exits with its status.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$(nproc)" --target probe_sockets > /dev/null
exec build/probe_sockets "$@"
