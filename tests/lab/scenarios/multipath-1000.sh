# probe_failover with 1,000 paths (500 units through two scsi_debug hosts). Setting up 1,000
# scsi_debug paths takes about 11 minutes under software emulation: not part of the lab label.
# lab-label: lab-large
# lab-limit: 2400
source /lab/lib/checks.sh
source /lab/lib/multipath.sh
scsi_debug_up 2 500 || { check_eq "multipath daemon with 1,000 paths" up down; finish; }
check_eq "paths the daemon lists" 1000 "$(daemon_paths | wc -l)"
failover_case "1,000 healthy paths"
finish
