"""Shared helpers for the black-box suites.

Every suite drives the real binary (env SIDECAR_BIN, default
build/zolv-harrowind-sidecar under the repository root) on a free loopback
port and talks raw bytes to it, so these helpers stay close to the wire: they
start and stop the process, open plain sockets, and split what comes back into
replies without any HTTP library smoothing over the details.

Every wait here is bounded: polls give up after a deadline and socket reads
carry timeouts.
"""

import datetime
import email.utils
import os
import re
import select
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
VERSION = "0.3.0D-unified-node-shell-role-orchestrator"
NATIVE_READY_VAR = "ZOLV_HARROWIND_NATIVE_READY"

FALLBACK_MODE = "FALLBACK_COORDINATOR"
NATIVE_MODE = "NATIVE_WEBRTC_QUIC"

# How long a start-up may take on a loaded shared machine before it counts
# as a failure.
START_TIMEOUT = 15.0

USAGE = (
    b"Usage of zolv-harrowind-sidecar:\n"
    b"  -listen string\n"
    b"    \tloopback health/control address (default \"127.0.0.1:8794\")\n"
    b"  -mode string\n"
    b"    \tfallback or native (default \"fallback\")\n"
    b"  -quic-port int\n"
    b"    \treserved native QUIC port (default 45678)\n"
)

# The log prefix every stderr line carries: local date and time.
STAMP_RE = rb"(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) "

HTTP_DATE_RE = re.compile(
    r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
    r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
    r"\d\d:\d\d:\d\d GMT$"
)


# ------------------------------------------------------------ under Wine
#
# tests/windows/blackbox.py runs these suites against the Windows build under
# Wine: SIDECAR_BIN is then a launcher that starts the .exe, and SIDECAR_WINE
# is "1". What a Windows console program under Wine cannot express is left
# out there, and only that; a case that needs it names it with needs().
UNDER_WINE = os.environ.get("SIDECAR_WINE") == "1"
WINE_CANNOT_EXPRESS = {
    "SIGTERM": "Wine cannot deliver SIGTERM as a console event: the signal's default "
               "action ends the Wine process before the program sees anything",
    "non-UTF-8 argument": "a Windows command line is UTF-16 text, which cannot carry "
                          "argument bytes that are not valid UTF-8",
    "open-files limit": "a Windows process has no descriptor limit that its parent can "
                        "lower (RLIMIT_NOFILE is POSIX), and under Wine that limit on the "
                        "Wine process does not reach the program as running out of sockets",
}
# The signal that stops a running service: Wine turns SIGINT into Ctrl+C.
STOP_SIGNAL = signal.SIGINT if UNDER_WINE else signal.SIGTERM


def needs(testcase, what):
    """Skips the running test (or subtest) when the system under test cannot
    express `what`, a key of WINE_CANNOT_EXPRESS."""
    if UNDER_WINE:
        testcase.skipTest(f"under Wine: {WINE_CANNOT_EXPRESS[what]}")


def binary_path():
    configured = os.environ.get("SIDECAR_BIN")
    if configured:
        return os.path.abspath(configured)
    return str(REPO_ROOT / "build" / "zolv-harrowind-sidecar")


def command(args):
    """The command line that runs the binary with `args`: behind the launcher
    named by env SIDECAR_LAUNCH when set (one that refuses io_uring, so that
    the suites run against the epoll engine; it execs the binary, which
    keeps the process's pid)."""
    launcher = os.environ.get("SIDECAR_LAUNCH")
    return [*([launcher] if launcher else []), binary_path(), *args]


def free_port():
    """A loopback port nobody listened on a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def poll_until(predicate, timeout, interval=0.02):
    """Calls predicate until it returns a true value or timeout seconds pass;
    returns the last value it gave."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def child_env(env=None):
    """The test's environment without the native-ready switch (so that the
    caller's shell cannot change a profile), plus `env`; a value of None in
    `env` removes that variable."""
    result = {k: v for k, v in os.environ.items() if k != NATIVE_READY_VAR}
    for name, value in (env or {}).items():
        if value is None:
            result.pop(name, None)
        else:
            result[name] = value
    return result


