# The container engine's side of the probe_vessel scenarios: the kernel's own
# figures for the running containers, summed over each container's memory group
# as its main process's /proc/PID/cgroup names it, and `docker ps`.

# container_groups: the memory group directory of every running container, one a line.
container_groups() {
  local id pid line
  for id in $(docker ps -q --no-trunc); do
    pid="$(docker inspect --format '{{.State.Pid}}' "$id" 2> /dev/null)" || continue
    [[ "$pid" =~ ^[1-9][0-9]*$ ]] || continue
    if [[ "$(cgroup_version)" == 2 ]]; then
      line="$(grep '^0::' "/proc/$pid/cgroup")" && echo "/sys/fs/cgroup${line#0::}"
    else
      line="$(grep -E '^[0-9]+:([^:]*,)?memory(,[^:]*)?:' "/proc/$pid/cgroup")" && echo "/sys/fs/cgroup/memory${line#*:*:}"
    fi
  done
}

# kernel_figures [GROUPS]: "cache rss unevictable pgfault pgmajfault pgpgin pgpgout", each summed
# in bytes (events) over the groups given (default: the running containers'); pgpgin and pgpgout
# are - on cgroup v2. With the groups given it reads only files: quick enough to bracket a run.
kernel_figures() {
  local files=() group groups="${1-$(container_groups)}"
  for group in $groups; do files+=("$group/memory.stat"); done
  if [[ "$(cgroup_version)" == 2 ]]; then
    echo "$(stat_sum file "${files[@]}") $(stat_sum anon "${files[@]}") $(stat_sum unevictable "${files[@]}")" \
      "$(stat_sum pgfault "${files[@]}") $(stat_sum pgmajfault "${files[@]}") - -"
  else
    echo "$(stat_sum total_cache "${files[@]}") $(stat_sum total_rss "${files[@]}")" \
      "$(stat_sum total_unevictable "${files[@]}") $(stat_sum total_pgfault "${files[@]}")" \
      "$(stat_sum total_pgmajfault "${files[@]}") $(stat_sum total_pgpgin "${files[@]}")" \
      "$(stat_sum total_pgpgout "${files[@]}")"
  fi
}

# kib BYTES: cut to whole KiB, in bytes (what -b shows).
kib() { echo $(($1 / 1024 * 1024)); }
min() { if (($1 < $2)); then echo "$1"; else echo "$2"; fi; }
max() { if (($1 > $2)); then echo "$1"; else echo "$2"; fi; }

# check_memory_run WHAT BEFORE AFTER: PROBE_OUT of `probe_vessel --memory -b` against the
# kernel's figures read just before and just after it: each size within the two readings
# (equal to them when they agree), each counter's change within the kernel's change, the
# judged figure cache + rss + swap, pgpgin/pgpgout present only on cgroup v1.
check_memory_run() {
  local what="$1" before=($2) after=($3) i name lo hi used
  check_eq "$what: exit code" 0 "$PROBE_RC"
  check_match "$what: status line" '^vessel memory OK: [0-9]+ B memory used \| cache=[0-9]+B rss=[0-9]+B swap=0B unevictable=[0-9]+B pgfault=[0-9]+ pgmajfault=[0-9]+' "$PROBE_OUT"
  local names=(cache rss unevictable)
  for i in 0 1 2; do
    name="${names[$i]}"
    lo="$(kib "$(min "${before[$i]}" "${after[$i]}")")"
    hi="$(kib "$(max "${before[$i]}" "${after[$i]}")")"
    check_between "$what: $name bytes within the kernel's readings" "$lo" "$(perf "$name")" "$hi"
  done
  used="${PROBE_OUT#vessel memory OK: }"
  check_eq "$what: memory used is cache + rss + swap" "$(($(perf cache) + $(perf rss) + $(perf swap)))" "${used%% B *}"
  names=(pgfault pgmajfault pgpgin pgpgout)
  for i in 0 1 2 3; do
    name="${names[$i]}"
    if [[ "${before[$((i + 3))]}" == - ]]; then
      check_eq "$what: no $name on cgroup v2" "" "$(perf "$name")"
    else
      check_between "$what: $name change within the kernel's change" 0 "$(perf "$name")" \
        "$((after[i + 3] - before[i + 3]))"
    fi
  done
}

