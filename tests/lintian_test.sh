#!/bin/bash
# Builds the Debian packages from the build tree with cpack, in a scratch
# directory of its own, and runs lintian on them: any error or warning fails
# (overridden tags, each with its reason in the package, do not). Without
# lintian the test is skipped (exit 77), but in CI, whose set-up installs it,
# it fails.
# Usage: lintian_test.sh BUILD_DIR
set -euo pipefail
build=$1
if ! command -v lintian > /dev/null; then
    if [[ "${CI:-}" == "true" ]]; then
        echo "FAIL: lintian is not installed (scripts/deps.sh installs it)"
        exit 1
    fi
    echo "lintian is not installed: skipped"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" > "$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    echo "FAIL: cpack -G DEB"
    exit 1
fi
packages=("$scratch"/out/*.deb)
if [[ ! -f "${packages[0]}" ]]; then
    echo "FAIL: cpack made no .deb"
    exit 1
fi
# lintian warns that it runs as root; that is no finding about the packages.
status=0
report=$(lintian --fail-on error,warning --display-info "${packages[@]}" 2> "$scratch/lintian.err") || status=$?
[[ -z "$report" ]] || printf '%s\n' "$report"
grep -v 'running with root privileges is not recommended' "$scratch/lintian.err" >&2 || true
if ((status != 0)) || grep -q '^[EW]: ' <<< "$report"; then
    echo "FAIL: lintian found errors or warnings (exit $status)"
    exit 1
fi
echo "lintian: no errors or warnings in $(cd "$scratch/out" && echo *.deb)"
