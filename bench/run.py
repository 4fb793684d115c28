#!/usr/bin/env python3
"""Benchmarks the sidecar against nginx and h2o and prints one Markdown table.

The server under test runs on core 0 and every load generator (wrk, ab and
this script's own clients) on core 1, so the two never share a core. The
three servers are measured in alternating rounds (sidecar, nginx, h2o,
sidecar, ...) so that a burst of load from elsewhere on the machine spreads
over all of them instead of landing on one; the table shows the median of
the rounds and the ratio sidecar/anchor.

nginx and h2o run as the current user from a configuration written into a
temporary directory from the templates beside this script, serve bodies of
exactly the sidecar's sizes with the same headers, keep every connection
open, and are stopped by PID. All traffic goes to 127.0.0.1, and every run
and every wait is bounded in time.

    python3 bench/run.py --sidecar build/zolv-harrowind-sidecar [--quick] [--only fairness]
"""

import argparse
import contextlib
import dataclasses
import datetime
import json
import os
import platform
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = "127.0.0.1"
SERVER_CORE = 0
CLIENT_CORE = 1
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PIPELINE_DEPTH = 16  # must match bench/pipeline.lua
IDLE_CONNECTIONS = 10000
# The anchors' connection limit: the idle connections plus room for the
# clients. nginx sets up its connection table for this many at start, so a
# larger value would only inflate its RSS at rest.
MAX_CONNECTIONS = IDLE_CONNECTIONS + 1024


@dataclasses.dataclass(frozen=True)
class Settings:
    rounds: int  # alternating rounds of every throughput measurement
    seconds: int  # length of one wrk run
    ab_requests: int  # new-connection requests per ab run
    ab_concurrency: int
    idle_connections: int
    idle_rounds: int
    idle_probe_seconds: int  # latency-probe run that takes the p99 next to the idle ones
    starts: int  # start-up samples per server
    fairness_seconds: float  # one run of the flood beside the pollers


FULL = Settings(rounds=3, seconds=4, ab_requests=20000, ab_concurrency=50,
                idle_connections=IDLE_CONNECTIONS, idle_rounds=2, idle_probe_seconds=3, starts=20,
                fairness_seconds=5)
QUICK = Settings(rounds=1, seconds=1, ab_requests=4000, ab_concurrency=50,
                 idle_connections=IDLE_CONNECTIONS, idle_rounds=1, idle_probe_seconds=1, starts=5,
                 fairness_seconds=5)

KEEPALIVE_CONNECTIONS = (1, 50, 256)
SETTLE_SECONDS = 0.3  # pause before each start-up sample
PATHS = ("/health", "/")
PIPELINE_CONNECTIONS = 50
# The fairness scenario: one connection pipelining /health and reading the
# replies as fast as it can, beside pollers that each ask for /health every
# FAIRNESS_INTERVAL_MS, the way a supervisor checks a service's health.
FAIRNESS_KEEPALIVE_POLLERS = 4
FAIRNESS_NEWCONN_POLLERS = 4
FAIRNESS_INTERVAL_MS = 10
PARTS = ("startup", "idle", "throughput", "fairness")


STARTED = time.monotonic()


def log(message):
    print(f"[{time.monotonic() - STARTED:5.0f} s] {message}", file=sys.stderr, flush=True)


# ----------------------------------------------------------------------------
# Cores and processes


def pinning_possible():
    return hasattr(os, "sched_setaffinity") and {SERVER_CORE, CLIENT_CORE} <= os.sched_getaffinity(0)


@contextlib.contextmanager
def on_server_core(pinned):
    """Runs the block on the server's core, so that a process spawned in it
    inherits that core; without preexec_fn the spawn stays a cheap vfork,
    which keeps the start-up timings honest."""
    if not pinned:
        yield
        return
    os.sched_setaffinity(0, {SERVER_CORE})
    try:
        yield
    finally:
        os.sched_setaffinity(0, {CLIENT_CORE})


def stat_cpu_ticks(text, user_only=False):
    """utime + stime (fields 14 and 15), or utime alone, from the text of
    /proc/PID/stat. The command name in field 2 may hold spaces and
    parentheses, so the fields are counted from the last ')'."""
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + (0 if user_only else int(fields[12]))


def cpu_seconds(pids, user_only=False):
    """utime + stime (or utime alone) of the processes (all their threads),
    in seconds."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                total += stat_cpu_ticks(f.read(), user_only)
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total / CLOCK_TICKS


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
                        break
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total


def child_pids(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        return []


def start_ticks(pid):
    """When the process started (field 22 of /proc/PID/stat), which tells it
    from a later process given the same PID; None once it has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    fields = text[text.rindex(")") + 2:].split()
    return None if fields[0] in ("Z", "X") else int(fields[19])


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_until_listening(port, proc, timeout, start=None):
    """Polls connect() until one succeeds; returns the seconds since `start`
    (a perf_counter value, by default now), or raises when the process died
    or the time ran out."""
    start = time.perf_counter() if start is None else start
    deadline = time.perf_counter() + timeout
    while True:
        with socket.socket() as s:
            # Polling a port with nothing on it from the same ephemeral range
            # ends, now and then, in the socket connecting to itself (TCP
            # simultaneous open): that is no server.
            if s.connect_ex((HOST, port)) == 0 and s.getsockname() != s.getpeername():
                return time.perf_counter() - start
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with status {proc.returncode} before listening")
        if time.perf_counter() > deadline:
            raise RuntimeError(f"nothing listening on port {port} after {timeout} s")


