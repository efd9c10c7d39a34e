#!/bin/bash
# Fails when a text file of the source tree holds a control byte other than tab
# and newline: a stray form feed or carriage return renders differently per
# locale and tool (a manual page's "\f" once became a form feed). Binary files
# (a NUL byte, as grep -I judges) are passed over, and so are the paths below,
# whose files hold such bytes on purpose.
# Usage: control_bytes_test.sh SOURCE_DIR BUILD_DIR
# In a git checkout the tracked files are read; in a tree from a source archive
# (the RPM's build) every file outside BUILD_DIR and the build trees (build*/).
set -euo pipefail
source_dir=$1 build_dir=$2
# Fuzz seeds: inputs for the parsers, control bytes included.
allowed=(fuzz/corpus/)

cd "$source_dir"
if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    mapfile -d '' files < <(git ls-files -z)
else
    build_rel=$(realpath --relative-to=. "$build_dir")
    mapfile -d '' files < <(find . -path "./$build_rel" -prune -o -path './build*' -prune -o -path ./.git -prune \
        -o -path ./fuzz/corpus-work -prune -o -type f -printf '%P\0')
fi
checked=()
for file in "${files[@]}"; do
    skip=false
    for prefix in "${allowed[@]}"; do
        [[ "$file" == "$prefix"* ]] && skip=true
    done
    [[ "$skip" == true || ! -f "$file" ]] || checked+=("$file")
done
((${#checked[@]} > 0)) || { echo "FAIL: no files found in $source_dir"; exit 1; }

# -I: a file grep takes for binary does not match.
found=$(printf '%s\0' "${checked[@]}" | LC_ALL=C xargs -0 grep -I -n -P '[\x00-\x08\x0B-\x1F\x7F]' || true)
if [[ -n "$found" ]]; then
    echo "FAIL: control bytes in text files (shown as ^X):"
    cat -v <<< "$found"
    exit 1
fi
echo "${#checked[@]} file(s) hold no control bytes but tab and newline"
