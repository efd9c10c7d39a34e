#!/bin/bash
# Builds the Debian package from the build tree with cpack, in a scratch
# directory of its own (so concurrent tests and builds never share cpack's
# working files), and checks it: its file name, its control fields, that its
# dependencies name the package of every library a probe links (libc always,
# libcurl for the container probe), the file owners and checksums, the
# changelog and copyright file, and, extracted into a scratch root, every
# probe's version line, that it is stripped and, when the build has debugging
# information, that its symbols are in the -dbgsym package under its build ID
# (a build without, such as Release, makes no -dbgsym package), and its manual
# page, which names where the probe is installed.
# Usage: package_test.sh BUILD_DIR VERSION MANPAGES(ON/OFF) PLUGIN_DIR PROBE...
# PLUGIN_DIR is QUORVEL_PLUGIN_DIR: absolute, or relative to the prefix.
set -euo pipefail
build=$1 version=$2 manpages=$3 plugin_dir=$4
shift 4
probes=("$@")
# shellcheck source=tests/package_checks.sh
source "$(dirname "$0")/package_checks.sh"

arch=$(dpkg --print-architecture)
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" > "$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    echo "FAIL: cpack -G DEB"
    exit 1
fi
deb="$scratch/out/quorvel_${version}_${arch}.deb"
if [[ ! -f "$deb" ]]; then
    echo "FAIL: no $(basename "$deb"); cpack made: $(cd "$scratch/out" && ls ./*.deb 2>/dev/null)"
    exit 1
fi

dbgsym="$scratch/out/quorvel-dbgsym_${version}_${arch}.deb"
with_symbols=no
for probe in "${probes[@]}"; do
    if grep -q ' \.debug_info ' <<< "$(LC_ALL=C readelf --section-headers --wide "$build/$probe")"; then
        with_symbols=yes
    fi
done
packages=("$deb")
if [[ "$with_symbols" == yes ]]; then
    if [[ ! -f "$dbgsym" ]]; then
        echo "FAIL: no $(basename "$dbgsym"); cpack made: $(cd "$scratch/out" && ls ./*.deb 2>/dev/null)"
        exit 1
    fi
    packages+=("$dbgsym")
    [[ "$(dpkg-deb --field "$dbgsym" Depends)" == "quorvel (= $version)" ]] ||
        fail "the dbgsym package depends on '$(dpkg-deb --field "$dbgsym" Depends)'"
elif [[ -e "$dbgsym" ]]; then
    fail "a dbgsym package from a build without debugging information"
fi

field() { dpkg-deb --field "$deb" "$1"; }
[[ "$(field Package)" == quorvel ]] || fail "Package is '$(field Package)'"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "Maintainer '$(field Maintainer)' is not a name and an address"
[[ "$(field Version)" == "$version" ]] || fail "Version is '$(field Version)', expected '$version'"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
echo "Depends: $depends"
# The package names of the Depends field, without versions or alternatives.
depends_names=$(tr ',|' '\n\n' <<< "$depends" | sed -e 's/(.*)//' -e 's/[[:space:]]//g' -e '/^$/d')
grep -qx 'libc6' <<< "$depends_names" || fail "Depends does not name libc6"

