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
import multiprocessing
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))
sys.path.insert(0, HERE)

import sidecar  # noqa: E402
from harness import procs  # noqa: E402

GROWTH_CEILING_KIB = 64 * 1024
BACK_SECONDS = 10.0
# Back within BACK_SECONDS: to at most twice the figure at rest plus this.
BACK_SLACK_KIB = 2 * 1024
CROWD_SECONDS = 4.5
POLLERS_ALONE_SECONDS = 0.5
SETTLE_SECONDS = 1.0
DEFAULT_CLIENTS = {"trickle": 2000, "pipeline": 2000, "redirect": 200}
SENDERS = 8  # processes that drive a crowd's sockets

HEAD_LINE = b"X-Filler: " + b"a" * 1000 + b"\r\n"
TRICKLE_BYTES = 1 << 20
PIPELINED = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n" * 64
REDIRECT_PATH = "//" + "a" * ((1 << 20) - 64)


def rss_kib(pid):
    return procs.rss_kib([pid])


def connect_all(port, count):
    socks = []
    for _ in range(count):
        for attempt in range(50):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5.0)
                break
            except OSError:
                time.sleep(0.01 * (attempt + 1))
        else:
            raise RuntimeError("cannot connect")
        s.setblocking(False)
        socks.append(s)
    return socks


def send_some(s, data):
    try:
        return s.send(data)
    except (BlockingIOError, InterruptedError):
        return 0
    except OSError:
        return -1


def crowd_worker(kind, port, count, seconds, ready, go, done):
    """One sender process: `count` clients of the crowd `kind`."""
    socks = connect_all(port, count)
    ready.wait()
    go.wait()
    start = time.monotonic()
    sent = [0] * len(socks)
    alive = [True] * len(socks)
    if kind == "trickle":
        head = b"GET /t HTTP/1.1\r\nHost: x\r\n"
        for i, s in enumerate(socks):
            n = send_some(s, head)
            alive[i] = n >= 0
        while time.monotonic() - start < seconds:
            # Each client's share of the bytes so far, in whole lines.
            share = min(TRICKLE_BYTES, int(TRICKLE_BYTES * (time.monotonic() - start) / 4.0))
            for i, s in enumerate(socks):
                while alive[i] and sent[i] + len(HEAD_LINE) <= share:
                    n = send_some(s, HEAD_LINE)
                    if n < 0:
                        alive[i] = False
                    if n <= 0:
                        break
                    # A line taken in part is finished before the next one.
                    rest = HEAD_LINE[n:]
                    while rest and alive[i]:
                        m = send_some(s, rest)
                        if m < 0:
                            alive[i] = False
                        rest = rest[max(m, 0):]
                        if m == 0:
                            time.sleep(0.001)
                    sent[i] += len(HEAD_LINE)
            time.sleep(0.02)
    elif kind == "pipeline":
        while time.monotonic() - start < seconds:
            progress = False
            for i, s in enumerate(socks):
                if alive[i]:
                    n = send_some(s, PIPELINED)
                    alive[i] = n >= 0
                    progress = progress or n > 0
            if not progress:
                time.sleep(0.02)
    elif kind == "redirect":
        request = f"GET {REDIRECT_PATH} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
        pending = {i: request for i in range(len(socks))}
        while time.monotonic() - start < seconds:
            for i in list(pending):
                n = send_some(socks[i], pending[i])
                if n < 0:
                    del pending[i]
                    continue
                pending[i] = pending[i][n:]
                if not pending[i]:
                    del pending[i]
            time.sleep(0.01)
    done.wait()
    for s in socks:
        s.close()


def poller(port, until, kept, result):
    worst = 0.0
    worst_at = 0.0
    began = time.monotonic()
    failures = 0
    polls = 0
    client = None
    while time.monotonic() < until:
        t0 = time.monotonic()
        try:
            if kept:
                if client is None:
                    client = sidecar.Client(port, timeout=10.0)
                reply = client.request(sidecar.request_bytes(), timeout=10.0)
            else:
                with sidecar.Client(port, timeout=10.0) as c:
                    reply = c.request(sidecar.request_bytes(), timeout=10.0)
            if reply.status != 200 or b'"mode":"FALLBACK_COORDINATOR"' not in reply.body:
                failures += 1
        except (OSError, sidecar.Closed):
            failures += 1
            if client is not None:
                client.close()
                client = None
        polls += 1
        if time.monotonic() - t0 > worst:
            worst = time.monotonic() - t0
            worst_at = t0 - began
        time.sleep(max(0.0, 0.010 - (time.monotonic() - t0)))
    if client is not None:
        client.close()
    result.update(worst_ms=worst * 1000, worst_at=worst_at, failures=failures, polls=polls)


def run_crowd(args, kind, count):
    procs.raise_open_files_limit(count + 256)
    env = None
    prefix = (args.launch,) if args.launch else ()
    proc = sidecar.start_service(prefix=prefix, env=env)
    pid = proc.proc.pid
    try:
        # Warm: a few requests, then the figure at rest.
        for _ in range(3):
            with sidecar.Client(proc.port) as c:
                c.request(sidecar.request_bytes())
        time.sleep(0.5)
        rest = rss_kib(pid)
        ready = multiprocessing.Barrier(SENDERS + 1)
        go = multiprocessing.Event()
        done = multiprocessing.Event()
        shares = [count // SENDERS + (1 if i < count % SENDERS else 0) for i in range(SENDERS)]
        workers = [multiprocessing.Process(target=crowd_worker,
                                           args=(kind, proc.port, n, CROWD_SECONDS, ready, go, done))
                   for n in shares]
        for w in workers:
            w.start()
        ready.wait()
        time.sleep(SETTLE_SECONDS)  # the server takes the crowd's connections first
        until = time.monotonic() + POLLERS_ALONE_SECONDS + CROWD_SECONDS + 1.0
        results = [{}, {}]
        pollers = [threading.Thread(target=poller, args=(proc.port, until, kept, r))
                   for kept, r in ((True, results[0]), (False, results[1]))]
        for p in pollers:
            p.start()
        # The pollers first run alone for a moment: their figure at rest.
        time.sleep(POLLERS_ALONE_SECONDS)
        go.set()
        peak = rest
        while time.monotonic() < until:
            peak = max(peak, rss_kib(pid))
            time.sleep(0.05)
        for p in pollers:
            p.join()
        done.set()
        for w in workers:
            w.join()
        alive = proc.proc.poll() is None
        back_deadline = time.monotonic() + BACK_SECONDS
        after = rss_kib(pid) if alive else 0
        while alive and time.monotonic() < back_deadline and after > 2 * rest + BACK_SLACK_KIB:
            time.sleep(0.25)
            after = rss_kib(pid)
        answers = False
        if alive:
            with sidecar.Client(proc.port) as c:
                answers = c.request(sidecar.request_bytes()).status == 200
        return dict(kind=kind, clients=count, rest_kib=rest, growth_kib=peak - rest,
                    after_kib=after, alive=alive, answers=answers, stderr=proc.stderr(),
                    kept=results[0], new=results[1])
    finally:
        proc.close()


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
        r = run_crowd(args, kind, args.clients or DEFAULT_CLIENTS[kind])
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
        if r["after_kib"] > 2 * r["rest_kib"] + BACK_SLACK_KIB:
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
