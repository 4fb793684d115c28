"""What one client can do to the others.

- A client that pipelines a burst of requests and then stops reading, so
  that the server is left holding replies it cannot send, beside busy
  connections on the same serving thread: every connection still gets
  exactly the replies to its own requests. Run with the server on one core
  (one serving thread, so every connection shares it) and on all cores.
- Clients that reset or close at every stage, many thousands of them,
  beside pollers: every poll is answered exactly, and afterwards the server
  holds no more descriptors than before the churn.

Every connection here sends requests of its own (crowd.OwnTraffic) and
checks each reply against them."""

import os
import shutil
import socket
import subprocess
import threading
import time
import unittest

from harness import process, wire
from harness.crowd import OwnTraffic, PipelinedOwn, stalled_reader
from harness.wire import Client, request_bytes

def pinned_to_one_core():
    """A command prefix that runs the server on one core (and so on one
    serving thread), or None where that cannot be arranged."""
    if not hasattr(os, "sched_getaffinity") or not shutil.which("taskset"):
        return None
    return ("taskset", "-c", str(min(os.sched_getaffinity(0))))


class StalledReaderMixin:
    """The stalled reader beside busy connections (the class's server)."""

    def test_stalled_reader_beside_busy_connections(self):
        stop = threading.Event()
        busy = [PipelinedOwn(self.port, conn, stop) for conn in range(1, 5)]
        for b in busy:
            b.start()
        problems = []
        try:
            for round_number in range(2):
                problems += stalled_reader(self.port, 100 + round_number, bursts=100, stall=1.0)
                if problems:
                    break
        finally:
            stop.set()
            for b in busy:
                b.join(timeout=60.0)
        for b in busy:
            problems += b.problems
            if not b.problems and b.replies == 0:
                problems.append(f"connection {b.conn}: no reply checked")
        self.assertEqual(problems, [])


class StalledReaderOneCoreTest(StalledReaderMixin, process.ServiceCase):
    PREFIX = pinned_to_one_core() or ()

    @classmethod
    def setUpClass(cls):
        if not cls.PREFIX:
            raise unittest.SkipTest("no way to pin the server to one core here")
        super().setUpClass()


class StalledReaderAllCoresTest(StalledReaderMixin, process.ServiceCase):
    pass


# ---------------------------------------------------------------- churn

OVERSIZED_HEAD = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * (1024 * 1024 + 8192)

