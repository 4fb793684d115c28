#!/usr/bin/env bash
# Checks the Debian package that make deb built (make deb-check):
#
#   - lintian, with no error and no warning (informational notes are shown);
#   - systemd-analyze verify on its unit, in a folder that holds the package
#     beside the system's own targets, so that the program and the manual
#     page the unit names are found;
#   - systemd-analyze security on the unit, offline; the exposure score is
#     printed, and above 2.0 (of 10) the check fails.
#
#   bash scripts/deb-check.sh PACKAGE.deb
set -euo pipefail
export LC_ALL=C.UTF-8
[ $# -eq 1 ] || { echo "usage: $0 PACKAGE.deb" >&2; exit 2; }
deb=$1
unit=zolv-harrowind-sidecar.service

echo "deb-check: lintian $(basename "$deb")"
lintian --fail-on error,warning --display-info "$deb"

root=$(mktemp -d "${TMPDIR:-/tmp}/sidecar-deb-check.XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
for target in /usr/lib/systemd/system/*.target /lib/systemd/system/*.target; do
  [ -e "$root/usr/lib/systemd/system/$(basename "$target")" ] ||
    cp "$target" "$root/usr/lib/systemd/system/"
done 2>/dev/null || true
echo "deb-check: systemd-analyze verify $unit"
MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" "$unit"
echo "deb-check: systemd-analyze security --offline=true $unit"
systemd-analyze security --offline=true --threshold=20 --root="$root" "$unit" | tail -n 1
