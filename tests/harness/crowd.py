"""Many clients at once: connections that each send requests of their own
and check every reply, and hostile crowds beside two pollers."""

import multiprocessing
import socket
import threading
import time

from harness import process
from harness.texts import IDENTITY_BODY, health_body, started_at_of
from harness.wire import Client, Closed, request_bytes

# ------------------------------------------------------- traffic of its own
#
# Concurrent clients each send requests that only they send, and check every
# reply against their own requests in order: a reply that answers bytes
# another connection sent shows up as a wrong Location or a wrong kind of
# reply. The canonical-path redirect echoes the path, so `//c<conn>/s<seq>`
# names its connection and its place; /health and identity requests between
# them keep the replies' sizes mixed.


def own_request(conn, seq, redirect_every=3):
    """(request bytes, what its reply must be) for request `seq` of
    connection `conn`: a redirect naming both, /health, or an identity
    document, in turn; with a larger `redirect_every`, a redirect every so
    many requests and /health between them (the largest replies)."""
    kind = seq % 3 if redirect_every == 3 else (0 if seq % redirect_every == 0 else 1)
    if kind == 0:
        return request_bytes("GET", f"//c{conn}/s{seq}"), ("redirect", f"/c{conn}/s{seq}")
    if kind == 1:
        return request_bytes("GET", "/health"), ("health", None)
    return request_bytes("GET", f"/c{conn}/s{seq}"), ("identity", None)


def own_reply_problem(reply, expected):
    """None when `reply` is the one `expected` (from own_request) describes,
    otherwise a short description of the difference."""
    kind, location = expected
    if kind == "redirect":
        if reply.status != 301 or reply.headers.get("Location") != location:
            return f"wanted a 301 to {location}, got {reply!r}"
        return None
    if reply.status != 200:
        return f"wanted a 200 ({kind}), got {reply!r}"
    if kind == "identity":
        return None if reply.body == IDENTITY_BODY else f"wanted identity, got {reply!r}"
    started_at = started_at_of(reply.body)
    if started_at is None or reply.body != health_body(False, started_at=started_at):
        return f"wanted /health, got {reply!r}"
    return None


class OwnTraffic:
    """Requests numbered per connection, and their expected replies in the
    order they were sent."""

    def __init__(self, conn, redirect_every=3):
        self.conn = conn
        self.redirect_every = redirect_every
        self.seq = 0
        self.expected = []

    def next_requests(self, count):
        data = []
        for _ in range(count):
            request, expected = own_request(self.conn, self.seq, self.redirect_every)
            self.seq += 1
            self.expected.append(expected)
            data.append(request)
        return b"".join(data)

    def check_replies(self, client, timeout=30.0):
        """Reads one reply for every request sent and not yet checked;
        returns the problems found (an empty list when all were right)."""
        problems = []
        pending, self.expected = self.expected, []
        for index, expected in enumerate(pending):
            try:
                reply = client.read_reply(timeout=timeout)
            except (Closed, TimeoutError, OSError) as error:
                problems.append(f"connection {self.conn}: reply {index} of {len(pending)}: "
                                f"{type(error).__name__}: {error}")
                break
            problem = own_reply_problem(reply, expected)
            if problem:
                problems.append(f"connection {self.conn}: reply {index}: {problem}")
                break
        return problems


# About one 64 KiB batch of replies (mostly /health) and then some: the
# first batch fills the send buffer of a client that reads nothing, and a
# request is left over for the next.
BURST = 118


class PipelinedOwn(threading.Thread):
    """A connection that pipelines 200 requests of its own at a time (more
    bytes than a stalled reader's burst, so that one read of them covers
    all the memory that burst was read into) and checks every reply, until
    told to stop (or for at most `rounds`)."""

    def __init__(self, port, conn, stop, rounds=5000):
        super().__init__(daemon=True)
        self.port, self.conn, self.stop, self.rounds = port, conn, stop, rounds
        self.problems = []
        self.replies = 0

    def run(self):
        try:
            traffic = OwnTraffic(self.conn)
            with Client(self.port, timeout=30.0) as client:
                for _ in range(self.rounds):
                    if self.stop.is_set():
                        break
                    client.send(traffic.next_requests(200))
                    problems = traffic.check_replies(client)
                    if problems:
                        self.problems += problems
                        return
                    self.replies += 200
        except OSError as error:
            self.problems.append(f"connection {self.conn}: {type(error).__name__}: {error}")


