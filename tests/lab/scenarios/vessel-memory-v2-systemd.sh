# The memory mode and the census of probe_vessel against the kernel and docker ps: cgroup v2, the Docker
# engine's systemd driver.
source /lab/lib/checks.sh
source /lab/lib/vessel.sh
LAB_CGROUP=2
vessel_memory_scenario systemd
finish
