#!/usr/bin/env bash
# Checks that the release archives are reproducible (make dist-check): the
# current commit is cloned twice, at paths of different lengths, and each
# clone runs `make dist` with its own umask, time zone, locale and home
# folder, the second one started some seconds after the first has finished
# and, when this runs as root, as the user nobody.
# Both dist/ folders must then be identical, byte for byte. When they are
# not, the first differing file is named, and the member inside an archive
# that differs; the clones are kept for a closer look.
#
# Only committed work is checked: uncommitted changes are not in the clones.
# Environment: JOBS (parallel compile jobs), DIST_CHECK_DIR (where the clones
# go; a new temporary folder by default).
set -euo pipefail
cd "$(dirname "$0")/.."

commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "make dist-check: uncommitted changes are not checked, only commit ${commit:0:12}" >&2
fi

work=${DIST_CHECK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/sidecar-dist-check.XXXXXX")}
first=$work/a
second=$work/clone-two/at-a-longer-and-deeper-path
started=$(date +%s)

build() { # CLONE UMASK TZ LOCALE [USER]
  local clone=$1 user=${5:-} as_user=()
  mkdir -p "$(dirname "$clone")" "$clone.home"
  git clone --quiet --no-hardlinks . "$clone"
  git -C "$clone" checkout --quiet --detach "$commit"
  if [ -n "$user" ]; then
    chmod 755 "$work" "$(dirname "$clone")"
    chown -R "$user:$(id -g "$user")" "$clone" "$clone.home"
    as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups)
    if ! "${as_user[@]}" test -w "$clone"; then # a parent folder closed to others
      echo "make dist-check: $user cannot reach $clone; building as $(id -un)" >&2
      as_user=()
      user=
    fi
  fi
  echo "make dist-check: building in $clone (umask $2, TZ=$3, LANG=$4, user $(id -un "${user:-$(id -u)}"))" >&2
  (
    umask "$2"
    cd "$clone"
    "${as_user[@]}" env -u SOURCE_DATE_EPOCH TZ="$3" LANG="$4" LC_ALL= HOME="$clone.home" \
      make --no-print-directory dist JOBS="${JOBS:-2}" >"$clone.log" 2>&1
  ) || {
    echo "make dist-check: make dist failed in $clone; the end of $clone.log:" >&2
    tail -n 30 "$clone.log" >&2
    exit 1
  }
}

other_user=
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  other_user=nobody
fi
build "$first" 022 UTC C.UTF-8
sleep 3
build "$second" 077 Pacific/Chatham C "$other_user"

status=0
for file in $(cd "$first/dist" && ls -- *.tar.gz *.zip *.deb) SHA256SUMS; do
  a=$first/dist/$file
  b=$second/dist/$file
  if [ ! -f "$b" ]; then
    echo "make dist-check: $file is missing from the second build" >&2
    status=1
    break
  fi
  if ! cmp -s "$a" "$b"; then
    echo "make dist-check: NOT REPRODUCIBLE: $file differs between the two builds" >&2
    case $file in
      *.tar.gz | *.zip) python3 scripts/dist_archive.py diff "$a" "$b" | sed 's/^/  /' >&2 || true ;;
      *.deb) diff <(dpkg-deb -c "$a") <(dpkg-deb -c "$b") | sed 's/^/  /' >&2 || true ;;
      *) diff "$a" "$b" | sed 's/^/  /' >&2 || true ;;
    esac
    if command -v diffoscope >/dev/null; then
      echo "Details (diffoscope):" >&2
      diffoscope --text - "$a" "$b" 2>/dev/null | head -n 60 >&2 || true
    else
      echo "For every difference, explained: apt-get install diffoscope-minimal; diffoscope $a $b" >&2
    fi
    status=1
    break
  fi
done
if [ "$status" -ne 0 ]; then
  echo "make dist-check: both clones are kept in $work" >&2
  exit 1
fi

echo "make dist-check: commit ${commit:0:12} built twice, identical ($(($(date +%s) - started)) s):"
sed 's/^/  /' "$first/dist/SHA256SUMS"
rm -rf "$work"
