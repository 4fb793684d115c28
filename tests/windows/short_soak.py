#!/usr/bin/env python3
"""A short soak of the Windows build under Wine, about a minute.

    python3 tests/windows/short_soak.py BUILD_DIR [--seconds 40]

All at once, for --seconds: 1,000 idle keep-alive connections (each opened
with a correct /health), waves of 100 request heads trickled a byte at a
time into the header deadline, clients that reset their connection at every
stage (tests/harness/wire.py, RESET_STAGES), 8 clients polling, and a
reader that stalls after bursts of pipelined requests beside two connections
pipelining theirs. Every client sends requests of its own and checks each
reply against them (crowd.OwnTraffic). Every poll must be exact, every trickled head must end as the
deadline says, every idle connection must still answer afterwards, the
process must still run, and its standard error must hold only the start-up
line. The pieces are the Linux soak's (tests/soak/soak.py); the prefix and the
launcher are those of the Wine black-box run (blackbox.py).

Exits 0 when everything held, 1 otherwise.
"""

import argparse
import os
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "soak"))

import blackbox  # noqa: E402  (the launcher)
import smoke  # noqa: E402  (the Wine prefix and its server)
# tests/soak/soak.py: the Linux soak's clients and checks.
from soak import (Problems, SlowClients, check_idle, guarded, open_idle, own_exchange,  # noqa: E402
                  stalled_readers, POLLER_CONNS)

from harness import crowd, process, wire  # noqa: E402  (on the path through soak.py)


def poller(port, until, barrier, counts, problems, conn):
    """Polls on one keep-alive connection until `until` (a new one after any
    problem), with requests of its own (connection number `conn`), and adds
    its number of polls to `counts`."""
    traffic = crowd.OwnTraffic(conn)
    polls = 0
    try:
        barrier.wait(timeout=60.0)
    except threading.BrokenBarrierError:
        problems.add("pollers did not all start")
        return
    client = None
    try:
        while time.monotonic() < until:
            try:
                client = client or wire.Client(port, timeout=30.0)
                problem = own_exchange(client, traffic)
            except OSError as error:
                problem = repr(error)
            polls += 1
            if problem:
                problems.add(f"poll: {problem}")
                if client:
                    client.close()
                client = None
    finally:
        if client:
            client.close()
        counts.append(polls)


def resetting_clients(port, until, counts, problems):
    """Resets connections at every stage, in turn, until `until`."""
    while time.monotonic() < until:
        for stage in wire.RESET_STAGE_NAMES:
            try:
                wire.resetting_client(port, stage)
            except (OSError, wire.Closed, TimeoutError) as error:
                problems.add(f"resetting client, {stage}: {error!r}")
            counts[stage] = counts.get(stage, 0) + 1


def soak_run(args, problems):
    """Starts the service, runs the load, checks it; returns the figures."""
    service = process.start_service()
    port = service.port
    try:
        idle = open_idle(port, args.idle, problems)
        until = time.monotonic() + args.seconds
        slow = SlowClients(port, args.slow, problems)
        poll_counts, reset_counts = [], {}
        barrier = threading.Barrier(args.pollers)
        threads = [guarded(problems, slow.run_until, until),
                   guarded(problems, resetting_clients, port, until, reset_counts, problems)]
        threads += [guarded(problems, poller, port, until, barrier, poll_counts, problems,
                            POLLER_CONNS + k) for k in range(args.pollers)]
        threads.append(guarded(problems, stalled_readers, port, until, problems))
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=args.seconds + 120.0)
            if t.is_alive():
                problems.add("a client thread did not finish")
        check_idle(idle, problems)
        if service.proc.poll() is not None:
            problems.add(f"the service ended with {service.proc.returncode}")
        extra_log = service.stderr().splitlines()[1:]
        if extra_log:
            problems.add(f"the service logged {extra_log[:5]!r}")
        return {"polls": sum(poll_counts), "pollers": len(poll_counts),
                "slow": dict(slow.outcomes), "resets": reset_counts}
    finally:
        service.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=float, default=40.0)
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--slow", type=int, default=100)
    parser.add_argument("--pollers", type=int, default=8)
    args = parser.parse_args()
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, frame: sys.exit(128 + number))

    # Before the wineserver starts: it holds every socket of the program
    # and inherits this limit.
    process.raise_open_files(args.idle + args.slow + args.pollers + 512)
    started = time.monotonic()
    session = smoke.WineSession(args.build_dir)
    problems = Problems()
    try:
        session.start()
        launcher = os.path.join(session.root, "zolv-harrowind-sidecar")
        blackbox.write_launcher(session, launcher)
        os.environ["SIDECAR_BIN"] = launcher
        figures = soak_run(args, problems)
    finally:
        session.stop()

    print(f"wine soak: {args.idle} idle connections under {args.seconds:.0f} s of load; "
          f"{time.monotonic() - started:.0f} s in all")
    print(f"  {figures['polls']} polls of /health by {figures['pollers']} clients; "
          f"slow clients {figures['slow']['cut off']} cut off silently, "
          f"{figures['slow']['refused']} refused with 400 at the deadline")
    print("  resets: " + ", ".join(f"{k} x{v}" for k, v in figures["resets"].items()))
    return problems.verdict("wine soak")


if __name__ == "__main__":
    sys.exit(main())