def raise_open_files_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > 1 << 20:
        hard = 1 << 20
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# ----------------------------------------------------------------------------
# HTTP from this script: a few requests, never the measured load


def read_reply(sock, limit=1 << 20):
    """Reads one Content-Length framed reply; returns (status, head, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the reply head")
        data += chunk
        if len(data) > limit:
            raise ConnectionError("reply head too large")
    head, _, rest = data.partition(b"\r\n\r\n")
    match = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
    if not match:
        raise ConnectionError("reply without Content-Length")
    length = int(match.group(1))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside the reply body")
        rest += chunk
    status = int(head.split(b" ", 2)[1])
    return status, head.decode("latin-1"), rest[:length]


def get(port, path, sock=None):
    own = sock is None
    if own:
        sock = socket.create_connection((HOST, port), timeout=5)
    try:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\n\r\n".encode())
        return read_reply(sock)
    finally:
        if own:
            sock.close()


# ----------------------------------------------------------------------------
# Servers


class Server:
    """One server process on a port of its own, pinned to the server core."""

    name = ""

    def __init__(self, workdir, pinned):
        self.workdir = workdir
        self.pinned = pinned
        self.proc = None
        self.port = None
        self.log = None

    def command(self, port):
        raise NotImplementedError

    def prepare(self, port):
        """Writes whatever configuration the command needs."""

    def start(self, timeout=10):
        """Starts the server; returns the seconds from spawn to the first
        successful connect()."""
        self.port = free_port()
        self.prepare(self.port)
        self.log = open(os.path.join(self.workdir, f"{self.name}.log"), "ab")
        argv = self.command(self.port)
        with on_server_core(self.pinned):
            # Popen returns once the child has exec'd, by which time a quick
            # server may already listen: the clock starts before the spawn.
            spawned = time.perf_counter()
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                         stderr=self.log)
        return wait_until_listening(self.port, self.proc, timeout, spawned)

    def pids(self):
        """The processes whose CPU time and memory count for this server."""
        return [self.proc.pid]

    def stop(self):
        if self.proc is None:
            return
        # Helpers the server spawned (nginx workers, h2o's crash reporter)
        # normally leave with it; a straggler is ended by its own PID, and
        # only while that PID still names the same process.
        children = [(pid, start_ticks(pid)) for pid in child_pids(self.proc.pid)]
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        deadline = time.monotonic() + 3
        for pid, started in children:
            while start_ticks(pid) == started and time.monotonic() < deadline:
                time.sleep(0.02)
            if start_ticks(pid) == started:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
        self.proc = None
        self.log.close()


IO_URING_SWITCH = "/proc/sys/kernel/io_uring_disabled"


class RefusedBySwitch:
    """Puts the sidecar on its epoll engine the way a host that disables
    io_uring does: the kernel's own switch refuses every new ring (2) while
    the sidecar starts and its serving threads choose their engine, and is
    set back to what it was as soon as one of them has answered. The
    sidecar itself then starts and serves exactly as it would on such a
    host, with nothing in front of it. The switch is machine-wide, so other
    programs cannot set up a ring during those few milliseconds either.
    Needs root and a kernel with the switch; see `epoll_way`."""

    name = "kernel.io_uring_disabled"

    def __init__(self, path=IO_URING_SWITCH):
        self.path = path

    def prefix(self):
        return []

    @contextlib.contextmanager
    def starting(self):
        with open(self.path) as f:
            before = f.read().strip()
        with open(self.path, "w") as f:
            f.write("2")
        try:
            yield
        finally:
            with open(self.path, "w") as f:
                f.write(before)


class RefusedByLauncher:
    """Puts the sidecar on its epoll engine behind the tests' no-uring,
    which refuses io_uring with a system-call filter the way container
    runtimes do. The launcher's own exec then counts in the start-up, and
    the filter runs on every system call."""

    name = "no-uring"

    def __init__(self, launcher):
        self.launcher = launcher

    def prefix(self):
        return [self.launcher]

    @contextlib.contextmanager
    def starting(self):
        yield


def epoll_way(choice, launcher, switch=IO_URING_SWITCH):
    """How `sidecar epoll` is kept off io_uring: `choice` "switch" or
    "launcher", or "auto": the kernel's switch where this process may turn
    it and it lets every program use io_uring now, else the launcher.
    Returns (way or None, why not)."""
    switch_usable = os.access(switch, os.W_OK) and read_text(switch).strip() == "0"
    launcher_usable = launcher is not None and os.access(launcher, os.X_OK)
    if choice in ("auto", "switch") and switch_usable:
        return RefusedBySwitch(switch), None
    if choice == "switch":
        return None, f"{switch} is not 0 or cannot be written here"
    if launcher_usable:
        return RefusedByLauncher(launcher), None
    return None, f"no {launcher}"


def end_on_stop_signals():
    """Makes a stop by SIGTERM or SIGHUP go through the same cleanup as
    Ctrl-C: the servers are stopped, and the io_uring switch is set back."""
    for stop in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stop, lambda number, frame: sys.exit(128 + number))


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def engine_of(pid):
    """The engine a running sidecar serves with, told by the descriptors it
    holds: "io_uring", "epoll", or None when neither is there."""
    targets = set()
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None
    for name in names:
        with contextlib.suppress(OSError):
            targets.add(os.readlink(f"/proc/{pid}/fd/{name}"))
    if "anon_inode:[io_uring]" in targets:
        return "io_uring"
    if "anon_inode:[eventpoll]" in targets:
        return "epoll"
    return None


class Sidecar(Server):
    """The sidecar with the engine it picks itself (io_uring where the
    kernel allows it), or, with `epoll_by` (a RefusedBySwitch or a
    RefusedByLauncher), on its epoll engine."""

    warned = set()  # engines the io_uring column was found on, each named once

    def __init__(self, workdir, pinned, binary, epoll_by=None):
        super().__init__(workdir, pinned)
        self.binary = binary
        self.epoll_by = epoll_by
        self.name = "sidecar epoll" if epoll_by else "sidecar"

    def command(self, port):
        return [*(self.epoll_by.prefix() if self.epoll_by else []), self.binary, "-listen",
                f"{HOST}:{port}"]

    def start(self, timeout=10):
        try:
            with self.epoll_by.starting() if self.epoll_by else contextlib.nullcontext():
                seconds = super().start(timeout)
                # Once a reply has come, every serving thread has chosen its
                # engine (they choose together, before any of them serves).
                get(self.port, "/health")
            engine = engine_of(self.proc.pid)
            if self.epoll_by and engine != "epoll":
                raise RuntimeError(f"{self.name} serves with {engine}, not with the epoll engine")
        except BaseException:
            self.stop()
            raise
        if not self.epoll_by and engine != "io_uring" and engine not in Sidecar.warned:
            Sidecar.warned.add(engine)
            log(f"warning: {self.name} serves with {engine}: this kernel refuses it io_uring")
        return seconds


def write_config(template, directory, fields):
    """Fills the @FIELD@s of `template` (a file in bench/) and writes it to
    `directory` under its name without ".in"; returns the path written."""
    with open(os.path.join(HERE, template)) as f:
        text = f.read()
    for key, value in fields.items():
        text = text.replace(f"@{key}@", str(value))
    leftover = re.search(r"@[A-Z_]+@", text)
    if leftover:
        raise RuntimeError(f"{template}: no value for {leftover.group(0)}")
    path = os.path.join(directory, template.removesuffix(".in"))
    with open(path, "w") as f:
        f.write(text)
    return path


def nginx_string(body):
    """The body as the inside of a single-quoted nginx string. nginx has no
    escape for '$' (it starts a variable), so the rare characters nginx would
    read specially become '_': the size, not the text, is what must match."""
    text = body.decode("utf-8")
    for special in ("$", "'", "\\"):
        text = text.replace(special, "_")
    return text.replace("\n", "\\n")


class Nginx(Server):
    name = "nginx"
    program = "nginx"
    version_command = ["nginx", "-v"]

    def __init__(self, workdir, pinned, bodies, master_process=True):
        super().__init__(workdir, pinned)
        self.bodies = bodies
        # Off only for the profiler, which follows one process.
        self.master_process = master_process

    def prepare(self, port):
        self.dir = tempfile.mkdtemp(prefix="nginx-", dir=self.workdir)
        self.conf = write_config("nginx.conf.in", self.dir, {
            "USER_LINE": "user root root;" if os.geteuid() == 0 else "",
            "MASTER_PROCESS": "on" if self.master_process else "off",
            "DIR": self.dir,
            "PORT": port,
            "MAX_FILES": MAX_CONNECTIONS + 512,
            "MAX_CONNECTIONS": MAX_CONNECTIONS,
            "HEALTH_BODY": nginx_string(self.bodies["/health"]),
            "IDENTITY_BODY": nginx_string(self.bodies["/"]),
        })

    def command(self, port):
        return ["nginx", "-p", self.dir, "-c", self.conf, "-e", os.path.join(self.dir, "error.log")]

    def pids(self):
        # Master and worker: the master is small but is part of what nginx costs.
        return [self.proc.pid] + child_pids(self.proc.pid)


class H2o(Server):
    name = "h2o"
    program = "h2o"
    version_command = ["h2o", "--version"]
    # Why it may be missing: `make bench` installs each peer's package on its
    # own and goes on without the ones it cannot install.
    missing_note = "Debian 13 has no h2o package"

    def __init__(self, workdir, pinned, bodies):
        super().__init__(workdir, pinned)
        self.bodies = bodies

    def prepare(self, port):
        self.dir = tempfile.mkdtemp(prefix="h2o-", dir=self.workdir)
        for file_name, path in (("health.json", "/health"), ("identity.json", "/")):
            with open(os.path.join(self.dir, file_name), "wb") as f:
                f.write(self.bodies[path])
        self.conf = write_config("h2o.conf.in", self.dir, {
            "USER_LINE": "user: root" if os.geteuid() == 0 else "",
            "DIR": self.dir,
            "PORT": port,
            "MAX_CONNECTIONS": MAX_CONNECTIONS,
        })

    def command(self, port):
        return ["h2o", "-c", self.conf]

    # pids(): h2o serves from its one process; the perl crash reporter it
    # spawns only waits on a pipe and is not counted.


# The servers the sidecar is measured against, in the table's order.
PEERS = (Nginx, H2o)


def installed_peers(which=shutil.which):
    """The peer classes whose program is installed, and a line for each one
    left out saying why."""
    found, left_out = [], []
    for peer in PEERS:
        if which(peer.program):
            found.append(peer)
        else:
            note = getattr(peer, "missing_note", "")
            left_out.append(f"{peer.name}: `{peer.program}` is not installed"
                            + (f" ({note})" if note else ""))
    return found, left_out


# ----------------------------------------------------------------------------
# Load generators


@dataclasses.dataclass
class LoadResult:
    rps: float
    p99_ms: float | None
    server_cpu: float  # share of one core, percent
    client_cpu: float
    server_us_per_request: float  # server CPU time over the requests answered
    errors: str  # empty when every request got a 2xx reply


TIME_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3, "h": 3600e3}


def parse_wrk(text):
    """Requests/s, requests in all, p99 in milliseconds (None without
    --latency) and a note of socket errors and non-2xx replies."""
    rps = re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M)
    total = re.search(r"^\s*(\d+) requests in ", text, re.M)
    if not rps or not total:
        raise ValueError("no Requests/sec or 'requests in' line in wrk output")
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s|m|h)\s*$", text, re.M)
    errors = []
    sockets = re.search(r"Socket errors: (.*)", text)
    if sockets:
        errors.append("socket errors " + sockets.group(1).strip())
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if non2xx:
        errors.append(f"{non2xx.group(1)} non-2xx replies")
    return (float(rps.group(1)), int(total.group(1)),
            float(p99.group(1)) * TIME_UNITS[p99.group(2)] if p99 else None,
            "; ".join(errors))


def parse_ab(text):
    """Requests/s, requests completed and a note of failed or non-2xx
    requests."""
    rps = re.search(r"^Requests per second:\s+([\d.]+)", text, re.M)
    total = re.search(r"^Complete requests:\s+(\d+)", text, re.M)
    if not rps or not total:
        raise ValueError("no 'Requests per second' or 'Complete requests' line in ab output")
    errors = []
    failed = re.search(r"^Failed requests:\s+(\d+)", text, re.M)
    if failed and int(failed.group(1)) > 0:
        errors.append(f"{failed.group(1)} failed")
    non2xx = re.search(r"^Non-2xx responses:\s+(\d+)", text, re.M)
    if non2xx:
        errors.append(f"{non2xx.group(1)} non-2xx replies")
    return float(rps.group(1)), int(total.group(1)), "; ".join(errors)


def run_client(argv, server, timeout):
    """Runs a load generator to completion (bounded by `timeout`); returns its
    output, the server's CPU seconds, and the CPU shares (percent of one core)
    of the server and the client."""
    server_pids = server.pids()
    server_before = cpu_seconds(server_pids)
    with tempfile.TemporaryFile() as out:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        # wait4 reports the client's own CPU time, which /proc cannot once it
        # has exited; the pidfd bounds the wait.
        fd = os.pidfd_open(proc.pid)
        try:
            poller = select.poll()
            poller.register(fd, select.POLLIN)
            ready = poller.poll(timeout * 1000)
            if not ready:
                proc.kill()
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            os.close(fd)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        text = out.read().decode("utf-8", "replace")
    if not ready:
        raise RuntimeError(f"{argv[0]} did not finish in {timeout} s")
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} exited with {proc.returncode}:\n{text}")
    server_seconds = cpu_seconds(server_pids) - server_before
    client_cpu = (usage.ru_utime + usage.ru_stime) / wall * 100
    return text, server_seconds, server_seconds / wall * 100, client_cpu


def wrk(server, path, connections, seconds, pipelined=False):
    argv = ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--timeout", "5s"]
    argv += ["-s", os.path.join(HERE, "pipeline.lua")] if pipelined else ["--latency"]
    argv.append(f"http://{HOST}:{server.port}{path if not pipelined else ''}")
    if pipelined:
        argv += ["--", path]
    text, server_seconds, server_cpu, client_cpu = run_client(argv, server, seconds + 30)
    rps, total, p99, errors = parse_wrk(text)
    return LoadResult(rps, p99, server_cpu, client_cpu, server_seconds / max(total, 1) * 1e6,
                      errors)


def ab(server, path, requests, concurrency):
    # -l: the health report's length varies with the time in it.
    argv = ["ab", "-q", "-l", "-s", "5", "-n", str(requests), "-c", str(concurrency),
            f"http://{HOST}:{server.port}{path}"]
    text, server_seconds, server_cpu, client_cpu = run_client(argv, server, 120)
    rps, total, errors = parse_ab(text)
    return LoadResult(rps, None, server_cpu, client_cpu, server_seconds / max(total, 1) * 1e6,
                      errors)


# ----------------------------------------------------------------------------
# Measurements


class Results:
    """Samples per (measurement, server), in the order the table shows them."""

    def __init__(self):
        self.samples = {}
        self.units = {}
        self.sections = {}
        self.errors = []

    def add(self, key, unit, server, value, section=1):
        self.units[key] = unit
        self.sections[key] = section
        self.samples.setdefault(key, {}).setdefault(server, []).append(value)

    def keys(self):
        """Throughput (section 0) first, then idle, memory and start-up rows,
        each in the order first measured."""
        return sorted(self.units, key=lambda k: self.sections[k])

    def add_load(self, label, server, result, latency=True):
        self.add(f"{label}: req/s", "rps", server, result.rps, 0)
        if latency and result.p99_ms is not None:
            self.add(f"{label}: p99 latency (ms)", "ms", server, result.p99_ms, 0)
        self.add(f"{label}: CPU % server / client", "cpu", server,
                 (result.server_cpu, result.client_cpu), 0)
        self.add(f"{label}: server CPU µs/request", "us", server,
                 result.server_us_per_request, 0)
        if result.errors:
            self.errors.append(f"{label}, {server}: {result.errors}")

    def median(self, key, server):
        values = self.samples.get(key, {}).get(server)
        if not values:
            return None
        if self.units[key] == "cpu":
            return (statistics.median(v[0] for v in values), statistics.median(v[1] for v in values))
        return statistics.median(values)


def measure_throughput(servers, settings, results):
    plan = []
    for path in PATHS:
        for connections in KEEPALIVE_CONNECTIONS:
            label = f"keep-alive {path}, {connections} conn"
            plan.append((label, lambda s, p=path, c=connections: wrk(s, p, c, settings.seconds), True))
    for path in PATHS:
        label = f"pipelined x{PIPELINE_DEPTH} {path}, {PIPELINE_CONNECTIONS} conn"
        plan.append((label, lambda s, p=path: wrk(s, p, PIPELINE_CONNECTIONS, settings.seconds,
                                                   pipelined=True), False))
    label = f"new connection per request /health, ab -c {settings.ab_concurrency}"
    plan.append((label, lambda s: ab(s, "/health", settings.ab_requests, settings.ab_concurrency),
                 False))

    for round_number in range(1, settings.rounds + 1):
        log(f"round {round_number}/{settings.rounds}")
        for label, run, latency in plan:
            for server in servers:
                result = run(server)
                log(f"  {label:48} {server.name:8} {result.rps:>10,.0f} req/s"
                    + (f"  p99 {result.p99_ms:.3f} ms" if latency and result.p99_ms else "")
                    + f"  cpu {result.server_cpu:.0f}%/{result.client_cpu:.0f}%"
                    + f"  {result.server_us_per_request:.2f} us/req")
                results.add_load(label, server.name, result, latency)


@dataclasses.dataclass
class FairnessResult:
    flood_rps: float  # while the pollers ran
    pollers: dict  # "keepalive" / "newconn" -> (polls, p99 ms, worst ms)
    unfinished: int  # polls still waiting when the flood was stopped
    replies_in_all: int  # the flood's and the pollers', from start to stop
    server_cpu: float = 0.0
    client_cpu: float = 0.0
    server_us_per_reply: float = 0.0  # server CPU time over replies_in_all


def parse_fairness(text):
    """A FairnessResult (without the CPU figures) from fairness-probe's lines."""
    flood = re.search(r"^flood replies (\d+) seconds ([\d.]+) unfinished_polls (\d+) "
                      r"replies_in_all (\d+)$", text, re.M)
    if not flood or float(flood.group(2)) <= 0:
        raise RuntimeError(f"fairness-probe printed no flood line:\n{text}")
    pollers = {}
    for kind in ("keepalive", "newconn"):
        m = re.search(rf"^{kind} polls (\d+) p50_us [\d.]+ p99_us ([\d.]+) max_us ([\d.]+)$",
                      text, re.M)
        if m:
            pollers[kind] = (int(m.group(1)), float(m.group(2)) / 1000, float(m.group(3)) / 1000)
    return FairnessResult(int(flood.group(1)) / float(flood.group(2)), pollers,
                          int(flood.group(3)),
                          int(flood.group(4)) + sum(p[0] for p in pollers.values()))


