#!/usr/bin/env python3
"""Benchmarks the sidecar against nginx, h2o and floor-server and prints one
Markdown table.

The server under test runs on core 0 and every load generator (wrk, ab and
this script's own clients) on core 1, so the two never share a core. The
servers are measured in alternating rounds (sidecar, sidecar epoll,
floor-server on each engine, nginx, h2o, sidecar, ...) so that a burst of
load from elsewhere on the machine spreads over all of them instead of
landing on one; the table shows the median of the rounds, and each ratio is
the median of the ratios taken within each round: the sidecar over the best
peer (nginx or h2o, whichever did better in that round) and over
floor-server on the same engine, which sends the sidecar's own replies with
each engine's system calls and does nothing else.

nginx and h2o run as the current user from a configuration written into a
temporary directory from the templates beside this script, serve bodies of
exactly the sidecar's sizes with the same headers, keep every connection
open, and are stopped by PID. All traffic goes to the loopback (the idle
connections come from 127.0.0.2 and up, to pass the ephemeral port range of
one address), and every run and every wait is bounded in time. The results
are kept as dated files in bench/results/.

    python3 bench/run.py --sidecar build/zolv-harrowind-sidecar [--quick] [--only fairness]
"""

import argparse
import dataclasses
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.loads import (FAIRNESS_INTERVAL_MS, FAIRNESS_KEEPALIVE_POLLERS,  # noqa: E402
                           FAIRNESS_NEWCONN_POLLERS)
from harness.measure import (PATHS, RSS_BACK_SECONDS, SETTLE_SECONDS, Results,  # noqa: E402
                             Settings, files_needed, idle_connections_within, measure_fairness,
                             measure_idle, measure_startup, measure_throughput)
from harness.net import get, source_address  # noqa: E402
from harness.procs import (SERVER_CORE, CLIENT_CORE, end_on_stop_signals, log,  # noqa: E402
                           pin_to_client_core, raise_open_files_limit, read_text)
from harness.report import (Machine, build_flavour, keep_results, table,  # noqa: E402
                            tool_version)
from harness.servers import (IO_URING_SWITCH, BehindLauncher, FloorServer,  # noqa: E402
                             RefusedByLauncher, Sidecar, epoll_way, installed_peers,
                             write_floor_replies)

IDLE_CONNECTIONS = 100000

FULL = Settings(rounds=3, seconds=4, ab_requests=20000, ab_concurrency=50,
                idle_connections=IDLE_CONNECTIONS, idle_rounds=2, idle_probe_seconds=3, starts=20,
                fairness_seconds=5)
QUICK = Settings(rounds=1, seconds=1, ab_requests=4000, ab_concurrency=50,
                 idle_connections=IDLE_CONNECTIONS, idle_rounds=1, idle_probe_seconds=1, starts=5,
                 fairness_seconds=5)
PARTS = ("startup", "idle", "throughput", "fairness")


def parts_list(text):
    """--only's value: part names separated by commas, kept in PARTS order."""
    names = {name.strip() for name in text.split(",") if name.strip()}
    unknown = names - set(PARTS)
    if unknown or not names:
        raise argparse.ArgumentTypeError(f"expected some of {', '.join(PARTS)}; got {text!r}")
    return tuple(part for part in PARTS if part in names)


