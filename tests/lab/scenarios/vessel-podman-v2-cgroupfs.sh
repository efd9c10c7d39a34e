# probe_vessel --engine podman against Podman's API socket and its containers' groups: cgroup v2, Podman's
# cgroupfs cgroup manager; the monitoring user let in by the README's steps.
source /lab/lib/checks.sh
source /lab/lib/vessel.sh
source /lab/lib/podman.sh
LAB_CGROUP=2
podman_scenario cgroupfs
finish
