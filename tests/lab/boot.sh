#!/bin/bash
# Boots the lab's guest once, fresh from its image, runs one job script in it
# and brings its results back; prints the guest's console as it runs.
#   boot.sh [options] JOB.sh      run JOB.sh as root in the guest; exit 0 when it did and returned 0
#   boot.sh [options] --shell     no job: a root shell on the console (Ctrl-A X ends qemu)
# Options:
#   --bin DIR        the probes to share in as /lab/bin (default: the build tree's, ../../build)
#   --out DIR        where the run's share is laid out and the results land (default: a new folder
#                    under /var/tmp/quorvel-lab/runs); out/ holds job.log, rc, console.log
#   --append ARGS    more kernel arguments (e.g. systemd.unified_cgroup_hierarchy=0)
#   --nics N         N virtio NICs joined only to each other by a qemu hub (default: none)
#   --limit SECONDS  hard time limit of the whole boot (default 600): a guest still up then is
#                    killed and the run fails; a boot that has not started the job within
#                    QUORVEL_LAB_BOOT_LIMIT seconds (default 240) is killed and made once more
# The job runs with /lab as its folder: /lab/bin the probes, /lab/lib the helpers of guest-lib/,
# /lab/schedulers the build tree's scheduler files (when it has them),
# /lab/out its results. Environment: QUORVEL_LAB_ACCEL=kvm|tcg picks the accelerator (by default
# KVM when the host's processor has virtualisation extensions, software emulation otherwise).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$here/../../build"
out=""
append=""
nics=0
limit=600
job=""
shell=false
while (($#)); do
  case "$1" in
    --bin) bin="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --append) append="$2"; shift 2 ;;
    --nics) nics="$2"; shift 2 ;;
    --limit) limit="$2"; shift 2 ;;
    --shell) shell=true; shift ;;
    -*) echo "boot.sh: unknown option $1" >&2; exit 2 ;;
    *) job="$1"; shift ;;
  esac
done
if ! $shell && [[ -z "$job" ]]; then
  echo "usage: boot.sh [--bin DIR] [--out DIR] [--append ARGS] [--nics N] [--limit SECONDS] JOB.sh|--shell" >&2
  exit 2
fi
qemu=qemu-system-x86_64
command -v "$qemu" > /dev/null || { echo "boot.sh: $qemu is missing (scripts/deps/test.list)" >&2; exit 1; }

image="$(bash "$here/build-image.sh")"

# The share: the probes, the helpers, the job; the guest writes into out/.
if [[ -z "$out" ]]; then
  mkdir -p /var/tmp/quorvel-lab/runs
  out="$(mktemp -d /var/tmp/quorvel-lab/runs/run.XXXXXX)"
fi
# A folder of an earlier run is replaced; any other folder is left alone.
if [[ -e "$out" && ! -f "$out/.lab-run" ]] && [[ -n "$(ls -A "$out")" ]]; then
  echo "boot.sh: $out holds something other than a lab run; give another --out" >&2
  exit 2
fi
rm -rf "$out"
mkdir -p "$out/bin" "$out/out"
touch "$out/.lab-run"
for probe in "$bin"/probe_*; do
  [[ -f "$probe" && -x "$probe" ]] && cp "$probe" "$out/bin/"
done
cp -r "$here/guest-lib" "$out/lib"
# The build tree's scheduler files (NRPE and sudoers examples as configured), for jobs that run
# the shipped commands: /lab/schedulers.
[[ ! -d "$bin/schedulers" ]] || cp -r "$bin/schedulers" "$out/schedulers"
if ! $shell; then
  cp "$job" "$out/job.sh"
fi
chmod -R a+rX "$out"

# KVM only where it can run a stock kernel: a host with vmx or svm. A host that is
# itself a guest of a paravirtual hypervisor may offer /dev/kvm without them, and
# Debian's kernel then hangs early in its boot.
accel="${QUORVEL_LAB_ACCEL:-}"
if [[ -z "$accel" ]]; then
  if [[ -w /dev/kvm ]] && grep -qwE 'vmx|svm' /proc/cpuinfo; then accel=kvm; else accel=tcg; fi
