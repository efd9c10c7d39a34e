# The shipped NRPE memory command, 20 runs against a busy container: faults counted every time.
# cgroup v1, the Docker engine's cgroupfs driver.
# lab-append: systemd.unified_cgroup_hierarchy=0
source /lab/lib/checks.sh
source /lab/lib/paging.sh
LAB_CGROUP=1
shipped_memory_scenario cgroupfs
finish
