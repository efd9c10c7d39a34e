# The memory mode and the census of probe_vessel against the kernel and docker ps: cgroup v1, the Docker
# engine's cgroupfs driver.
# lab-append: systemd.unified_cgroup_hierarchy=0
source /lab/lib/checks.sh
source /lab/lib/vessel.sh
LAB_CGROUP=1
vessel_memory_scenario cgroupfs
finish
