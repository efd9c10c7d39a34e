#!/bin/bash
# Runs one scenario of tests/lab/scenarios in a fresh guest:
#   run-scenario.sh NAME [boot.sh options]      e.g. run-scenario.sh vessel-memory-v2-systemd
# A scenario is a job script, scenarios/NAME.sh, run as root in the guest; lines at its top
# set how the guest boots:
#   # lab-append: ARGS      more kernel arguments
#   # lab-nics: N           virtio NICs joined only to each other by a qemu hub
#   # lab-limit: SECONDS    the hard time limit of the boot (default 600)
#   # lab-label: LABEL      the ctest label (default lab)
# Outside CI (CI=true fails instead) a host without qemu skips it: exit 77.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
name="${1:?usage: run-scenario.sh NAME [boot.sh options]}"
shift
job="$here/scenarios/$name.sh"
[[ -f "$job" ]] || { echo "run-scenario: no scenario $job" >&2; exit 2; }

# Outside CI a host that cannot run the lab skips it with the reason; in CI that is a failure.
cannot() {
  if [[ "${CI:-}" == true ]]; then
    echo "run-scenario: $1" >&2
    exit 1
  fi
  echo "run-scenario: skipped, $1"
  exit 77
}
command -v qemu-system-x86_64 > /dev/null || cannot "qemu-system-x86_64 is missing (scripts/deps/test.list)"
command -v debootstrap > /dev/null || cannot "debootstrap is missing (scripts/deps/test.list)"
((EUID == 0)) || cannot "the guest image is built as root"

setting() { sed -n "s/^# lab-$1: *//p" "$job" | head -n 1; }
limit="$(setting limit)"
args=(--limit "${limit:-600}")
[[ -z "$(setting append)" ]] || args+=(--append "$(setting append)")
[[ -z "$(setting nics)" ]] || args+=(--nics "$(setting nics)")
start=$SECONDS
set +e
bash "$here/boot.sh" "${args[@]}" "$@" "$job"
rc=$?
set -e
echo "run-scenario: $name took $((SECONDS - start)) s"
exit "$rc"
