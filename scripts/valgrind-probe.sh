#!/bin/bash
# Runs one probe under valgrind; meant as QUORVEL_PROBE_WRAPPER for the
# end-to-end tests (scripts/test.sh does this with CI=true):
#   QUORVEL_PROBE_WRAPPER="$PWD/scripts/valgrind-probe.sh" ctest -L e2e
# Any invalid access, use of an uninitialised value or bad free fails the run
# with exit code 99. Leaks fail it (exit code 98) only when the probe reached a
# verdict (exit 0, 1 or 2): a fatal report or a rejected command line ends the
# process at once without releasing anything, by design. Valgrind's findings go
# to standard error, where the end-to-end tests see them.
# Arguments: argv[0] of the probe, then its arguments; the harness gives the
# probe's real path in QUORVEL_PROBE_PATH when argv[0] is not that path.
set -u
program="$1"
shift

# The end-to-end harness may have put a tmpfs that only root can write over
# /tmp, and the probe may run as another user: take the first writable place.
work=""
for dir in "${TMPDIR:-/tmp}" /tmp /dev/shm /var/tmp; do
  work="$(mktemp -d "$dir/valgrind-probe.XXXXXX" 2>/dev/null)" && break
  work=""
done
if [[ -z "$work" ]]; then
  echo "valgrind-probe.sh: no writable directory for valgrind's log" >&2
  exit 97
fi
trap 'rm -rf "$work"' EXIT

# Valgrind starts its client under the name it is given. A bare name is found
# through PATH and keeps argv[0] exactly; a name with a directory keeps its base
# name, all that the probes read of argv[0]. A name with nothing after its last
# slash cannot be given that way: that run goes without valgrind.
client="$program"
if [[ -n "${QUORVEL_PROBE_PATH:-}" && "$program" != "$QUORVEL_PROBE_PATH" ]]; then
  name="${program##*/}"
  if [[ -z "$name" ]]; then
    exec -a "$program" "$QUORVEL_PROBE_PATH" "$@"
  fi
  mkdir "$work/bin"
  ln -s "$QUORVEL_PROBE_PATH" "$work/bin/$name"
  if [[ "$program" == */* ]]; then
    client="$work/bin/$name"
  else
    export PATH="$work/bin:$PATH"
  fi
fi

# Valgrind keeps files of its own in TMPDIR.
log="$work/log"
TMPDIR="$work" valgrind -q --leak-check=full --show-leak-kinds=definite,indirect,possible \
  --errors-for-leak-kinds=none --error-exitcode=99 --log-file="$log" "$client" "$@"
status=$?
if [[ ! -e "$log" ]]; then
  echo "valgrind-probe.sh: valgrind did not start the probe (exit $status)" >&2
  exit 97
fi
if ((status == 99)) || { ((status <= 2)) && grep -q -E 'are (definitely|indirectly|possibly) lost' "$log"; }; then
  cat "$log" >&2
  ((status == 99)) || status=98
fi
exit "$status"
