#!/bin/sh
# `make install` and `make uninstall`: the program and its manual page under
# $DESTDIR$PREFIX, where a system looks for them (PREFIX /usr/local unless
# given; DESTDIR empty unless staging into another root).
#
#   sh scripts/install.sh install BUILT_BINARY
#   sh scripts/install.sh uninstall
#
# The manual page gets the version the binary reports and the date of the
# last commit (SOURCE_DATE_EPOCH when set, today outside a git clone), as the
# release archives' page does. Uninstalling removes the two files only: the
# folders are shared with other programs.
set -eu
cd "$(dirname "$0")/.."

root=${DESTDIR:-}${PREFIX:-/usr/local}
program=$root/bin/zolv-harrowind-sidecar
page=$root/share/man/man1/zolv-harrowind-sidecar.1

case ${1:-} in
install)
  [ $# -eq 2 ] || { echo "usage: $0 install BUILT_BINARY" >&2; exit 2; }
  version=$("$2" version)
  epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
  date=$(date -u -d "@$epoch" +%Y-%m-%d)
  install -d "$root/bin" "$root/share/man/man1"
  install -m 0755 "$2" "$program"
  # Written beside its place and renamed, so that a failed write leaves no
  # half page behind.
  sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$date/g" doc/zolv-harrowind-sidecar.1 >"$page.new"
  chmod 0644 "$page.new"
  mv -f "$page.new" "$page"
  echo "installed $program"
  echo "installed $page"
  ;;
uninstall)
  rm -f "$program" "$page"
  echo "removed $program"
  echo "removed $page"
  ;;
*)
  echo "usage: $0 install BUILT_BINARY | uninstall" >&2
  exit 2
  ;;
esac
