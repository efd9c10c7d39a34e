# Sourced by the install and package tests: a scratch directory removed on
# exit, failures counted rather than ending the test at the first, the check
# of a program's version line, and the verdict at the end.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect_version_line WHAT PROBE PROGRAM VERSION: PROGRAM -V starts with the
# version line of PROBE; WHAT names the copy in the message.
expect_version_line() {
    local what=$1 probe=$2 program=$3 version=$4 first_line
    local expected="$probe (quorvel) v$version"
    first_line=$("$program" -V | head -n 1) || true
    [[ "$first_line" == "$expected" ]] || fail "$what $probe -V printed '$first_line', expected '$expected'"
}

# finish: fails the test when a check failed.
finish() {
    if ((failures > 0)); then
        echo "$failures failure(s)"
        exit 1
    fi
}
