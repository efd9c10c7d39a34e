# Helpers of the lab's job scripts, sourced by every scenario as /lab/lib/checks.sh in
# the guest. A scenario reads the kernel or daemon, runs a probe, reads again and
# checks the probe against those readings; `finish` ends the job with 0 only when
# every check passed. Every check prints one line, "ok" or "FAIL", with what it saw.
set -uo pipefail
export PATH=/lab/bin:/usr/sbin:/usr/bin:/sbin:/bin
lab_failures=0
lab_checks=0

# check_eq WHAT EXPECTED ACTUAL
check_eq() {
  lab_checks=$((lab_checks + 1))
  if [[ "$2" == "$3" ]]; then
    echo "ok   $1: $3"
  else
    lab_failures=$((lab_failures + 1))
    echo "FAIL $1: expected [$2], got [$3]"
  fi
}

# check_between WHAT LOW VALUE HIGH: LOW <= VALUE <= HIGH, integers
check_between() {
  lab_checks=$((lab_checks + 1))
  if [[ "$3" =~ ^-?[0-9]+$ ]] && (($2 <= $3 && $3 <= $4)); then
    echo "ok   $1: $2 <= $3 <= $4"
  else
    lab_failures=$((lab_failures + 1))
    echo "FAIL $1: expected $2 to $4, got [$3]"
  fi
}

# check_match WHAT EXTENDED-REGEX TEXT
check_match() {
  lab_checks=$((lab_checks + 1))
  if [[ "$3" =~ $2 ]]; then
    echo "ok   $1: $3"
  else
    lab_failures=$((lab_failures + 1))
    echo "FAIL $1: [$3] does not match [$2]"
  fi
}

# probe [--as USER] PROGRAM ARGS...: runs a probe of the build tree; sets
# PROBE_OUT, PROBE_ERR and PROBE_RC and prints them.
probe() {
  local as=""
  if [[ "$1" == --as ]]; then
    as="$2"
    shift 2
  fi
  local err
  err="$(mktemp)"
  if [[ -n "$as" ]]; then
    PROBE_OUT="$(runuser -u "$as" -- "/lab/bin/$@" 2> "$err")"
  else
    PROBE_OUT="$(/lab/bin/"$@" 2> "$err")"
  fi
  PROBE_RC=$?
  PROBE_ERR="$(cat "$err")"
  rm -f "$err"
  echo "run  ${as:+(as $as) }$* -> $PROBE_RC"
  [[ -z "$PROBE_OUT" ]] || printf '     out: %s\n' "$PROBE_OUT"
  [[ -z "$PROBE_ERR" ]] || printf '     err: %s\n' "$PROBE_ERR"
}

# probe_between VIEW PROGRAM ARGS...: runs the probe between two readings of the command VIEW, and
# again (up to five times) while the two differ; sets VIEW_BEFORE and VIEW_AFTER.
probe_between() {
  local view="$1" try
  shift
  for try in 1 2 3 4 5; do
    VIEW_BEFORE="$($view)"
    probe "$@"
    VIEW_AFTER="$($view)"
    [[ "$VIEW_BEFORE" == "$VIEW_AFTER" ]] && return 0
    echo "     the view changed during the run; again"
    sleep 1
  done
}

# perf KEY [TEXT]: the value of KEY=... in the performance data of TEXT (default
# PROBE_OUT), without its unit; empty when absent.
perf() {
  local text="${2:-$PROBE_OUT}" item
  for item in ${text#*|}; do
    if [[ "$item" == "$1="* ]]; then
      item="${item#*=}"
      echo "${item%%[!0-9-]*}"
      return
    fi
  done
}

# stat_sum KEY FILE...: the sum of KEY's value over memory.stat files (a missing file counts 0).
stat_sum() {
  local key="$1"
  shift
  awk -v key="$key" '$1 == key { sum += $2 } END { printf "%d\n", sum }' /dev/null "$@" 2> /dev/null
}

# finish: the job's summary and exit code.
finish() {
  local left
  left="$(jobs -p)"
  [[ -z "$left" ]] || kill $left 2> /dev/null
  echo "lab: $lab_checks checks, $lab_failures failed"
  ((lab_failures == 0)) && exit 0
  exit 1
}

# wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s until it succeeds; fails after SECONDS.
wait_for() {
  local limit=$(($1 * 5)) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" > /dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "lab: gave up waiting for: $*"
  return 1
}

# docker_up systemd|cgroupfs: starts the Docker engine with that cgroup driver and
# imports the busybox image as lab/busybox. No network in the guest: no bridge,
# no iptables.
docker_up() {
  mkdir -p /etc/docker
  cat > /etc/docker/daemon.json << JSON
{"exec-opts": ["native.cgroupdriver=$1"], "iptables": false, "bridge": "none", "ip6tables": false}
JSON
  systemctl start docker.service || { journalctl -u docker.service --no-pager | tail -n 30; return 1; }
  wait_for 60 docker info || return 1
  echo "lab: docker $(docker version --format '{{.Server.Version}}'), cgroup driver $(docker info --format '{{.CgroupDriver}}'), cgroup v$(docker info --format '{{.CgroupVersion}}')"
  docker image inspect lab/busybox > /dev/null 2>&1 || docker import /opt/lab/busybox.tar lab/busybox > /dev/null
}

# docker_down: stops the engine and its socket.
docker_down() {
  systemctl stop docker.socket docker.service
}

# cgroup_version: 2 on a unified hierarchy, else 1.
cgroup_version() {
  if [[ -f /sys/fs/cgroup/cgroup.controllers ]]; then echo 2; else echo 1; fi
}