def run_once(args, env=None, timeout=10.0):
    """Runs the binary to completion (version, help, errors) and returns the
    CompletedProcess with stdout and stderr as bytes. A run that does not end
    in time is killed and raises subprocess.TimeoutExpired."""
    return subprocess.run(
        command(args),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=child_env(env),
        timeout=timeout,
        check=False,
    )


class StartError(Exception):
    pass


class Sidecar:
    """One running binary. stdout and stderr go to temporary files so they
    can be read while the process runs and never block it."""

    def __init__(self, args, env=None, prefix=()):
        self.args = list(args)
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        # `prefix`: a command that runs the binary (taskset, say); it must
        # exec it, so that the process started is the binary's own.
        self.proc = subprocess.Popen(
            [*prefix, *command(self.args)],
            stdin=subprocess.DEVNULL,
            stdout=self._out,
            stderr=self._err,
            env=child_env(env),
        )
        self.port = None

    def stderr(self):
        self._err.seek(0)
        return self._err.read()

    def stdout(self):
        self._out.seek(0)
        return self._out.read()

    def stderr_lines(self):
        return self.stderr().splitlines(keepends=True)

    def wait_listening(self, port, timeout=START_TIMEOUT):
        """Waits until `port` accepts connections while the process runs."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise StartError(
                    f"exited with {self.proc.returncode} before listening; "
                    f"stderr={self.stderr()!r}"
                )
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
                self.port = port
                return
            except OSError:
                time.sleep(0.02)
        raise StartError(f"port {port} not accepting after {timeout}s; stderr={self.stderr()!r}")

    def wait_exit(self, timeout=10.0):
        """The exit status; raises subprocess.TimeoutExpired if still running."""
        return self.proc.wait(timeout=timeout)

    def stop(self, sig=STOP_SIGNAL, timeout=10.0):
        """Sends `sig` and returns (exit status, stderr bytes)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        status = self.proc.wait(timeout=timeout)
        return status, self.stderr()

    def close(self):
        """Ends the process if it still runs (cleanup path only)."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10.0)
        self._out.close()
        self._err.close()


def listen_args(address, extra=()):
    return ["-listen", address, *extra]


def start_service(extra_args=(), env=None, args_for=None, attempts=3, prefix=()):
    """Starts the binary on a free port and waits until it accepts.

    `args_for(address)` builds the whole argument list for a listen address
    ("127.0.0.1:P"); by default it is `-listen ADDRESS` followed by
    `extra_args`. A start that fails with status 1 (the port was taken in the
    meantime by someone else) is retried on another port."""
    if args_for is None:
        def args_for(address):
            return listen_args(address, extra_args)
    last_error = None
    for _ in range(attempts):
        port = free_port()
        proc = Sidecar(args_for(f"127.0.0.1:{port}"), env=env, prefix=prefix)
        try:
            proc.wait_listening(port)
            return proc
        except StartError as error:
            last_error = error
            status = proc.proc.poll()
            proc.close()
            if status != 1:
                break
    raise StartError(str(last_error))


# ---------------------------------------------------------------- wire side


def request_bytes(method="GET", target="/health", version="HTTP/1.1", host="x",
                  headers=(), body=b""):
    """A request head (and body) as bytes. `headers` is a sequence of
    (name, value) pairs, str or bytes; host=None leaves Host out."""
    def b(value):
        return value if isinstance(value, bytes) else value.encode("latin-1")

    lines = [b(f"{method} {target} {version}")]
    if host is not None:
        lines.append(b"Host: " + b(host))
    for name, value in headers:
        lines.append(b(name) + b": " + b(value))
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


class Reply:
    def __init__(self, status_line, header_list, body, head_bytes):
        self.status_line = status_line
        parts = status_line.split(" ", 2)
        self.version = parts[0]
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
        self.reason = parts[2] if len(parts) > 2 else ""
        self.header_list = header_list
        self.headers = {}
        for name, value in header_list:
            if name in self.headers:
                raise AssertionError(f"header {name} sent twice: {header_list}")
            self.headers[name] = value
        self.body = body
        self.head_bytes = head_bytes

    def header_names(self):
        return set(self.headers)

    def __repr__(self):
        return f"Reply({self.status_line!r}, {self.header_list!r}, {self.body!r})"


class Closed(Exception):
    """The server ended the connection before a whole reply arrived."""


class Client:
    """A raw client connection with a receive buffer, so that pipelined
    replies can be split one by one."""

    def __init__(self, port, timeout=10.0, rcvbuf=None):
        if rcvbuf is None:
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        else:
            # A small receive buffer must be set before connecting to keep
            # the window small from the start.
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.sock.settimeout(timeout)
            try:
                self.sock.connect(("127.0.0.1", port))
            except OSError:
                self.sock.close()
                raise
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.eof = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        """Reads more bytes into the buffer; False once the peer has closed."""
        if self.eof:
            return False
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError(f"no complete reply in time; have {self.buf[:300]!r}")
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise TimeoutError(f"no complete reply in time; have {self.buf[:300]!r}") from None
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.eof = True
            return False
        self.buf += chunk
        return True

    def _take_until(self, marker, deadline):
        while marker not in self.buf:
            if not self._fill(deadline):
                raise Closed(f"closed before {marker!r}; have {self.buf[:300]!r}")
        index = self.buf.index(marker) + len(marker)
        taken, self.buf = self.buf[:index], self.buf[index:]
        return taken

    def _take(self, n, deadline):
        while len(self.buf) < n:
            if not self._fill(deadline):
                raise Closed(f"closed after {len(self.buf)} of {n} body bytes")
        taken, self.buf = self.buf[:n], self.buf[n:]
        return taken

    def read_reply(self, head_request=False, timeout=10.0):
        """One reply: status line, headers, and a body framed by
        Content-Length, chunked coding or the end of the connection."""
        deadline = time.monotonic() + timeout
        head = self._take_until(b"\r\n\r\n", deadline)
        lines = head[:-4].decode("latin-1").split("\r\n")
        header_list = []
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if not sep:
                raise AssertionError(f"malformed reply header line {line!r}")
            header_list.append((name, value.strip(" \t")))
        reply_headers = dict(header_list)
        status = lines[0].split(" ", 2)
        no_body = head_request or (len(status) > 1 and status[1] in ("204", "304")) or (
            len(status) > 1 and status[1].startswith("1"))
        if no_body:
            body = b""
        elif "chunked" in reply_headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size_line = self._take_until(b"\r\n", deadline)
                size = int(size_line.split(b";")[0].strip(), 16)
                if size == 0:
                    # Trailer lines, if any, up to the empty line.
                    while self._take_until(b"\r\n", deadline) != b"\r\n":
                        pass
                    break
                body += self._take(size, deadline)
                self._take(2, deadline)
        elif "Content-Length" in reply_headers:
            body = self._take(int(reply_headers["Content-Length"]), deadline)
        else:
            while self._fill(deadline):
                pass
            body, self.buf = self.buf, b""
        return Reply(lines[0], header_list, body, head)

    def request(self, data, head_request=False, timeout=10.0):
        self.send(data)
        return self.read_reply(head_request=head_request, timeout=timeout)

    def read_until_close(self, timeout=10.0):
        """Every byte until the server closes; raises TimeoutError if it
        keeps the connection open longer than `timeout`."""
        deadline = time.monotonic() + timeout
        while self._fill(deadline):
            pass
        data, self.buf = self.buf, b""
        return data

    def wait_event(self, timeout):
        """Watches the connection for `timeout` seconds. Returns ("data", b),
        ("closed", b) with any bytes before the end, or ("quiet", b"")."""
        if self.buf:
            return "data", self.buf
        readable, _, _ = select.select([self.sock], [], [], timeout)
        if not readable:
            return "quiet", b""
        self.sock.settimeout(1.0)
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.eof = True
            return "closed", b""
        self.buf += chunk
        return "data", chunk

    def assert_open(self, testcase, quiet_for):
        """Fails unless the server sends nothing and keeps the connection for
        `quiet_for` seconds."""
        kind, data = self.wait_event(quiet_for)
        testcase.assertEqual((kind, data), ("quiet", b""))


def raw_refusal(status_and_reason, body):
    """The server's own refusal bytes, sent before it closes."""
    return (
        b"HTTP/1.1 " + status_and_reason
        + b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        + body
    )