def fairness(probe, server, seconds):
    argv = [probe, str(server.port), "/health", str(seconds), str(FAIRNESS_KEEPALIVE_POLLERS),
            str(FAIRNESS_NEWCONN_POLLERS), str(FAIRNESS_INTERVAL_MS)]
    # The probe waits up to 30 s for a reply that is late.
    text, server_seconds, server_cpu, client_cpu = run_client(argv, server, seconds + 60)
    result = parse_fairness(text)
    result.server_cpu, result.client_cpu = server_cpu, client_cpu
    result.server_us_per_reply = server_seconds / max(result.replies_in_all, 1) * 1e6
    return result


def measure_fairness(servers, settings, results, probe):
    label = "pipelining flood beside pollers"
    for round_number in range(1, settings.rounds + 1):
        log(f"fairness, round {round_number}/{settings.rounds}")
        for server in servers:
            result = fairness(probe, server, settings.fairness_seconds)
            results.add(f"{label}: flood replies/s", "rps", server.name, result.flood_rps, 0)
            line = f"  {server.name:8} flood {result.flood_rps:>10,.0f} replies/s"
            for kind, name in (("keepalive", "keep-alive"), ("newconn", "new-connection")):
                polls, p99, worst = result.pollers[kind]
                results.add(f"{label}: {name} poller worst wait (ms)", "ms", server.name, worst, 0)
                results.add(f"{label}: {name} poller p99 wait (ms)", "ms", server.name, p99, 0)
                line += f"  {name} {polls} polls, p99 {p99:.3f} worst {worst:.3f} ms"
            results.add(f"{label}: CPU % server / client", "cpu", server.name,
                        (result.server_cpu, result.client_cpu), 0)
            results.add(f"{label}: server CPU µs/reply", "us", server.name,
                        result.server_us_per_reply, 0)
            log(line + f"  cpu {result.server_cpu:.0f}%/{result.client_cpu:.0f}%"
                f"  {result.server_us_per_reply:.2f} us/reply")
            if result.unfinished:
                results.errors.append(
                    f"fairness, {server.name}: {result.unfinished} poll(s) still waiting when the "
                    "flood was stopped, 10 s after its time; their waits are lower bounds")