fi
case "$accel" in
  kvm) accel_args=(-accel kvm -cpu host) ;;
  tcg) accel_args=(-accel tcg,thread=multi -cpu max) ;;
  *) echo "boot.sh: QUORVEL_LAB_ACCEL is kvm or tcg, not $accel" >&2; exit 2 ;;
esac
echo "lab: accelerator $accel, image $image, share $out"

net_args=(-nic none)
for ((i = 0; i < nics; i++)); do
  net_args+=(-netdev "hubport,id=hub$i,hubid=0" -device "virtio-net-pci,netdev=hub$i")
done
# q35: its SATA controller takes SCSI hosts 0 to 5, so scsi_debug's hosts begin at 6 (see
# guest-lib/multipath.sh).
# As many processors as the host has, up to 4: on a host of 2, a guest of 4 is slower than one of 2.
cpus="$(nproc)"
((cpus <= 4)) || cpus=4
args=("${accel_args[@]}" -machine q35 -m 4G -smp "$cpus" -nographic -no-reboot
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img"
  -append "root=/dev/vda rw console=ttyS0 net.ifnames=0 panic=-1 $append"
  -drive "file=$image/rootfs.img,format=raw,if=virtio,snapshot=on"
  -virtfs "local,path=$out,mount_tag=lab,security_model=none,id=lab"
  "${net_args[@]}")

if $shell; then
  exec "$qemu" "${args[@]}"
fi

# qemu's temporary overlay of snapshot=on goes to TMPDIR. The console is kept in
# out/console.log and shown as it comes; a guest still up at the limit is killed. Under
# software emulation on a loaded host a boot can, rarely, stall before the job starts (the
# kernel's console stops for minutes, early in its boot): a guest whose job has not started
# (no out/job.log) within boot_limit seconds is killed and booted once more. A job that
# started is never run twice.
boot_limit="${QUORVEL_LAB_BOOT_LIMIT:-240}"
((boot_limit < limit)) || boot_limit=$limit
run_guest() {
  rm -f "$out/out/job.log" "$out/out/rc"
  start=$SECONDS
  TMPDIR=/var/tmp "$qemu" "${args[@]}" < /dev/null > "$out/out/console.log" 2>&1 &
  qemu_pid=$!
  trap 'kill "$qemu_pid" 2> /dev/null || true' EXIT
  trap 'echo "lab: interrupted; the guest is stopped"; exit 1' INT TERM HUP
  tail --pid="$qemu_pid" -n +1 -f "$out/out/console.log" &
  tail_pid=$!
  ending=finished
  while kill -0 "$qemu_pid" 2> /dev/null; do
    if ((SECONDS - start >= limit)); then
      ending=timed_out
      kill "$qemu_pid"
      break
    fi
    if ((SECONDS - start >= boot_limit)) && [[ ! -e "$out/out/job.log" ]]; then
      ending=stalled
      kill "$qemu_pid"
      break
    fi
    sleep 1
  done
  qemu_rc=0
  wait "$qemu_pid" || qemu_rc=$?
  wait "$tail_pid" || true
  trap - EXIT INT TERM HUP
  elapsed=$((SECONDS - start))
}
run_guest
if [[ "$ending" == stalled ]]; then
  mv "$out/out/console.log" "$out/out/console-stalled.log"
  echo "lab: the guest had not started its job after $boot_limit s (its boot stalled); booting it once more"
  run_guest
fi
if [[ "$ending" == stalled ]]; then
  echo "lab: the guest stalled before its job twice, $boot_limit s each"
  exit 1
fi
if [[ "$ending" == timed_out ]]; then
  echo "lab: the guest did not finish within $limit s and was killed"
  exit 1
fi
if [[ ! -f "$out/out/rc" ]]; then
  echo "lab: qemu ended ($qemu_rc) after $elapsed s without the job's result"
  exit 1
fi
rc="$(cat "$out/out/rc")"
echo "lab: job ended with $rc after $elapsed s (boot and job, $accel)"
[[ "$rc" == 0 ]]
