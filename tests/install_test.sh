#!/bin/bash
# cmake --install of the build tree into scratch roots: every probe lands in
# the plugin directory under the chosen prefix, executable and not stripped;
# --strip strips; manual pages, README and changelog land beside, each page
# naming where its probe is installed under this prefix; each installed probe
# runs and prints its version line; the scheduler files name the probes there.
# Usage: install_test.sh BUILD_DIR VERSION MANPAGES(ON/OFF) PLUGIN_DIR PROBE...
# PLUGIN_DIR is QUORVEL_PLUGIN_DIR: absolute, or relative to the prefix.
set -euo pipefail
build=$1 version=$2 manpages=$3 plugin_dir=$4
shift 4
probes=("$@")
# shellcheck source=tests/package_checks.sh
source "$(dirname "$0")/package_checks.sh"

prefix=/opt/quorvel-install-test
DESTDIR="$scratch/plain" cmake --install "$build" --prefix "$prefix" > "$scratch/plain.log"
DESTDIR="$scratch/stripped" cmake --install "$build" --prefix "$prefix" --strip > "$scratch/stripped.log"

root="$scratch/plain$prefix"
if [[ "$plugin_dir" == /* ]]; then
    plugins="$plugin_dir"
else
    plugins="$prefix/$plugin_dir"
fi
for doc in README.md NEWS copyright changelog.gz; do
    [[ -f "$root/share/doc/quorvel/$doc" ]] || fail "$doc not installed to share/doc/quorvel"
done
for probe in "${probes[@]}"; do
    installed="$scratch/plain$plugins/$probe"
    if [[ ! -x "$installed" ]]; then
        fail "$probe not installed as an executable in $plugins"
        continue
    fi
    # A plain install keeps the symbol table; only --strip removes it.
    if ! file -b "$installed" | grep -q 'not stripped'; then
        fail "$probe stripped by a plain install: $(file -b "$installed")"
    fi
    stripped="$scratch/stripped$plugins/$probe"
    if ! file -b "$stripped" | grep -q ', stripped'; then
        fail "$probe not stripped by --strip: $(file -b "$stripped")"
    fi
    expect_version_line installed "$probe" "$installed" "$version"
    if [[ "$manpages" == ON ]]; then
        page="$root/share/man/man1/$probe.1.gz"
        if [[ ! -f "$page" ]]; then
            fail "$probe.1.gz not installed to share/man/man1"
        elif ! grep -qxF ".IR $plugins/$probe ;" <<< "$(zcat "$page")"; then
            fail "$probe.1 does not say the probe is installed as $plugins/$probe"
        fi
    fi
done
# The scheduler files of an install outside the schedulers' plugin directory
# name the probes where this install put them, and nothing of it is active
# below /etc: the Nagios definitions lie beside the examples.
[[ ! -e "$scratch/plain/etc" ]] || fail "an install below $prefix wrote to /etc: $(find "$scratch/plain/etc" -type f)"
examples="$root/share/doc/quorvel/examples"
for file in "$root/share/icinga2/include/plugins-contrib.d/quorvel.conf" "$examples/nagios/quorvel.cfg" \
    "$examples/nrpe-quorvel.cfg" "$examples/sudoers-quorvel"; do
    if [[ ! -f "$file" ]]; then
        fail "${file#"$scratch/plain"} not installed"
        continue
    fi
    named=$(grep -v '^[[:space:]]*#' "$file" | grep -oE '/([^[:space:]"=]*/)?probe_[a-z]+' | sort -u || true)
    [[ -n "$named" ]] || fail "${file#"$scratch/plain"} names no probe by its path"
    others=$(grep -vxE "$plugins/probe_[a-z]+" <<< "$named" || true)
    [[ -z "$others" ]] || fail "${file#"$scratch/plain"} names probes outside $plugins: $others"
done

# Nothing but the probes goes to the plugin directory.
extra=$(ls "$scratch/plain$plugins" | grep -vxF -f <(printf '%s\n' "${probes[@]}") || true)
[[ -z "$extra" ]] || fail "unexpected files in the plugin directory: $extra"

finish
echo "installed ${#probes[@]} probe(s) under $prefix"
