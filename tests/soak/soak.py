#!/usr/bin/env python3
"""Soak run of the sidecar: many idle keep-alive connections, slow clients
that trickle partial heads into the header deadline, a stream of malformed
requests of every kind, one connection pipelining /health as fast as it can
read the replies (fairness-probe's flood), and a crowd of clients polling
/health all at once beside it, together for a bounded time on 127.0.0.1.
Every reply is checked byte for byte (or by status where the body carries
the time). Every client that shares the server with others sends requests of
its own and checks each reply against them (crowd.OwnTraffic: a reply to
another connection's bytes shows), and a reader that stalls after a burst of
pipelined requests, beside connections pipelining their own, runs
throughout. Afterwards, with all clients gone, the server's open descriptors
(/proc/PID/fd) and resident memory (VmRSS) must come back near where they
started; the figures are printed before, at their peak during the run, and
after.

Then two bursts, each against a fresh server: 20,000 keep-alive connections
(fewer where the open-files limit is lower) used once, left idle, used again
all at once and closed; and 1,000 clients
that each send a request head of 1 MiB that never ends, then close. Within
10 seconds after each burst, VmRSS must be back to at most twice its figure
at rest before the burst plus 2 MiB.

    python3 tests/soak/soak.py --bin build/zolv-harrowind-sidecar [--seconds 40]

Exits 0 when everything held, 1 otherwise.
"""

import argparse
import os
import re
import select
import socket
import subprocess
import sys
import threading
import time

# The shared harness of tests/: the binary's start, the wire, own traffic.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import crowd, process, texts  # noqa: E402
from harness.texts import PLAIN_400, raw_refusal  # noqa: E402
from harness.wire import Client, Closed, request_bytes  # noqa: E402

HEAD_LIMIT = 1048576 + 4096
HEALTH_BODY_RE = re.compile(
    re.escape(texts.health_body(False, started_at="@")).replace(b"@", b'[^"]+') + b"$")

# After a round the server may hold a connection or two that is still being
# torn down; more than this is a leak.
FD_SLACK = 2
# glibc keeps the heap a first round of load grew (freed blocks stay in the
# arenas for reuse), so resident memory does not drop back to its start.
# A leak shows instead as growth from one round to the next, which must stay
# under ROUND_GROWTH_KIB; RSS_CEILING_KIB bounds the total above the start.
ROUND_GROWTH_KIB = 2 * 1024
RSS_CEILING_KIB = 32 * 1024
# A round's memory is read once the server has given back what the round
# freed: each serving thread does that once a second passes with few
# connections ending, so at most about 2 s after the last one. Read sooner,
# the figure also holds what the threads still keep for new connections
# (their spare records and machines, let go at the same moment), a few MiB
# on a machine with many cores, more or less of it from one round to the
# next.
ROUND_RELEASE_SECONDS = 2.5

# After a burst the server has this long to give its memory back, down to
# at most BURST_RSS_FACTOR times its figure at rest plus BURST_RSS_SLACK_KIB.
BURST_SETTLE_SECONDS = 10.0
BURST_RSS_FACTOR = 2
BURST_RSS_SLACK_KIB = 2 * 1024
BURST_CONNECTIONS = 20000
BURST_HEADS = 1000
BURST_HEAD_SIZE = 1 << 20  # under HEAD_LIMIT, and never finished
BURST_HEAD_SENDERS = 8
CONNECT_BATCH = 500
# Descriptors a process needs beside its connections (the server's listener,
# event queue and timers; this script's own files and the server's pipes).
FILES_SPARE = 200


def bad_request(reason):
    return raw_refusal(b"400 Bad Request: " + reason, b"400 Bad Request: " + reason)


def oversized_head():
    start = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: "
    return start + b"a" * (HEAD_LIMIT + 1 - len(start) - 4) + b"\r\n\r\n"