# engine_census CLIENT WHAT USER [PROBE_ARGS...]: the probe's container counts (run as USER unless it
# is empty, with PROBE_ARGS) against `CLIENT ps` (docker or podman) read before and after.
engine_census() {
  local client="$1" what="$2" user="$3" as=() before after image count
  shift 3
  [[ -n "$user" ]] && as=(--as "$user")
  before="$("$client" ps -q | wc -l)"
  probe "${as[@]}" probe_vessel "$@"
  after="$("$client" ps -q | wc -l)"
  check_eq "$what: exit code" 0 "$PROBE_RC"
  check_eq "$what: $client ps the same before and after" "$before" "$after"
  check_eq "$what: status line" "vessel containers OK: $after running container(s)" "${PROBE_OUT%% |*}"
  check_eq "$what: containers_total" "$after" "$(perf containers_total)"
  while read -r count image; do
    [[ -n "$image" ]] && check_eq "$what: containers_$image" "$count" "$(perf "containers_$image")"
  done < <("$client" ps --format '{{.Image}}' | sort | uniq -c)
}

# check_census WHAT [USER]: the probe's container counts against `docker ps` read before and after.
check_census() {
  engine_census docker "$1" "${2:-}"
}

# memory_case WHAT [USER]: one memory run judged against the kernel before and after.
memory_case() {
  local what="$1" as=() groups before after
  [[ -n "${2:-}" ]] && as=(--as "$2")
  groups="$(container_groups)"
  echo "     container groups: $(echo $groups)"
  before="$(kernel_figures "$groups")"
  probe "${as[@]}" probe_vessel --memory -b 2
  after="$(kernel_figures "$groups")"
  echo "     kernel before: $before"
  echo "     kernel after:  $after"
  check_eq "$what: the same containers after the run" "$groups" "$(container_groups)"
  check_memory_run "$what" "$before" "$after"
}

# faulting_case: a container that allocates and frees memory all the time. Its size changes
# faster than two readings can bracket, so only the counters are judged: each change within
# the kernel's change over the run.
faulting_case() {
  local groups before after
  docker run -d --name faulter lab/busybox sh -c 'while :; do x="$(head -c 4194304 /dev/zero | tr "\0" b)"; done' > /dev/null
  sleep 2
  groups="$(container_groups)"
  before="$(kernel_figures "$groups")"
  probe probe_vessel --memory -b 2
  after="$(kernel_figures "$groups")"
  echo "     kernel before: $before"
  echo "     kernel after:  $after"
  check_eq "faulting container: exit code" 0 "$PROBE_RC"
  local b=($before) a=($after)
  check_between "faulting container: the kernel counts faults" 1 "$((a[3] - b[3]))" 1000000000
  check_between "faulting container: pgfault change within the kernel's change" 0 "$(perf pgfault)" "$((a[3] - b[3]))"
  if [[ "${b[5]}" != - ]]; then
    check_between "faulting container: pgpgin change within the kernel's change" 0 "$(perf pgpgin)" "$((a[5] - b[5]))"
    check_between "faulting container: pgpgout change within the kernel's change" 0 "$(perf pgpgout)" "$((a[6] - b[6]))"
  fi
  docker rm -f faulter > /dev/null
}

