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

# The systemd units enabled on this host: the links in the .wants and
# .requires directories under /etc/systemd/system, one unit name a line.
enabled_units() {
  find /etc/systemd/system -mindepth 2 -maxdepth 2 -type l \( -path '*.wants/*' -o -path '*.requires/*' \) \
    -printf '%f\n' 2> /dev/null | sort -u || true
}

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
  # Packages that ship a daemon (docker.io, the schedulers, the mail daemon
  # nagios4 pulls in) would start it: the tests start their own, privately.
  # A policy-rc.d that refuses keeps them stopped during the installation
  # (unless the host has a policy of its own), and what this run adds to the
  # boot is taken out again: init scripts, and systemd units, sockets and
  # timers (a docker.socket left enabled would bring the system's engine up at
  # the next boot, and the tests would use it instead of their own).
  services_before=$(ls /etc/init.d 2> /dev/null || true)
  units_before=$(enabled_units)
  policy=/usr/sbin/policy-rc.d
  own_policy=false
  if [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 0755 "$policy"
    own_policy=true
    trap 'rm -f "$log" "$policy"' EXIT
  fi
  status=0
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } > "$log" 2>&1 || status=$?
  if [[ "$own_policy" == true ]]; then
    rm -f "$policy"
  fi
  if ((status != 0)); then
    cat "$log" >&2
    echo "deps.sh: apt-get failed" >&2
    exit 1
  fi
  for service in $(ls /etc/init.d 2> /dev/null | grep -vxF -f <(printf '%s\n' "$services_before")); do
    update-rc.d "$service" disable > /dev/null 2>&1 || true
  done
  # Disabling only removes the links that start a unit at boot: nothing is
  # stopped. Without systemctl (a root without systemd) the links are removed
  # as systemctl would; the package's upgrades then find the unit disabled and
  # leave it so.
  for unit in $(enabled_units | grep -vxF -f <(printf '%s\n' "$units_before")); do
    if command -v systemctl > /dev/null; then
      systemctl disable --quiet "$unit" > /dev/null 2>&1 || true
    else
      find /etc/systemd/system -mindepth 2 -maxdepth 2 -type l -name "$unit" \
        \( -path '*.wants/*' -o -path '*.requires/*' \) -delete
    fi
  done
  left=$(enabled_units | { grep -vxF -f <(printf '%s\n' "$units_before") || true; } | tr '\n' ' ')
  if [[ -n "$left" ]]; then
    echo "deps.sh: could not disable $left" >&2
    exit 1
  fi
fi