# How a churning client leaves: (name, bytes it sends first, how it ends:
# "reset" or "close" (an orderly close, possibly right behind the bytes)).
CHURN_STAGES = [
    ("reset at once", b"", "reset"),
    ("reset mid head", b"GET /health HTTP/1.1\r\nHost: x\r\nX-A: b", "reset"),
    ("reset mid body", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\nbbbb", "reset"),
    ("reset after a refused request", b"GET /health HTTP/9.9\r\nHost: x\r\n\r\n", "reset"),
    ("reset with requests unanswered", request_bytes() * 8, "reset"),
    ("close right behind a request", request_bytes(), "close"),
    ("close mid head", b"GET /health HTTP/1.1\r\nHo", "close"),
    ("close at once", b"", "close"),
]


def churn_once(port, stage, pause):
    _, data, how = stage
    sock = socket.create_connection(("127.0.0.1", port), timeout=10.0)
    try:
        if data:
            sock.sendall(data)
        if pause:
            time.sleep(pause)
    finally:
        if how == "reset":
            wire.reset(sock)
        else:
            sock.close()


def churn(port, count, offset, problems):
    """`count` connections through the stages in turn; every eighth one
    waits a moment before it leaves, so that the server has read what it
    sent (the others leave at once, often before the server has)."""
    try:
        for i in range(count):
            stage = CHURN_STAGES[(i + offset) % len(CHURN_STAGES)]
            churn_once(port, stage, 0.002 if i % 8 == 7 else 0)
    except OSError as error:
        problems.append(f"churn: {type(error).__name__}: {error}")


def heavy_resets(port, rounds, problems):
    """The stages that cost the server more: a reset while replies are being
    sent, and a reset during the half-close after a head that is too large."""
    try:
        for _ in range(rounds):
            wire.flood_then_reset(port)
            sock = socket.create_connection(("127.0.0.1", port), timeout=10.0)
            try:
                sock.sendall(OVERSIZED_HEAD[: 1024 * 1024 + 6000])
                sock.recv(64)  # the 431's first bytes: the server is half-closing
            except OSError:
                pass
            finally:
                wire.reset(sock)
    except (OSError, wire.Closed, TimeoutError) as error:
        problems.append(f"heavy resets: {type(error).__name__}: {error}")


def poller(port, conn, stop, problems, fresh):
    """Polls with requests of its own every 5 ms until `stop`: on one kept
    connection, or (`fresh`) on a new connection each time."""
    traffic = OwnTraffic(conn)
    client = None
    try:
        for _ in range(100000):
            if stop.is_set():
                return
            if client is None:
                client = Client(port, timeout=30.0)
            client.send(traffic.next_requests(1))
            problems += traffic.check_replies(client)
            if fresh:
                client.close()
                client = None
            if problems:
                return
            time.sleep(0.005)
    except OSError as error:
        problems.append(f"poller {conn}: {type(error).__name__}: {error}")
    finally:
        if client is not None:
            client.close()


def descriptor_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def open_descriptors(pid):
    """What the server's descriptors are, and for its TCP sockets the state
    `ss` gives, so that a leak names what was left open."""
    targets = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets[fd] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    try:
        table = subprocess.run(["ss", "-tanei"], capture_output=True, text=True,
                               timeout=10).stdout.splitlines()
    except (OSError, subprocess.TimeoutExpired):
        table = []
    states = [line.strip() for target in targets.values() if target.startswith("socket:[")
              for line in table if f"ino:{target[8:-1]} " in line]
    return f"{targets} {states}"


class ResetChurnTest(process.ServiceCase):
    def test_a_close_right_behind_a_request_is_seen(self):
        # The peer's close queued behind the bytes of its last request, on
        # new connections and on ones already reused: the server answers
        # and then closes its side too, within a few seconds, for every one.
        def conversation(conn, exchanges):
            traffic = OwnTraffic(conn)
            with Client(self.port, timeout=15.0) as client:
                for _ in range(exchanges):
                    client.send(traffic.next_requests(1))
                    problems = traffic.check_replies(client)
                    if problems:
                        return problems
                    time.sleep(0.05)
                client.send(traffic.next_requests(1))
                client.sock.shutdown(socket.SHUT_WR)
                problems = traffic.check_replies(client)
                try:
                    rest = client.read_until_close(timeout=15.0)
                except TimeoutError:
                    return problems + [f"connection {conn}: still open 15 s after its close"]
                if rest:
                    problems.append(f"connection {conn}: {rest[:100]!r} after the last reply")
                return problems

        threads, results = [], {}
        for conn in range(24):
            exchanges = conn % 4  # 0: a new connection; 2 and 3: reused ones
            t = threading.Thread(
                target=lambda c=conn, e=exchanges: results.__setitem__(c, conversation(c, e)))
            threads.append(t)
            t.start()
        for t in threads:
            t.join(timeout=60.0)
        self.assertEqual([p for c in sorted(results) for p in results[c]], [])
        self.assertEqual(len(results), 24)


    def test_descriptors_come_back_after_reset_churn(self):
        if not os.path.isdir(f"/proc/{self.proc.proc.pid}/fd"):
            self.skipTest("no /proc to count the server's descriptors in")
        pid = self.proc.proc.pid
        # Warm up, so that whatever the server opens once (its timers, the
        # first connection's bookkeeping) is in the baseline.
        warm = OwnTraffic(1)
        with Client(self.port) as client:
            client.send(warm.next_requests(6))
            self.assertEqual(warm.check_replies(client), [])
        baseline = process.poll_until(lambda: descriptor_count(pid), 1.0)
        time.sleep(0.2)
        baseline = descriptor_count(pid)

        stop = threading.Event()
        poll_problems, churn_problems = [], []
        pollers = [threading.Thread(target=poller, args=(self.port, c, stop, poll_problems, c >= 20))
                   for c in (10, 11, 20, 21)]
        churners = [threading.Thread(target=churn, args=(self.port, 2500, k, churn_problems))
                    for k in range(4)]
        churners.append(threading.Thread(target=heavy_resets, args=(self.port, 8, churn_problems)))
        for t in pollers + churners:
            t.start()
        for t in churners:
            t.join(timeout=240.0)
        stop.set()
        for t in pollers:
            t.join(timeout=60.0)
        self.assertEqual(poll_problems, [])
        self.assertEqual(churn_problems, [])

        # The half-close linger and any reply still leaving take well under
        # a second; give a loaded machine a few.
        settled = process.poll_until(lambda: descriptor_count(pid) <= baseline, 10.0, 0.1)
        self.assertTrue(settled, f"{descriptor_count(pid)} descriptors open, {baseline} before: "
                                 f"{open_descriptors(pid)}")


if __name__ == "__main__":
    unittest.main()