root="$scratch/root"
if [[ "$plugin_dir" == /* ]]; then
    plugins="$plugin_dir"
else
    plugins="/usr/$plugin_dir"
fi
debug_root="$scratch/dbgsym"
# dpkg installs files with the owners the archive gives; they must be root's;
# and dpkg --verify checks them against the md5sums.
for package in "${packages[@]}"; do
    owners=$(dpkg-deb --contents "$package" | awk '{print $2}' | sort -u)
    [[ "$owners" == root/root ]] || fail "$(basename "$package"): archive members owned by: $owners"
    unpacked="$scratch/raw-$(basename "$package")"
    dpkg-deb --raw-extract "$package" "$unpacked"
    (cd "$unpacked" && md5sum --check --quiet DEBIAN/md5sums) || fail "$(basename "$package"): md5sums do not match"
done
dpkg-deb --extract "$deb" "$root"
[[ "$with_symbols" == no ]] || dpkg-deb --extract "$dbgsym" "$debug_root"

for probe in "${probes[@]}"; do
    installed="$root$plugins/$probe"
    if [[ ! -x "$installed" ]]; then
        fail "$probe missing from $plugins"
        continue
    fi
    expect_version_line packaged "$probe" "$installed" "$version"
    # Stripped and, with debugging information, linked to its symbols, which
    # lie in the dbgsym package under its build ID.
    sections=$(LC_ALL=C readelf --section-headers --wide "$installed")
    grep -q ' \.symtab ' <<< "$sections" && fail "$probe in the package keeps its symbol table"
    if [[ "$with_symbols" == yes ]]; then
        grep -q ' \.gnu_debuglink ' <<< "$sections" || fail "$probe in the package has no .gnu_debuglink"
        id=$(LC_ALL=C readelf --notes "$installed" | sed -n 's/^ *Build ID: *//p')
        symbols="$debug_root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
        if [[ -z "$id" || ! -f "$symbols" ]]; then
            fail "$probe: no debugging symbols for build ID '$id' in the dbgsym package"
        elif ! grep -q ' T main$' <<< "$(nm "$symbols")"; then
            fail "$probe: the symbols in $(basename "$symbols") lack main"
        fi
    fi
    # Every shared library the probe names itself (not those its libraries
    # pull in) must come from a package the dependencies name.
    resolved=$(ldd "$installed")
    while read -r soname; do
        library=$(awk -v soname="$soname" '$1 == soname && $2 == "=>" {print $3}' <<< "$resolved")
        owner=""
        for candidate in "$library" "$(readlink -f "$library")"; do
            [[ -n "$owner" || -z "$candidate" ]] || owner=$(dpkg-query --search "$candidate" 2>/dev/null |
                                                           head -n 1 | cut -d: -f1) || true
        done
        if [[ -z "$owner" ]]; then
            fail "$probe needs $soname ($library), which no installed package owns"
        elif ! grep -qx "$owner" <<< "$depends_names"; then
            fail "$probe needs $soname of $owner, which Depends does not name"
        fi
    done < <(objdump -p "$installed" | awk '$1 == "NEEDED" {print $2}')
    if [[ "$manpages" == ON ]]; then
        page="$root/usr/share/man/man1/$probe.1.gz"
        if [[ ! -f "$page" ]]; then
            fail "$probe.1.gz missing from usr/share/man/man1"
        elif ! grep -qxF ".IR $plugins/$probe ;" <<< "$(zcat "$page")"; then
            fail "$probe.1 does not say the probe is installed as $plugins/$probe"
        fi
    fi
done
# Every file below /etc is a conffile, so that dpkg keeps an administrator's
# changes on upgrade; the scheduler examples are documentation, not active.
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null || true)
etc_files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print substr($6, 2)}' | grep '^/etc/' || true)
[[ -n "$etc_files" ]] || fail "no file below /etc (the Nagios command definitions)"
[[ "$(sort <<< "$conffiles")" == "$(sort <<< "$etc_files")" ]] ||
    fail "conffiles '$conffiles' differ from the files below /etc '$etc_files'"
for example in nrpe-quorvel.cfg sudoers-quorvel; do
    [[ -f "$root/usr/share/doc/quorvel/examples/$example" ]] || fail "$example missing from usr/share/doc/quorvel/examples"
done
for doc in README.md NEWS copyright changelog.gz; do
    [[ -f "$root/usr/share/doc/quorvel/$doc" ]] || fail "$doc missing from usr/share/doc/quorvel"
done
# The changelog's latest entry is this version; the copyright file is machine-readable.
latest=$(zcat "$root/usr/share/doc/quorvel/changelog.gz" | head -n 1)
[[ "$latest" =~ ^quorvel\ \($version\)\  ]] || fail "the changelog begins with '$latest', not version $version"
format=$(head -n 1 "$root/usr/share/doc/quorvel/copyright")
[[ "$format" == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
    fail "the copyright file begins with '$format'"
[[ -f "$root/usr/share/lintian/overrides/quorvel" ]] || fail "no lintian overrides in usr/share/lintian/overrides"

finish
echo "$(cd "$scratch/out" && echo ./*.deb): ${#probes[@]} probe(s), Depends: $depends"
