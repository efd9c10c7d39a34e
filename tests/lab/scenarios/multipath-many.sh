# probe_failover with 200 paths (100 units through two scsi_debug hosts): a reply far above
# the probe's former 10240 bytes, and the daemon busy reconfiguring them.
# lab-limit: 1200
source /lab/lib/checks.sh
source /lab/lib/multipath.sh
scsi_debug_up 2 100 || { check_eq "multipath daemon with 200 paths" up down; finish; }
check_eq "paths the daemon lists" 200 "$(daemon_paths | wc -l)"
failover_case "200 healthy paths"
probe probe_failover -v > /dev/null
check_eq "-v lists every path" 200 "$(grep -c ' sd[a-z]* ' <<< "$PROBE_OUT")"
echo "     reply of show paths: $(multipathd show paths | wc -c) bytes"

# Reconfiguring: the daemon answers `timeout` while it is busy. The probe either waits for the
# list within its time limit or says it got none; it never gives OK for a list it did not judge.
for try in 1 2 3; do
  multipathd reconfigure > /dev/null &
  reconfigure=$!
  sleep 0.3
  probe probe_failover -w 2: -c 1:
  wait "$reconfigure"
  if ((PROBE_RC == 0)); then
    check_match "busy daemon $try: a judged list of 200 paths" '^failover OK: map .* \| paths=200 healthy=200 standby=0 faulty=0 pending=0 maps=100 fewest_healthy=2;2:;1:$' "$PROBE_OUT"
  else
    # Busy to the end of the time limit: the daemon's last word, or no word at all.
    check_match "busy daemon $try: no list" '^3 probe_failover: multipathd (replied: timeout|did not answer within 10 s)$' "$PROBE_RC $PROBE_OUT"
  fi
  wait_for 120 paths_at_least 200
done
failover_case "after reconfiguring"
finish
