#!/usr/bin/env bash
# Builds the Debian package of a built Linux binary (make deb, make dist):
#
#   bash scripts/deb.sh BINARY VERSION OUT_FOLDER
#
# writes OUT_FOLDER/zolv-harrowind-sidecar_DEBVERSION_amd64.deb, holding
#
#   /usr/bin/zolv-harrowind-sidecar                       the program given, stripped
#   /usr/share/man/man1/zolv-harrowind-sidecar.1.gz       its manual page
#   /usr/share/doc/zolv-harrowind-sidecar/copyright       DEP-5 copyright file
#   /usr/share/doc/zolv-harrowind-sidecar/changelog.gz    one entry, this version
#   /usr/lib/systemd/system/zolv-harrowind-sidecar.service  the hardened unit
#   /etc/default/zolv-harrowind-sidecar                   conffile: options, environment
#   /usr/share/lintian/overrides/zolv-harrowind-sidecar   two lintian tags that do not apply
#
# and maintainer scripts that enable and start the service where systemd
# runs (packaging/). It is put together with dpkg-deb from the release
# binary, not built from a debian/ source folder with dpkg-buildpackage: the
# package then holds the program of the release archive (one build; only its
# symbol table is stripped), needs no build dependency beyond dpkg, which every
# Debian system has, and builds as any user, as make dist-check's second
# build does.
#
# DEBVERSION is VERSION (the program's own version string, kVersion) with
# every character that a Debian version cannot hold, the hyphens included,
# turned into "+": 0.3.0D-unified-node-shell-role-orchestrator becomes
# 0.3.0D+unified+node+shell+role+orchestrator. It has no Debian revision: the
# package is made by the sidecar's own developers from their own tree, which
# is what Debian calls a native package. A version that does not begin with
# a digit is refused, since dpkg would not order it.
#
# The same inputs give the same bytes: every time stamp is SOURCE_DATE_EPOCH
# (required), owners are root, modes are set here whatever the umask, and
# dpkg-deb compresses on one thread.
set -euo pipefail
export LC_ALL=C TZ=UTC

fail() {
  echo "deb.sh: $*" >&2
  exit 1
}

[ $# -eq 3 ] || fail "usage: $0 BINARY VERSION OUT_FOLDER"
binary=$(realpath -m -- "$1")
version=$2
out=$(realpath -m -- "$3")
cd "$(dirname "$0")/.."
epoch=${SOURCE_DATE_EPOCH:?deb.sh: SOURCE_DATE_EPOCH must be set}
[ -x "$binary" ] || fail "no program at $binary"

package=zolv-harrowind-sidecar
debversion=$(printf '%s' "$version" | tr -c 'A-Za-z0-9.+~' '+')
case $debversion in
  [0-9]*) ;;
  *) fail "version '$version' does not begin with a digit" ;;
esac
date=$(date -u -d "@$epoch" +%Y-%m-%d)
year=$(date -u -d "@$epoch" +%Y)

work=$(mktemp -d "${TMPDIR:-/tmp}/sidecar-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
doc=$root/usr/share/doc/$package
mkdir -p "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/man/man1" "$doc" \
  "$root/usr/lib/systemd/system" "$root/etc/default"

# Without its symbol table, as Debian installs programs; the release
# archive keeps it.
strip --remove-section=.comment --remove-section=.note -o "$root/usr/bin/$package" "$binary"
sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$date/g" doc/$package.1 |
  gzip -9n >"$root/usr/share/man/man1/$package.1.gz"
sed -e "s/@YEAR@/$year/g" packaging/copyright.in >"$doc/copyright"
{
  echo "$package ($debversion) unstable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- ZOLV Harrowind maintainers <maintainers@users.noreply.c-seed-4c35a3d6.example>  $(date -u -R -d "@$epoch")"
} | gzip -9n >"$doc/changelog.gz"
mkdir -p "$root/usr/share/lintian/overrides"
cp packaging/lintian-overrides "$root/usr/share/lintian/overrides/$package"
cp packaging/$package.service "$root/usr/lib/systemd/system/$package.service"
cp packaging/default "$root/etc/default/$package"
for script in postinst prerm postrm; do
  cp "packaging/$script" "$root/DEBIAN/$script"
done
echo "/etc/default/$package" >"$root/DEBIAN/conffiles"

# Modes as a package must have them, whatever the umask made.
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root/usr/bin/$package" "$root/DEBIAN/postinst" "$root/DEBIAN/prerm" \
  "$root/DEBIAN/postrm"

(cd "$root" && find usr etc -type f | sort | xargs md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"

# Installed-Size as dpkg-gencontrol counts it: each file's size in KiB,
# rounded up, and one KiB for each folder.
installed_size=$(cd "$root" && find usr etc -printf '%y %s\n' |
  awk '$1 == "f" { kib += int(($2 + 1023) / 1024); next } { kib += 1 } END { print kib }')
cat >"$root/DEBIAN/control" <<EOF
Package: $package
Version: $debversion
Architecture: amd64
Maintainer: ZOLV Harrowind maintainers <maintainers@users.noreply.c-seed-4c35a3d6.example>
Installed-Size: $installed_size
Section: net
Priority: optional
Description: peer-transport profile over loopback HTTP
 The ZOLV Harrowind sidecar runs beside a client application and tells it,
 over plain HTTP on a loopback address, which peer-transport profile is in
 force: GET /health answers with a JSON health report, every other path
 with a short identity document.
 .
 The package runs it as a systemd service without privileges, its options
 in /etc/default/$package.
EOF
chmod 0644 "$root/DEBIAN/control"
find "$root" -exec touch -h -d "@$epoch" {} +

mkdir -p "$out"
deb=$out/${package}_${debversion}_amd64.deb
dpkg-deb --root-owner-group --threads-max=1 -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