def open_idle_connections(port, count, deadline):
    """Opens `count` keep-alive connections, each after one complete request."""
    conns = []
    request = f"GET /health HTTP/1.1\r\nHost: {HOST}:{port}\r\n\r\n".encode()
    try:
        for _ in range(count):
            if time.monotonic() > deadline:
                raise RuntimeError(f"opened only {len(conns)} idle connections in time")
            sock = socket.create_connection((HOST, port), timeout=5)
            conns.append(sock)
            sock.sendall(request)
            status, _, _ = read_reply(sock)
            if status != 200:
                raise RuntimeError(f"idle connection got status {status}")
    except BaseException:
        close_all(conns)
        raise
    return conns


def close_all(conns):
    for sock in conns:
        sock.close()


def parse_probe(text):
    """(requests, p99 in ms) from latency-probe's line."""
    m = re.search(r"requests (\d+) p50_us [\d.]+ p99_us ([\d.]+) max_us [\d.]+", text)
    if not m:
        raise RuntimeError(f"latency-probe printed no result:\n{text}")
    return int(m.group(1)), float(m.group(2)) / 1000


def probe_p99(probe, server, seconds):
    """/health p99 (ms) on one connection, one request at a time. wrk -c1
    is not used here: while 10,000 sockets are open on this kind of machine
    its p99 swings between 0.06 and 3.5 ms from one run to the next for every
    server, while a plain blocking client next to it sees no change."""
    text, _, _, _ = run_client([probe, str(server.port), "/health", str(seconds)], server,
                               seconds + 30)
    return parse_probe(text)[1]


