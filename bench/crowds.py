#!/usr/bin/env python3
"""Hostile crowds against the sidecar, each beside two pollers: how much
memory the server holds, how long the pollers wait, and whether the memory
comes back.

    python3 bench/crowds.py --bin build/zolv-harrowind-sidecar [--crowd NAME ...]
                            [--clients N] [--check] [--launch LAUNCHER]
    python3 bench/crowds.py --wine --bin build-windows/zolv-harrowind-sidecar.exe ...

The crowds (each against a fresh server, on 127.0.0.1):
  trickle    clients that each trickle about 1 MiB of header lines over
             4 s (under the head limit, inside the header deadline) and
             never end the head;
  pipeline   clients that pipeline GET /health as fast as the kernel takes
             the bytes and never read a reply;
  redirect   clients that each send one request for a non-canonical path of
             about 1 MiB, whose redirect echoes it, and never read.
Beside each, two pollers ask for /health every 10 ms: one on a kept
connection, one on a new connection each time; every reply is checked.

Prints, per crowd: the server's resident memory at rest, its peak growth
while the crowd ran, the growth left 10 s after the crowd left, the pollers'
worst wait (and when it came, counted from the pollers' start; the crowd
starts 0.5 s later), their 99th-percentile wait, and failures. With --check, exits 1 unless each crowd stayed
within the ceilings below (growth at most 64 MiB, memory back, no failed
poll); waits are printed, not checked.

With --wine, --bin is the Windows build, run under Wine in a private prefix
as the Wine black-box run starts it (tests/windows/blackbox.py), with
smaller crowds by default (WINE_CLIENTS); the memory read is that of the Wine
process that runs the .exe.
"""

import argparse
import os
import signal
import sys

# The crowds themselves are the test harness's (tests/harness/crowd.py), which
# a black-box suite runs smaller: this is their full-size run, printed. It is
# the one file of bench/ that takes tests/harness, and takes nothing of
# bench/harness: both packages are named `harness`, so no process loads both.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from harness import crowd, process  # noqa: E402

GROWTH_CEILING_KIB = 64 * 1024
DEFAULT_CLIENTS = {"trickle": 2000, "pipeline": 2000, "redirect": 200}
# Smaller under Wine, where one wineserver takes part in every socket
# operation of the program and the pollers' waits grow with the crowd (to
# some 0.3 s beside 1,600 pipelining clients); larger crowds run there too.
WINE_CLIENTS = {"trickle": 200, "pipeline": 200, "redirect": 50}


def wine_pid(pid, exe_path):
    """The process that runs the .exe: the one started (the launcher execs
    Wine, whose loader execs itself on, keeping the pid) or a descendant,
    the first whose command line names the .exe."""
    exe = os.path.basename(exe_path).lower().encode()
    pending = [pid]
    for p in pending:  # grows as it goes: breadth-first over the descendants
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                if exe in f.read().lower():
                    return p
            with open(f"/proc/{p}/task/{p}/children") as f:
                pending += [int(c) for c in f.read().split()]
        except FileNotFoundError:
            pass
    raise RuntimeError(f"no process of {pid} runs {exe.decode()}")


def wine_back_kib(rest):
    """Under Wine the figure at rest is mostly Wine's own (its DLLs, some
    20 MiB), and twice it would hide a leak: back to within 4 MiB of it,
    about what a Linux server's 2 MiB at rest is allowed over it."""
    return rest + 2 * crowd.BACK_SLACK_KIB


def under_wine(args):
    """Runs the crowds against the .exe under Wine; their status."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                    "windows"))
    import blackbox  # noqa: E402  (the launcher)
    import smoke  # noqa: E402  (the Wine prefix and its server)

    for sig in (signal.SIGTERM, signal.SIGHUP):  # the prefix is removed also then
        signal.signal(sig, lambda number, frame: sys.exit(128 + number))
    # Before the wineserver starts: it holds every socket of the program and
    # inherits this limit.
    process.raise_open_files(max(args.clients or 0, *WINE_CLIENTS.values()) + 512)
    session = smoke.WineSession(os.path.dirname(os.path.abspath(args.bin)))
    try:
        session.start()
        launcher = os.path.join(session.root, "zolv-harrowind-sidecar")
        blackbox.write_launcher(session, launcher)
        os.environ["SIDECAR_BIN"] = launcher
        return run_crowds(args, WINE_CLIENTS, lambda pid: wine_pid(pid, session.sidecar),
                          wine_back_kib)
    finally:
        session.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--crowd", action="append", choices=sorted(DEFAULT_CLIENTS))
    parser.add_argument("--clients", type=int)
    parser.add_argument("--launch", help="a launcher to run the binary behind (no-uring)")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--wine", action="store_true", help="--bin is the .exe: run it under Wine")
    args = parser.parse_args()
    if args.wine:
        return under_wine(args)
    os.environ["SIDECAR_BIN"] = os.path.abspath(args.bin)
    return run_crowds(args, DEFAULT_CLIENTS)


def run_crowds(args, clients, measured=None, back=crowd.back_kib):
    """Runs and prints each crowd asked for; 1 when --check saw a problem."""
    failed = False
    for kind in args.crowd or sorted(clients):
        r = crowd.run_crowd(args, kind, args.clients or clients[kind], measured, back)
        print(f"{kind:9} {r['clients']:5} clients: rest {r['rest_kib'] / 1024:.1f} MiB, "
              f"growth {r['growth_kib'] / 1024:.1f} MiB, after {r['after_kib'] / 1024:.1f} MiB; "
              f"pollers worst {r['kept']['worst_ms']:.1f} ms kept (at {r['kept']['worst_at']:.1f} s) / "
              f"{r['new']['worst_ms']:.1f} ms new, 99th percentile {r['kept']['p99_ms']:.1f} / "
              f"{r['new']['p99_ms']:.1f} ms, "
              f"failed {r['kept']['failures']} + {r['new']['failures']} of "
              f"{r['kept']['polls']} + {r['new']['polls']}", flush=True)
        problems = []
        if not r["alive"] or not r["answers"]:
            problems.append("the server did not survive")
        if r["growth_kib"] > GROWTH_CEILING_KIB:
            problems.append("grew past the ceiling")
        if r["after_kib"] > r["back_kib"]:
            problems.append("memory not back")
        if r["kept"]["failures"] or r["new"]["failures"]:
            problems.append("failed polls")
        if r["stderr"].count(b"\n") > 1:
            problems.append(f"stderr: {r['stderr'][-300:]!r}")
        if problems:
            print(f"  {kind}: " + "; ".join(problems))
            failed = failed or args.check
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
