# The shipped NRPE memory command, 20 runs against a busy container: faults counted every time.
# cgroup v2 (the guest's default), the Docker engine's systemd driver.
source /lab/lib/checks.sh
source /lab/lib/paging.sh
LAB_CGROUP=2
shipped_memory_scenario systemd
finish
