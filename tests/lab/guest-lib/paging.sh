# The paging counts of probe_vessel's memory mode as the shipped scheduler command reads them:
# the kernel brings memory.stat's event counts up to date in batches (when enough updates are
# pending, otherwise on its periodic flush every 2 seconds), so readings closer than a flush
# period can be equal. The command's own delay must span a flush.

# shipped_memory_command: the arguments of the NRPE example's probe_vessel_memory command, the
# probe's path left out.
shipped_memory_command() {
  local line
  line="$(grep '^command\[probe_vessel_memory\]=' /lab/schedulers/nrpe/quorvel.cfg)" || return 1
  line="${line#*=}"
  echo "${line#* }"
}

# shipped_memory_scenario systemd|cgroupfs: 20 runs of the shipped memory command against a
# container that faults pages all the time; every run must count faults.
shipped_memory_scenario() {
  local driver="$1" arguments run faults zero=0 seen=""
  check_eq "cgroup version of the boot" "${LAB_CGROUP:?}" "$(cgroup_version)"
  docker_up "$driver" || { check_eq "docker engine starts" started failed; return; }
  arguments="$(shipped_memory_command)"
  check_match "the shipped memory command" '^--memory .* [0-9]+$' "$arguments"
  echo "lab: kernel $(uname -r), $(nproc) processors"
  # A container that starts a process without end: each start faults pages in.
  docker run -d --name busy lab/busybox sh -c 'while :; do /bin/busybox true; done' > /dev/null
  wait_for 60 docker exec busy true
  sleep 3
  for run in $(seq 20); do
    # shellcheck disable=SC2086  # the command's words, as NRPE splits them
    probe probe_vessel $arguments
    faults="$(perf pgfault)"
    seen="$seen ${faults:-none}"
    [[ "$faults" =~ ^[1-9][0-9]*$ ]] || zero=$((zero + 1))
  done
  echo "lab: pgfault of each run:$seen"
  check_eq "runs of the shipped command that counted no fault" 0 "$zero"
  check_eq "the busy container still runs" true "$(docker inspect --format '{{.State.Running}}' busy)"
  docker rm -f busy > /dev/null 2>&1
  docker_down
}
