# The Podman side of the probe_vessel scenarios: Podman's API socket set up for
# the monitoring user as the README's Podman section says, the kernel's own
# figures for Podman's running containers (summed over each container's group as
# its main process's /proc/PID/cgroup names it), and `podman ps`. Needs
# checks.sh and vessel.sh (check_memory_run, kib, engine_census) sourced first.

# podman_manager systemd|cgroupfs: every container of this boot under that cgroup manager; on a v1
# host runc, since crun refuses v1 controllers beside a v2 hierarchy.
podman_manager() {
  mkdir -p /etc/containers
  {
    echo '[engine]'
    echo "cgroup_manager = \"$1\""
    [[ "$(cgroup_version)" == 1 ]] && echo 'runtime = "runc"'
  } > /etc/containers/containers.conf
  podman image exists lab/busybox || podman import /opt/lab/busybox.tar lab/busybox > /dev/null
}

# podman_readme_access: the steps of the README's Podman section, as written there.
podman_readme_access() {
  addgroup --system podman
  adduser nagios podman
  mkdir -p /etc/systemd/system/podman.socket.d
  printf '[Socket]\nSocketGroup=podman\nSocketMode=0660\n' > /etc/systemd/system/podman.socket.d/monitoring.conf
  echo 'D! /run/podman 0750 root podman' > /etc/tmpfiles.d/podman-monitoring.conf
  systemd-tmpfiles --create --boot /etc/tmpfiles.d/podman-monitoring.conf
  systemctl daemon-reload
  systemctl restart podman.socket
}

# podman_container_groups: the memory group directory of every running Podman container, one a
# line: the container's own group, also where its process sits in a group nested in it.
podman_container_groups() {
  local id pid line group
  for id in $(podman ps -q --no-trunc); do
    pid="$(podman inspect --format '{{.State.Pid}}' "$id" 2> /dev/null)" || continue
    [[ "$pid" =~ ^[1-9][0-9]*$ ]] || continue
    if [[ "$(cgroup_version)" == 2 ]]; then
      line="$(grep '^0::' "/proc/$pid/cgroup")" || continue
      group="/sys/fs/cgroup${line#0::}"
    else
      line="$(grep -E '^[0-9]+:([^:]*,)?memory(,[^:]*)?:' "/proc/$pid/cgroup")" || continue
      group="/sys/fs/cgroup/memory${line#*:*:}"
    fi
    [[ "$(basename "$group")" == container ]] && group="$(dirname "$group")"
    echo "$group"
  done
}

# podman_kernel_figures: kernel_figures of vessel.sh over Podman's running containers' groups.
podman_kernel_figures() {
  kernel_figures "$(podman_container_groups)"
}

# podman_census WHAT [USER]: the probe's counts over Podman's socket against `podman ps`.
podman_census() {
  engine_census podman "$1" "${2:-}" --engine podman
}

# podman_memory_case WHAT [USER]: one memory run judged against the kernel before and after.
podman_memory_case() {
  local what="$1" as=() before after
  [[ -n "${2:-}" ]] && as=(--as "$2")
  before="$(podman_kernel_figures)"
  probe "${as[@]}" probe_vessel --engine podman --memory -b 2
  after="$(podman_kernel_figures)"
  echo "     kernel before: $before"
  echo "     kernel after:  $after"
  check_memory_run "$what" "$before" "$after"
}

# podman_parent_present: true when a parent of Podman's container groups exists on this boot's hierarchy.
podman_parent_present() {
  local base=/sys/fs/cgroup
  [[ "$(cgroup_version)" == 1 ]] && base=/sys/fs/cgroup/memory
  [[ -d "$base/libpod_parent" || -d "$base/machine.slice" ]]
}

# podman_memory_without_containers WHAT: 0 everywhere when a parent exists, else the report.
podman_memory_without_containers() {
  probe probe_vessel --engine podman --memory -b
  if podman_parent_present; then
    check_eq "$1: exit code" 0 "$PROBE_RC"
    check_eq "$1: nothing used" 0 "$(perf rss)"
  else
    check_eq "$1: exit code" 3 "$PROBE_RC"
    check_eq "$1: text" \
      "probe_vessel: no Podman container groups: neither libpod_parent nor machine.slice under /sys/fs/cgroup" \
      "$PROBE_OUT"
  fi
}

# podman_copy_trees: the memory files of Podman's parents and of every group below them, into
# /lab/out/tree (shaped like /sys/fs/cgroup), the source of the tests' fixtures.
podman_copy_trees() {
  local base=/sys/fs/cgroup parent
  mkdir -p /lab/out/tree
  [[ "$(cgroup_version)" == 1 ]] && base=/sys/fs/cgroup/memory
  for parent in "$base/libpod_parent" "$base/machine.slice"; do
    [[ -d "$parent" ]] || continue
    find "$parent" -maxdepth 3 \( -name memory.stat -o -name memory.swap.current -o -name cgroup.procs \) \
      -exec cp --parents {} /lab/out/tree \;
  done
  [[ -f /sys/fs/cgroup/cgroup.controllers ]] && cp --parents /sys/fs/cgroup/cgroup.controllers /lab/out/tree
  echo "lab: copied $(find /lab/out/tree -type f | wc -l) files of Podman's groups"
  find /lab/out/tree -type d | sed 's|^/lab/out/tree||'
}

