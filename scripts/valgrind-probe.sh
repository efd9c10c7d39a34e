#!/bin/bash
# Runs one probe under valgrind; meant as QUORVEL_PROBE_WRAPPER for the
# end-to-end tests (scripts/test.sh does this with CI=true):
#   QUORVEL_PROBE_WRAPPER="$PWD/scripts/valgrind-probe.sh" ctest -L e2e
# Any invalid access, use of an uninitialised value or bad free fails the run
# with exit code 99. Leaks fail it (exit code 98) only when the probe reached a
# verdict (exit 0, 1 or 2): a fatal report or a rejected command line ends the
# process at once without releasing anything, by design. Valgrind's findings go
# to standard error, where the end-to-end tests see them.
set -u
log="$(mktemp "${TMPDIR:-/tmp}/valgrind-probe.XXXXXX")" || exit 97
valgrind -q --leak-check=full --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=none \
  --error-exitcode=99 --log-file="$log" "$@"
status=$?
if ((status == 99)) || { ((status <= 2)) && grep -q -E 'are (definitely|indirectly|possibly) lost' "$log"; }; then
  cat "$log" >&2
  rm -f "$log"
  ((status == 99)) || status=98
  exit "$status"
fi
rm -f "$log"
exit "$status"