# vessel_memory_scenario systemd|cgroupfs: the memory mode and the census with the Docker
# engine's cgroup driver given, on whichever cgroup version the guest booted.
vessel_memory_scenario() {
  local driver="$1"
  check_eq "cgroup version of the boot" "${LAB_CGROUP:?}" "$(cgroup_version)"
  docker_up "$driver" || { check_eq "docker engine starts" started failed; return; }
  check_eq "docker cgroup driver" "$driver" "$(docker info --format '{{.CgroupDriver}}')"

  # No container running.
  check_census "no container"
  memory_case "no container"

  # One container that allocates and touches 32 MiB (a shell variable of 32 MiB of "a") and
  # keeps it, waiting on a FIFO nobody writes (no process starts there afterwards, so its
  # figures stay put), one that only sleeps.
  docker run -d --name hog lab/busybox sh -c 'x="$(head -c 33554432 /dev/zero | tr "\0" a)"; mkfifo /tmp/wait; echo ready > /tmp/ready; read line < /tmp/wait' > /dev/null
  docker run -d --name idle lab/busybox sleep 3600 > /dev/null
  wait_for 120 docker exec hog test -f /tmp/ready
  check_census "two containers"
  memory_case "two containers, one holding 32 MiB"
  local rss
  rss="$(perf rss)"
  check_between "the allocating container's 32 MiB show in rss" 33554432 "${rss:-0}" 1073741824
  check_census "unprivileged user" nagios
  memory_case "unprivileged user" nagios
  faulting_case

  # Containers started and stopped during the delay: the first reading sees the two
  # containers, the second a different set; sizes come from the first reading.
  local before during out_file rc groups
  groups="$(container_groups)"
  before="$(kernel_figures "$groups")"
  out_file="$(mktemp)"
  (/lab/bin/probe_vessel --memory -b 6 > "$out_file" 2>&1; echo "$?" > "$out_file.rc") &
  local pid=$!
  sleep 1
  during="$(kernel_figures "$groups")"
  docker run -d --name late lab/busybox sleep 3600 > /dev/null
  docker stop -t 0 idle > /dev/null
  wait "$pid"
  PROBE_OUT="$(cat "$out_file")"
  PROBE_RC="$(cat "$out_file.rc")"
  rm -f "$out_file" "$out_file.rc"
  echo "run  probe_vessel --memory -b 6 (a container started, one stopped during the delay) -> $PROBE_RC"
  echo "     out: $PROBE_OUT"
  echo "     kernel before: $before"
  echo "     kernel during: $during"
  check_eq "changes during the delay: exit code" 0 "$PROBE_RC"
  check_match "changes during the delay: status line" '^vessel memory OK: [0-9]+ B memory used \| cache=[0-9]+B rss=[0-9]+B swap=0B unevictable=[0-9]+B pgfault=[0-9]+ pgmajfault=[0-9]+' "$PROBE_OUT"
  local b=($before) d=($during)
  check_between "changes during the delay: rss of the first reading" "$(kib "$(min "${b[1]}" "${d[1]}")")" \
    "$(perf rss)" "$(kib "$(max "${b[1]}" "${d[1]}")")"
  check_census "after the changes"

  # The engine stopped: its containers and groups go.
  docker rm -f hog late idle > /dev/null 2>&1
  docker_down
  probe probe_vessel
  check_eq "engine stopped, census: exit code" 3 "$PROBE_RC"
  # systemd leaves the socket file of a stopped socket unit in place: nobody listens on it.
  check_eq "engine stopped, census: text" "probe_vessel: the Docker engine at /var/run/docker.sock: Couldn't connect to server (Connection refused)" "$PROBE_OUT"
  # With no engine the outcome depends on which layout's files remain: the cgroupfs
  # driver's group stays, the engine's service group goes.
  probe probe_vessel --memory -b
  local layout=""
  if [[ "$(cgroup_version)" == 2 ]]; then
    [[ -f /sys/fs/cgroup/docker/memory.stat ]] && layout=/sys/fs/cgroup/docker/memory.stat
    [[ -z "$layout" && -d /sys/fs/cgroup/system.slice/docker.service ]] && layout=scopes
  else
    [[ -f /sys/fs/cgroup/memory/docker/memory.stat ]] && layout=/sys/fs/cgroup/memory/docker/memory.stat
    [[ -z "$layout" && -d /sys/fs/cgroup/memory/system.slice/docker.service ]] && layout=scopes
  fi
  echo "     layout left with the engine stopped: ${layout:-none}"
  if [[ -z "$layout" ]]; then
    check_eq "engine stopped, memory: exit code" 3 "$PROBE_RC"
    check_eq "engine stopped, memory: text" "probe_vessel: sysfs file not found: memory.stat (No such file or directory)" "$PROBE_OUT"
  else
    check_eq "engine stopped, memory: exit code" 0 "$PROBE_RC"
    if [[ "$layout" == scopes ]]; then
      check_eq "engine stopped, memory: no container, nothing used" 0 "$(perf rss)"
    else
      local key=anon
      [[ "$(cgroup_version)" == 1 ]] && key=total_rss
      check_eq "engine stopped, memory: rss is the group's own figure" "$(kib "$(stat_sum "$key" "$layout")")" "$(perf rss)"
    fi
  fi
}
