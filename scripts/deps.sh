#!/bin/bash
# Installs, from Debian's archive, every package the build and the test suite
# need that is not installed yet. Runs as root on Debian 12.
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev
  clang-14 libclang-rt-14-dev
  valgrind iproute2 util-linux procps
  docker.io busybox-static
  help2man man-db dpkg-dev file binutils
)
# The schedulers the scheduler tests run privately. Their packages ship system
# daemons (and pull in a mail daemon), which the tests never use.
scheduler_packages=(icinga2 nagios4 nagios-nrpe-server nagios-nrpe-plugin sudo openssl)
scheduler_services=(icinga2 nagios4 nagios-nrpe-server exim4)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
missing=()
for package in "${packages[@]}" "${scheduler_packages[@]}"; do
  installed "$package" || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Daemons whose init script is not there yet come with this installation:
  # they are neither started now (a policy-rc.d that refuses, unless the host
  # has one of its own) nor at boot.
  new_services=()
  for service in "${scheduler_services[@]}"; do
    [[ -e "/etc/init.d/$service" ]] || new_services+=("$service")
  done
  policy=/usr/sbin/policy-rc.d
  own_policy=false
  if [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 0755 "$policy"
    own_policy=true
  fi
  status=0
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  if [[ "$own_policy" == true ]]; then
    rm -f "$policy"
  fi
  ((status == 0)) || exit "$status"
  for service in "${new_services[@]}"; do
    if [[ -e "/etc/init.d/$service" ]]; then
      update-rc.d "$service" disable > /dev/null 2>&1 || true
    fi
  done
fi