def comparisons(names, sidecar_engine):
    """The table's ratio columns: each sidecar over the best peer and over
    floor-server on the engine it served with."""
    peers = [n for n in names if not n.startswith(("sidecar", "floor-server"))]
    floors = {"io_uring": "floor-server uring", "epoll": "floor-server epoll"}
    columns = []
    for sidecar, engine in (("sidecar", sidecar_engine), ("sidecar epoll", "epoll")):
        if sidecar not in names:
            continue
        if peers:
            columns.append((f"{sidecar} ÷ best peer", sidecar, peers))
        if floors.get(engine) in names:
            columns.append((f"{sidecar} ÷ floor", sidecar, [floors[engine]]))
    return columns


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sidecar", required=True, help="the sidecar binary (a Release build)")
    parser.add_argument("--probe",
                        help="the latency-probe binary (bench/latency_probe.cpp; default: the "
                             "one beside the sidecar)")
    parser.add_argument("--no-uring",
                        help="the launcher that refuses io_uring (tools/no_uring.cpp; default: "
                             "the one beside the sidecar), to measure the epoll engine too")
    parser.add_argument("--epoll-by", choices=("auto", "switch", "launcher"), default="auto",
                        help="how `sidecar epoll` is kept off io_uring: the kernel's "
                             "io_uring_disabled switch, turned only while it starts (needs root), "
                             "or the no-uring launcher; auto: the switch where it can be turned")
    parser.add_argument("--fairness-probe",
                        help="the fairness-probe binary (bench/fairness_probe.cpp; default: the "
                             "one beside the sidecar)")
    parser.add_argument("--floor-server",
                        help="the floor-server binary (bench/floor_server.cpp; default: the one "
                             "beside the sidecar)")
    parser.add_argument("--quick", action="store_true", help="one short round (a few minutes)")
    parser.add_argument("--only", type=parts_list, default=PARTS, metavar="PART[,PART...]",
                        help=f"measure only these parts, of {', '.join(PARTS)} (the fairness "
                             "part alone takes about 20 s per round)")
    parser.add_argument("--out", help="directory for the dated results files (default: "
                                      "bench/results)")
    args = parser.parse_args()

    settings = QUICK if args.quick else FULL
    binary = os.path.abspath(args.sidecar)
    beside = os.path.dirname(binary)
    probe = os.path.abspath(args.probe or os.path.join(beside, "latency-probe"))
    fairness_probe = os.path.abspath(args.fairness_probe or os.path.join(beside, "fairness-probe"))
    floor_binary = os.path.abspath(args.floor_server or os.path.join(beside, "floor-server"))
    began = time.monotonic()
    machine = Machine()
    pinned = pin_to_client_core()
    needed = files_needed(settings.idle_connections) if "idle" in args.only else 0
    files = raise_open_files_limit(needed)
    capped = None
    if files < needed:
        # Every server and this process hold the connections, each in one
        # process: the limit it cannot raise caps how many it can hold.
        count = idle_connections_within(files)
        if count < 1000:
            sys.exit(f"open-file limit {files} is too low for the idle connections")
        capped = (f"idle connections: {count:,}, not {settings.idle_connections:,}: the open-file "
                  f"limit here is {files:,} and this process may not raise it (that takes root "
                  f"with CAP_SYS_RESOURCE, or a hard limit of {needed:,})")
        log(f"warning: {capped}")
        settings = dataclasses.replace(settings, idle_connections=count)
    flavour = build_flavour(binary)
    if flavour != "Release":
        log(f"warning: {binary} is not a plain Release build ({flavour})")

    end_on_stop_signals()
    switch = read_text(IO_URING_SWITCH).strip()
    if switch not in ("", "0"):
        log(f"warning: kernel.io_uring_disabled is {switch}, so the sidecar cannot use io_uring "
            "(a bench stopped by SIGKILL may have left it so: `sysctl kernel.io_uring_disabled=0`)")
    launcher = os.path.abspath(args.no_uring or os.path.join(beside, "no-uring"))
    epoll_by, why_not = epoll_way(args.epoll_by, launcher)
    if epoll_by is None:
        log(f"{why_not}: the epoll engine is not measured on its own")
    # Only the launcher adds an exec to the epoll engine's start-up; the peers
    # then start behind it too, in a row of their own.
    launcher = epoll_by.launcher if isinstance(epoll_by, RefusedByLauncher) else None

    peers, left_out = installed_peers()
    for line in left_out:
        log(f"left out {line}")

    results = Results()
    with tempfile.TemporaryDirectory(prefix="sidecar-bench-") as workdir:
        # The peers serve the sidecar's own bodies, and floor-server its whole
        # replies, so that every server sends the same number of bytes.
        sidecar = Sidecar(workdir, pinned, binary)
        sidecar.start()
        try:
            bodies = {path: get(sidecar.port, path)[2] for path in PATHS}
            floor_replies = write_floor_replies(sidecar.port, PATHS, workdir)
        finally:
            sidecar.stop()
        sidecar_engine = sidecar.engine

        def make_sidecars():
            return [Sidecar(workdir, pinned, binary)] + (
                [Sidecar(workdir, pinned, binary, epoll_by)] if epoll_by else [])

        def make_peers(**limits):
            return [peer(workdir, pinned, bodies, **limits) for peer in peers]

        def make_servers(**limits):
            return make_sidecars() + make_peers(**limits)

        floor_engines = []
        if os.access(floor_binary, os.X_OK):
            floor_engines = ["uring", "epoll"]
        else:
            left_out.append(f"floor-server: no {floor_binary}")

        def make_floors(closing):
            return [FloorServer(workdir, pinned, floor_binary, engine, floor_replies, closing)
                    for engine in floor_engines]

        for server in make_servers() + make_floors(False) + make_floors(True):
            try:
                server.start()
            except RuntimeError as e:
                if not isinstance(server, FloorServer):
                    raise
                # Where the kernel refuses io_uring, floor-server's uring
                # engine cannot start.
                log(f"left out {server.name}: {e}")
                left_out.append(f"{server.name}: it did not start ({e})")
                floor_engines.remove(server.engine)
                continue
            try:
                for path in PATHS:
                    status, _, body = get(server.port, path)
                    if status != 200 or abs(len(body) - len(bodies[path])) > 8:
                        raise RuntimeError(f"{server.name} {path}: status {status}, "
                                           f"{len(body)} bytes instead of {len(bodies[path])}")
            finally:
                server.stop()

        # floor-server takes part in the throughput rows only.
        floor_names = [f.name for f in make_floors(False)] if "throughput" in args.only else []
        names = [s.name for s in make_sidecars()] + floor_names + [peer.name for peer in peers]

        if "startup" in args.only:
            measure_startup(make_servers, settings, results, (lambda: [
                BehindLauncher(peer(workdir, pinned, bodies), launcher) for peer in peers])
                if launcher and peers else None)
        if "idle" in args.only:
            measure_idle(lambda max_connections: make_servers(max_connections=max_connections),
                         settings, results, probe)
        if {"throughput", "fairness"} & set(args.only):
            sidecars, peer_servers = make_sidecars(), make_peers()
            keeping = make_floors(False) if "throughput" in args.only else []
            closing = make_floors(True) if "throughput" in args.only else []
            started = []
            try:
                for server in sidecars + keeping + closing + peer_servers:
                    server.start()
                    started.append(server)
                    # nginx listens before its worker exists; a reply means the
                    # worker is there to be counted.
                    get(server.port, "/health")
                if "throughput" in args.only:
                    measure_throughput(sidecars + keeping + peer_servers,
                                       sidecars + closing + peer_servers, settings, results)
                if "fairness" in args.only:
                    measure_fairness(sidecars + peer_servers, settings, results, fairness_probe)
            finally:
                for server in started:
                    server.stop()

    machine.finish()
    minutes = (time.monotonic() - began) / 60
    header = [
        f"{time.strftime('%Y-%m-%d %H:%M %Z')}, {minutes:.1f} min",
        f"machine: {machine.line()}",
        f"sidecar {os.path.relpath(binary)}, {flavour}, serving with {sidecar_engine} (pinned to "
        f"core {SERVER_CORE} like every server; clients on core {CLIENT_CORE})"
        f"{'' if pinned else ' -- NOT PINNED'}; "
        + "".join(f"{tool_version(peer.version_command)}; " for peer in peers)
        + f"{tool_version(['wrk', '-v'])}"
        + (f"; sidecar epoll: io_uring refused by {epoll_by.name}" if epoll_by else ""),
        f"{'quick: ' if args.quick else ''}median of {settings.rounds} alternating round(s), each "
        "ratio the median of the ratios within a round (÷ best peer: over the better of nginx "
        "and h2o in that round; ÷ floor: over floor-server on the same engine); "
        f"bodies /health {len(bodies['/health'])} B, / {len(bodies['/'])} B; "
        + "; ".join(text for part, text in (
            ("throughput", f"wrk -t1 for {settings.seconds} s each; floor-server on the "
                           "new-connection row closes each connection after its reply"),
            ("idle", f"idle: {settings.idle_connections:,} connections from "
                     f"{source_address(0)} to {source_address(settings.idle_connections - 1)}, "
                     f"median of {settings.idle_rounds} fresh start(s), p99 from "
                     f"latency-probe over {settings.idle_probe_seconds} s, RSS read again "
                     f"once back or {RSS_BACK_SECONDS} s after they close"),
            ("startup", f"start-up: median of {settings.starts}, {SETTLE_SECONDS} s apart"),
            ("fairness", f"flood: 1 connection pipelining /health for {settings.fairness_seconds} "
                         f"s beside {FAIRNESS_KEEPALIVE_POLLERS} keep-alive and "
                         f"{FAIRNESS_NEWCONN_POLLERS} new-connection pollers, each polling "
                         f"/health every {FAIRNESS_INTERVAL_MS} ms"))
            if part in args.only),
    ]
    if tuple(args.only) != PARTS:
        header.append(f"only: {', '.join(args.only)}")
    if capped:
        header.append(capped)
    if left_out:
        header.append("left out: " + "; ".join(left_out))
    report = "\n".join(header + ["", table(results, names, comparisons(names, sidecar_engine))])
    if results.errors:
        report += "\n\nErrors seen:\n" + "\n".join(f"- {e}" for e in results.errors)
    print(report)
    kind = "bench" + ("-quick" if args.quick else "") + (
        "" if tuple(args.only) == PARTS else "-" + "-".join(args.only))
    path = keep_results(kind, report, {
        "header": header, "machine": machine.as_dict(), "settings": dataclasses.asdict(settings),
        "samples": results.samples, "errors": results.errors},
        **({"directory": args.out} if args.out else {}))
    log(f"kept in {os.path.relpath(path)}")


if __name__ == "__main__":
    main()
