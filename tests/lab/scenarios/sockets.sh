# probe_sockets against the guest's own socket tables: connections on loopback, counted by
# ss just before and just after the probe. Each listener is dual-stack, so its side of a
# connection sits in the IPv6 table as ::ffff:127.0.0.1 and the client's in the IPv4 one.
source /lab/lib/checks.sh
echo "lab: kernel $(uname -r)"
for port in 5001 5002 5003; do
  sleep 600 | busybox nc -l -p "$port" > /dev/null &
done
wait_for 30 bash -c '(($(ss -Htln | wc -l) >= 3))'
for port in 5001 5002 5003; do
  sleep 600 | busybox nc 127.0.0.1 "$port" > /dev/null &
done
established() { ss -Htn "$@" state established | wc -l; }
wait_for 30 bash -c '(($(ss -Htn state established | wc -l) >= 6))'

# probe options | the same tables in ss
while IFS='|' read -r options family; do
  before="$(established $family)"
  probe probe_sockets $options -w 100 -c 200
  after="$(established $family)"
  check_eq "$options: exit code" 0 "$PROBE_RC"
  check_eq "$options: ss the same before and after" "$before" "$after"
  check_eq "$options: status line" "sockets OK - $after tcp established" "${PROBE_OUT%% |*}"
  check_eq "$options: tcp_established" "$after" "$(perf tcp_established)"
  check_eq "$options: tcp_listen" "$(ss -Htln $family | wc -l)" "$(perf tcp_listen)"
done << 'TABLE'
--tcp|-4
--tcp6|-6
--tcp --tcp6|-t
TABLE
probe probe_sockets -w 2 -c 200
check_eq "above the warning range: exit code" 1 "$PROBE_RC"
check_match "above the warning range: status line" '^sockets WARNING - 3 tcp established \|' "$PROBE_OUT"
finish
