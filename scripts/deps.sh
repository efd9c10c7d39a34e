#!/bin/bash
# Installs, from Debian's archive, the packages of the lists named that are not
# installed yet. Runs as root on Debian 12.
#   scripts/deps.sh build            what building and running the probes needs
#   scripts/deps.sh build package    and what making the Debian package needs
#   scripts/deps.sh                  every list under scripts/deps/ (the test suite's needs)
# A list is scripts/deps/<name>.list: one package a line, # starts a comment.
set -euo pipefail
cd "$(dirname "$0")/deps"
lists=()
if (($# == 0)); then
  lists=(*.list)
else
  for name in "$@"; do
    lists+=("$name.list")
  done
fi

packages=()
for list in "${lists[@]}"; do
  if [[ ! -f "$list" ]]; then
    echo "deps.sh: no package list scripts/deps/$list" >&2
    exit 2
  fi
  while read -r package _; do
    packages+=("$package")
  done < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$list")
done

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  # apt's progress goes to a log, shown only when it fails.
  log="$(mktemp)"
  trap 'rm -f "$log"' EXIT
  export DEBIAN_FRONTEND=noninteractive
  if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } > "$log" 2>&1; then
    cat "$log" >&2
    echo "deps.sh: apt-get failed" >&2
    exit 1
  fi
fi
