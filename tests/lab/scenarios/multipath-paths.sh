# probe_failover against the multipath daemon of Debian 12 under its defaults: one unit seen
# through two scsi_debug hosts, lone disks beside it, paths failed in the kernel and by the
# daemon, restored, removed, the map flushed and its last path removed; each case with and
# without -w 2: -c 1:, judged against the daemon's own view read just before and after.
source /lab/lib/checks.sh
source /lab/lib/multipath.sh
scsi_debug_up 2 1 || { check_eq "multipath daemon with two paths" up down; finish; }
disks=($(scsi_debug_disks))
check_eq "two paths of the unit" 2 "${#disks[@]}"
check_eq "no path on a standby port" "" "$(for dev in "${disks[@]}"; do (($(host_of "$dev") % 3 == 2)) && echo "$dev"; done)"
multipathd show topology
failover_case "healthy map"

lone_disk
lone_disk
wait_for 120 paths_at_least 4
check_eq "lone disks are listed in no map" 2 "$(daemon_paths | awk '$2 == "[orphan]"' | wc -l)"
failover_case "healthy map and two lone disks"

# The first path is failed, the second removed later.
active="${disks[0]}"
other="${disks[1]}"
echo "lab: failing $active (host $(host_of "$active")), removing $other (host $(host_of "$other")) later"
not_healthy() { ! multipathd show paths raw format '%d %t %T' | grep -qx "$1 active ready"; }

echo offline > "/sys/block/$active/device/state"
wait_path "$active" failed faulty
failover_case "path offline in the kernel"
echo running > "/sys/block/$active/device/state"
wait_path "$active" active ready
wait_path "$other" active ready
failover_case "path restored"

multipathd fail path "$active"
wait_for 30 not_healthy "$active"
failover_case "path failed by the daemon"
echo offline > "/sys/block/$active/device/state"
wait_path "$active" failed faulty
failover_case "path failed by the daemon and offline in the kernel"
echo running > "/sys/block/$active/device/state"
multipathd reinstate path "$active"
wait_path "$active" active ready
wait_path "$other" active ready
failover_case "path restored again"

echo 1 > "/sys/block/$other/device/delete"
wait_gone "$other"
failover_case "a path removed from the kernel"

# The map flushed while its last path is still there (the path is then in no map), then that
# path removed. Removing the last path of a live map instead blocks the removal in the kernel.
map="$(daemon_maps)"
multipath -f "$map"
wait_for 60 bash -c '[[ -z "$(multipathd show maps raw format "%n" | grep -v "^name")" ]]'
check_eq "the map is flushed" "" "$(daemon_maps)"
failover_case "map flushed, its path and the lone disks left"
echo 1 > "/sys/block/$active/device/delete"
wait_gone "$active"
failover_case "last path removed, lone disks left"
finish