PLAIN_400 = raw_refusal(b"400 Bad Request", b"400 Bad Request")


def parse_http_date(value):
    return email.utils.parsedate_to_datetime(value)


def check_route_headers(testcase, reply, max_skew=30):
    """What every reply a route produces carries: a current IMF-fixdate
    Date, a Content-Length, and no Server header."""
    testcase.assertIn("Date", reply.headers, reply)
    date = reply.headers["Date"]
    testcase.assertRegex(date, HTTP_DATE_RE)
    skew = abs(parse_http_date(date).timestamp() - time.time())
    testcase.assertLess(skew, max_skew, date)
    testcase.assertNotIn("Server", reply.headers)
    testcase.assertIn("Content-Length", reply.headers, reply)


# ----------------------------------------------------------- report bodies

STARTED_AT_RE = re.compile(r'"started_at":"([^"]*)"')
STARTED_AT_FORMAT_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z$")

FALLBACK_NOTE = (
    "Harrowind Sidecar coordinator is installed; Waystride uses certificate-pinned "
    "HTTPS_TLS_RANGE until an audited native WebRTC/QUIC backend is enabled."
)
NATIVE_NOTE = "Audited native WebRTC/QUIC backend is enabled."
FALLBACK_TRANSPORTS = '["HTTPS_TLS_RANGE"]'
NATIVE_TRANSPORTS = '["WEBRTC_QUIC","DIRECT_QUIC","WEBRTC_DATACHANNEL","HTTPS_TLS_RANGE"]'

