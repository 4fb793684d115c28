#!/usr/bin/env bash
# Installs the Debian package in a Debian root folder (one made by
# debootstrap, with systemd and man-db in it), uses it, then removes and
# purges it and fails unless the root holds exactly the files it held
# before (logs, caches and dpkg's and apt's own records aside):
#
#   bash scripts/deb-root-check.sh ROOT PACKAGE.deb
#
# For example, as root, for Debian 12:
#   debootstrap --variant=minbase --include=systemd,man-db bookworm /tmp/root12
#   bash scripts/deb-root-check.sh /tmp/root12 dist/zolv-harrowind-sidecar_*_amd64.deb
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 ROOT PACKAGE.deb" >&2; exit 2; }
root=$(realpath "$1")
deb=$2
package=zolv-harrowind-sidecar
unit=$package.service
in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
step() { echo "deb-root-check: $*"; }
files() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run \
    -o -path ./tmp -o -path ./var/log -o -path ./var/cache -o -path ./var/lib/apt \
    -o -path ./var/lib/dpkg \) -prune -o -print | sort)
}
fail() { echo "deb-root-check: FAILED: $*" >&2; exit 1; }

mountpoint -q "$root/proc" || { mount -t proc proc "$root/proc"; trap 'umount "$root/proc"' EXIT; }
before=$(files)
cp "$deb" "$root/tmp/$package.deb"

step "apt-get install ./$(basename "$deb") in $(in_root cat /etc/debian_version)"
in_root apt-get install -y --no-install-recommends "/tmp/$package.deb" >/dev/null
step "version: $(in_root $package version)"
in_root man -P cat $package | grep -q "^NAME" || fail "man $package shows no page"
step "man $package: $(in_root man -P cat $package | sed -n 's/^ *\(zolv-harrowind-sidecar - .*\)/\1/p')"
[ -L "$root/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "$unit is not enabled"
step "enabled: $(readlink "$root/etc/systemd/system/multi-user.target.wants/$unit")"
in_root systemd-analyze verify $unit || fail "systemd-analyze verify $unit"
step "$(in_root systemd-analyze security --offline=true $unit | tail -n 1)"

step "apt-get remove $package"
in_root apt-get remove -y $package >/dev/null
[ ! -e "$root/usr/bin/$package" ] || fail "the program is still there after removal"
[ -e "$root/etc/default/$package" ] || fail "the conffile went with the removal"
step "apt-get purge $package"
in_root apt-get purge -y $package >/dev/null
in_root dpkg-query -W $package >/dev/null 2>&1 && fail "dpkg still knows $package"
rm -f "$root/tmp/$package.deb"
left=$(diff <(echo "$before") <(files) || true)
[ -z "$left" ] || fail "the root differs after the purge:
$left"
step "purged; nothing of the package left"
