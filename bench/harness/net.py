"""HTTP from the scripts themselves: a few requests, the idle connections,
never the measured load. Every socket talks to the loopback only."""

import re
import socket
import time

HOST = "127.0.0.1"
# One loopback source address reaches a server port from at most the
# ephemeral range's ports (about 28,000); more idle connections than that
# come from 127.0.0.2, 127.0.0.3 and so on, this many from each.
CONNECTIONS_PER_SOURCE = 20000
# Idle connections are opened this many at a time: each sends its request
# before the first reply of the batch is read.
OPEN_BATCH = 256
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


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


def raw_reply(port, path):
    """The bytes of one reply to GET `path`, head and body, as sent."""
    status, head, body = get(port, path)
    if status != 200:
        raise RuntimeError(f"{path}: status {status}")
    return head.encode("latin-1") + b"\r\n\r\n" + body


def source_address(index):
    """The loopback address the index-th idle connection comes from."""
    n = 2 + index // CONNECTIONS_PER_SOURCE
    if n > 254:
        raise ValueError(f"no loopback source address for connection {index}")
    return f"127.0.0.{n}"


def open_idle_connections(port, count, deadline):
    """Opens `count` keep-alive connections, each after one complete request,
    from as many loopback source addresses as they need."""
    conns = []
    request = f"GET /health HTTP/1.1\r\nHost: {HOST}:{port}\r\n\r\n".encode()
    try:
        while len(conns) < count:
            if time.monotonic() > deadline:
                raise RuntimeError(f"opened only {len(conns)} idle connections in time")
            batch = []
            for index in range(len(conns), min(count, len(conns) + OPEN_BATCH)):
                sock = socket.socket()
                conns.append(sock)
                batch.append(sock)
                sock.settimeout(5)
                # The port is chosen at connect(), for the whole address pair:
                # binding the address alone does not use one up.
                sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                sock.bind((source_address(index), 0))
                sock.connect((HOST, port))
                sock.sendall(request)
            for sock in batch:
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