# (name, request bytes, exact reply or a status for replies that carry a
# Date). Every one of them ends the connection.
MALFORMED = [
    ("bad request line", b"GARBAGE\r\n\r\n", PLAIN_400),
    ("bad version", request_bytes(version="HTTP/3.0"),
     raw_refusal(b"505 HTTP Version Not Supported: unsupported protocol version",
                 b"505 HTTP Version Not Supported: unsupported protocol version")),
    ("TE gzip", request_bytes("POST", headers=[("Transfer-Encoding", "gzip")]),
     raw_refusal(b"501 Not Implemented", b"Unsupported transfer encoding")),
    ("missing Host", request_bytes(host=None), bad_request(b"missing required Host header")),
    ("bad Host", request_bytes(host="a/b"), bad_request(b"malformed Host header")),
    ("bad header name", request_bytes(headers=[("Bad(Name", "x")]),
     bad_request(b"invalid header name")),
    ("bad header value", request_bytes(headers=[("X-V", b"a\x01b")]),
     bad_request(b"invalid header value")),
    ("oversized head", oversized_head(),
     raw_refusal(b"431 Request Header Fields Too Large", b"431 Request Header Fields Too Large")),
    ("Expect", request_bytes(headers=[("Expect", "teapot")]), 417),
    ("GET *", request_bytes(target="*"), 400),
    ("malformed chunked body",
     request_bytes("POST", headers=[("Transfer-Encoding", "chunked")], body=b"zz\r\n\r\n"),
     PLAIN_400),
]
# The oversized head is a megabyte: send it only every this many rounds.
OVERSIZED_EVERY = 10


class Problems:
    """Failures seen by any thread; only the first few are kept verbatim."""

    def __init__(self):
        self.lock = threading.Lock()
        self.count = 0
        self.samples = []

    def add(self, what):
        with self.lock:
            self.count += 1
            if len(self.samples) < 20:
                self.samples.append(what)

    def verdict(self, name):
        """Prints "NAME OK" or "NAME FAILED" with the samples; returns the
        exit status."""
        if self.count:
            print(f"{name} FAILED: {self.count} problems")
            for sample in self.samples:
                print(f"  {sample}")
            return 1
        print(f"{name} OK")
        return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Monitor(threading.Thread):
    """Samples the server's descriptors and memory until stopped."""

    def __init__(self, pid, interval=0.25):
        super().__init__(daemon=True)
        self.pid = pid
        self.interval = interval
        self.stop = threading.Event()
        self.peak_fds = 0
        self.peak_rss = 0

    def run(self):
        while not self.stop.wait(self.interval):
            self.peak_fds = max(self.peak_fds, fd_count(self.pid))
            self.peak_rss = max(self.peak_rss, rss_kib(self.pid))


def health_problem(reply):
    """None for a correct /health reply, else what is wrong with it."""
    if reply.status_line != "HTTP/1.1 200 OK":
        return f"status {reply.status_line!r}"
    if not HEALTH_BODY_RE.match(reply.body):
        return f"body {reply.body[:200]!r}"
    if reply.headers.get("Content-Type") != "application/json; charset=utf-8":
        return f"headers {reply.header_list!r}"
    if reply.headers.get("Cache-Control") != "no-store":
        return f"headers {reply.header_list!r}"
    return None


def own_exchange(client, traffic, count=1):
    """Sends `count` requests of `traffic`'s own on `client` and checks the
    replies; returns the first problem, or None."""
    try:
        client.send(traffic.next_requests(count))
    except OSError as error:
        traffic.expected = []
        return repr(error)
    found = traffic.check_replies(client)
    return found[0] if found else None


def open_idle(port, count, problems):
    """`count` keep-alive connections, each after one request of its own
    answered correctly (see check_idle); each carries its OwnTraffic as
    `traffic`."""
    clients = []
    for i in range(count):
        client = Client(port, timeout=30.0)
        client.traffic = crowd.OwnTraffic(IDLE_CONNS + i)
        clients.append(client)
        problem = own_exchange(client, client.traffic)
        if problem:
            problems.add(f"idle connection {i}: {problem}")
    return clients


def check_idle(clients, problems):
    """The idle connections lived through it all: each answers a request of
    its own again. Closes them."""
    for i, client in enumerate(clients):
        problem = own_exchange(client, client.traffic)
        if problem:
            problems.add(f"idle connection {i} after the load: {problem}")
        client.close()


# Connection numbers of the clients that send traffic of their own (see
# crowd.OwnTraffic), so that no two share one.
IDLE_CONNS, POLLER_CONNS, STALLED_CONNS, BUSY_CONNS, BURST_CONNS = (
    100000, 200000, 300000, 400000, 500000)


