#!/bin/bash
# Builds the RPMs the way a packager does, from the project's source archive
# alone (rpmbuild -ta, its %check included, the build dependencies not checked
# since this host's packages are not RPMs), in a scratch top directory, and
# checks them: rpmlint finds no error; the distribution's compiler flags reach
# every compile; the binary package holds exactly the expected paths; its
# requirements are the ones rpm generated from the libraries the probes link
# (libc, libcurl) and nothing else; the source package names the build tools;
# the probes extracted from the payload print their version line, and their
# manual pages and the NRPE and sudo examples name where the package installs
# them.
# Usage: rpm_test.sh BUILD_DIR SOURCE_DIR VERSION PROBE...
set -euo pipefail
build=$1 source=$2 version=$3
shift 3
probes=("$@")
# shellcheck source=tests/package_checks.sh
source "$(dirname "$0")/package_checks.sh"

archive="$scratch/src/quorvel-$version.tar.gz"
if ! cpack --config "$build/CPackSourceConfig.cmake" -B "$scratch/src" > "$scratch/cpack.log" 2>&1 ||
    [[ ! -f "$archive" ]]; then
    cat "$scratch/cpack.log"
    echo "FAIL: no source archive $(basename "$archive")"
    exit 1
fi

# The flags a distribution hands to its builds, with a marker to find them by
# in the compile commands. The environment's own flags are left out so that
# these are the only ones.
optflags="-O2 -g -DQUORVEL_RPM_OPTFLAGS"
top="$scratch/top"
if ! env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS \
    rpmbuild -ta --nodeps --define "_topdir $top" --define "_tmppath $scratch" \
    --define "optflags $optflags" --define "_smp_ncpus_max 6" "$archive" > "$scratch/rpmbuild.log" 2>&1; then
    tail -n 60 "$scratch/rpmbuild.log"
    echo "FAIL: rpmbuild -ta"
    exit 1
fi

arch=$(rpm --eval '%{_arch}')
rpms=("$top/RPMS/$arch/quorvel-$version-1.$arch.rpm" "$top/SRPMS/quorvel-$version-1.src.rpm")
for package in "${rpms[@]}"; do
    if [[ ! -f "$package" ]]; then
        echo "FAIL: no $(basename "$package"); rpmbuild made: $(cd "$top" && find RPMS SRPMS -type f)"
        exit 1
    fi
done
binary=${rpms[0]} srpm=${rpms[1]}

# The package's rpmlint filters drop only what the build host and the signer set.
lint_status=0
rpmlint -r "$source/packaging/rpm/quorvel.rpmlintrc" "${rpms[@]}" > "$scratch/rpmlint.log" 2>&1 || lint_status=$?
cat "$scratch/rpmlint.log"
if ((lint_status != 0)) || grep -q ': E: ' "$scratch/rpmlint.log"; then
    fail "rpmlint reports errors (exit status $lint_status)"
fi

# The unit tests ran in %check and passed.
grep -Eq '^100% tests passed, 0 tests failed out of [1-9]' "$scratch/rpmbuild.log" ||
    fail "%check ran no passing unit tests: $(grep -E 'tests passed|No tests were found' "$scratch/rpmbuild.log")"
# Every compile carries the distribution's flags, and no optimisation level of
# cmake's own build types overrides them.
compiles=$(grep -E '(c\+\+|g\+\+) .* -c .*\.cpp$' "$scratch/rpmbuild.log" || true)
[[ -n "$compiles" ]] || fail "no compile command in the build log"
unflagged=$(grep -cvF -- "$optflags" <<< "$compiles" || true)
((unflagged == 0)) || fail "$unflagged compile(s) without the distribution's flags"
levels=$(grep -oE -- ' -O[^ ]*' <<< "$compiles" | sort -u | tr -d ' ' | tr '\n' ' ')
[[ "$levels" == "-O2 " ]] || fail "optimisation levels in the compiles: $levels, expected the distribution's -O2 alone"

