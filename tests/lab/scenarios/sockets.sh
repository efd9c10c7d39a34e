# probe_sockets against the guest's own socket tables: connections on loopback, counted by
# ss just before and just after the probe, with the probe's port filters given to ss as its
# own. Each listener is dual-stack, so its side of a connection sits in the IPv6 table as
# ::ffff:127.0.0.1 and the client's in the IPv4 one.
source /lab/lib/checks.sh
echo "lab: kernel $(uname -r)"
for port in 5001 5002 5003; do
  sleep 600 | busybox nc -l -p "$port" > /dev/null &
done
wait_for 30 bash -c '(($(ss -Htln | wc -l) >= 3))'
for port in 5001 5002 5003; do
  sleep 600 | busybox nc 127.0.0.1 "$port" > /dev/null &
done
established() { ss -Htn state established "$@" | wc -l; }
wait_for 30 bash -c '(($(ss -Htn state established | wc -l) >= 6))'

# probe options | the same sockets in ss (family, filter) | what the status line says the count covers
while IFS='|' read -r options selection covers; do
  before="$(established $selection)"
  probe probe_sockets $options -w 100 -c 200
  after="$(established $selection)"
  check_eq "$options: exit code" 0 "$PROBE_RC"
  check_eq "$options: ss the same before and after" "$before" "$after"
  check_eq "$options: status line" "sockets OK - $after tcp established$covers" "${PROBE_OUT%% |*}"
  check_eq "$options: tcp_established" "$after" "$(perf tcp_established)"
  check_eq "$options: tcp_listen" "$(ss -Htln $selection | wc -l)" "$(perf tcp_listen)"
done << 'TABLE'
--tcp|-4|
--tcp6|-6|
--tcp --tcp6|-t|
--tcp --tcp6 --local-port 5001|-t sport = :5001| on local port 5001
--tcp --local-port 5001|-4 sport = :5001| on local port 5001
--tcp6 --local-port 5001,5002|-6 ( sport = :5001 or sport = :5002 )| on local ports 5001,5002
--tcp --tcp6 --remote-port 5002 --remote-port 5003|-t ( dport = :5002 or dport = :5003 )| on remote ports 5002,5003
--tcp --tcp6 -P --local-port 5003|-t sport = :5003| on local port 5003
TABLE
probe probe_sockets -w 2 -c 200
check_eq "above the warning range: exit code" 1 "$PROBE_RC"
check_match "above the warning range: status line" '^sockets WARNING - 3 tcp established \|' "$PROBE_OUT"
# A chosen state, named in any case; nc's listeners have stopped listening once they accepted.
probe probe_sockets --tcp --tcp6 --state Established -w 2
check_eq "a state named: exit code" 1 "$PROBE_RC"
check_eq "a state named: status line" "sockets WARNING - $(established -t) tcp established" "${PROBE_OUT%% |*}"
probe probe_sockets --tcp --tcp6 --state LISTENING
check_eq "listeners judged: exit code" 0 "$PROBE_RC"
check_eq "listeners judged: status line" "sockets OK - $(ss -Htln | wc -l) tcp listening" "${PROBE_OUT%% |*}"
finish