def stalled_readers(port, until, problems):
    """While the load goes on: rounds of a reader that pipelines bursts and
    stalls before reading (crowd.stalled_reader), beside two connections
    that pipeline their own requests; every reply checked against its own
    requests."""
    stop = threading.Event()
    busy = [crowd.PipelinedOwn(port, BUSY_CONNS + k, stop) for k in range(2)]
    for b in busy:
        b.start()
    rounds = 0
    try:
        while time.monotonic() < until:
            for problem in crowd.stalled_reader(port, STALLED_CONNS + rounds, bursts=100,
                                                  stall=1.0):
                problems.add(f"stalled reader: {problem}")
            rounds += 1
    except OSError as error:
        problems.add(f"stalled reader: {error!r}")
    finally:
        stop.set()
        for b in busy:
            b.join(timeout=60.0)
            for problem in b.problems:
                problems.add(f"pipelining beside the stalled reader: {problem}")


def poller(port, until, barrier, counts, waits, problems, conn=POLLER_CONNS):
    """Polls on a keep-alive connection until `until`, with requests of its
    own (connection number `conn`, see crowd.OwnTraffic), starting on a
    new connection every 100 polls; adds its poll count to `counts` and its
    longest wait for a reply (seconds, the connect included) to `waits`."""
    traffic = crowd.OwnTraffic(conn)
    polls = 0
    worst = 0.0
    try:
        barrier.wait(timeout=30.0)
    except threading.BrokenBarrierError:
        problems.add("pollers did not all start")
        return
    client = None
    try:
        while time.monotonic() < until:
            started = time.monotonic()
            try:
                if client is None or polls % 100 == 0:
                    if client:
                        client.close()
                    client = None
                    client = Client(port, timeout=30.0)
                problem = own_exchange(client, traffic)
            except OSError as error:
                problem = repr(error)
            worst = max(worst, time.monotonic() - started)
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
        waits.append(worst)


def flood(probe, port, seconds, result, problems):
    """One connection pipelining /health for `seconds` while reading every
    reply (fairness-probe with no pollers of its own); every reply must be
    a complete 200. Puts the replies per second in result["rps"]."""
    try:
        done = subprocess.run([probe, str(port), "/health", f"{seconds:.1f}", "0", "0", "10"],
                              capture_output=True, text=True, timeout=seconds + 60)
    except subprocess.TimeoutExpired:
        problems.add("the flood did not end in time")
        return
    if done.returncode != 0:
        problems.add(f"flood: {done.stderr.strip()[:300]}")
        return
    result["rps"] = flood_rps(done.stdout)


def flood_rps(text):
    """Replies per second from fairness-probe's flood line (the probe is
    built beside the binary from bench/fairness_probe.cpp)."""
    flood = re.search(r"^flood replies (\d+) seconds ([\d.]+) unfinished_polls \d+ "
                      r"replies_in_all \d+$", text, re.M)
    if not flood or float(flood.group(2)) <= 0:
        raise RuntimeError(f"fairness-probe printed no flood line:\n{text}")
    return int(flood.group(1)) / float(flood.group(2))


def malformed_stream(port, until, counts, problems):
    """Sends every malformed request in turn on new connections until
    `until`; each must get its exact refusal and the connection must end."""
    rounds = 0
    while time.monotonic() < until:
        for name, data, expected in MALFORMED:
            if name == "oversized head" and rounds % OVERSIZED_EVERY:
                continue
            try:
                with Client(port, timeout=30.0) as client:
                    sender = threading.Thread(target=send_quietly, args=(client, data))
                    sender.start()
                    if isinstance(expected, bytes):
                        got = client.read_until_close(timeout=30.0)
                        ok = got == expected
                    else:
                        reply = client.read_reply(timeout=30.0)
                        rest = client.read_until_close(timeout=30.0)
                        got = (reply.status, reply.headers.get("Connection"), rest)
                        ok = got == (expected, "close", b"")
                    sender.join(timeout=30.0)
            except (OSError, Closed, TimeoutError) as error:
                ok, got = False, repr(error)
            counts[name] = counts.get(name, 0) + 1
            if not ok:
                problems.add(f"{name}: got {got!r}"[:300])
        rounds += 1


def send_quietly(client, data):
    # The server may close once it has decided, before reading everything.
    try:
        client.send(data)
    except OSError:
        pass


