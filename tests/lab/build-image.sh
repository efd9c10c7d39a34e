#!/bin/bash
# Builds the lab's guest image from Debian 12's archive, or reuses the one cached
# for this package list and build recipe, and prints the folder that holds it:
#   rootfs.img  ext4 file system of the guest (booted with snapshot=on, never changed)
#   vmlinuz     the guest's own kernel, initrd.img its initial RAM disk
# The folder is /var/tmp/quorvel-lab/image-<hash>, the hash taken over image.list,
# this script and the files under guest/: change any of them and the next run
# builds a new image. Needs root (debootstrap, chroot); no loop device.
#   QUORVEL_LAB_MIRROR   the Debian mirror (default: the host's own, the first Debian archive its apt
#                        sources name, else http://deb.debian.org/debian)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache=/var/tmp/quorvel-lab

# The host's Debian archive: a URIs line of a deb822 .sources file, or a one-line "deb" entry, whose
# address ends in /debian (the security archive's does not).
host_mirror() {
  local found
  found="$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\/debian\)\/\{0,1\}[[:space:]]*$/\1/p' \
    /etc/apt/sources.list.d/*.sources 2> /dev/null | head -n 1)"
  [[ -n "$found" ]] || found="$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ {sub(/\/$/, "", $2); print $2; exit}' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2> /dev/null)"
  echo "${found:-http://deb.debian.org/debian}"
}
mirror="${QUORVEL_LAB_MIRROR:-$(host_mirror)}"

hash="$(cat "$here/image.list" "$here/build-image.sh" "$here"/guest/* | sha256sum | cut -c1-16)"
image="$cache/image-$hash"
if [[ -f "$image/done" ]]; then
  touch "$image"
  echo "$image"
  exit 0
fi

mkdir -p "$cache"
# One build at a time: scenarios started side by side wait for the first one's image.
exec 9> "$cache/build.lock"
flock 9
if [[ -f "$image/done" ]]; then
  echo "$image"
  exit 0
fi

for tool in debootstrap mke2fs chroot; do
  command -v "$tool" > /dev/null || {
    echo "build-image: $tool is missing (scripts/deps/test.list)" >&2
    exit 1
  }
done

work="$cache/build-$hash.$$"
root="$work/root"
mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount -l "$m" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$root"
start=$SECONDS

packages="$(sed -e 's/#.*//' "$here/image.list" | tr -s ' \n' '\n' | grep -v '^$' | paste -sd, -)"
echo "build-image: debootstrap bookworm into $root" >&2
debootstrap --variant=minbase --include=systemd,systemd-sysv bookworm "$root" "$mirror" > "$work/debootstrap.log" 2>&1 || {
  tail -n 30 "$work/debootstrap.log" >&2
  exit 1
}

# Package scripts must not start services in the build host's namespace.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --bind /dev "$root/dev" && mounted+=("$root/dev")
echo "deb $mirror bookworm main" > "$root/etc/apt/sources.list"
echo "build-image: installing ${packages//,/ }" >&2
chroot "$root" /bin/bash -c "export DEBIAN_FRONTEND=noninteractive; apt-get update -q &&
  apt-get install -y -q --no-install-recommends ${packages//,/ }" > "$work/apt.log" 2>&1 || {
  tail -n 30 "$work/apt.log" >&2
  exit 1
}
chroot "$root" apt-get clean
umount "$root/dev" "$root/proc"
mounted=()
rm -f "$root/usr/sbin/policy-rc.d"

# The guest: a console on the first serial port with root logged in, the job
# unit, no services that only slow a boot down; the engines and the multipath
# daemon are started by the scenarios that use them, each as it needs.
echo quorvel-lab > "$root/etc/hostname"
echo '/dev/vda / ext4 defaults 0 1' > "$root/etc/fstab"
chroot "$root" passwd -d root > /dev/null
mkdir -p "$root/etc/systemd/system/serial-getty@ttyS0.service.d"
cat > "$root/etc/systemd/system/serial-getty@ttyS0.service.d/autologin.conf" << 'UNIT'
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin root --keep-baud 115200,57600,38400,9600 %I $TERM
UNIT
install -m 0644 "$here/guest/quorvel-lab.service" "$root/etc/systemd/system/quorvel-lab.service"
install -m 0755 "$here/guest/quorvel-lab-job" "$root/usr/local/sbin/quorvel-lab-job"
chroot "$root" systemctl enable quorvel-lab.service > /dev/null 2>&1
for unit in docker.service docker.socket containerd.service multipathd.service multipathd.socket \
  podman.service podman.socket apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer \
  fstrim.timer systemd-networkd-wait-online.service; do
  chroot "$root" systemctl disable "$unit" > /dev/null 2>&1 || true
done
# The monitoring user of the unprivileged runs, in the docker group as the README asks.
chroot "$root" useradd --system --create-home --shell /bin/bash --groups docker nagios

# A container image for docker import / podman import: busybox and its applets.
busybox_root="$work/busybox"
mkdir -p "$busybox_root/bin" "$busybox_root/tmp" "$busybox_root/proc" "$busybox_root/sys" "$busybox_root/dev"
cp "$root/bin/busybox" "$busybox_root/bin/busybox"
for applet in $(chroot "$root" /bin/busybox --list); do
  [[ "$applet" == busybox ]] || ln -s busybox "$busybox_root/bin/$applet"
done
mkdir -p "$root/opt/lab"
tar -C "$busybox_root" -cf "$root/opt/lab/busybox.tar" .

# The kernel and the initial RAM disk boot from outside the image.
mkdir -p "$work/image"
cp "$(ls "$root"/boot/vmlinuz-* | sort -V | tail -n 1)" "$work/image/vmlinuz"
cp "$(ls "$root"/boot/initrd.img-* | sort -V | tail -n 1)" "$work/image/initrd.img"
chmod 0644 "$work/image/vmlinuz" "$work/image/initrd.img"
mke2fs -q -t ext4 -L quorvel-lab -d "$root" "$work/image/rootfs.img" 6G >&2
echo "$((SECONDS - start))" > "$work/image/build-seconds"
date -u > "$work/image/done"
rm -rf "$image"
mv "$work/image" "$image"
# Images of other recipes (other branches may be using them) go once unused for a week.
find "$cache" -maxdepth 1 -name 'image-*' -type d ! -newermt '-7 days' ! -path "$image" -exec rm -rf {} + || true
echo "build-image: built $image in $((SECONDS - start)) s" >&2
echo "$image"
