#!/bin/bash
# Starts a Docker engine for the tests unless one already answers on
# /var/run/docker.sock, and stops the one it started.
#   docker_engine.sh start      prints "running" (an engine answered) or "started PID"
#   docker_engine.sh stop PID   ends that engine and its containerd and waits for them (up to 30 s, then
#                               SIGKILL and up to 10 s more); fails if they outlive that. PID must be
#                               the engine that start started (its PID and start time are kept in
#                               /var/tmp/quorvel-docker/engine): any other process is left alone.
# The engine keeps its data under /var/tmp/quorvel-docker: its own data root and
# exec root, the cgroupfs driver (the containers' groups then sit below
# /sys/fs/cgroup/memory/docker), no iptables rules and no bridge.
# QUORVEL_PRIVATE_ROOT names a program that start runs the engine through
# (the tests' private_root, which gives it a / that is a mount point in a chroot).
set -euo pipefail
docker=/usr/bin/docker
state=/var/tmp/quorvel-docker
started_file="$state/engine"

# The start time of a process in clock ticks since boot (field 22 of its stat line), empty once it has
# ended (a zombie has ended too).
start_time() {
  local stat fields
  stat="$(cat "/proc/$1/stat" 2> /dev/null)" || return 0
  stat="${stat##*) }"
  read -r -a fields <<< "$stat"
  [[ "${fields[0]}" == Z ]] || echo "${fields[19]}"
}

answers() {
  "$docker" version --format '{{.Server.Version}}' > /dev/null 2>&1
}

case "${1:-}" in
  start)
    if answers; then
      echo running
      exit 0
    fi
    mkdir -p "$state"
    rm -f "$state/dockerd.pid" "$started_file"
    wrapper=()
    [[ -n "${QUORVEL_PRIVATE_ROOT:-}" ]] && wrapper=("$QUORVEL_PRIVATE_ROOT")
    # setsid: the engine outlives this script and the test's process group. It
    # keeps no descriptor of its caller: an inherited one on the lock file would
    # hold the lock for as long as the engine runs.
    (
      for fd in /proc/self/fd/*; do
        fd=${fd##*/}
        if ((fd > 2)); then eval "exec $fd>&-"; fi
      done
      exec setsid "${wrapper[@]}" /usr/sbin/dockerd --data-root "$state/root" --exec-root "$state/exec" \
        --pidfile "$state/dockerd.pid" --exec-opt native.cgroupdriver=cgroupfs --iptables=false --bridge=none \
        --host unix:///var/run/docker.sock
    ) > "$state/dockerd.log" 2>&1 < /dev/null &
    pid=$!
    # Known by its PID and its start time: stop signals that process and no other.
    echo "$pid $(start_time "$pid")" > "$started_file"
    for _ in $(seq 1 600); do
      if answers; then
        echo "started $pid"
        exit 0
      fi
      if ! kill -0 "$pid" 2> /dev/null; then
        echo "dockerd ended before it answered; its log:" >&2
        tail -n 20 "$state/dockerd.log" >&2
        exit 1
      fi
      sleep 0.1
    done
    echo "dockerd did not answer within 60 s" >&2
    kill "$pid" 2> /dev/null || true
    exit 1
    ;;
  stop)
    pid="${2:?usage: docker_engine.sh stop PID}"
    read -r started_pid started_at < "$started_file" 2> /dev/null || started_pid=""
    if [[ "$pid" != "$started_pid" ]]; then
      echo "docker_engine.sh: $pid is not the engine this script started; left alone" >&2
      exit 1
    fi
    if [[ "$(start_time "$pid")" != "$started_at" ]]; then
      rm -f "$started_file"  # it has ended, and the PID may belong to another process by now
      exit 0
    fi
    # The engine's own containerd runs in a session of its own; it is waited for too. Each process is
    # known by its PID and its start time, so that a PID the system has handed on is never signalled.
    processes=()
    for p in "$pid" $(ps -o pid= --ppid "$pid" 2> /dev/null || true); do
      started="$(start_time "$p")"
      [[ -n "$started" ]] && processes+=("$p:$started")
    done
    alive() {
      local entry
      for entry in "${processes[@]}"; do
        [[ "$(start_time "${entry%%:*}")" == "${entry#*:}" ]] && echo "${entry%%:*}"
      done
      return 0
    }
    rm -f "$started_file"
    kill -TERM "$pid" 2> /dev/null || exit 0
    for _ in $(seq 1 300); do
      [[ -z "$(alive)" ]] && exit 0
      sleep 0.1
    done
    read -r -a left <<< "$(alive | tr '\n' ' ')"
    kill -KILL "${left[@]}" 2> /dev/null || true
    for _ in $(seq 1 100); do
      [[ -z "$(alive)" ]] && exit 0
      sleep 0.1
    done
    echo "the engine did not end: $(alive)" >&2
    exit 1
    ;;
  *)
    echo "usage: docker_engine.sh start | stop PID" >&2
    exit 2
    ;;
esac
