#!/usr/bin/env python3
"""Profiles the request path: what one GET /health costs the sidecar, with
nginx (and h2o, for system calls) beside it for scale.

The instruction, allocation, heap and system call figures each come from two
runs of a freshly started server that differ only in the load; the
difference divided by the extra requests (or connections) leaves start-up,
warm-up and shutdown out.

- callgrind: user-space instructions, top functions (self cost) and calls
  to the allocator per request, keep-alive and new connection per request.
  callgrind counts instructions, so these hold still on a busy machine.
- massif: the heap each idle keep-alive connection keeps, by allocation site.
- perf stat on the system-call tracepoints (counting only, so the server
  runs at its own pace) and strace -c (slow enough to change which side
  waits): system calls per request, each perf stat table with the server
  CPU µs per request of the same load run untraced. A tracer that stops at
  every call, as perf trace does, makes the server slower than its client,
  which then finds every request already there: fewer waits and failed
  reads than in an untraced run.
- perf, when it can sample: where the CPU time goes, kernel included,
  under a wrk load.

    python3 bench/request_profile.py --sidecar build/zolv-harrowind-sidecar [--requests 20000]

Every client talks to 127.0.0.1 only and every wait is bounded.
"""

import argparse
import collections
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import loads, measure, net, procs, servers  # noqa: E402
from harness import report as report_files  # noqa: E402

ALLOCATORS = {
    "malloc": re.compile(r"^malloc$"),
    "operator new": re.compile(r"^operator new(\[\])?\("),
    "free": re.compile(r"^free$"),
    "operator delete": re.compile(r"^operator delete(\[\])?\("),
    "realloc, calloc": re.compile(r"^(realloc|calloc)$"),
}
WARM_KEEPALIVE = 200
WARM_CONNECTIONS = 50


def log(message):
    print(message, file=sys.stderr, flush=True)


# ----------------------------------------------------------------------------
# Loads: each returns the number of requests it made


def keepalive_load(port, count):
    """`count` sequential requests on one keep-alive connection."""
    request = f"GET /health HTTP/1.1\r\nHost: {net.HOST}:{port}\r\n\r\n".encode()
    with socket.create_connection((net.HOST, port), timeout=30) as sock:
        for _ in range(count):
            sock.sendall(request)
            status, _, _ = net.read_reply(sock)
            if status != 200:
                raise RuntimeError(f"status {status}")
    return count


def new_connection_load(port, count):
    """`count` connections, each one HTTP/1.0 request (as ab sends it), read
    until the server closes."""
    request = f"GET /health HTTP/1.0\r\nHost: {net.HOST}:{port}\r\n\r\n".encode()
    for _ in range(count):
        with socket.create_connection((net.HOST, port), timeout=30) as sock:
            sock.sendall(request)
            data = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            if not data.startswith(b"HTTP/1.") or b" 200 " not in data[:16]:
                raise RuntimeError(f"unexpected reply {data[:40]!r}")
    return count


def wrk_load(port, seconds, connections=50):
    out = subprocess.run(["wrk", "-t1", f"-c{connections}", f"-d{seconds}s",
                          f"http://{net.HOST}:{port}/health"],
                         capture_output=True, text=True, timeout=seconds + 30, check=True).stdout
    return int(re.search(r"(\d+) requests in", out).group(1))


def warm_up(server):
    """Both kinds of load, but only the one a floor-server serves: it keeps
    every connection or closes each after one reply."""
    closing = getattr(server, "closing", None)
    if closing is not True:
        keepalive_load(server.port, WARM_KEEPALIVE)
    if closing is not False:
        new_connection_load(server.port, WARM_CONNECTIONS)


# ----------------------------------------------------------------------------
# A server under a tool