# podman_scenario systemd|cgroupfs: the census over Podman's socket, as root and as the monitoring user
# given access by the README's steps, and the memory mode against the kernel, with Podman's cgroup
# manager given, on whichever cgroup version the guest booted.
podman_scenario() {
  local manager="$1"
  check_eq "cgroup version of the boot" "${LAB_CGROUP:?}" "$(cgroup_version)"
  podman_manager "$manager"
  check_eq "podman cgroup manager" "$manager" "$(podman info --format '{{.Host.CgroupManager}}')"
  echo "lab: $(podman version --format 'podman {{.Client.Version}}'), cgroup v$(cgroup_version)"

  # Podman's own socket unit: root's alone.
  systemctl start podman.socket
  wait_for 30 test -S /run/podman/podman.sock
  podman_census "no container, as root"
  probe --as nagios probe_vessel --engine podman
  check_eq "before the README's steps, as nagios: exit code" 3 "$PROBE_RC"
  check_eq "before the README's steps, as nagios: text" \
    "probe_vessel: Podman at /run/podman/podman.sock: Couldn't connect to server (Permission denied)" "$PROBE_OUT"
  podman_readme_access
  wait_for 30 test -S /run/podman/podman.sock
  echo "lab: $(stat -c '%A %U:%G %n' /run/podman /run/podman/podman.sock | tr '\n' ' ')"
  podman_census "no container, as nagios" nagios
  podman_memory_without_containers "no container, memory"

  # One container that writes 32 MiB to its /dev/shm (a tmpfs whose pages are charged to the
  # container's group as page cache), one that only sleeps.
  podman run -d --network none --name hog lab/busybox sh -c 'head -c 33554432 /dev/zero > /dev/shm/hog; echo ready > /tmp/ready; exec sleep 3600' > /dev/null
  podman run -d --network none --name idle lab/busybox sleep 3600 > /dev/null
  wait_for 120 podman exec hog test -f /tmp/ready
  echo "lab: container groups: $(podman_container_groups | tr '\n' ' ')"
  podman_census "two containers, as root"
  podman_census "two containers, as nagios" nagios
  podman_memory_case "two containers, one holding 32 MiB"
  local cache
  cache="$(perf cache)"
  check_between "the writing container's 32 MiB show in cache" 33554432 "${cache:-0}" 1073741824
  podman_memory_case "two containers, as nagios" nagios
  # A pod (its infra container and one that holds 16 MiB, a level deeper than lone containers) and,
  # on v2, a container of --cgroups=split below the systemd unit that runs it: every group counted once.
  # With the cgroupfs manager on v2, crun cannot start the pod's infra container in this guest (its mknod
  # of /dev/null is refused): that pod has none, and Podman then puts its container where lone ones go; the
  # pod's own group is met under the three other boots.
  local infra=()
  [[ "$manager" == cgroupfs && "$(cgroup_version)" == 2 ]] && infra=(--infra=false)
  podman pod create "${infra[@]}" --name pod1 > /dev/null
  podman run -d --pod pod1 --name podded lab/busybox sh -c 'head -c 16777216 /dev/zero > /dev/shm/hog; echo ready > /tmp/ready; exec sleep 3600' > /dev/null
  wait_for 120 podman exec podded test -f /tmp/ready
  if [[ "$(cgroup_version)" == 2 ]]; then
    systemd-run --unit quorvel-split --property=Delegate=yes \
      podman run --rm --cgroups=split --network none --name split lab/busybox sleep 3600 > /dev/null
    wait_for 120 podman exec split true
  fi
  echo "lab: container groups with the pod: $(podman_container_groups | tr '\n' ' ')"
  podman_memory_case "lone, pod and split containers"
  podman_memory_case "lone, pod and split containers, as nagios" nagios
  cache="$(perf cache)"
  check_between "the pod's 16 MiB show in cache too" 50331648 "${cache:-0}" 1073741824
  systemctl stop quorvel-split > /dev/null 2>&1 || true
  podman pod rm -f -t 0 pod1 > /dev/null
  # Docker's layouts are not Podman's: without --engine the probe does not read Podman's groups.
  probe probe_vessel --memory -b
  check_eq "Podman's groups without --engine podman: exit code" 3 "$PROBE_RC"
  podman_copy_trees

  # Every container stopped: their groups go, a parent may stay.
  podman rm -f -t 0 hog idle > /dev/null
  podman_census "containers removed, as nagios" nagios
  podman_memory_without_containers "containers removed, memory"
}
