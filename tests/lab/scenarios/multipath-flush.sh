# probe_failover when maps go: one unit seen through two scsi_debug hosts under Debian's
# defaults, one path removed from the kernel, the map flushed by the daemon (`multipathd del
# map`, what `multipath -f` asks of it) while its other path is still there (that path is then
# in no map), then that path removed too; each case with and without -w 2: -c 1:, judged
# against the daemon's view just before and after. (In a guest that had first failed and
# restored paths and added lone disks, removing the last path of the map blocked in the
# kernel, and `multipath -f` never returned: hence a boot of their own.)
source /lab/lib/checks.sh
source /lab/lib/multipath.sh
scsi_debug_up 2 1 || { check_eq "multipath daemon with two paths" up down; finish; }
disks=($(scsi_debug_disks))
check_eq "two paths of the unit" 2 "${#disks[@]}"
failover_case "healthy map"
echo 1 > "/sys/block/${disks[1]}/device/delete"
wait_gone "${disks[1]}"
failover_case "a path removed from the kernel"
map="$(daemon_maps)"
multipathd del map "$map"
maps_gone() { [[ -z "$(daemon_maps)" ]]; }
wait_for 60 maps_gone
check_eq "the map is flushed" "" "$(daemon_maps)"
check_eq "its path is in no map" "${disks[0]} [orphan]" "$(daemon_paths | awk '{ print $1, $2 }')"
failover_case "map flushed, its path left"
echo 1 > "/sys/block/${disks[0]}/device/delete"
wait_gone "${disks[0]}"
check_eq "the daemon knows no path" "" "$(daemon_paths)"
failover_case "last path removed"
finish