IDENTITY_BODY = (
    '{"ok":true,"service":"ZOLV Harrowind Varesk Sidecar","version":"%s"}\n' % VERSION
).encode()


def health_body(native, quic_port=45678, started_at="<T>"):
    """The exact health report for a profile, with `started_at` in place."""
    return (
        "{"
        f'"fallback_only":{"false" if native else "true"},'
        f'"mode":"{NATIVE_MODE if native else FALLBACK_MODE}",'
        '"nat_type":"UNKNOWN",'
        f'"native_ready":{"true" if native else "false"},'
        f'"note":"{NATIVE_NOTE if native else FALLBACK_NOTE}",'
        '"ok":true,'
        f'"quic_port":{quic_port},'
        '"selected_candidate":"",'
        f'"started_at":"{started_at}",'
        f'"transports":{NATIVE_TRANSPORTS if native else FALLBACK_TRANSPORTS},'
        f'"version":"{VERSION}"'
        "}\n"
    ).encode()


def started_at_of(body):
    """The started_at text of a health body (None when absent)."""
    match = STARTED_AT_RE.search(body.decode("utf-8", "replace"))
    return match.group(1) if match else None


def parse_started_at(text):
    """started_at as an aware UTC datetime (fraction cut to microseconds)."""
    main, _, rest = text.rstrip("Z").partition(".")
    stamp = datetime.datetime.strptime(main, "%Y-%m-%dT%H:%M:%S").replace(
        tzinfo=datetime.timezone.utc)
    if rest:
        stamp += datetime.timedelta(microseconds=int((rest + "000000")[:6]))
    return stamp


def health_mode(port, timeout=10.0):
    """(mode, quic_port, body) from one GET /health."""
    with Client(port) as client:
        reply = client.request(request_bytes("GET", "/health"), timeout=timeout)
    text = reply.body.decode("utf-8", "replace")
    mode = re.search(r'"mode":"([^"]*)"', text)
    port_match = re.search(r'"quic_port":(-?\d+)', text)
    return (mode.group(1) if mode else None,
            int(port_match.group(1)) if port_match else None,
            reply.body)


