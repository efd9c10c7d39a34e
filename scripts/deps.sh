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
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