class SlowClients:
    """Connections that never finish their head. Field tricklers send a
    request line and Host at once, then one byte of another field every
    300 ms: at the deadline they are cut off without a reply. Line tricklers
    send the request line itself one byte every 500 ms: at the deadline the
    partial line is refused with a plain 400."""

    FIELD_GAP, LINE_GAP = 0.3, 0.5
    DEADLINE = 5.0

    def __init__(self, port, count, problems):
        self.port = port
        self.count = count
        self.problems = problems
        self.outcomes = {"cut off": 0, "refused": 0}

    def wave(self):
        conns = []
        for i in range(self.count):
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=30.0)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            line = i % 4 == 0
            if line:
                pending = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
            else:
                sock.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Trickle: ")
                pending = b"a" * 1000
            sock.setblocking(False)
            now = time.monotonic()
            conns.append({"sock": sock, "line": line, "pending": pending, "start": now,
                          "next": now, "got": b"", "done": False})
        give_up = time.monotonic() + self.DEADLINE + 15.0
        while time.monotonic() < give_up and not all(c["done"] for c in conns):
            live = [c for c in conns if not c["done"]]
            poller = select.poll()
            for c in live:
                poller.register(c["sock"], select.POLLIN)
            readable = {fd for fd, _ in poller.poll(50)}
            for c in live:
                if c["sock"].fileno() in readable:
                    self.read(c)
            now = time.monotonic()
            for c in live:
                if not c["done"] and now >= c["next"] and c["pending"]:
                    try:
                        c["sock"].send(c["pending"][:1])
                        c["pending"] = c["pending"][1:]
                    except OSError:
                        pass  # closed by the server: the read side tells how
                    c["next"] = now + (self.LINE_GAP if c["line"] else self.FIELD_GAP)
        for c in conns:
            if not c["done"]:
                self.problems.add(f"slow client still open after {give_up - c['start']:.0f} s")
            c["sock"].close()

    def read(self, c):
        try:
            chunk = c["sock"].recv(65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if chunk:
            c["got"] += chunk
            return
        c["done"] = True
        lasted = time.monotonic() - c["start"]
        expected = PLAIN_400 if c["line"] else b""
        if c["got"] != expected:
            self.problems.add(f"slow client got {c['got'][:200]!r}")
        elif lasted < self.DEADLINE - 0.5:
            self.problems.add(f"slow client ended after only {lasted:.1f} s")
        else:
            self.outcomes["refused" if c["line"] else "cut off"] += 1

    def run_until(self, until):
        while time.monotonic() + self.DEADLINE + 1.0 < until:
            self.wave()


def guarded(problems, target, *args):
    """A thread running target(*args) whose exception counts as a problem."""
    def run():
        try:
            target(*args)
        except Exception as error:  # noqa: BLE001  reported, not swallowed
            problems.add(f"{target.__name__} raised {error!r}")
    return threading.Thread(target=run)


def settle(pid, limit, timeout):
    """Waits (bounded) for the descriptor count to fall to `limit`."""
    return process.poll_until(lambda: fd_count(pid) <= limit, timeout, interval=0.1)


def quiesce(pid, timeout):
    """Waits (bounded) until the descriptor count stays the same for three
    samples in a row: the connections just closed have been torn down."""
    seen = []

    def steady():
        seen.append(fd_count(pid))
        return len(seen) >= 3 and len(set(seen[-3:])) == 1
    process.poll_until(steady, timeout, interval=0.1)


def load_round(port, pid, args, seconds, problems):
    """One round: the idle connections, then the concurrent load for
    `seconds` on top of them, then the idle ones checked and closed. Returns
    the round's figures."""
    monitor = Monitor(pid)
    monitor.start()
    idle = open_idle(port, args.idle, problems)
    figures = {"idle_fds": fd_count(pid), "idle_rss": rss_kib(pid)}

    until = time.monotonic() + seconds
    slow = SlowClients(port, args.slow, problems)
    poll_counts, poll_waits, malformed_counts, flooded = [], [], {}, {}
    barrier = threading.Barrier(args.pollers)
    threads = [guarded(problems, slow.run_until, until),
               guarded(problems, malformed_stream, port, until, malformed_counts, problems),
               guarded(problems, flood, args.flood_probe, port, seconds, flooded, problems)]
    threads += [guarded(problems, poller, port, until, barrier, poll_counts, poll_waits, problems,
                        POLLER_CONNS + k) for k in range(args.pollers)]
    threads.append(guarded(problems, stalled_readers, port, until, problems))
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=seconds + 120.0)
        if t.is_alive():
            problems.add("a client thread did not finish")

    check_idle(idle, problems)
    monitor.stop.set()
    monitor.join(timeout=5.0)
    figures.update(peak_fds=monitor.peak_fds, peak_rss=monitor.peak_rss,
                   polls=sum(poll_counts), pollers=len(poll_counts),
                   worst_poll=max(poll_waits, default=0.0), flood_rps=flooded.get("rps", 0.0),
                   slow=dict(slow.outcomes), malformed=malformed_counts)
    return figures


