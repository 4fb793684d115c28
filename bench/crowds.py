#!/usr/bin/env python3
"""Hostile crowds against the sidecar, each beside two pollers: how much
memory the server holds, how long the pollers wait, and whether the memory
comes back.

    python3 bench/crowds.py --bin build/zolv-harrowind-sidecar [--crowd NAME ...]
                            [--clients N] [--check] [--launch LAUNCHER]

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
worst wait and failures. With --check, exits 1 unless each crowd stayed
within the ceilings below (growth at most 64 MiB, memory back, no failed
poll); waits are printed, not checked.
"""

import argparse
import os
import sys

# The crowds themselves are the test harness's (tests/harness/crowd.py), which
# a black-box suite runs smaller: this is their full-size run, printed. It is
# the one file of bench/ that takes tests/harness, and takes nothing of
# bench/harness: both packages are named `harness`, so no process loads both.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from harness import crowd  # noqa: E402

GROWTH_CEILING_KIB = 64 * 1024
DEFAULT_CLIENTS = {"trickle": 2000, "pipeline": 2000, "redirect": 200}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--crowd", action="append", choices=sorted(DEFAULT_CLIENTS))
    parser.add_argument("--clients", type=int)
    parser.add_argument("--launch", help="a launcher to run the binary behind (no-uring)")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    os.environ["SIDECAR_BIN"] = os.path.abspath(args.bin)
    failed = False
    for kind in args.crowd or sorted(DEFAULT_CLIENTS):
        r = crowd.run_crowd(args, kind, args.clients or DEFAULT_CLIENTS[kind])
        print(f"{kind:9} {r['clients']:5} clients: rest {r['rest_kib'] / 1024:.1f} MiB, "
              f"growth {r['growth_kib'] / 1024:.1f} MiB, after {r['after_kib'] / 1024:.1f} MiB; "
              f"pollers worst {r['kept']['worst_ms']:.1f} ms kept (at {r['kept']['worst_at']:.1f} s) / "
              f"{r['new']['worst_ms']:.1f} ms new, "
              f"failed {r['kept']['failures']} + {r['new']['failures']} of "
              f"{r['kept']['polls']} + {r['new']['polls']}", flush=True)
        problems = []
        if not r["alive"] or not r["answers"]:
            problems.append("the server did not survive")
        if r["growth_kib"] > GROWTH_CEILING_KIB:
            problems.append("grew past the ceiling")
        if r["after_kib"] > 2 * r["rest_kib"] + crowd.BACK_SLACK_KIB:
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
