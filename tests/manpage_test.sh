#!/bin/bash
# Renders each probe's generated manual page as man does, in the C and the
# C.UTF-8 locale, and fails on any warning from the formatter; checks (in
# C.UTF-8) that the page names its probe and holds the hand-written sections
# (exit status, files) besides those help2man makes, that a probe with -w shows
# every range of the README's table in its THRESHOLD RANGES section (and one
# without -w has no such section), and that nothing runs past the page width.
# Usage: manpage_test.sh MAN_DIR PROBE...
set -euo pipefail
# The checks of the text read it in UTF-8, as the formatter, col and wc must agree on what a character is.
export LC_ALL=C.UTF-8
man_dir=$1
shift
readme="$(dirname "$0")/../README.md"
# The first cell of each row of the README's range table, without its backquotes.
mapfile -t ranges < <(sed -n '/^## Threshold ranges$/,/^## [^T]/p' "$readme" |
    sed -n 's/^| \([^|]*[^ |]\) *|.*/\1/p' | tail -n +2 | tr -d '`')
((${#ranges[@]} > 0)) || { echo "FAIL: no range table in $readme"; exit 1; }
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
for probe in "$@"; do
    page="$man_dir/$probe.1.gz"
    if [[ ! -f "$page" ]]; then
        fail "$page not built"
        continue
    fi
    # A fresh host runs in the C locale, a developer's often in UTF-8: the page must render cleanly in both.
    for locale in C C.UTF-8; do
        warnings=$(LC_ALL=$locale MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null) ||
            fail "$probe.1: man failed under LC_ALL=$locale"
        [[ -z "$warnings" ]] || fail "$probe.1 renders with warnings under LC_ALL=$locale:"$'\n'"$warnings"
    done
    text=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$page" 2> /dev/null | col -bx)
    # Lines the formatter may not break (examples in no-fill mode) must fit too.
    width=$(wc -L <<< "$text")
    ((width <= 80)) || fail "$probe.1 has lines $width columns wide at MANWIDTH=80"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES; do
        grep -qx "$section" <<< "$text" || fail "$probe.1 has no $section section"
    done
    grep -Eq "^ +$probe +- " <<< "$(sed -n '/^NAME$/,/^SYNOPSIS$/p' <<< "$text")" ||
        fail "$probe.1: NAME does not name $probe"
    grep -Eq "^ +$probe( |$)" <<< "$(sed -n '/^SYNOPSIS$/,/^DESCRIPTION$/p' <<< "$text")" ||
        fail "$probe.1: SYNOPSIS does not show $probe"
    section=$(sed -n '/^THRESHOLD RANGES$/,/^[A-Z]/p' <<< "$text")
    if grep -q -- '--warning' <<< "$(sed -n '/^OPTIONS$/,/^[A-Z]/p' <<< "$text")"; then
        for range in "${ranges[@]}"; do
            # A tag stands at the start of its line, followed by its text or by nothing.
            awk -v range="$range" '{ sub(/^ +/, "") } index($0, range " ") == 1 || $0 == range { found = 1 }
                                   END { exit !found }' <<< "$section" ||
                fail "$probe.1: THRESHOLD RANGES does not show the README's range '$range'"
        done
    elif [[ -n "$section" ]]; then
        fail "$probe.1 has a THRESHOLD RANGES section without -w"
    fi
done
if ((failures > 0)); then
    echo "$failures failure(s)"
    exit 1
fi
echo "$# page(s) render cleanly"
