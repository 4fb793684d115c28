#!/usr/bin/env python3
"""How far the sidecar's CPU per keep-alive request is from the least a server
can spend on this machine with each engine's system calls, split into user
and kernel time, with the context switches each request costs.

Beside the sidecar (on io_uring, and on its epoll engine) and nginx, it runs
floor-server (bench/floor_server.cpp), which answers every request with the
sidecar's own /health reply, taken off the wire once, and does nothing else.
wrk loads /health on 1 and on 50 keep-alive connections, the servers taking
turns as in bench/run.py (server on core 0, clients on core 1), and the table
shows the median of the rounds: server CPU µs per request, its user and
kernel parts, the server's context switches per request (voluntary ones:
each wait that found nothing to do), and the ratios to floor-server on the
same engine and to nginx, each the median of the ratios within a round.

    python3 bench/floor.py --sidecar build/zolv-harrowind-sidecar [--rounds 3] [--seconds 5]
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.loads import wrk  # noqa: E402
from harness.measure import PATHS, Results  # noqa: E402
from harness.net import get  # noqa: E402
from harness.procs import (SERVER_CORE, CLIENT_CORE, context_switches, cpu_seconds,  # noqa: E402
                           end_on_stop_signals, log, pin_to_client_core)
from harness.report import Machine, keep_results  # noqa: E402
from harness.servers import (FloorServer, Nginx, Sidecar, epoll_way,  # noqa: E402
                             installed_peers, write_floor_replies)

CONNECTIONS = (1, 50)
FLOOR_OF = {"sidecar": "floor-server uring", "sidecar epoll": "floor-server epoll"}


def measure(server, connections, seconds):
    """(server CPU µs per request, user µs, kernel µs, voluntary context
    switches per request) of one wrk run."""
    pids = server.pids()
    cpu_before, user_before = cpu_seconds(pids), cpu_seconds(pids, user_only=True)
    switches_before = context_switches(pids)
    result = wrk(server, "/health", connections, seconds)
    cpu = cpu_seconds(pids) - cpu_before
    user = cpu_seconds(pids, user_only=True) - user_before
    switches = context_switches(pids) - switches_before
    if result.errors:
        raise RuntimeError(f"{server.name}: {result.errors}")
    total = result.server_us_per_request
    requests = cpu / total * 1e6 if total else 0
    part = user / cpu if cpu else 0
    return total, total * part, total * (1 - part), switches / requests if requests else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sidecar", required=True, help="the sidecar binary (a Release build)")
    parser.add_argument("--floor-server",
                        help="bench/floor_server.cpp's binary (default: the one beside the sidecar)")
    parser.add_argument("--no-uring", help="the no-uring launcher (default: the one beside the "
                                           "sidecar), where the kernel's switch cannot be turned")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    args = parser.parse_args()

    binary = os.path.abspath(args.sidecar)
    here = os.path.dirname(binary)
    floor = os.path.abspath(args.floor_server or os.path.join(here, "floor-server"))
    launcher = os.path.abspath(args.no_uring or os.path.join(here, "no-uring"))
    machine = Machine()
    pinned = pin_to_client_core()
    end_on_stop_signals()
    epoll_by, why_not = epoll_way("auto", launcher)
    if epoll_by is None:
        log(f"{why_not}: the sidecar's epoll engine is left out")
    peers, _ = installed_peers()
    nginx = [peer for peer in peers if peer is Nginx]

    results = Results()
    with tempfile.TemporaryDirectory(prefix="sidecar-floor-") as workdir:
        sidecar = Sidecar(workdir, pinned, binary)
        sidecar.start()
        try:
            replies = write_floor_replies(sidecar.port, ["/health"], workdir)
            bodies = {path: get(sidecar.port, path)[2] for path in PATHS}
        finally:
            sidecar.stop()

        servers = ([Sidecar(workdir, pinned, binary)]
                   + ([Sidecar(workdir, pinned, binary, epoll_by)] if epoll_by else [])
                   + [FloorServer(workdir, pinned, floor, engine, replies)
                      for engine in ("uring", "epoll")]
                   + [peer(workdir, pinned, bodies) for peer in nginx])
        try:
            for server in servers:
                server.start()
                # nginx listens before its worker exists; a reply means the
                # worker is there to be counted.
                get(server.port, "/health")
            for round_number in range(1, args.rounds + 1):
                log(f"round {round_number}/{args.rounds}")
                for connections in CONNECTIONS:
                    for server in servers:
                        figures = measure(server, connections, args.seconds)
                        for part, value in zip(("CPU µs/request", "user µs", "kernel µs",
                                                "switches/request"), figures):
                            results.add(f"{connections} conn: {part}", "us", server.name, value)
                        log(f"  {connections:>3} conn  {server.name:22} {figures[0]:6.2f} µs/request,"
                            f" user {figures[1]:5.2f}, kernel {figures[2]:5.2f}, "
                            f"{figures[3]:.2f} switches")
        finally:
            for server in servers:
                server.stop()
    machine.finish()

    def ratio(key, name, anchor):
        value = results.ratio(key, name, [anchor]) if anchor else None
        return "–" if value is None or name == anchor else f"{value:.2f}"

    parts = ("CPU µs/request", "user µs", "kernel µs", "switches/request")
    header = "| server |" + "".join(
        f" {c} conn: {' | '.join(parts)} | ÷ floor | ÷ nginx |" for c in CONNECTIONS)
    lines = [f"machine: {machine.line()}",
             f"median of {args.rounds} alternating round(s), wrk -t1 on /health for "
             f"{args.seconds} s each, ratios the median of those within a round; server on core "
             f"{SERVER_CORE}, clients on core {CLIENT_CORE}" + ("" if pinned else " -- NOT PINNED"),
             "", header, "|---|" + ("---:|" * (len(parts) + 2)) * len(CONNECTIONS)]
    for server in servers:
        cells = []
        for c in CONNECTIONS:
            key = f"{c} conn: CPU µs/request"
            cells += [f"{results.median(f'{c} conn: {part}', server.name):.2f}" for part in parts]
            cells += [ratio(key, server.name, FLOOR_OF.get(server.name)),
                      ratio(key, server.name, "nginx" if nginx else None)]
        lines.append(f"| {server.name} | " + " | ".join(cells) + " |")
    report = "\n".join(lines)
    print(report)
    path = keep_results("floor", report, {"machine": machine.as_dict(), "samples": results.samples})
    log(f"kept in {os.path.relpath(path)}")


if __name__ == "__main__":
    main()
