#!/usr/bin/env bash
# Builds the release archives into dist/ (make dist):
#
#   zolv-harrowind-sidecar-VERSION-linux-x86_64.tar.gz    static binary, README, manual page
#   zolv-harrowind-sidecar-VERSION-windows-x86_64.zip     .exe, README, manual page as text
#   zolv-harrowind-sidecar_DEBVERSION_amd64.deb           Debian package (scripts/deb.sh)
#   SHA256SUMS                                            checksums of all three
#
# `bash scripts/dist.sh deb` (make deb) builds only the Linux program and the
# Debian package from it, into dist/ beside whatever is there.
#
# The same commit gives the same bytes wherever, whenever and by whomever it
# is built: every time stamp is the last commit's (SOURCE_DATE_EPOCH), the
# compilers record no build folder (SIDECAR_REPRODUCIBLE), the Windows linker
# writes no link time, and the archives list their files in a fixed order
# with fixed owner, mode and time (scripts/dist_archive.py). Locale, time
# zone and compiler flags from the environment are pinned or dropped here.
#
# A tree with uncommitted changes is refused, since its artifacts would not
# match any commit; ALLOW_DIRTY=1 builds them anyway, named VERSION-dirty.
#
# Environment: ALLOW_DIRTY, JOBS (parallel compile jobs), SOURCE_DATE_EPOCH
# (taken from the last commit when unset).
set -euo pipefail
cd "$(dirname "$0")/.."

export LC_ALL=C TZ=UTC
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS CC CXX RCFLAGS MAKEFLAGS
jobs=${JOBS:-2}
only=${1:-}
[ -z "$only" ] || [ "$only" = deb ] || { echo "usage: $0 [deb]" >&2; exit 2; }

fail() {
  echo "make dist: $*" >&2
  exit 1
}

git rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  fail "not a git clone: the archives are built from a commit, and dated by it"

version=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' control/control.hpp)
[ -n "$version" ] || fail "no version string (kVersion) in control/control.hpp"

changes=$(git status --porcelain --untracked-files=normal)
if [ -n "$changes" ]; then
  if [ -z "${ALLOW_DIRTY:-}" ]; then
    {
      echo "make dist: the tree has uncommitted changes, so its archives would match no commit:"
      echo "$changes" | head -n 10 | sed 's/^/  /'
      [ "$(echo "$changes" | wc -l)" -le 10 ] || echo "  ..."
      echo "Commit them first, or run 'make dist ALLOW_DIRTY=1' for archives marked -dirty."
    } >&2
    exit 1
  fi
  version=$version-dirty
  dirty=" with uncommitted changes"
  echo "make dist: uncommitted changes included; archives marked $version" >&2
fi

export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
date=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)

# Release builds of the program only (no tests), each in a folder of its own.
release_options=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSIDECAR_REPRODUCIBLE=ON -DSANITIZE=)
cmake -S . -B build-dist "${release_options[@]}" -DSIDECAR_STATIC=ON
cmake --build build-dist -j "$jobs" --target zolv-harrowind-sidecar
reported=$(./build-dist/zolv-harrowind-sidecar version)
[ "$reported" = "${version%-dirty}" ] ||
  fail "the binary reports version '$reported', control/control.hpp says '${version%-dirty}'"

if [ "$only" = deb ]; then
  mkdir -p dist
  rm -f dist/zolv-harrowind-sidecar_*_amd64.deb
  deb=$(bash scripts/deb.sh build-dist/zolv-harrowind-sidecar "$version" dist)
  echo "make deb: $(git rev-parse --short HEAD)${dirty:-}, dated $date:"
  (cd dist && sha256sum -- "$(basename "$deb")") | sed 's/^/  /'
  exit 0
fi

cmake -S . -B build-dist-windows "${release_options[@]}" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
cmake --build build-dist-windows -j "$jobs" --target zolv-harrowind-sidecar

# The manual page, written once: installed as it is on Linux, and rendered as
# plain text (no bold, underline or escape sequences, 78 columns, no
# hyphenation) for Windows.
stage=build-dist/stage
rm -rf "$stage"
mkdir -p "$stage"
sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$date/g" doc/zolv-harrowind-sidecar.1 \
  >"$stage/zolv-harrowind-sidecar.1"
groff -man -Tascii -P-cbou -rLL=78n -rHY=0 -ww "$stage/zolv-harrowind-sidecar.1" \
  >"$stage/zolv-harrowind-sidecar.txt"

name=zolv-harrowind-sidecar-$version
rm -rf dist
mkdir dist
python3 scripts/dist_archive.py pack "dist/$name-linux-x86_64.tar.gz" \
  build-dist/zolv-harrowind-sidecar=zolv-harrowind-sidecar \
  README.md=README.md \
  "$stage/zolv-harrowind-sidecar.1=zolv-harrowind-sidecar.1"
python3 scripts/dist_archive.py pack "dist/$name-windows-x86_64.zip" \
  build-dist-windows/zolv-harrowind-sidecar.exe=zolv-harrowind-sidecar.exe \
  README.md=README.md \
  "$stage/zolv-harrowind-sidecar.txt=zolv-harrowind-sidecar.txt"
deb=$(bash scripts/deb.sh build-dist/zolv-harrowind-sidecar "$version" dist)
(cd dist && sha256sum -- "$name-linux-x86_64.tar.gz" "$name-windows-x86_64.zip" \
  "$(basename "$deb")" >SHA256SUMS)

echo "make dist: $(git rev-parse --short HEAD)${dirty:-}, dated $date:"
sed 's/^/  /' dist/SHA256SUMS