def warm_up(port, problems):
    """Every serving thread and its buffers exist before a baseline is taken."""
    for _ in range(4):
        with Client(port) as client:
            for _ in range(25):
                problem = health_problem(client.request(request_bytes()))
                if problem:
                    problems.add(f"warm-up: {problem}")


def read_all(clients, what, problems):
    """Reads and checks the replies to the requests each client has sent
    (its own, see crowd.OwnTraffic)."""
    for client in clients:
        for problem in client.traffic.check_replies(client):
            problems.add(f"{what}: {problem}")


class SourcedClient(Client):
    """A Client connected from the local address `source` (in 127.0.0.0/8)."""

    def __init__(self, port, source, timeout=30.0):
        # Not Client.__init__, which connects from 127.0.0.1.
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                             source_address=(source, 0))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.eof = False


def connection_burst(pid, port, count, problems):
    """`count` keep-alive connections, each opened and used for one request
    (in batches well under the listen backlog, each batch's replies read
    after all its requests are sent), left idle a moment, then all sent a
    second request at once and read, then all closed."""
    clients = []
    give_up = time.monotonic() + 120.0
    try:
        for number in range(0, count, CONNECT_BATCH):
            if time.monotonic() > give_up:
                problems.add(f"connection burst: only {len(clients)} connections opened in time")
                break
            # With tens of thousands of connections closed in the last minute
            # (TIME_WAIT), finding a free port for a connect from 127.0.0.1
            # takes up to milliseconds: each batch comes from an address of
            # its own, and each request goes out at once.
            source = f"127.0.{2 + number // CONNECT_BATCH}.1"
            batch = []
            for _ in range(min(CONNECT_BATCH, count - number)):
                client = SourcedClient(port, source)
                client.traffic = crowd.OwnTraffic(BURST_CONNS + len(clients))
                batch.append(client)
                clients.append(client)
                client.send(client.traffic.next_requests(1))
            read_all(batch, "connection burst", problems)
        time.sleep(1.0)
        for client in clients:
            client.send(client.traffic.next_requests(1))
        read_all(clients, "connection burst, reused", problems)
    except (OSError, Closed, TimeoutError) as error:
        problems.add(f"connection burst, after {len(clients)} connections: {error!r}")
    finally:
        for client in clients:
            client.close()
    return f"{len(clients):,} keep-alive connections used, idle 1 s, used again at once, closed"


def unread_bytes(port):
    """Bytes that have reached the server's established connections on
    127.0.0.1:`port` and that it has not read yet (from /proc/net/tcp)."""
    total = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            if local_port == port and fields[3] == "01":  # ESTABLISHED
                total += int(fields[4].split(":")[1], 16)
    return total