def measure_idle(make_server, settings, results, probe):
    """Fresh servers: RSS at rest, then p99 on one connection with none and
    with `idle_connections` idle keep-alive connections, and the RSS growth."""
    count = settings.idle_connections
    for round_number in range(1, settings.idle_rounds + 1):
        log(f"idle connections, round {round_number}/{settings.idle_rounds}")
        for server in make_server():
            server.start()
            try:
                get(server.port, "/health")
                at_rest = rss_kib(server.pids())
                results.add("RSS at rest after one request (KiB)", "kib", server.name, at_rest)
                alone = probe_p99(probe, server, settings.idle_probe_seconds)
                before = rss_kib(server.pids())
                conns = open_idle_connections(server.port, count, time.monotonic() + 120)
                try:
                    with_idle = rss_kib(server.pids())
                    held = probe_p99(probe, server, settings.idle_probe_seconds)
                    # A server that dropped idle connections would look cheap.
                    dropped = sum(not still_connected(s) for s in conns[:: max(1, count // 100)])
                finally:
                    close_all(conns)
                per_conn = (with_idle - before) * 1024 / count
                results.add(f"RSS growth per idle connection, {count:,} held (bytes)", "bytes",
                            server.name, per_conn)
                results.add("/health p99, 1 conn, none idle (ms)", "ms", server.name, alone)
                results.add(f"/health p99, 1 conn, {count:,} idle (ms)", "ms", server.name, held)
                if dropped:
                    results.errors.append(f"idle test, {server.name}: the server closed idle "
                                          "connections while they were held")
                log(f"  {server.name:8} rest {at_rest} KiB, {per_conn:.0f} B/conn, "
                    f"p99 {alone:.3f} -> {held:.3f} ms")
            finally:
                server.stop()


def still_connected(sock):
    """True when the peer has neither closed nor reset the connection."""
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)


class BehindLauncher:
    """A peer started the way `sidecar epoll` is, behind the launcher that
    refuses io_uring: the launcher's own start (one more exec) then counts
    for both."""

    def __init__(self, server, launcher):
        self.server = server
        command = server.command
        server.command = lambda port: [launcher, shutil.which(command(port)[0]) or command(port)[0],
                                       *command(port)[1:]]

    def __getattr__(self, name):
        return getattr(self.server, name)


STARTUP_ROW = "start-up to first accepted connection (ms)"
STARTUP_BEHIND_ROW = "start-up, the peers behind no-uring too (ms)"


def measure_startup(make_server, settings, results, make_peers_behind=None):
    """Start-up of every server; with `make_peers_behind`, also of the peers
    behind no-uring, in a row of their own beside `sidecar epoll`, which
    pays for that launcher's exec as well."""
    log(f"start-up, {settings.starts} starts each")
    for _ in range(settings.starts):
        servers = [(server, STARTUP_ROW) for server in make_server()]
        if make_peers_behind:
            servers += [(server, STARTUP_BEHIND_ROW) for server in make_peers_behind()]
        for server, row in servers:
            # The previous server's exit leaves work behind on the server
            # core for a while (freeing its memory, h2o's helper); a pause
            # keeps that out of the next server's start-up.
            time.sleep(SETTLE_SECONDS)
            try:
                seconds = server.start()
            finally:
                server.stop()
            results.add(row, "ms", server.name, seconds * 1000)
            if make_peers_behind and server.name == "sidecar epoll":
                results.add(STARTUP_BEHIND_ROW, "ms", server.name, seconds * 1000)


# ----------------------------------------------------------------------------
# Report


def format_value(unit, value):
    if value is None:
        return "–"
    if unit == "cpu":
        return f"{value[0]:.0f} / {value[1]:.0f}"
    if unit == "rps":
        return f"{value:,.0f}"
    if unit in ("ms", "us"):
        return f"{value:.3f}" if value < 10 else f"{value:.1f}"
    return f"{value:,.0f}"


def ratio(unit, a, b):
    if unit == "cpu" or a is None or not b:
        return "–"
    return f"{a / b:.2f}"


def table(results, names):
    """One row per measurement: every server's median, then each sidecar's
    ratio to each anchor (the servers not named sidecar...)."""
    sidecars = [n for n in names if n.startswith("sidecar")]
    anchors = [n for n in names if not n.startswith("sidecar")]
    pairs = [(s, a) for s in sidecars for a in anchors]
    lines = ["| " + " | ".join(["measurement", *names, *(f"{s}/{a}" for s, a in pairs)])
             + " |",
             "|---|" + "---:|" * (len(names) + len(pairs))]
    for key in results.keys():
        unit = results.units[key]
        medians = {n: results.median(key, n) for n in names}
        cells = [format_value(unit, medians[n]) for n in names]
        cells += [ratio(unit, medians[s], medians[a]) for s, a in pairs]
        lines.append(f"| {key} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def tool_version(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    text = (out.stdout + out.stderr).strip().splitlines()
    return text[0] if text else "?"


def build_flavour(binary):
    """The CMake build type and sanitizers of the build the binary sits in:
    only a Release build without sanitizers says anything about speed."""
    cache = os.path.join(os.path.dirname(binary), "CMakeCache.txt")
    values = {}
    with contextlib.suppress(OSError):
        with open(cache) as f:
            for line in f:
                m = re.match(r"^(CMAKE_BUILD_TYPE|SANITIZE):\w+=(.*)$", line.strip())
                if m:
                    values[m.group(1)] = m.group(2)
    if not os.path.exists(cache):
        build_type = "unknown build type"
    else:
        # CMakeLists.txt makes an empty build type Release.
        build_type = values.get("CMAKE_BUILD_TYPE") or "Release"
    return build_type + (f", sanitizers {values['SANITIZE']}" if values.get("SANITIZE") else "")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def parts_list(text):
    """--only's value: part names separated by commas, kept in PARTS order."""
    names = {name.strip() for name in text.split(",") if name.strip()}
    unknown = names - set(PARTS)
    if unknown or not names:
        raise argparse.ArgumentTypeError(f"expected some of {', '.join(PARTS)}; got {text!r}")
    return tuple(part for part in PARTS if part in names)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sidecar", required=True, help="the sidecar binary (a Release build)")
    parser.add_argument("--probe",
                        help="the latency-probe binary (bench/latency_probe.cpp; default: the "
                             "one beside the sidecar)")
    parser.add_argument("--no-uring",
                        help="the launcher that refuses io_uring (tests/launcher; default: the one "
                             "beside the sidecar), to measure the epoll engine too")
    parser.add_argument("--epoll-by", choices=("auto", "switch", "launcher"), default="auto",
                        help="how `sidecar epoll` is kept off io_uring: the kernel's "
                             "io_uring_disabled switch, turned only while it starts (needs root), "
                             "or the no-uring launcher; auto: the switch where it can be turned")
    parser.add_argument("--fairness-probe",
                        help="the fairness-probe binary (bench/fairness_probe.cpp; default: the "
                             "one beside the sidecar)")
    parser.add_argument("--quick", action="store_true", help="one short round (about a minute)")
    parser.add_argument("--only", type=parts_list, default=PARTS, metavar="PART[,PART...]",
                        help=f"measure only these parts, of {', '.join(PARTS)} (the fairness "
                             "part alone takes about 20 s per round)")
    parser.add_argument("--out", default=os.path.join(HERE, "results"),
                        help="directory for latest.md and latest.json (latest-PARTS.* with --only)")
    args = parser.parse_args()

    settings = QUICK if args.quick else FULL
    binary = os.path.abspath(args.sidecar)
    probe = os.path.abspath(args.probe or os.path.join(os.path.dirname(binary), "latency-probe"))
    fairness_probe = os.path.abspath(
        args.fairness_probe or os.path.join(os.path.dirname(binary), "fairness-probe"))
    began = time.monotonic()
    pinned = pinning_possible()
    if pinned:
        os.sched_setaffinity(0, {CLIENT_CORE})
    else:
        log("warning: fewer than two usable cores; server and clients are not pinned")
    files = raise_open_files_limit()
    if files < settings.idle_connections + 100:
        sys.exit(f"open-files limit {files} is too low for {settings.idle_connections} connections")
    load_before = load_average()
    flavour = build_flavour(binary)
    if flavour != "Release":
        log(f"warning: {binary} is not a plain Release build ({flavour})")

    end_on_stop_signals()
    switch = read_text(IO_URING_SWITCH).strip()
    if switch not in ("", "0"):
        log(f"warning: kernel.io_uring_disabled is {switch}, so the sidecar cannot use io_uring "
            "(a bench stopped by SIGKILL may have left it so: `sysctl kernel.io_uring_disabled=0`)")
    launcher = os.path.abspath(args.no_uring or os.path.join(os.path.dirname(binary), "no-uring"))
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
        # The anchors serve the sidecar's own bodies, so that every server
        # sends the same number of bytes.
        sidecar = Sidecar(workdir, pinned, binary)
        sidecar.start()
        try:
            bodies = {path: get(sidecar.port, path)[2] for path in PATHS}
        finally:
            sidecar.stop()

        def make_servers():
            return [Sidecar(workdir, pinned, binary)] + (
                [Sidecar(workdir, pinned, binary, epoll_by)] if epoll_by else []) + [
                peer(workdir, pinned, bodies) for peer in peers]

        names = [s.name for s in make_servers()]
        for server in make_servers():
            server.start()
            try:
                for path in PATHS:
                    status, _, body = get(server.port, path)
                    if status != 200 or abs(len(body) - len(bodies[path])) > 8:
                        raise RuntimeError(f"{server.name} {path}: status {status}, "
                                           f"{len(body)} bytes instead of {len(bodies[path])}")
            finally:
                server.stop()

        if "startup" in args.only:
            measure_startup(make_servers, settings, results, (lambda: [
                BehindLauncher(peer(workdir, pinned, bodies), launcher) for peer in peers])
                if launcher and peers else None)
        if "idle" in args.only:
            measure_idle(make_servers, settings, results, probe)
        if {"throughput", "fairness"} & set(args.only):
            servers = make_servers()
            try:
                for server in servers:
                    server.start()
                    # nginx listens before its worker exists; a reply means the
                    # worker is there to be counted.
                    get(server.port, "/health")
                if "throughput" in args.only:
                    measure_throughput(servers, settings, results)
                if "fairness" in args.only:
                    measure_fairness(servers, settings, results, fairness_probe)
            finally:
                for server in servers:
                    server.stop()

    minutes = (time.monotonic() - began) / 60
    header = [
        f"{datetime.datetime.now().astimezone():%Y-%m-%d %H:%M %Z}, {platform.node()}, "
        f"{os.cpu_count()} cores, Linux {platform.release()}; "
        f"load average {load_before} before, {load_average()} after; {minutes:.1f} min",
        f"sidecar {os.path.relpath(binary)}, {flavour} (pinned to core {SERVER_CORE} like the anchors; "
        f"clients on core {CLIENT_CORE}){'' if pinned else ' -- NOT PINNED'}; "
        + "".join(f"{tool_version(peer.version_command)}; " for peer in peers)
        + f"{tool_version(['wrk', '-v'])}"
        + (f"; sidecar epoll: io_uring refused by {epoll_by.name}" if epoll_by else ""),
        f"{'quick: ' if args.quick else ''}median of {settings.rounds} alternating round(s); "
        f"bodies /health {len(bodies['/health'])} B, / {len(bodies['/'])} B; "
        + "; ".join(text for part, text in (
            ("throughput", f"wrk -t1 for {settings.seconds} s each"),
            ("idle", f"idle: median of {settings.idle_rounds} fresh start(s), p99 from "
                     f"latency-probe over {settings.idle_probe_seconds} s"),
            ("startup", f"start-up: median of {settings.starts}, {SETTLE_SECONDS} s apart"),
            ("fairness", f"flood: 1 connection pipelining /health for {settings.fairness_seconds} "
                         f"s beside {FAIRNESS_KEEPALIVE_POLLERS} keep-alive and "
                         f"{FAIRNESS_NEWCONN_POLLERS} new-connection pollers, each polling "
                         f"/health every {FAIRNESS_INTERVAL_MS} ms"))
            if part in args.only),
    ]
    if tuple(args.only) != PARTS:
        header.append(f"only: {', '.join(args.only)}")
    if left_out:
        header.append("left out: " + "; ".join(left_out))
    report = "\n".join(header + ["", table(results, names)])
    if results.errors:
        report += "\n\nErrors seen:\n" + "\n".join(f"- {e}" for e in results.errors)
    print(report)
    os.makedirs(args.out, exist_ok=True)
    # A partial run leaves the last full table in place.
    stem = "latest" if tuple(args.only) == PARTS else "latest-" + "-".join(args.only)
    with open(os.path.join(args.out, stem + ".md"), "w") as f:
        f.write(report + "\n")
    with open(os.path.join(args.out, stem + ".json"), "w") as f:
        json.dump({"header": header, "samples": results.samples, "errors": results.errors}, f,
                  indent=1)


if __name__ == "__main__":
    main()
