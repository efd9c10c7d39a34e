# The source archive holds the repository's tracked files and nothing else: in
# a clone of this repository, configured in a build tree named b/ (not build*)
# and holding an untracked file and an ignored folder, cpack's source archive
# lists exactly the files git ls-files lists, below quorvel-<version>/.
# Outside a git work tree (the RPM's %check) it skips.
# Usage: source_archive_test.sh SOURCE_DIR VERSION
set -euo pipefail
source=$1 version=$2
if ! command -v git > /dev/null || ! git -C "$source" rev-parse --git-dir > /dev/null 2>&1; then
    echo "SKIP: $source is not a git work tree"
    exit 77
fi
# shellcheck source=tests/package_checks.sh
source "$(dirname "$0")/package_checks.sh"

clone="$scratch/clone"
git clone -q --no-hardlinks "$source" "$clone"
mkdir -p "$clone/b/logs" "$clone/fuzz/corpus-work/x"
echo stray > "$clone/notes.txt"
echo log > "$clone/b/logs/lab.log"
echo seed > "$clone/fuzz/corpus-work/x/seed"
if ! cmake -S "$clone" -B "$clone/b" -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF -DQUORVEL_MANPAGES=OFF \
    > "$scratch/configure.log" 2>&1; then
    cat "$scratch/configure.log"
    echo "FAIL: configure of the clone"
    exit 1
fi
if ! (cd "$clone/b" && cpack --config CPackSourceConfig.cmake -B "$scratch/out") > "$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    echo "FAIL: cpack of the source archive"
    exit 1
fi
archive="$scratch/out/quorvel-$version.tar.gz"
[[ -f "$archive" ]] || { echo "FAIL: no $(basename "$archive")"; exit 1; }

tar -tzf "$archive" | grep -v '/$' | sed "s|^quorvel-$version/||" | LC_ALL=C sort > "$scratch/archived"
git -C "$clone" ls-files | LC_ALL=C sort > "$scratch/tracked"
[[ -s "$scratch/tracked" ]] || fail "git ls-files listed nothing"
if ! diff -u "$scratch/tracked" "$scratch/archived" > "$scratch/diff"; then
    head -n 40 "$scratch/diff"
    fail "the archive's files differ from the tracked files (- tracked only, + archived only)"
fi
tar -tzf "$archive" | grep -qv "^quorvel-$version/" && fail "an entry lies outside quorvel-$version/"
finish