def stalled_reader(port, conn, bursts, stall):
    """Pipelines `bursts` bursts of BURST requests of its own on a
    connection with a small receive window, reads nothing for `stall`
    seconds, then reads and checks every reply. Returns the problems."""
    traffic = OwnTraffic(conn, redirect_every=16)
    data = [traffic.next_requests(BURST) for _ in range(bursts)]
    client = Client(port, timeout=30.0, rcvbuf=4096)
    sock = client.sock
    send_error = []

    def send_bursts():
        try:
            for burst in data:
                sock.sendall(burst)
                time.sleep(0.005)
        except OSError as error:
            send_error.append(error)

    sender = threading.Thread(target=send_bursts, daemon=True)
    sender.start()
    try:
        time.sleep(stall)
        problems = traffic.check_replies(client, timeout=30.0)
    finally:
        sender.join(timeout=30.0)
        sock.close()
    if send_error and not problems:
        problems.append(f"connection {conn}: sending: {send_error[0]!r}")
    return problems


# ----------------------------------------------------------- hostile crowds
#
# Thousands of clients driven by a few sender processes, each crowd against
# a fresh server: trickling huge heads, pipelining without reading, or asking
# for huge redirects without reading; beside them two pollers, one on a kept
# connection and one on a new connection each time. Linux only (it reads the
# server's memory from /proc; under Wine, that of the Wine process that runs
# the .exe, which `measured` names).

BACK_SECONDS = 10.0
# Back within BACK_SECONDS: to at most twice the figure at rest plus this.
BACK_SLACK_KIB = 2 * 1024
CROWD_SECONDS = 4.5
POLLERS_ALONE_SECONDS = 0.5
SETTLE_SECONDS = 1.0
SENDERS = 8  # processes that drive a crowd's sockets

HEAD_LINE = b"X-Filler: " + b"a" * 1000 + b"\r\n"
TRICKLE_BYTES = 1 << 20
PIPELINED = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n" * 64
REDIRECT_PATH = "//" + "a" * ((1 << 20) - 64)


def back_kib(rest):
    """What the memory of a server that held `rest` KiB at rest must be back to."""
    return 2 * rest + BACK_SLACK_KIB


def rss_kib(pid):
    """The resident memory of `pid` in KiB; 0 once it has ended."""
    try:
        with open(f"/proc/{pid}/status") as f:
            return next((int(line.split()[1]) for line in f if line.startswith("VmRSS:")), 0)
    except (FileNotFoundError, ProcessLookupError):
        return 0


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
    waits = []
    client = None
    while time.monotonic() < until:
        t0 = time.monotonic()
        try:
            if kept:
                if client is None:
                    client = Client(port, timeout=10.0)
                reply = client.request(request_bytes(), timeout=10.0)
            else:
                with Client(port, timeout=10.0) as c:
                    reply = c.request(request_bytes(), timeout=10.0)
            if reply.status != 200 or b'"mode":"FALLBACK_COORDINATOR"' not in reply.body:
                failures += 1
        except (OSError, Closed):
            failures += 1
            if client is not None:
                client.close()
                client = None
        polls += 1
        waits.append(time.monotonic() - t0)
        if waits[-1] > worst:
            worst = waits[-1]
            worst_at = t0 - began
        time.sleep(max(0.0, 0.010 - (time.monotonic() - t0)))
    if client is not None:
        client.close()
    waits.sort()
    p99 = waits[min(len(waits) - 1, len(waits) * 99 // 100)] if waits else 0.0
    result.update(worst_ms=worst * 1000, worst_at=worst_at, p99_ms=p99 * 1000, failures=failures,
                  polls=polls)


def run_crowd(args, kind, count, measured=None, back=back_kib):
    """Runs the crowd `kind` of `count` clients against a fresh server; with
    `measured`, the memory read is that of the process measured(pid) names
    for the pid started; `back` gives what it must be back to (back_kib)."""
    process.raise_open_files(count + 256)
    env = None
    prefix = (args.launch,) if args.launch else ()
    proc = process.start_service(prefix=prefix, env=env)
    pid = proc.proc.pid
    try:
        if measured:
            pid = measured(pid)
        # Warm: a few requests, then the figure at rest.
        for _ in range(3):
            with Client(proc.port) as c:
                c.request(request_bytes())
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
        while alive and time.monotonic() < back_deadline and after > back(rest):
            time.sleep(0.25)
            after = rss_kib(pid)
        answers = False
        if alive:
            with Client(proc.port) as c:
                answers = c.request(request_bytes()).status == 200
        return dict(kind=kind, clients=count, rest_kib=rest, growth_kib=peak - rest,
                    after_kib=after, back_kib=back(rest), alive=alive, answers=answers,
                    stderr=proc.stderr(), kept=results[0], new=results[1])
    finally:
        proc.close()
