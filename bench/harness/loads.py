"""The load generators (wrk, ab) and the bench's own clients
(latency-probe, fairness-probe): running each one bounded in time, with the
server's CPU time over the run, and reading what each one prints."""

import dataclasses
import os
import re
import select
import subprocess
import tempfile
import time

from harness import BENCH_DIR
from harness.net import HOST
from harness.procs import cpu_seconds

PIPELINE_DEPTH = 16  # must match bench/pipeline.lua
# The fairness scenario: one connection pipelining /health and reading the
# replies as fast as it can, beside pollers that each ask for /health every
# FAIRNESS_INTERVAL_MS, the way a supervisor checks a service's health.
FAIRNESS_KEEPALIVE_POLLERS = 4
FAIRNESS_NEWCONN_POLLERS = 4
FAIRNESS_INTERVAL_MS = 10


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
    argv += ["-s", os.path.join(BENCH_DIR, "pipeline.lua")] if pipelined else ["--latency"]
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


