# probe_failover --nvme against the kernel's native NVMe multipath: the guest's own NVMe/TCP
# target (nvmet, one file-backed namespace in one ANA group, ports 4421 and 4422 on 127.0.0.1)
# and its host side connected through both. No subsystem yet; both paths optimized; the group
# inaccessible on one port, then optimized again; that port's controller reconnecting while the
# port exports nothing, then back; the port removed (its controller and path gone). Each case
# without ranges and with -c 2:, judged against sysfs and `nvme list-subsys` read just before
# and after. The monitoring user runs it too: sysfs needs no root.
# lab-limit: 600
source /lab/lib/checks.sh
source /lab/lib/nvme.sh
nvme_failover_case "no NVMe subsystem"

nvmet_up || { check_eq "NVMe/TCP target" up down; finish; }
nvme_connect 1 || { check_eq "connected to port 4421" yes no; finish; }
# The second port's controller keeps reconnecting for ten minutes, until its removal shortens it.
nvme_connect 2 --ctrl-loss-tmo=600 --reconnect-delay=1 || { check_eq "connected to port 4422" yes no; finish; }
wait_for 120 nvme_paths_where '$4 == "live" && $5 == "optimized"' 2
nvme list-subsys /dev/nvme0n1
nvme_failover_case "both paths optimized"
probe --as nobody probe_failover --nvme
check_eq "as the monitoring user: status line" "failover OK" "$PROBE_OUT"

nvmet_ana 1 inaccessible
wait_for 60 nvme_paths_where '$5 == "inaccessible"' 1
nvme_failover_case "the group inaccessible on port 4421"
nvmet_ana 1 optimized
wait_for 60 nvme_paths_where '$4 == "live" && $5 == "optimized"' 2
nvme_failover_case "the group optimized again"

second="$(nvme_controller_of 2)"
echo "lab: port 4422's controller: $second"
nvmet_unlink 2
wait_for 60 nvme_paths_where '$4 == "connecting"' 1
nvme_failover_case "controller $second reconnecting"
nvmet_link 2
wait_for 120 nvme_paths_where '$4 == "live" && $5 == "optimized"' 2
nvme_failover_case "controller $second live again"

echo 2 > "/sys/class/nvme/$second/ctrl_loss_tmo"
nvmet_unlink 2
rmdir "$nvmet_cfg/ports/2/ana_groups/$nvme_group" "$nvmet_cfg/ports/2"
wait_for 120 nvme_paths_where 1 1
nvme_failover_case "port 4422 removed"
check_eq "controller $second gone" "" "$(ls -d "/sys/class/nvme/$second" 2> /dev/null)"
# The host lets go of the target before the guest powers off.
nvme disconnect-all
finish
