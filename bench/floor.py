#!/usr/bin/env python3
"""How far the sidecar's CPU per keep-alive request is from the least a server
can spend on this machine with each engine's system calls.

Beside the sidecar (on io_uring, and on its epoll engine) and nginx, it runs
floor-server (bench/floor_server.cpp), which answers every request with the
sidecar's own /health reply, taken off the wire once, and does nothing else.
wrk loads /health on 1 and on 50 keep-alive connections, the servers taking
turns as in bench/run.py (server on core 0, clients on core 1), and the table
shows the median of the rounds: server CPU µs per request, its user-space
part, and the ratio to nginx. The kernel's part is about the same for the
sidecar and floor-server on one engine; the difference in user time is the
sidecar's own work per request.

    python3 bench/floor.py --sidecar build/zolv-harrowind-sidecar [--rounds 3] [--seconds 5]
"""

import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402

CONNECTIONS = (1, 50)


class FloorServer(run.Server):
    def __init__(self, workdir, pinned, binary, engine, reply_file):
        super().__init__(workdir, pinned)
        self.binary = binary
        self.engine = engine
        self.reply_file = reply_file
        self.name = f"floor-server {engine}"

    def command(self, port):
        return [self.binary, self.engine, "keep-alive", str(port), f"/health={self.reply_file}"]


def raw_reply(port, path):
    """The bytes of one reply to GET `path`, head and body, as sent."""
    status, head, body = run.get(port, path)
    if status != 200:
        raise RuntimeError(f"{path}: status {status}")
    return head.encode("latin-1") + b"\r\n\r\n" + body


def measure(server, connections, seconds):
    """(server CPU µs per request, its user-space part) of one wrk run."""
    pids = server.pids()
    cpu_before, user_before = run.cpu_seconds(pids), run.cpu_seconds(pids, user_only=True)
    result = run.wrk(server, "/health", connections, seconds)
    cpu = run.cpu_seconds(pids) - cpu_before
    user = run.cpu_seconds(pids, user_only=True) - user_before
    if result.errors:
        raise RuntimeError(f"{server.name}: {result.errors}")
    return result.server_us_per_request, result.server_us_per_request * (user / cpu if cpu else 0)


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
    pinned = run.pinning_possible()
    if pinned:
        os.sched_setaffinity(0, {run.CLIENT_CORE})
    else:
        run.log("warning: fewer than two usable cores; server and clients are not pinned")
    run.end_on_stop_signals()
    epoll_by, why_not = run.epoll_way("auto", launcher)
    if epoll_by is None:
        run.log(f"{why_not}: the sidecar's epoll engine is left out")
    peers, _ = run.installed_peers()
    nginx = [peer for peer in peers if peer is run.Nginx]

    with tempfile.TemporaryDirectory(prefix="sidecar-floor-") as workdir:
        sidecar = run.Sidecar(workdir, pinned, binary)
        sidecar.start()
        try:
            reply = raw_reply(sidecar.port, "/health")
            bodies = {path: run.get(sidecar.port, path)[2] for path in run.PATHS}
        finally:
            sidecar.stop()
        reply_file = os.path.join(workdir, "reply")
        with open(reply_file, "wb") as f:
            f.write(reply)

        servers = ([run.Sidecar(workdir, pinned, binary)]
                   + ([run.Sidecar(workdir, pinned, binary, epoll_by)] if epoll_by else [])
                   + [FloorServer(workdir, pinned, floor, engine, reply_file)
                      for engine in ("uring", "epoll")]
                   + [peer(workdir, pinned, bodies) for peer in nginx])
        samples = {}
        try:
            for server in servers:
                server.start()
                # nginx listens before its worker exists; a reply means the
                # worker is there to be counted.
                raw_reply(server.port, "/health")
            for round_number in range(1, args.rounds + 1):
                run.log(f"round {round_number}/{args.rounds}")
                for connections in CONNECTIONS:
                    for server in servers:
                        total, user = measure(server, connections, args.seconds)
                        samples.setdefault((server.name, connections), []).append((total, user))
                        run.log(f"  {connections:>3} conn  {server.name:22} {total:6.2f} µs/request, "
                                f"user {user:5.2f}")
        finally:
            for server in servers:
                server.stop()

    def median(name, connections, part):
        return statistics.median(s[part] for s in samples[(name, connections)])

    anchor = "nginx" if nginx else None
    header = "| server |" + "".join(
        f" {c} conn: CPU µs/request | user µs | ÷ nginx |" for c in CONNECTIONS)
    lines = [f"median of {args.rounds} alternating round(s), wrk -t1 on /health for "
             f"{args.seconds} s each; server on core {run.SERVER_CORE}, clients on core "
             f"{run.CLIENT_CORE}" + ("" if pinned else " -- NOT PINNED"), "",
             header, "|---|" + "---:|---:|---:|" * len(CONNECTIONS)]
    for server in servers:
        cells = []
        for c in CONNECTIONS:
            total = median(server.name, c, 0)
            ratio = f"{total / median(anchor, c, 0):.2f}" if anchor else "–"
            cells.append(f" {total:.2f} | {median(server.name, c, 1):.2f} | {ratio} |")
        lines.append(f"| {server.name} |" + "".join(cells))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