def head_burst(pid, port, count, problems):
    """`count` clients, from BURST_HEAD_SENDERS threads, each sending a
    request head of BURST_HEAD_SIZE bytes that never ends, then all closed
    once the server has read everything they sent. A client still sending
    when its header deadline passes is cut off by the server, which is no
    problem."""
    head = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: "
    head += b"a" * (BURST_HEAD_SIZE - len(head))
    socks, lock = [], threading.Lock()
    outcomes = {"sent": 0, "cut off": 0}
    unread = 0

    def send_heads(n):
        for _ in range(n):
            sock = socket.create_connection(("127.0.0.1", port), timeout=30.0)
            with lock:
                socks.append(sock)
            try:
                sock.sendall(head)
                outcome = "sent"
            except OSError:
                outcome = "cut off"
            with lock:
                outcomes[outcome] += 1

    senders = [guarded(problems, send_heads, count // BURST_HEAD_SENDERS
                       + (i < count % BURST_HEAD_SENDERS)) for i in range(BURST_HEAD_SENDERS)]
    try:
        for t in senders:
            t.start()
        for t in senders:
            t.join(timeout=120.0)
            if t.is_alive():
                problems.add("a head sender did not finish")
        # A head fits in the socket buffers, so the server may read the last
        # ones well after they were sent; the header deadline bounds the wait.
        process.poll_until(lambda: unread_bytes(port) == 0, 6.0, interval=0.05)
        unread = unread_bytes(port)
    finally:
        with lock:
            for sock in socks:
                sock.close()
    return (f"{count:,} unfinished heads of {BURST_HEAD_SIZE:,} bytes ({outcomes['sent']:,} sent "
            f"whole, {outcomes['cut off']:,} cut off at the deadline), then closed with "
            f"{unread / (1 << 20):.0f} MiB still unread by the server")