def traced_run(server, wrapper, load, pinned, startup_timeout=60):
    """Starts `server` under `wrapper` (a command prefix), warms it up, runs
    `load(port)` and stops it; returns what the load returned."""
    port = net.free_port()
    server.port = port
    server.prepare(port)
    log_file = open(os.path.join(server.workdir, "tool.log"), "ab")
    with procs.on_server_core(pinned):
        tool = subprocess.Popen(wrapper + server.command(port), stdin=subprocess.DEVNULL,
                                stdout=log_file, stderr=log_file)
    try:
        net.wait_until_listening(port, tool, startup_timeout)
        warm_up(server)
        log(f"  {server.name} serves with {servers.engine_of(tool.pid)} under {wrapper[0]}")
        return load(port) if load else 0
    finally:
        stop_traced(tool)
        log_file.close()


def stop_traced(tool):
    """Ends the server by its PID (the tool's child, or the tool itself when
    the tool runs the program in its own process, as valgrind does), then
    waits for the tool to write its report."""
    children = procs.child_pids(tool.pid)
    target = children[0] if children else tool.pid
    try:
        os.kill(target, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        tool.wait(timeout=120)
    except subprocess.TimeoutExpired:
        tool.send_signal(signal.SIGINT)
        try:
            tool.wait(timeout=10)
        except subprocess.TimeoutExpired:
            tool.kill()
            tool.wait(timeout=10)


def differenced(make_server, wrapper, load, parse, pinned):
    """(per-request Counter, requests): two runs, warm-up only and warm-up
    plus the load, subtracted."""
    base_out, base = _one(make_server, wrapper, None, parse, pinned)
    full_out, requests = _one(make_server, wrapper, load, parse, pinned)
    per = collections.Counter()
    for key in set(base_out) | set(full_out):
        per[key] = (full_out[key] - base_out[key]) / requests
    return per, requests


def _one(make_server, wrapper, load, parse, pinned):
    server = make_server()
    out = os.path.join(server.workdir, f"out.{os.getpid()}.{id(server)}")
    requests = traced_run(server, [w.replace("{out}", out) for w in wrapper], load, pinned)
    return parse(out), requests


# ----------------------------------------------------------------------------
# callgrind


def parse_callgrind(path):
    """Counter of self cost (Ir) per function, and of calls per callee under
    the key ("calls", name). Needs --compress-strings=no and
    --compress-pos=no. A cost line right after a calls= line is the
    inclusive cost of that call, not the caller's own."""
    counts = collections.Counter()
    fn = cfn = None
    after_calls = False
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("fn="):
                fn = line[3:].strip()
            elif line.startswith("cfn="):
                cfn = line[4:].strip()
            elif line.startswith("calls="):
                counts[("calls", cfn)] += int(line[6:].split()[0])
                after_calls = True
            elif line[:1].isdigit():
                if after_calls:
                    after_calls = False
                else:
                    parts = line.split()
                    if len(parts) >= 2:
                        counts[fn] += int(parts[1])
    return counts


# Children traced: `sidecar epoll` runs behind the launcher, which execs it.
CALLGRIND = ["valgrind", "--tool=callgrind", "--trace-children=yes", "--compress-strings=no",
             "--compress-pos=no", "--callgrind-out-file={out}"]


def callgrind_section(title, per, top=20):
    own = {k: v for k, v in per.items() if isinstance(k, str)}
    calls = {k[1]: v for k, v in per.items() if isinstance(k, tuple)}
    total = sum(own.values())
    lines = [f"#### {title}", "", f"user-space instructions per request: {total:,.0f}", "",
             "| function (self cost) | instructions/request | share |", "|---|---:|---:|"]
    for fn, cost in sorted(own.items(), key=lambda kv: -kv[1])[:top]:
        lines.append(f"| `{shorten(fn)}` | {cost:,.0f} | {cost / total * 100:.1f}% |")
    lines += ["", "| allocator entry | calls/request |", "|---|---:|"]
    for label, pattern in ALLOCATORS.items():
        n = sum(v for fn, v in calls.items() if fn and pattern.search(fn))
        lines.append(f"| {label} | {n:.2f} |")
    lines += ["", "| most called (1 or more per request) | calls/request |", "|---|---:|"]
    for fn, n in sorted(calls.items(), key=lambda kv: -kv[1])[:top]:
        if n >= 0.95:
            lines.append(f"| `{shorten(fn)}` | {n:.2f} |")
    return "\n".join(lines)


def maker(make_server, closing):
    """The server factory for a load: an entry is one factory, or a pair of
    them whose second serves the loads that open a connection per request."""
    if isinstance(make_server, tuple):
        return make_server[1 if closing else 0]
    return make_server


def profile_callgrind(servers, requests, pinned):
    sections = ["### callgrind"]
    for name, make_server in servers:
        for mode, load, closing in (("keep-alive", lambda p: keepalive_load(p, requests), False),
                                    ("new connection per request",
                                     lambda p: new_connection_load(p, max(1, requests // 4)), True)):
            log(f"callgrind: {name}, {mode}")
            per, count = differenced(maker(make_server, closing), CALLGRIND, load,
                                     parse_callgrind, pinned)
            sections.append(callgrind_section(f"{name}: GET /health, {mode} "
                                              f"({count:,} requests)", per))
    return "\n\n".join(sections)


def shorten(name, limit=100):
    name = name.replace("|", "\\|")
    return name if len(name) <= limit else name[: limit - 1] + "…"


# ----------------------------------------------------------------------------
# massif: the heap an idle keep-alive connection keeps


def parse_massif_peak(path):
    """(useful bytes, extra bytes, [(bytes, site, [(bytes, caller)])]) of the
    peak snapshot: the allocation sites directly under the root, each with
    the callers one level down."""
    with open(path, errors="replace") as f:
        lines = f.read().split("\n")
    snapshots = []
    for i, line in enumerate(lines):
        if line.startswith("snapshot="):
            snapshots.append({"at": i})
        elif line.startswith("mem_heap_B="):
            snapshots[-1]["heap"] = int(line[11:])
        elif line.startswith("mem_heap_extra_B="):
            snapshots[-1]["extra"] = int(line[17:])
        elif line.startswith("heap_tree="):
            snapshots[-1]["tree"] = line[10:]
    peak = max((s for s in snapshots if s.get("tree") in ("peak", "detailed")),
               key=lambda s: s["heap"])
    i = peak["at"]
    while not lines[i].startswith("heap_tree="):
        i += 1
    sites = []
    for line in lines[i + 2:]:  # past heap_tree= and the root
        if not line.startswith(" ") or line.startswith("#"):
            break
        m = re.match(r"^( +)n\d+: (\d+) (?:0x[0-9A-Fa-f]+: )?(.*)$", line)
        depth = len(m.group(1))
        if depth == 1:
            sites.append((int(m.group(2)), m.group(3), []))
        elif depth == 2 and sites:
            sites[-1][2].append((int(m.group(2)), m.group(3)))
    return peak["heap"], peak.get("extra", 0), sites


def function_name(site):
    """The function of a massif line, without address, arguments, object or
    the longest namespaces."""
    site = re.sub(r" \(in [^)]*\)$", "", site)
    site = site.replace("(anonymous namespace)::", "").replace("asio::detail::", "")
    site = site.replace("thread_info_base::", "")
    depth = 0
    for i, ch in enumerate(site):
        if ch in "(<":
            if depth == 0 and ch == "(" and i > 0:
                return site[:i]
            depth += 1
        elif ch in ")>":
            depth -= 1
    return site


def profile_idle_memory(make_server, connections, pinned):
    log(f"massif: {connections} idle keep-alive connections")
    server = make_server()
    out = os.path.join(server.workdir, "massif.out")
    argv = ["valgrind", "--tool=massif", "--threshold=0.2", f"--massif-out-file={out}"]

    def hold(port):
        conns = net.open_idle_connections(port, connections, time.monotonic() + 300)
        try:
            # One more request on a fresh connection makes sure the server has
            # reached its steady state with all of them before it stops.
            net.get(port, "/health")
        finally:
            net.close_all(conns)
        return connections

    baseline_out = out + ".base"
    traced_run(make_server(), [w.replace(out, baseline_out) for w in argv], None, pinned)
    traced_run(server, argv, hold, pinned)
    base_heap, base_extra, base_sites = parse_massif_peak(baseline_out)
    heap, extra, sites = parse_massif_peak(out)
    # What the run without idle connections holds as well (start-up, the
    # listener) is not theirs.
    before = {(site, caller): b for _, site, callers in base_sites for b, caller in callers}
    sites = [(size, site, [(b - before.get((site, caller), 0), caller) for b, caller in callers])
             for size, site, callers in sites]
    lines = [f"### massif: heap kept by an idle keep-alive connection ({connections:,} held, "
             "each after one request)", "",
             f"heap per idle connection: {(heap - base_heap) / connections:,.0f} bytes requested "
             f"+ {(extra - base_extra) / connections:,.0f} bytes of allocator overhead "
             "(peak snapshot minus the peak of a run without them)", "",
             "| allocated by | called from | bytes per connection |", "|---|---|---:|"]
    for size, site, callers in sorted(sites, key=lambda s: -s[0]):
        if size / connections < 8:
            continue
        shown = [(b, c) for b, c in callers if b / connections >= 8]
        for b, caller in shown:
            lines.append(f"| `{shorten(function_name(site), 90)}` | "
                         f"`{shorten(function_name(caller), 90)}` | {b / connections:,.0f} |")
    return "\n".join(lines)


# ----------------------------------------------------------------------------
# System calls


def parse_strace(path):
    """strace -c: calls per system call (errors under (name, "errors"))."""
    counts = collections.Counter()
    with open(path) as f:
        for line in f:
            parts = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                counts[parts[-1]] += int(parts[3])
                if len(parts) == 6:
                    counts[(parts[-1], "errors")] += int(parts[4])
    return counts


def parse_perf_stat(path):
    """perf stat -x, over the system-call tracepoints (PERF_COUNT): calls per
    system call, summed over every thread and process, and failed calls of
    those in FAILING under (name, "errors")."""
    counts = collections.Counter()
    with open(path) as f:
        for line in f:
            parts = line.split(",")
            if len(parts) < 3 or not parts[0].strip().isdigit():
                continue
            m = re.match(r"^syscalls:sys_(enter|exit)_([a-z_0-9]+)$", parts[2].strip())
            if m:
                key = m.group(2) if m.group(1) == "enter" else (m.group(2), "errors")
                counts[key] += int(parts[0])
    return counts


STRACE = ["strace", "-f", "-c", "-o", "{out}"]
# The calls that fail as a matter of course ("nothing there yet"); their
# exits are counted only when they fail.
FAILING = ("read", "readv", "recvfrom", "recvmsg", "accept", "accept4", "write", "writev",
           "sendto", "sendmsg")
PERF_COUNT = (["perf", "stat", "-x", ",", "-o", "{out}", "-e", "syscalls:sys_enter_*"]
              + [arg for name in FAILING
                 for arg in ("-e", f"syscalls:sys_exit_{name}", "--filter", "ret < 0")]
              + ["--"])


def untraced_cpu_us(make_server, load):
    """Server CPU µs per request of `load`, on a fresh server under no tool,
    after the same warm-up as the traced runs: the figure the system calls
    beside it explain."""
    server = make_server()
    server.start()
    try:
        warm_up(server)
        before = procs.cpu_seconds(server.pids())
        requests = load(server.port)
        return (procs.cpu_seconds(server.pids()) - before) / requests * 1e6
    finally:
        server.stop()


def syscall_table(title, columns, cpu=None):
    """columns: [(heading, Counter per request)]; cpu: server CPU µs per
    request for each column, shown below the calls."""
    names = sorted({k for _, per in columns for k in per if isinstance(k, str)
                    and any(abs(p.get(k, 0)) >= 0.01 for _, p in columns)},
                   key=lambda k: -max(p.get(k, 0) for _, p in columns))
    lines = [f"#### {title}", "", "| system call | " + " | ".join(h for h, _ in columns) + " |",
             "|---|" + "---:|" * len(columns)]
    for name in names:
        cells = []
        for _, per in columns:
            calls, errors = per.get(name, 0), per.get((name, "errors"), 0)
            cells.append(f"{calls:.2f}" + (f" ({errors:.2f} failed)" if errors >= 0.01 else ""))
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    totals = [sum(v for k, v in per.items() if isinstance(k, str)) for _, per in columns]
    lines.append("| **all** | " + " | ".join(f"**{t:.2f}**" for t in totals) + " |")
    if cpu:
        lines.append("| server CPU µs/request, untraced | " + " | ".join(f"{c:.1f}" for c in cpu)
                     + " |")
    return "\n".join(lines)


def profile_syscalls(servers, requests, seconds, pinned, use_perf=True):
    sections = ["### system calls per request"]
    loads = (("keep-alive, one connection, sequential", lambda p: keepalive_load(p, requests),
              False),
             (f"keep-alive, wrk -t1 -c50 for {seconds} s", lambda p: wrk_load(p, seconds), False),
             ("new connection per request (HTTP/1.0, as ab)",
              lambda p: new_connection_load(p, max(1, requests // 2)), True))
    have_perf_count = use_perf and perf_counts_syscalls()
    for title, load, closing in loads:
        if not have_perf_count:
            break
        columns, cpu = [], []
        for name, make_server in servers:
            log(f"perf stat: {name}, {title}")
            make = maker(make_server, closing)
            per, _ = differenced(make, PERF_COUNT, load, parse_perf_stat, pinned)
            columns.append((name, per))
            cpu.append(untraced_cpu_us(make, load))
        sections.append(syscall_table(f"perf stat, system-call tracepoints: {title}", columns,
                                      cpu))
    if shutil.which("strace"):
        title, load, _ = loads[0]
        columns = []
        for name, make_server in servers:
            log(f"strace: {name}")
            per, _ = differenced(maker(make_server, False), STRACE, load, parse_strace, pinned)
            columns.append((name, per))
        sections.append(syscall_table(f"strace -c: {title} (strace slows every system call, so "
                                      "the client is usually ahead and reads rarely wait)",
                                      columns))
    return "\n\n".join(sections)


def perf_counts_syscalls():
    if not shutil.which("perf"):
        return False
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "count")
        done = subprocess.run([a.replace("{out}", out) for a in PERF_COUNT] + ["true"],
                              capture_output=True, text=True, timeout=30)
        return done.returncode == 0 and parse_perf_stat(out).get("exit_group", 0) > 0


# ----------------------------------------------------------------------------
# perf sampling


def perf_counts_instructions():
    out = subprocess.run(["perf", "stat", "-e", "instructions", "true"], capture_output=True,
                         text=True, timeout=30)
    return out.returncode == 0 and "not supported" not in out.stderr


def profile_perf(make_server, seconds, pinned):
    log(f"perf record: {seconds} s of wrk load")
    server = make_server()
    server.start()
    data = os.path.join(server.workdir, "perf.data")
    try:
        perf = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-F", "2000", "-g",
                                 "-o", data, "-p", str(server.proc.pid)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            result = loads.wrk(server, "/health", 50, seconds)
        finally:
            perf.send_signal(signal.SIGINT)
            perf.wait(timeout=60)
    finally:
        server.stop()
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                             "--sort", "dso,symbol", "-g", "none", "--percent-limit", "0.7"],
                            capture_output=True, text=True, timeout=120).stdout
    rows = []
    by_dso = collections.Counter()
    for line in report.splitlines():
        m = re.match(r"\s+([\d.]+)%\s+(\S+)\s+\[.\]\s+(.*?)\s*(-\s+-\s*)?$", line)
        if m:
            by_dso[m.group(2)] += float(m.group(1))
            rows.append(f"| {m.group(1)}% | {m.group(2)} | `{shorten(m.group(3))}` |")
    lines = [f"### perf record (cpu-clock samples): sidecar under wrk -t1 -c50 keep-alive "
             f"/health, {seconds} s ({result.rps:,.0f} req/s, server CPU "
             f"{result.server_cpu:.0f}%)", "",
             "Share by object, functions above 0.7%: "
             + ", ".join(f"{dso} {pct:.1f}%" for dso, pct in by_dso.most_common()), "",
             "| samples | object | function |", "|---:|---|---|"]
    return "\n".join(lines + rows[:30])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sidecar", required=True)
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--no-uring",
                        help="the launcher that refuses io_uring (default: the one beside the "
                             "sidecar), for the epoll engine's system calls")
    parser.add_argument("--floor-server",
                        help="bench/floor_server.cpp's binary (default: the one beside the "
                             "sidecar), profiled beside the sidecar")
    parser.add_argument("--no-perf", action="store_true",
                        help="leave perf out: system calls from strace alone, no CPU samples")
    args = parser.parse_args()
    binary = os.path.abspath(args.sidecar)
    machine = report_files.Machine()
    pinned = procs.pin_to_client_core()
    procs.raise_open_files_limit()

    sections = []
    with tempfile.TemporaryDirectory(prefix="sidecar-profile-") as workdir:
        probe = servers.Sidecar(workdir, pinned, binary)
        probe.start()
        try:
            bodies = {path: net.get(probe.port, path)[2] for path in measure.PATHS}
            replies = servers.write_floor_replies(probe.port, ["/health"], workdir)
        finally:
            probe.stop()

        def sidecar():
            return servers.Sidecar(workdir, pinned, binary)

        peers, left_out = servers.installed_peers()
        if left_out:
            sections.append("left out: " + "; ".join(left_out))
        floor = os.path.abspath(
            args.floor_server or os.path.join(os.path.dirname(binary), "floor-server"))
        floors = []
        if os.access(floor, os.X_OK):
            # A server for the keep-alive loads, and one that closes each
            # connection after its reply for the new-connection load.
            floors = [(f"floor-server {engine}", (
                lambda engine=engine: servers.FloorServer(workdir, pinned, floor, engine, replies),
                lambda engine=engine: servers.FloorServer(workdir, pinned, floor, engine, replies,
                                                          closing=True)))
                      for engine in ("uring", "epoll")]
        # nginx as one process, which the profiler follows.
        nginx = [("nginx", lambda: servers.Nginx(workdir, pinned, bodies, master_process=False))
                 ] if servers.Nginx in peers else []

        launcher = os.path.abspath(
            args.no_uring or os.path.join(os.path.dirname(binary), "no-uring"))
        engines = [("sidecar", sidecar)]
        if os.access(launcher, os.X_OK):
            engines.append(("sidecar epoll", lambda: servers.Sidecar(
                workdir, pinned, binary, servers.RefusedByLauncher(launcher))))
        else:
            sections.append(f"no {launcher}: the epoll engine is not profiled")
        if shutil.which("valgrind"):
            # Under valgrind 3.19 floor-server's io_uring loop never takes the
            # signal that should end it, so its counts are never written.
            counted = engines + nginx + [f for f in floors if "uring" not in f[0]]
            sections.append(profile_callgrind(counted, args.requests, pinned))
            sections.append(profile_idle_memory(sidecar, 1000, pinned))
        else:
            sections.append("valgrind is not installed: no callgrind or massif profile")
        profiled = engines + floors + [
            (peer.name, lambda peer=peer: peer(workdir, pinned, bodies)) for peer in peers]
        sections.append(profile_syscalls(profiled, min(args.requests, 5000), 2, pinned,
                                         use_perf=not args.no_perf))
        if shutil.which("perf") and not args.no_perf:
            note = ("perf counts instructions here" if perf_counts_instructions() else
                    "perf cannot count instructions here (no hardware counters: `perf stat -e "
                    "instructions` says not supported); cpu-clock sampling only")
            sections.append(note + "\n\n" + profile_perf(sidecar, 3, pinned))
    machine.finish()
    report = "\n\n".join([f"machine: {machine.line()}"] + sections)
    print(report)
    path = report_files.keep_results("profile", report, {"machine": machine.as_dict()})
    log(f"kept in {os.path.relpath(path)}")


if __name__ == "__main__":
    main()
