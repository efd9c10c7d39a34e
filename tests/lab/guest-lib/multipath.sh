# The multipath side of the probe_failover scenarios: scsi_debug units seen through
# several SCSI hosts, the daemon under Debian's defaults (no /etc/multipath.conf), and
# what the daemon itself shows, from which every expected status line is derived.

# scsi_debug_up HOSTS LUNS: one target per host, LUNS units seen through each of HOSTS hosts
# (one WWID per unit, shared by the hosts), then the daemon started with the units'
# WWIDs known (Debian's find_multipaths strict multipaths only known WWIDs).
scsi_debug_up() {
  local hosts="$1" luns="$2" dev
  modprobe scsi_debug add_host="$hosts" num_tgts=1 max_luns="$luns" vpd_use_hostno=0 || return 1
  udevadm settle --timeout=600
  echo "lab: scsi_debug hosts: $(ls -d /sys/bus/pseudo/drivers/scsi_debug/adapter*/host* | sed 's|.*/host||' | paste -sd' ')"
  # scsi_debug reports the ALUA state standby for a host number % 3 == 2, and a standby port
  # refuses I/O: failing its partner would take both paths down, and the daemon then flaps the
  # standby one. The guest's machine puts its first scsi_debug host at 6; should a host still
  # be standby, its disks go before the daemon starts.
  for dev in $(scsi_debug_disks); do
    if (($(host_of "$dev") % 3 == 2)); then
      echo "lab: $dev is on a standby port (host $(host_of "$dev")): removed"
      echo 1 > "/sys/block/$dev/device/delete"
    fi
  done
  udevadm settle --timeout=600
  # Every unit's WWID in the daemon's WWID file, so it makes a map of each (what `multipath -a`
  # writes; that command rescans every device, far too slow for hundreds of them). The WWID is
  # udev's ID_SERIAL, the daemon's uid_attribute.
  local serial
  mkdir -p /etc/multipath
  for dev in $(scsi_debug_disks); do
    serial="$(sed -n 's/^E:ID_SERIAL=//p' "/run/udev/data/b$(cat "/sys/block/$dev/dev")")"
    if [[ -n "$serial" ]]; then
      echo "/$serial/"
    else
      multipath -a "/dev/$dev" > /dev/null 2>&1
    fi
  done | sort -u >> /etc/multipath/wwids
  # With hundreds of paths under emulation the daemon's first configuration outlasts
  # systemd's default start timeout of 90 s.
  mkdir -p /run/systemd/system/multipathd.service.d
  printf '[Service]\nTimeoutStartSec=1800\n' > /run/systemd/system/multipathd.service.d/lab.conf
  systemctl daemon-reload
  systemctl start multipathd.service || return 1
  wait_for 120 multipathd show daemon
  # The daemon's first configuration is done once every path is in its list.
  wait_for 600 paths_at_least "$((hosts * luns))"
}

# scsi_debug_disks: the block devices of scsi_debug units.
scsi_debug_disks() {
  local dev
  for dev in /sys/block/sd*; do
    [[ -e "$dev" ]] || continue
    grep -q scsi_debug "$dev/device/model" 2> /dev/null && echo "${dev##*/}"
  done
}

# host_of DEV: the SCSI host number of a disk.
host_of() {
  local link
  link="$(readlink -f "/sys/block/$1/device")"
  link="${link#*/host}"
  echo "${link%%/*}"
}

# lone_disk: adds a scsi_debug host whose unit has a WWID of its own (a disk in no map).
lone_disk() {
  echo 1 > /sys/module/scsi_debug/parameters/vpd_use_hostno
  echo 1 > /sys/bus/pseudo/drivers/scsi_debug/add_host
  udevadm settle --timeout=120
  echo 0 > /sys/module/scsi_debug/parameters/vpd_use_hostno
}

# daemon_paths: "dev map dm_state checker_state" of every path the daemon lists (map [orphan] for
# a disk in no map).
daemon_paths() {
  multipathd show paths raw format "%d %m %t %T" 2> /dev/null | awk 'NF == 4 && $1 != "dev"'
}

# paths_at_least N: the daemon lists N paths or more.
paths_at_least() { (($(daemon_paths | wc -l) >= $1)); }

# daemon_maps: the names of the daemon's maps, in its order (with no map at all it answers `ok`).
daemon_maps() {
  local reply
  reply="$(multipathd show maps raw format "%n" 2> /dev/null)"
  [[ "$reply" == ok ]] || awk 'NF == 1' <<< "$reply"
}

# daemon_view: the paths and maps in one text, for comparing a reading before and after.
daemon_view() {
  daemon_paths
  echo "maps: $(daemon_maps | paste -sd' ')"
}

# expected_failover VIEW [ranges]: the status line and exit code the daemon's VIEW calls for,
# "CODE<tab>LINE". With "ranges", those of -w 2: -c 1:.
expected_failover() {
  awk -v ranges="${2:-}" -F' ' '
    /^maps:/ { for (i = 2; i <= NF; i++) order[++maps] = $i; next }
    $2 == "[orphan]" { next }
    { paths++; if ($3 == "active" && $4 == "ready") { healthy++; map_healthy[$2]++ } else faulty++ }
    END {
      code = faulty > 0 ? 2 : 0
      if (ranges == "") {
        if (faulty > 0) printf "2\tfailover CRITICAL: found %d faulty path(s)\n", faulty
        else printf "0\tfailover OK\n"
        exit
      }
      fewest = -1
      for (i = 1; i <= maps; i++) {
        n = map_healthy[order[i]] + 0
        if (fewest < 0 || n < fewest) { fewest = n; weakest = order[i] }
      }
      if (maps == 0) fewest = 0
      if (fewest < 1) code = 2; else if (fewest < 2 && code < 1) code = 1
      word = code == 2 ? "CRITICAL" : code == 1 ? "WARNING" : "OK"
      text = faulty > 0 ? sprintf("found %d faulty path(s), ", faulty) : ""
      text = text (maps == 0 ? "no multipath map" : sprintf("map %s has %d healthy path(s)", weakest, fewest))
      printf "%d\tfailover %s: %s | paths=%d healthy=%d faulty=%d maps=%d fewest_healthy=%d;2:;1:\n",
        code, word, text, paths, healthy, faulty, maps, fewest
    }' <<< "$1"
}

# failover_case WHAT: probe_failover with and without -w 2: -c 1:, each against the daemon's
# view read just before and just after it (a view in flux is read again, up to five times).
failover_case() {
  local what="$1" variant args before after expected
  for variant in plain ranges; do
    args=()
    [[ "$variant" == ranges ]] && args=(-w 2: -c 1:)
    probe_between daemon_view probe_failover "${args[@]}"
    before="$VIEW_BEFORE"
    after="$VIEW_AFTER"
    echo "$after" | sed 's/^/     daemon: /'
    check_eq "$what ($variant): the daemon's view the same before and after" "$before" "$after"
    expected="$(expected_failover "$after" "${variant/plain/}")"
    check_eq "$what ($variant): exit code" "${expected%%$'\t'*}" "$PROBE_RC"
    check_eq "$what ($variant): status line" "${expected#*$'\t'}" "$PROBE_OUT"
  done
}

# wait_path DEV DM CHECKER: waits until the daemon shows DEV with those states.
wait_path() {
  wait_for 120 bash -c "multipathd show paths raw format '%d %t %T' | grep -qx '$1 $2 $3'"
}

# wait_gone DEV: waits until the daemon lists DEV no longer.
wait_gone() {
  wait_for 120 bash -c "! multipathd show paths raw format '%d' | grep -qx '$1'"
}
