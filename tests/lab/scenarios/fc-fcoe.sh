# probe_hba against the kernel's fc_host class of software Fibre Channel: two FCoE ports in
# VN2VN mode on two virtio NICs joined only to each other, Online with no switch; frames
# against the statistics files read just before and after, the counters the driver does not
# keep (written as all ones) reported as 0, -i and -i -v against the attribute files, and
# one link down.
# lab-nics: 2
source /lab/lib/checks.sh
class=/sys/class/fc_host

for nic in eth0 eth1; do
  ip link set "$nic" mtu 9000 up
done
modprobe fcoe
for nic in eth0 eth1; do
  echo "$nic" > /sys/bus/fcoe/ctlr_create
done
for ctlr in /sys/bus/fcoe/devices/ctlr_*; do
  echo vn2vn > "$ctlr/mode"
  echo 1 > "$ctlr/enabled"
done
online() { (($(cat "$class"/host*/port_state 2> /dev/null | grep -cx Online) >= $1)); }
wait_for 120 online 2
ports=($(ls -f "$class" | grep -v '^\.'))
check_eq "two fc_host ports" 2 "${#ports[@]}"
for port in "${ports[@]}"; do
  echo "     $port: $(cat "$class/$port/port_state"), $(cat "$class/$port/port_name"), speed $(cat "$class/$port/speed")"
done

# counter_sum NAME: NAME summed over the ports' statistics files, a value of all ones as 0.
all_ones=0xffffffffffffffff
counter_sum() {
  local port value sum=0
  for port in "${ports[@]}"; do
    value="$(cat "$class/$port/statistics/$1" 2> /dev/null)" || continue
    [[ "$value" == "$all_ones" ]] && continue
    sum=$((sum + value))
  done
  echo "$sum"
}
counters=(error_frames invalid_crc_count link_failure_count loss_of_signal_count loss_of_sync_count)

# hba_case WHAT ONLINE CODE WORD: one run without sampling (frames since boot) and one over a
# 2 s interval, against the statistics files read just before and after.
hba_case() {
  local what="$1" online="$2" code="$3" word="$4" rx0 tx0 rx1 tx1 name
  rx0="$(counter_sum rx_frames)"
  tx0="$(counter_sum tx_frames)"
  probe probe_hba -c 2: 1 1
  rx1="$(counter_sum rx_frames)"
  tx1="$(counter_sum tx_frames)"
  check_eq "$what, since boot: exit code" "$code" "$PROBE_RC"
  check_eq "$what, since boot: status" "hba $word - Fiber Channel ports status: $online/${#ports[@]} Online" "${PROBE_OUT%% |*}"
  check_between "$what, since boot: rx_frames within the files' readings" "$rx0" "$(perf rx_frames)" "$rx1"
  check_between "$what, since boot: tx_frames within the files' readings" "$tx0" "$(perf tx_frames)" "$tx1"
  for name in "${counters[@]}"; do
    check_eq "$what: $name as the files hold it (all ones as 0)" "$(counter_sum "$name")" "$(perf "$name")"
  done
  rx0="$(counter_sum rx_frames)"
  tx0="$(counter_sum tx_frames)"
  probe probe_hba -c 2: 2 2
  rx1="$(counter_sum rx_frames)"
  tx1="$(counter_sum tx_frames)"
  check_eq "$what, 2 s interval: exit code" "$code" "$PROBE_RC"
  check_between "$what, 2 s interval: rx_frames within the files' change" 0 "$(perf rx_frames)" "$((rx1 - rx0))"
  check_between "$what, 2 s interval: tx_frames within the files' change" 0 "$(perf tx_frames)" "$((tx1 - tx0))"
}

# The driver keeps no signal and sync counters: its files read all ones, the probe says 0.
for port in "${ports[@]}"; do
  check_eq "$port: loss_of_signal_count file" "$all_ones" "$(cat "$class/$port/statistics/loss_of_signal_count")"
  check_eq "$port: loss_of_sync_count file" "$all_ones" "$(cat "$class/$port/statistics/loss_of_sync_count")"
done
hba_case "two ports Online" 2 0 OK

# -i names the ports in the class directory's order; -i -v adds the device path and the first
# line of every attribute file that has one.
probe probe_hba -i
check_eq "-i: exit code" 3 "$PROBE_RC"
check_eq "-i: the ports" "$(printf 'Class Device = "%s"\n' "${ports[@]}")" "$PROBE_OUT"
expected_info() {
  local port attribute value
  for port in "${ports[@]}"; do
    printf 'Class Device = "%s"\n' "$port"
    printf 'Class Device path = "%s"\n' "$(readlink -f "$class/$port/device")"
    for attribute in $(ls -f "$class/$port" | grep -v '^\.'); do
      [[ -d "$class/$port/$attribute" && ! -L "$class/$port/$attribute" ]] && continue
      # A file holding only a newline (serial_number, model, ... of this driver) shows as "";
      # one that cannot be read, or holds nothing at all, is left out.
      value=""
      IFS= read -r value < "$class/$port/$attribute" 2> /dev/null || [[ -n "$value" ]] || continue
      printf '%25s = "%s"\n' "$attribute" "$value"
    done
    echo
  done
}
expected="$(expected_info)"
probe probe_hba -i -v
check_eq "-i -v: exit code" 3 "$PROBE_RC"
check_eq "-i -v: the ports and their attribute files" "$expected" "$PROBE_OUT"

# One link down: its port leaves Online; -c 2: is CRITICAL.
ip link set eth1 down
down_port=""
for port in "${ports[@]}"; do
  [[ "$(readlink -f "$class/$port/device")" == */net/eth1/* || "$(cat "$class/$port/symbolic_name")" == *eth1* ]] && down_port="$port"
done
wait_for 60 bash -c "! grep -qx Online $class/${down_port:-none}/port_state"
echo "     $down_port: $(cat "$class/${down_port:-none}/port_state" 2> /dev/null)"
check_eq "the port on eth1 leaves Online" 1 "$(cat "$class"/host*/port_state | grep -cx Online)"
hba_case "one link down" 1 2 CRITICAL
finish