plugins=$(rpm --eval '%{_libdir}/nagios/plugins')
docs=/usr/share/doc/quorvel icinga=/usr/share/icinga2/include/plugins-contrib.d
expected=("$(dirname "$plugins")" "$plugins" "$docs" "$docs/README.md" "$docs/NEWS" "$docs/changelog.gz"
          "$docs/examples" "$docs/examples/nagios" "$docs/examples/nagios/quorvel.cfg" "$docs/examples/nrpe-quorvel.cfg"
          "$docs/examples/sudoers-quorvel" /usr/share/icinga2 /usr/share/icinga2/include "$icinga" "$icinga/quorvel.conf"
          /usr/share/licenses/quorvel /usr/share/licenses/quorvel/copyright)
for probe in "${probes[@]}"; do
    expected+=("$plugins/$probe" "/usr/share/man/man1/$probe.1.gz")
done
# rpm's own build-id links aside, the payload is exactly the expected paths.
listed=$(rpm -qpl "$binary" | grep -v '^/usr/lib/\.build-id' | sort)
if [[ "$listed" != "$(printf '%s\n' "${expected[@]}" | sort)" ]]; then
    fail "rpm -qpl differs from the expected paths (< expected, > listed):"
    diff <(printf '%s\n' "${expected[@]}" | sort) <(echo "$listed") || true
fi

root="$scratch/root"
mkdir "$root"
(cd "$root" && rpm2cpio "$binary" | cpio -idm --quiet)
needed=""
for probe in "${probes[@]}"; do
    installed="$root$plugins/$probe"
    if [[ ! -x "$installed" ]]; then
        fail "$probe missing from the payload's $plugins"
        continue
    fi
    expect_version_line packaged "$probe" "$installed" "$version"
    page="$root/usr/share/man/man1/$probe.1.gz"
    if [[ -f "$page" ]] && ! grep -qxF ".IR $plugins/$probe ;" <<< "$(zcat "$page")"; then
        fail "$probe.1 does not say the probe is installed as $plugins/$probe"
    fi
    needed+=$(objdump -p "$installed" | awk '$1 == "NEEDED" {print $2}')$'\n'
done

# The NRPE and sudo examples name the probes where this package puts them.
for example in nrpe-quorvel.cfg sudoers-quorvel; do
    paths=$(grep -oE '/[^ ]*/probe_[a-z]+' "$root$docs/examples/$example" | sort -u || true)
    [[ -n "$paths" ]] || fail "$example names no probe"
    others=$(grep -vE "^$plugins/probe_[a-z]+\$" <<< "$paths" || true)
    [[ -z "$others" ]] || fail "$example names probes outside $plugins: $others"
done

# Requirements: sonames (with their symbol versions), the dynamic linker's
# hash style and rpm's own features; the sonames are exactly those the probes
# name, so none is written by hand and none is missing.
requires=$(rpm -qpR "$binary")
echo "rpm -qpR: $(tr '\n' ' ' <<< "$requires")"
others=$(grep -vE '^(lib[^ ()]+\.so[^ ()]*\([^)]*\)(\(64bit\))?|rtld\(GNU_HASH\)|rpmlib\([A-Za-z]+\) <= [0-9.-]+)$' \
    <<< "$requires" || true)
[[ -z "$others" ]] || fail "requirements rpm did not generate from the probes: $others"
required_sonames=$(grep -oE '^lib[^ ()]+\.so[^ ()]*' <<< "$requires" | sort -u)
needed_sonames=$(sed '/^$/d' <<< "$needed" | sort -u)
[[ "$required_sonames" == "$needed_sonames" ]] ||
    fail "required sonames '$(tr '\n' ' ' <<< "$required_sonames")' are not the ones the probes link" \
        "'$(tr '\n' ' ' <<< "$needed_sonames")'"
for soname in libc.so.6 libcurl.so.4; do
    grep -qx "$soname" <<< "$required_sonames" || fail "requirements do not name $soname"
done

build_requires=$(rpm -qpR "$srpm" | awk '{print $1}')
for tool in cmake gcc-c++ libcurl-devel help2man; do
    grep -qx -- "$tool" <<< "$build_requires" || fail "the source package does not build-require $tool"
done

finish
echo "$(basename "$binary") and $(basename "$srpm"): ${#probes[@]} probe(s) in $plugins"
