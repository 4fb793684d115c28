"""The wire: request bytes, a raw client that splits replies, and clients
that end their connection with a reset at every stage."""

import re
import select
import socket
import struct
import threading
import time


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
