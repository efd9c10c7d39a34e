# probe_failover against the multipath daemon of Debian 12 with a standby path: one disk of the
# kernel's SCSI target seen through three tcm_loop hosts, the third behind a target port group in
# the ALUA state Standby (the tur checker says ghost). Healthy as root and as the monitoring user
# without sudo, with -v, an active path offline and back, the standby group made active and
# standby again (the array failing over), last the active paths removed; each case judged against
# the daemon's own view.
source /lab/lib/checks.sh
source /lab/lib/multipath.sh
tcm_loop_up || { check_eq "multipath daemon with three tcm_loop paths" up down; finish; }
disks=($(lio_disks))
check_eq "three paths of the disk" 3 "${#disks[@]}"
wait_path "$STANDBY_DISK" active ghost
multipathd show topology
failover_case "healthy map with a standby path"

probe --as nagios probe_failover
check_eq "as nagios: exit code" 0 "$PROBE_RC"
check_eq "as nagios: status line" "failover OK" "$PROBE_OUT"
probe --as nagios probe_failover -w 2: -c 1:
expected="$(expected_failover "$(daemon_view)" ranges)"
check_eq "as nagios with ranges: status line" "${expected#*$'\t'}" "$PROBE_OUT"
probe probe_failover -v
check_eq "verbose: exit code" 0 "$PROBE_RC"
check_eq "verbose: the standby path is marked standby" 1 "$(grep -c '^ \\ standby path$' <<< "$PROBE_OUT")"
check_eq "verbose: no path is marked faulty" 0 "$(grep -c 'faulty path detected' <<< "$PROBE_OUT")"

active=""
for dev in "${disks[@]}"; do [[ "$dev" == "$STANDBY_DISK" ]] || active="$dev"; done
echo "lab: taking $active offline"
echo offline > "/sys/block/$active/device/state"
wait_path "$active" failed faulty
failover_case "an active path offline"
echo running > "/sys/block/$active/device/state"
wait_path "$active" active ready
failover_case "the active path back"

echo "lab: the standby group made Active/Optimized, then Standby again"
echo 0 > "$TCM_STANDBY_GROUP/alua_access_state"
wait_path "$STANDBY_DISK" active ready
failover_case "the standby group active"
echo 2 > "$TCM_STANDBY_GROUP/alua_access_state"
wait_path "$STANDBY_DISK" active ghost
failover_case "the group standby again"

# Last: the active paths removed, the map left with its standby path alone. No hardware handler
# makes the port active, so reads on it fail and the kernel fails the path: the daemon shows it
# failed faulty, and the probe follows.
for dev in "${disks[@]}"; do
  [[ "$dev" == "$STANDBY_DISK" ]] && continue
  echo 1 > "/sys/block/$dev/device/delete"
  wait_gone "$dev"
done
failover_case "only the standby path left"
finish
