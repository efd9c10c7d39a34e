#!/bin/bash
# Fails when a text file of the source tree holds a control byte other than tab
# and newline: a stray form feed or carriage return renders differently per
# locale and tool (a manual page's "\f" once became a form feed). Binary files
# (a NUL byte, as grep -I judges) are passed over, and so are the files below,
# each named by its path, which hold such bytes on purpose; a file listed that
# is gone or holds none fails too, so that the list names only what it must.
# Usage: control_bytes_test.sh SOURCE_DIR BUILD_DIR
# In a git checkout the tracked files are read; in a tree from a source archive
# (the RPM's build) every file outside BUILD_DIR and the build trees (build*/).
set -euo pipefail
source_dir=$1 build_dir=$2
# Fuzz seeds: inputs for the parsers, control bytes included.
allowed=(
    fuzz/corpus/census_walk/repeated_labels
    fuzz/corpus/fc_counter_reading/missing_second
    fuzz/corpus/json_tokenizer/deep-mid
    fuzz/corpus/json_tokenizer/escapes-mid
    fuzz/corpus/json_tokenizer/lenient-mid
    fuzz/corpus/json_tokenizer/mismatch-mid
    fuzz/corpus/json_tokenizer/object-mid
    fuzz/corpus/json_tokenizer/reply-mid
    fuzz/corpus/json_tokenizer/truncated-mid
    fuzz/corpus/line_key_value/bare_key
    fuzz/corpus/line_key_value/short_key
    fuzz/corpus/memory_stats/libpod_conmon
    fuzz/corpus/memory_stats/libpod_group
    fuzz/corpus/memory_stats/libpod_scope
    fuzz/corpus/memory_stats/scope
    fuzz/corpus/memory_stats/scope_63
    fuzz/corpus/memory_stats/swap
    fuzz/corpus/memory_stats/swap_max
    fuzz/corpus/memory_stats/v1_podman_group
    fuzz/corpus/memory_stats/v2_scope
    fuzz/corpus/peer_text/euro
    fuzz/corpus/peer_text/mixed
    fuzz/corpus/peer_text/pipe
    fuzz/corpus/sampling_arguments/seed11
    fuzz/corpus/sampling_arguments/seed14
    fuzz/corpus/sampling_arguments/seed15
    fuzz/corpus/sampling_arguments/seed3
    fuzz/corpus/sampling_arguments/seed8
    fuzz/corpus/sampling_arguments/seed9
    fuzz/corpus/socket_table/kernel_ipv4
    fuzz/corpus/socket_table/long_address_and_white_space
    fuzz/corpus/socket_table/overflow
    fuzz/corpus/socket_table/signs_and_prefixes
    fuzz/corpus/thresholds/seed11
    fuzz/corpus/thresholds/seed3
    fuzz/corpus/thresholds/seed7
    fuzz/corpus/url_encode/mixed
)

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
    for exempt in "${allowed[@]}"; do
        [[ "$file" == "$exempt" ]] && skip=true
    done
    [[ "$skip" == true || ! -f "$file" ]] || checked+=("$file")
done
((${#checked[@]} > 0)) || { echo "FAIL: no files found in $source_dir"; exit 1; }

# -I: a file grep takes for binary does not match.
for exempt in "${allowed[@]}"; do
    if [[ ! -f "$exempt" ]] || ! LC_ALL=C grep -q -I -P '[\x00-\x08\x0B-\x1F\x7F]' "$exempt"; then
        echo "FAIL: $exempt is exempted but holds no control byte (or is gone): take it off the list"
        exit 1
    fi
done
# -I: a file grep takes for binary does not match.
found=$(printf '%s\0' "${checked[@]}" | LC_ALL=C xargs -0 grep -I -n -P '[\x00-\x08\x0B-\x1F\x7F]' || true)
if [[ -n "$found" ]]; then
    echo "FAIL: control bytes in text files (shown as ^X):"
    cat -v <<< "$found"
    exit 1
fi
echo "${#checked[@]} file(s) hold no control bytes but tab and newline"
