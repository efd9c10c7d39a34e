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
# a disk in no map; the checker states "i/o pending" and "i/o timeout" written i/o_pending, i/o_timeout).
daemon_paths() {
  multipathd show paths raw format "%d %m %t %T" 2> /dev/null | sed 's| i/o \(pending\|timeout\)$| i/o_\1|' |
    awk 'NF == 4 && $1 != "dev"'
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
# "CODE<tab>LINE". With "ranges", those of -w 2: -c 1:. An active path is ready, standby (ghost,
# usable like a ready one) or pending (a check in flight: neither usable nor faulty); every other
# path is faulty.
expected_failover() {
  awk -v ranges="${2:-}" -F' ' '
    /^maps:/ { for (i = 2; i <= NF; i++) order[++maps] = $i; next }
    $2 == "[orphan]" { next }
    { paths++
      if ($3 != "active") faulty++
      else if ($4 == "ready") { healthy++; map_healthy[$2]++ }
      else if ($4 == "ghost") { standby++; map_healthy[$2]++ }
      else if ($4 == "i/o_pending") pending++
      else faulty++ }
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
      printf "%d\tfailover %s: %s | paths=%d healthy=%d standby=%d faulty=%d pending=%d maps=%d fewest_healthy=%d;2:;1:\n",
        code, word, text, paths, healthy, standby, faulty, pending, maps, fewest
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

# tcm_loop_up: one 16 MiB fileio disk of the kernel's SCSI target seen through three tcm_loop
# hosts, the third in a target port group whose ALUA state is Standby, then the daemon started
# with the disk's WWID known, its device entry grouping by ALUA priority. The kernel's alua
# handler finds no target port descriptors on these ports and refuses them, so the device has
# no hardware handler. Sets TCM_STANDBY_GROUP (the group's configfs folder) and STANDBY_DISK.
tcm_loop_up() {
  local target=/sys/kernel/config/target i wwn disk
  modprobe tcm_loop || return 1
  disk="$target/core/fileio_0/disk0"
  mkdir -p "$disk"
  truncate -s 16M /var/tmp/disk0.img
  echo "fd_dev_name=/var/tmp/disk0.img,fd_dev_size=16777216" > "$disk/control"
  echo quorvel-standby > "$disk/wwn/vpd_unit_serial"
  echo 1 > "$disk/enable"
  TCM_STANDBY_GROUP="$disk/alua/standby_pg"
  mkdir -p "$TCM_STANDBY_GROUP"
  echo 1 > "$TCM_STANDBY_GROUP/tg_pt_gp_id"
  echo 2 > "$TCM_STANDBY_GROUP/alua_access_state"
  for i in 1 2 3; do
    wwn="naa.50014050000000$i$i"
    # The nexus comes before the LUN, or the LUN is not scanned.
    mkdir -p "$target/loopback/$wwn/tpgt_1/lun/lun_0"
    echo "naa.50014059999999$i$i" > "$target/loopback/$wwn/tpgt_1/nexus"
    ln -s "$disk" "$target/loopback/$wwn/tpgt_1/lun/lun_0/virtual_lun0"
    ((i < 3)) || echo standby_pg > "$target/loopback/$wwn/tpgt_1/lun/lun_0/alua_tg_pt_gp"
  done
  udevadm settle --timeout=120
  STANDBY_DISK="$(lio_disk_of naa.5001405000000033)"
  echo "lab: tcm_loop disks: $(lio_disks | paste -sd' '), standby port: $STANDBY_DISK"
  cat > /etc/multipath.conf <<'CONF'
devices {
	device {
		vendor "LIO-ORG"
		product ".*"
		hardware_handler "0"
		path_grouping_policy group_by_prio
		prio alua
		path_checker tur
	}
}
CONF
  local dev serial
  mkdir -p /etc/multipath
  for dev in $(lio_disks); do
    serial="$(sed -n 's/^E:ID_SERIAL=//p' "/run/udev/data/b$(cat "/sys/block/$dev/dev")")"
    [[ -z "$serial" ]] || echo "/$serial/"
  done | sort -u >> /etc/multipath/wwids
  systemctl start multipathd.service || return 1
  wait_for 120 multipathd show daemon
  wait_for 120 paths_at_least 3
}

# lio_disks: the block devices of the kernel target's disks.
lio_disks() {
  local dev
  for dev in /sys/block/sd*; do
    [[ -e "$dev" ]] || continue
    grep -q LIO-ORG "$dev/device/vendor" 2> /dev/null && echo "${dev##*/}"
  done
}

# lio_disk_of WWN: the disk behind the tcm_loop target WWN; the target's "address" file starts
# with the number of its SCSI host.
lio_disk_of() {
  local host dev
  host="$(cut -d: -f1 "/sys/kernel/config/target/loopback/$1/tpgt_1/address")"
  for dev in $(lio_disks); do
    [[ "$(host_of "$dev")" == "$host" ]] && echo "$dev"
  done
}