class ServiceCase(unittest.TestCase):
    """One service per test class, started with ARGS and ENV and stopped with
    STOP_SIGNAL at the end: it must end with status 0 having logged nothing
    but its start-up line, whatever the clients did."""

    ARGS = ()
    ENV = None
    PREFIX = ()

    @classmethod
    def setUpClass(cls):
        cls.proc = start_service(extra_args=cls.ARGS, env=cls.ENV, prefix=cls.PREFIX)
        cls.port = cls.proc.port

    @classmethod
    def tearDownClass(cls):
        status, stderr = cls.proc.stop(STOP_SIGNAL)
        cls.proc.close()
        if status != 0 or len(stderr.splitlines()) != 1:
            raise AssertionError(f"service ended with {status}, stderr {stderr!r}")

    def connect(self):
        client = Client(self.port)
        self.addCleanup(client.close)
        return client


def send_then_read_until_close(client, data, timeout=20.0):
    """Sends `data` from a second thread (the server may stop reading once it
    has decided) and returns every byte the server sends before it closes."""
    def send_all():
        try:
            client.send(data)
        except OSError:
            pass

    sender = threading.Thread(target=send_all)
    sender.start()
    try:
        return client.read_until_close(timeout=timeout)
    finally:
        sender.join(timeout=timeout)


# ------------------------------------------------------- resetting clients


def reset(sock):
    """Ends a connection with a reset rather than the orderly close: with
    lingering on and a linger time of zero, close() sends RST and drops
    whatever is still unsent or unread."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# So many pipelined requests that their replies (about 600 bytes each) fill
# the client's small receive buffer and the server's send buffer many times
# over: the server is still sending when the client resets.
REPLY_FLOOD_REQUESTS = 8000

# Where a resetting client resets: (name, bytes sent, replies read before the
# bytes are sent). None stands for the reply flood.
RESET_STAGES = [
    ("at once", b"", 0),
    ("mid request line", b"GET /hea", 0),
    ("mid head", b"GET /health HTTP/1.1\r\nHost: x\r\nX-A: b", 0),
    ("mid body", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n" + b"b" * 100,
     0),
    ("pipeline sent, nothing read", request_bytes() * 16, 0),
    ("idle after a reply", b"", 1),
    ("waiting on a reused connection", b"", 3),
    ("while replies are being sent", None, 0),
]
RESET_STAGE_NAMES = [name for name, _, _ in RESET_STAGES]


def resetting_client(port, stage, timeout=30.0):
    """Connects, takes the connection to `stage` (a name of RESET_STAGES)
    and resets it. A server that closes early or does not answer in time
    raises Closed, TimeoutError or OSError."""
    sent, replies = next((data, n) for name, data, n in RESET_STAGES if name == stage)
    if sent is None:
        flood_then_reset(port, timeout)
        return
    client = Client(port, timeout=timeout)
    try:
        for _ in range(replies):
            client.request(request_bytes(), timeout=timeout)
        if sent:
            client.send(sent)
            # Gives the server a moment to read it, so that the reset finds
            # the connection in that state rather than overtaking the bytes.
            time.sleep(0.05)
    finally:
        reset(client.sock)


def flood_then_reset(port, timeout=30.0):
    """Pipelines the reply flood on a connection with a small receive buffer,
    never blocking. Once the first reply bytes are back it reads no more and
    goes on sending for a moment, in which the server's send buffer fills
    up; then it resets."""
    deadline = time.monotonic() + timeout
    reset_at = None
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        # Set before connecting, so that the window is small from the start.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(timeout)
        sock.connect(("127.0.0.1", port))
        sock.setblocking(False)
        pending = request_bytes() * REPLY_FLOOD_REQUESTS
        # poll, not select: beside a soak's many sockets this one's number
        # may be above what select can watch.
        watch = select.poll()
        while reset_at is None or time.monotonic() < reset_at:
            if time.monotonic() >= deadline:
                raise TimeoutError("no reply to the pipelined flood in time")
            events = (select.POLLIN if reset_at is None else 0) | (
                select.POLLOUT if pending else 0)
            watch.register(sock, events)
            ready = dict(watch.poll(50)).get(sock.fileno(), 0)
            if ready & select.POLLOUT:
                try:
                    pending = pending[sock.send(pending):]
                except BlockingIOError:
                    pass
            if ready & (select.POLLIN | select.POLLERR | select.POLLHUP) and reset_at is None:
                if not sock.recv(1024):
                    raise Closed("closed before any reply to the flood")
                reset_at = time.monotonic() + 0.2
    finally:
        reset(sock)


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
