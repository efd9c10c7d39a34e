#!/bin/bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz and runs each
# for SECONDS, all at once up to the number of processors, each from a fresh
# copy of its checked-in seed corpus under fuzz/corpus-work/ (not in git).
# Usage: scripts/fuzz.sh SECONDS [TARGET...]   (default: every fuzz/*_fuzz.cpp)
# Prints one line per target: seconds run, executions, findings. Exits 1 when
# any target found a crash, a leak, a timeout or an out-of-memory input; the
# inputs are kept in fuzz/corpus-work/<target>/artifacts/.
# Extra libFuzzer flags may be given in FUZZ_FLAGS; FUZZ_JOBS caps the targets
# run at once; FUZZ_WORK names another work directory (for runs side by side).
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# < 1)) || ! [[ "$1" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds="$1"
shift
targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/*_fuzz.cpp; do
    [[ -e "$source" ]] || continue
    targets+=("$(basename "$source" .cpp)")
  done
fi
if ((${#targets[@]} == 0)); then
  echo "fuzz.sh: no fuzz targets under fuzz/" >&2
  exit 2
fi

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_FUZZ=ON \
  -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF -DQUORVEL_WERROR=ON > /dev/null
cmake --build build-fuzz -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}"

work="${FUZZ_WORK:-fuzz/corpus-work}"
jobs="${FUZZ_JOBS:-$(nproc)}"
read -r -a extra_flags <<< "${FUZZ_FLAGS:-}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_target() {
  local target="$1" dir="$work/$1"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  # Seeds of x_fuzz live in fuzz/corpus/x/ (fuzz/corpus/x_fuzz/ is read too).
  local seeds
  for seeds in "fuzz/corpus/${target%_fuzz}" "fuzz/corpus/$target"; do
    if [[ -d "$seeds" ]]; then
      cp -R "$seeds/." "$dir/corpus/"
    fi
  done
  local start end status=0
  start=$(date +%s)
  "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -error_exitcode=77 -timeout_exitcode=77 -artifact_prefix="$dir/artifacts/" "${extra_flags[@]}" \
    "$dir/corpus" > "$dir/log" 2>&1 || status=$?
  end=$(date +%s)
  echo "$status $((end - start))" > "$dir/result"
}

running=0
for target in "${targets[@]}"; do
  if [[ ! -x "build-fuzz/fuzz/$target" ]]; then
    echo "fuzz.sh: no such target: $target" >&2
    exit 2
  fi
  run_target "$target" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-28s %8s %14s  %s\n' target seconds executions findings
for target in "${targets[@]}"; do
  dir="$work/$target"
  read -r status elapsed < "$dir/result"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  findings=$(find "$dir/artifacts" -type f | wc -l)
  verdict="$findings"
  if ((status != 0 || findings != 0)); then
    failed=1
    verdict="$findings (exit $status; see $dir/log)"
  fi
  printf '%-28s %8s %14s  %s\n' "$target" "$elapsed" "${executions:-?}" "$verdict"
done
if ((failed != 0)); then
  for target in "${targets[@]}"; do
    dir="$work/$target"
    if [[ -n "$(find "$dir/artifacts" -type f)" ]] || [[ "$(cut -d' ' -f1 "$dir/result")" != 0 ]]; then
      echo "== $target"
      grep -E -A25 '^==[0-9]+==ERROR|runtime error|^SUMMARY|deadly signal|Test unit written' "$dir/log" | head -60
    fi
  done
  exit 1
fi