def memory_burst(burst, count, problems):
    """Runs burst(pid, port, count, problems) against a fresh, warmed-up server
    and follows its VmRSS: at rest before, at the peak, and for
    BURST_SETTLE_SECONDS after the burst ends, by when it must be back to
    BURST_RSS_FACTOR times the figure at rest plus BURST_RSS_SLACK_KIB."""
    service = process.start_service()
    pid, port = service.proc.pid, service.port
    try:
        warm_up(port, problems)
        quiesce(pid, 5.0)
        rest_fds, rest = fd_count(pid), rss_kib(pid)
        monitor = Monitor(pid, interval=0.1)
        monitor.start()
        began = time.monotonic()
        what = burst(pid, port, count, problems)
        ended = time.monotonic()
        target = BURST_RSS_FACTOR * rest + BURST_RSS_SLACK_KIB
        back_after = None
        while True:
            elapsed = time.monotonic() - ended
            after = rss_kib(pid)
            if after > target:
                back_after = None
            elif back_after is None:
                back_after = elapsed
            if elapsed >= BURST_SETTLE_SECONDS:
                break
            time.sleep(min(0.25, BURST_SETTLE_SECONDS - elapsed))
        # The peak may come after the clients have gone, while the server
        # still works through what they sent.
        monitor.stop.set()
        monitor.join(timeout=5.0)
        peak = max(monitor.peak_rss, after)
        figures = {"what": what, "seconds": ended - began, "rest": rest, "peak": peak,
                   "after": after, "target": target, "back_after": back_after}
        if after > target:
            problems.add(f"VmRSS {after} KiB {BURST_SETTLE_SECONDS:.0f} s after a burst ({what}), "
                         f"more than {BURST_RSS_FACTOR} x {rest} KiB at rest + "
                         f"{BURST_RSS_SLACK_KIB} KiB")
        if fd_count(pid) > rest_fds + FD_SLACK:
            problems.add(f"{fd_count(pid)} descriptors open after a burst ({what}), "
                         f"{rest_fds} before")
        with Client(port) as client:
            problem = health_problem(client.request(request_bytes()))
        if problem:
            problems.add(f"after a burst ({what}): {problem}")
        if service.proc.poll() is not None:
            problems.add(f"the service ended with {service.proc.returncode} in a burst ({what})")
        extra_log = service.stderr().splitlines()[1:]
        if extra_log:
            problems.add(f"the service logged {extra_log[:5]!r} in a burst ({what})")
    finally:
        service.close()
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=process.binary_path(), help="sidecar binary")
    parser.add_argument("--seconds", type=float, default=40.0,
                        help="length of the concurrent load, split over the rounds")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--slow", type=int, default=200)
    parser.add_argument("--pollers", type=int, default=32)
    parser.add_argument("--flood-probe",
                        help="the fairness-probe binary that floods (default: beside --bin)")
    parser.add_argument("--burst-connections", type=int, default=BURST_CONNECTIONS,
                        help="connections of the first memory burst (0: no such burst)")
    parser.add_argument("--burst-heads", type=int, default=BURST_HEADS,
                        help="unfinished 1 MiB heads of the second memory burst (0: none)")
    args = parser.parse_args()

    os.environ["SIDECAR_BIN"] = os.path.abspath(args.bin)
    args.flood_probe = os.path.abspath(
        args.flood_probe or os.path.join(os.path.dirname(args.bin), "fairness-probe"))
    if not os.access(args.flood_probe, os.X_OK):
        sys.exit(f"no fairness-probe at {args.flood_probe} (built with the sidecar)")
    # The server inherits the limit and raises its own soft limit to it: room
    # for both ends of the largest burst, where the hard limit allows.
    files = process.raise_open_files(2 * max(args.idle + args.slow + args.pollers,
                                     args.burst_connections, args.burst_heads) + 1024)
    burst_connections = min(args.burst_connections, files - FILES_SPARE)
    problems = Problems()
    rounds = []
    started = time.monotonic()
    service = process.start_service()
    pid, port = service.proc.pid, service.port
    try:
        warm_up(port, problems)
        quiesce(pid, 5.0)
        base_fds, base_rss = fd_count(pid), rss_kib(pid)

        for _ in range(args.rounds):
            figures = load_round(port, pid, args, args.seconds / args.rounds, problems)
            if not settle(pid, base_fds + FD_SLACK, 15.0):
                problems.add(f"{fd_count(pid)} descriptors open after a round, "
                             f"{base_fds} before")
            quiesce(pid, 5.0)
            time.sleep(ROUND_RELEASE_SECONDS)
            figures.update(after_fds=fd_count(pid), after_rss=rss_kib(pid))
            rounds.append(figures)

        growth = rounds[-1]["after_rss"] - rounds[0]["after_rss"]
        if growth > ROUND_GROWTH_KIB:
            problems.add(f"VmRSS grew {growth} KiB from the first round to the last")
        if rounds[-1]["after_rss"] > base_rss + RSS_CEILING_KIB:
            problems.add(f"VmRSS {rounds[-1]['after_rss']} KiB after the run, "
                         f"{base_rss} KiB before")
        if service.proc.poll() is not None:
            problems.add(f"the service ended with {service.proc.returncode}")
        extra_log = service.stderr().splitlines()[1:]
        if extra_log:
            problems.add(f"the service logged {extra_log[:5]!r}")
    finally:
        service.close()

    bursts = []
    if burst_connections < args.burst_connections:
        print(f"soak: the open-files limit {files} allows {burst_connections:,} connections in "
              f"the first burst, not {args.burst_connections:,}", flush=True)
    if burst_connections > 0:
        bursts.append(memory_burst(connection_burst, burst_connections, problems))
    if args.burst_heads:
        bursts.append(memory_burst(head_burst, args.burst_heads, problems))

    print(f"soak: {args.rounds} rounds of {args.idle} idle connections under "
          f"{args.seconds / args.rounds:.0f} s of load ({args.slow} slow clients per wave, "
          f"{args.pollers} pollers, malformed stream); {time.monotonic() - started:.0f} s in all")
    print(f"  before: {base_fds} descriptors, VmRSS {base_rss} KiB")
    for n, r in enumerate(rounds, 1):
        print(f"  round {n}: {r['polls']} polls of /health by {r['pollers']} clients, the "
              f"longest {r['worst_poll'] * 1000:.0f} ms, beside a flood of "
              f"{r['flood_rps']:,.0f} replies/s on one connection; "
              f"slow clients {r['slow']['cut off']} cut off silently, "
              f"{r['slow']['refused']} refused with 400 at the deadline")
        print("    malformed: " + ", ".join(f"{k} x{v}" for k, v in r["malformed"].items()))
        print(f"    descriptors: {r['idle_fds']} with the idle connections, "
              f"{r['peak_fds']} at peak, {r['after_fds']} after")
        print(f"    VmRSS KiB: {r['idle_rss']} with the idle connections, "
              f"{r['peak_rss']} at peak, {r['after_rss']} after")
    for b in bursts:
        back = (f"back under it {b['back_after']:.1f} s after the burst"
                if b["back_after"] is not None else "never back under it")
        print(f"  burst on a fresh server: {b['what']} ({b['seconds']:.0f} s)")
        print(f"    VmRSS KiB: {b['rest']} at rest, {b['peak']} at peak, {b['after']} "
              f"{BURST_SETTLE_SECONDS:.0f} s after the burst (at most {b['target']}: "
              f"{'met' if b['after'] <= b['target'] else 'MISSED'}; {back})")
    return problems.verdict("soak")


if __name__ == "__main__":
    sys.exit(main())
