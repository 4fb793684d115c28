"""The service under resource pressure: running out of open files, request
heads at the size limit in every shape that counts towards it, and a head
trickled a kilobyte at a time (whose server-side CPU cost is printed)."""

import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from harness import process, texts, wire
from harness.texts import raw_refusal
from harness.wire import Client

HEAD_LIMIT = 1048576 + 4096
OVERSIZED = raw_refusal(b"431 Request Header Fields Too Large",
                        b"431 Request Header Fields Too Large")
HEALTH_BODY_RE = re.compile(
    re.escape(texts.health_body(False, started_at="@")).replace(b"@", b'[^"]+') + b"$")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled_fds(pid, seconds=0.5):
    """The most descriptors the process holds over `seconds` with no client."""
    most = open_fds(pid)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.05)
        most = max(most, open_fds(pid))
    return most


def cpu_seconds(pid):
    """User plus system CPU time of a process so far (/proc/PID/stat)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields 14 and 15 of stat(5); the split starts at field 3.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def raise_own_open_files(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(needed, hard), hard))


class OpenFilesExhaustedTest(unittest.TestCase):
    """The service started with 256 open files at most, then offered more
    connections than that."""

    LIMIT = 256
    CLIENTS = 320

    def start_limited(self):
        port = process.free_port()
        stderr = tempfile.TemporaryFile()
        self.addCleanup(stderr.close)

        def limit_open_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.LIMIT, self.LIMIT))

        proc = subprocess.Popen(
            process.command(["-listen", f"127.0.0.1:{port}"]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
            env=process.child_env(), preexec_fn=limit_open_files)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10.0)
        self.addCleanup(stop)

        def accepting():
            if proc.poll() is not None:
                return True
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
                return True
            except OSError:
                return False
        self.assertTrue(process.poll_until(accepting, process.START_TIMEOUT))
        self.assertIsNone(proc.poll(), "the service did not start")

        def read_stderr():
            return process.read_written(stderr)
        return proc, port, read_stderr

    def health_ok(self, port):
        try:
            with Client(port, timeout=2.0) as client:
                reply = client.request(wire.request_bytes(), timeout=2.0)
            return reply.status == 200 and HEALTH_BODY_RE.match(reply.body) is not None
        except (OSError, wire.Closed, TimeoutError):
            return False

    def test_backs_off_and_recovers_when_clients_leave(self):
        process.needs(self, "open-files limit")
        raise_own_open_files(self.CLIENTS + 64)
        proc, port, read_stderr = self.start_limited()
        self.assertTrue(self.health_ok(port))
        # A request served does not prove every serving thread has set up
        # its engine (a slow start under the sanitizers): the baseline is
        # the most the server holds in a moment of rest.
        baseline_fds = settled_fds(proc.pid)

        clients = []
        try:
            # The first ones are accepted and served; the rest wait in the
            # listen queue while accept fails for want of descriptors.
            for _ in range(self.CLIENTS):
                clients.append(Client(port, timeout=10.0))
            first = clients[0].request(wire.request_bytes())
            self.assertEqual(first.status, 200)

            backoff = re.compile(
                rb"^" + texts.STAMP_RE + rb"http: cannot accept on 127\.0\.0\.1:"
                + str(port).encode() + rb" \(too many open files\); trying again in \d+ ms$",
                re.MULTILINE)
            logged = process.poll_until(lambda: backoff.search(read_stderr()), 10.0)
            self.assertTrue(logged, read_stderr())
            self.assertIsNone(proc.poll(), "the service ended while out of descriptors")
            # A connection it already holds is still served.
            self.assertEqual(clients[1].request(wire.request_bytes()).status, 200)
        finally:
            for client in clients:
                client.close()

        self.assertTrue(process.poll_until(lambda: self.health_ok(port), 10.0, interval=0.05))
        self.assertTrue(
            process.poll_until(lambda: open_fds(proc.pid) <= baseline_fds, 10.0),
            f"{open_fds(proc.pid)} descriptors open, {baseline_fds} before")
        # Every stderr line after the start-up line is a back-off line.
        lines = read_stderr().splitlines()
        self.assertRegex(lines[0], rb"listening on http://127\.0\.0\.1:")
        for line in lines[1:]:
            self.assertRegex(line, backoff)
        self.assertIsNone(proc.poll())


class HeaderFloodTest(process.ServiceCase):
    @staticmethod
    def head(size, shape):
        """A GET /health head of exactly `size` bytes, counted from its first
        byte (leading empty lines included) through the final empty line."""
        eol = b"\n" if shape == "bare LF" else b"\r\n"
        lead = eol * 50 if shape == "leading empty lines" else b""
        start = lead + b"GET /health HTTP/1.1" + eol + b"Host: x" + eol
        end = eol
        if shape == "many fields":
            field = b"X-F: v" + eol
            count = (size - len(start) - len(end)) // len(field) - 2
            start += field * count
        fill_line = b"X-Pad: "
        pad = size - len(start) - len(end) - len(fill_line) - len(eol)
        data = start + fill_line + b"a" * pad + eol + end
        assert len(data) == size
        return data

    def test_limit_counts_the_whole_head(self):
        for shape in ("one long field", "many fields", "leading empty lines", "bare LF"):
            with self.subTest(shape=shape, size="limit"):
                with Client(self.port, timeout=20.0) as client:
                    reply = client.request(self.head(HEAD_LIMIT, shape), timeout=20.0)
                    self.assertEqual(reply.status_line, "HTTP/1.1 200 OK")
                    self.assertRegex(reply.body, HEALTH_BODY_RE)
            with self.subTest(shape=shape, size="limit + 1"):
                with Client(self.port, timeout=20.0) as client:
                    data = wire.send_then_read_until_close(client, self.head(HEAD_LIMIT + 1, shape))
                    self.assertEqual(data, OVERSIZED)

    def test_trickled_megabyte_header(self):
        """1 MiB of one header field in 1 KiB sends, spread over 3 s so it
        ends inside the 5-second header deadline. Prints the CPU time the
        server spent; asserts only that the request is answered."""
        pieces, piece = 1024, b"a" * 1024
        spread = 3.0
        client = Client(self.port, timeout=20.0)
        self.addCleanup(client.close)
        before = cpu_seconds(self.proc.proc.pid)
        start = time.monotonic()
        client.send(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Trickle: ")
        for i in range(pieces):
            delay = start + spread * i / pieces - time.monotonic()
            if delay > 0:
                time.sleep(delay)  # pacing the sender, not waiting for a result
            client.send(piece)
        client.send(b"\r\n\r\n")
        sent_in = time.monotonic() - start
        if sent_in > 4.5:
            self.skipTest(f"sending took {sent_in:.1f} s, too close to the header deadline")
        reply = client.read_reply(timeout=20.0)
        after = cpu_seconds(self.proc.proc.pid)
        print(f"\nheader trickle: {pieces} sends of {len(piece)} bytes in {sent_in:.2f} s; "
              f"server CPU {before:.2f} s before, {after:.2f} s after, "
              f"{after - before:.2f} s spent", file=sys.stderr)
        self.assertEqual(reply.status_line, "HTTP/1.1 200 OK")
        self.assertRegex(reply.body, HEALTH_BODY_RE)


if __name__ == "__main__":
    unittest.main()
