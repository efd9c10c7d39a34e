# probe_vessel --engine podman against Podman's API socket and its containers' groups: cgroup v1, Podman's
# cgroupfs cgroup manager; the monitoring user let in by the README's steps.
# lab-append: systemd.unified_cgroup_hierarchy=0
source /lab/lib/checks.sh
source /lab/lib/vessel.sh
source /lab/lib/podman.sh
LAB_CGROUP=1
podman_scenario cgroupfs
finish
