#!/usr/bin/env bash
# Boots a Debian root folder with the package installed under its own
# systemd (systemd-nspawn --boot, with a network namespace of its own, so
# that its loopback is not the machine's) and checks the service as it
# runs there: started at boot, /health answered, the process without
# privileges, epoll serving (io_uring is filtered out), a kill answered
# with a restart, and a stop that ends with status 0.
#
#   bash scripts/deb-boot-check.sh ROOT PACKAGE.deb
#
# ROOT is made, as root, with for example
#   debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,curl bookworm ROOT
# and systemd-nspawn comes with Debian's systemd-container.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 ROOT PACKAGE.deb" >&2; exit 2; }
root=$(realpath "$1")
deb=$2
package=zolv-harrowind-sidecar
step() { echo "deb-boot-check: $*"; }
fail() { echo "deb-boot-check: FAILED: $*" >&2; exit 1; }

cp "$deb" "$root/tmp/$package.deb"
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y "/tmp/$package.deb" \
  >/dev/null 2>&1 || fail "apt-get install failed in $root"
rm -f "$root/tmp/$package.deb"
# debootstrap writes no hosts file; the sidecar's default address needs none,
# but a name in -listen would.
[ -e "$root/etc/hosts" ] || printf '127.0.0.1 localhost\n::1 localhost\n' >"$root/etc/hosts"

log=$(mktemp)
# Without a system bus here, nspawn can neither register the machine nor
# make a scope unit for it: it stays in the unit it was started in.
timeout 300 systemd-nspawn -D "$root" --boot --private-network --register=no --keep-unit \
  --console=pipe -M sidecar-check </dev/null >"$log" 2>&1 &
nspawn=$!
trap 'kill $nspawn 2>/dev/null || true; wait $nspawn 2>/dev/null || true; rm -f "$log"' EXIT

leader=
for _ in $(seq 100); do
  # timeout, then systemd-nspawn, then the root's systemd
  leader=$(pgrep -x -P "$(pgrep -x -P $nspawn systemd-nspawn || echo 0)" systemd || true)
  [ -n "$leader" ] && break
  sleep 0.2
done
[ -n "$leader" ] || { cat "$log" >&2; fail "the root did not boot"; }
in_box() { nsenter -t "$leader" -a "$@"; }
state=
for _ in $(seq 150); do
  state=$(in_box systemctl is-system-running 2>/dev/null || true)
  case $state in running | degraded) break ;; esac
  sleep 0.2
done
step "booted $(in_box cat /etc/debian_version) under $(in_box systemctl --version | head -n 1): $state"
show() { in_box systemctl show -P "$1" $package; }
wait_active() {
  for _ in $(seq 50); do
    [ "$(show ActiveState)" = active ] && [ "$(show SubState)" = running ] && return 0
    sleep 0.2
  done
  in_box journalctl -u $package --no-pager >&2
  fail "$package is not running"
}
health() {
  for _ in $(seq 50); do
    in_box curl -fsS http://127.0.0.1:8794/health 2>/dev/null && return 0
    sleep 0.2
  done
  fail "no answer from /health"
}

wait_active
health | grep -q '"ok":true' || fail "/health did not say ok"
step "started at boot; /health answers"
main=$(show MainPID)
status=$(in_box cat "/proc/$main/status")
echo "$status" | grep -q '^CapEff:[[:space:]]*0*$' || fail "the process has capabilities"
echo "$status" | grep -q '^Seccomp:[[:space:]]*2' || fail "no system-call filter"
uid=$(echo "$status" | awk '/^Uid:/ { print $2 }')
[ "$uid" -ne 0 ] || fail "runs as root"
in_box ls -l "/proc/$main/fd" | grep -q 'anon_inode:\[eventpoll\]' || fail "epoll does not serve"
in_box ls -l "/proc/$main/fd" | grep -q 'anon_inode:\[io_uring\]' && fail "io_uring got through"
step "uid $uid (dynamic), no capabilities, system calls filtered, epoll serving"

in_box systemctl kill -s KILL $package
sleep 1.5 # RestartSec=1s
wait_active
[ "$(show MainPID)" != "$main" ] || fail "the same process after a kill"
health >/dev/null
step "killed with SIGKILL: restarted ($(show NRestarts) restart), /health answers"

in_box systemctl stop $package
[ "$(show ExecMainStatus)" = 0 ] || fail "stopped with status $(show ExecMainStatus)"
[ "$(show Result)" = success ] || fail "stop result $(show Result)"
step "stopped: status 0"
in_box journalctl -b -u $package --no-pager -o cat | grep -m1 'listening on' |
  sed 's/^/deb-boot-check: journal: /'
in_box systemctl poweroff
wait $nspawn || true
