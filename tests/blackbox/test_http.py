"""The HTTP layer of the real binary, byte for byte: the server's own
refusals, Expect and asterisk targets, the header deadline, the header size
limit, persistence and pipelining, request bodies, routing and canonical-path
redirects, many concurrent clients, and real clients (curl, http.client)."""

import concurrent.futures
import http.client
import itertools
import os
import re
import signal
import socket
import subprocess
import time
import unittest

from harness import crowd, process, texts, wire
from harness.texts import IDENTITY_BODY, PLAIN_400, raw_refusal
from harness.wire import Client

HEALTH_BODY_RE = re.compile(
    re.escape(texts.health_body(False, started_at="@")).replace(b"@", b'[^"]+') + b"$")

HEAD_LIMIT = 1048576 + 4096


class ServerCase(process.ServiceCase):
    """One service per class; the cases of a class do not interfere."""

    def assert_health(self, reply):
        self.assertEqual(reply.status_line, "HTTP/1.1 200 OK")
        self.assertRegex(reply.body, HEALTH_BODY_RE)
        texts.check_route_headers(self, reply)

    def assert_identity(self, reply, status_line="HTTP/1.1 200 OK"):
        self.assertEqual(reply.status_line, status_line)
        self.assertEqual(reply.body, IDENTITY_BODY)
        texts.check_route_headers(self, reply)

    def assert_refused(self, request, expected):
        """Sends `request` on a new connection; the server must answer with
        exactly `expected` and close."""
        with Client(self.port) as client:
            client.send(request)
            self.assertEqual(client.read_until_close(timeout=10.0), expected)


def bad_request(reason):
    """The 400 refusal that names its reason in the status line and body."""
    return raw_refusal(b"400 Bad Request: " + reason, b"400 Bad Request: " + reason)


VERSION_505 = raw_refusal(
    b"505 HTTP Version Not Supported: unsupported protocol version",
    b"505 HTTP Version Not Supported: unsupported protocol version")
TE_501 = raw_refusal(b"501 Not Implemented", b"Unsupported transfer encoding")


def get_with(*header_lines, version=b"HTTP/1.1", target=b"/health"):
    head = b"GET " + target + b" " + version + b"\r\n"
    return head + b"".join(line + b"\r\n" for line in header_lines) + b"\r\n"


class RawRefusalTest(ServerCase):
    CASES = [
        # Malformed request lines.
        ("no request line", b"GARBAGE\r\n\r\n", PLAIN_400),
        ("no version", b"GET /\r\n\r\n", PLAIN_400),
        ("two spaces", b"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", PLAIN_400),
        ("method with (", get_with(b"Host: x").replace(b"GET", b"G(T", 1), PLAIN_400),
        ("method with control byte", get_with(b"Host: x").replace(b"GET", b"G\x01T", 1),
         PLAIN_400),
        ("version HTTP/1.x", get_with(b"Host: x", version=b"HTTP/1.x"), PLAIN_400),
        ("version http/1.1", get_with(b"Host: x", version=b"http/1.1"), PLAIN_400),
        ("bad escape in target", get_with(b"Host: x", target=b"/%zz"), PLAIN_400),
        ("control byte in target", get_with(b"Host: x", target=b"/a\x01b"), PLAIN_400),
        # Malformed header lines and framing.
        ("header without colon", get_with(b"Host: x", b"NoColon"), PLAIN_400),
        ("folded header line", get_with(b"Host: x", b" folded"), PLAIN_400),
        ("first header starts with space", get_with(b" X: y", b"Host: x"), PLAIN_400),
        ("two Host fields", get_with(b"Host: x", b"Host: y"), PLAIN_400),
        ("Content-Length abc", get_with(b"Host: x", b"Content-Length: abc"), PLAIN_400),
        ("Content-Length -1", get_with(b"Host: x", b"Content-Length: -1"), PLAIN_400),
        ("two different Content-Length",
         get_with(b"Host: x", b"Content-Length: 1", b"Content-Length: 2"), PLAIN_400),
        # Refusals that name their reason.
        ("HTTP/1.1 without Host", get_with(),
         bad_request(b"missing required Host header")),
        ("HTTP/1.1 CONNECT without Host", b"CONNECT a.example:443 HTTP/1.1\r\n\r\n",
         bad_request(b"missing required Host header")),
        ("Host with space", get_with(b"Host: a b"), bad_request(b"malformed Host header")),
        ("Host with <", get_with(b"Host: a<b"), bad_request(b"malformed Host header")),
        ("name with space", get_with(b"Host: x", b"Bad Name: v"),
         bad_request(b"invalid header name")),
        ("name with @", get_with(b"Host: x", b"X@Y: v"), bad_request(b"invalid header name")),
        ("value with \\x01", get_with(b"Host: x", b"X: a\x01b"),
         bad_request(b"invalid header value")),
        ("value with DEL", get_with(b"Host: x", b"X: a\x7fb"),
         bad_request(b"invalid header value")),
        ("HTTP/2.0", get_with(b"Host: x", version=b"HTTP/2.0"), VERSION_505),
        ("HTTP/0.9", get_with(b"Host: x", version=b"HTTP/0.9"), VERSION_505),
        ("Transfer-Encoding gzip",
         get_with(b"Host: x", b"Transfer-Encoding: gzip"), TE_501),
        ("Transfer-Encoding chunked, chunked",
         get_with(b"Host: x", b"Transfer-Encoding: chunked, chunked"), TE_501),
        ("two Transfer-Encoding fields",
         get_with(b"Host: x", b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked"),
         TE_501),
        ("malformed chunked body",
         b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", PLAIN_400),
    ]

    def test_refusals_are_exact_and_close(self):
        for name, request, expected in self.CASES:
            with self.subTest(name):
                self.assert_refused(request, expected)

    def test_lenient_cases_are_served(self):
        # What sits right beside the refusals above must still be served.
        for name, request in [
            ("HTTP/1.0 without Host", get_with(version=b"HTTP/1.0")),
            ("tab in a value", get_with(b"Host: x", b"X: a\tb")),
            ("same Content-Length twice",
             get_with(b"Host: x", b"Content-Length: 0", b"Content-Length: 0")),
        ]:
            with self.subTest(name):
                with Client(self.port) as client:
                    reply = client.request(request)
                    self.assertEqual(reply.status, 200, reply)
                    self.assertRegex(reply.body, HEALTH_BODY_RE)


class ExpectAndAsteriskTest(ServerCase):
    def test_refusals_with_a_date_announce_the_close_on_both_versions(self):
        # HTTP/1.0 closes by default, yet these closes are the server's own
        # decision and are named on 1.0 too.
        for version in ("1.1", "1.0"):
            v = b"HTTP/" + version.encode()
            for name, request, status in [
                ("unknown expectation", get_with(b"Host: x", b"Expect: something-else", version=v),
                 "417 Expectation Failed"),
                ("unknown expectation, keep-alive asked",
                 get_with(b"Host: x", b"Expect: x", b"Connection: keep-alive", version=v),
                 "417 Expectation Failed"),
                ("GET *", b"GET * " + v + b"\r\nHost: x\r\n\r\n", "400 Bad Request"),
            ]:
                with self.subTest(name, version=version):
                    client = self.connect()
                    reply = client.request(request)
                    self.assertEqual(reply.status_line, "HTTP/%s %s" % (version, status))
                    self.assertEqual(reply.header_names(),
                                     {"Connection", "Content-Length", "Date"})
                    self.assertEqual(reply.headers["Connection"], "close")
                    self.assertEqual(reply.headers["Content-Length"], "0")
                    self.assertEqual(reply.body, b"")
                    texts.check_route_headers(self, reply)
                    self.assertEqual(client.read_until_close(), b"")

    def test_options_asterisk_is_ok_and_keeps_the_connection(self):
        client = self.connect()
        reply = client.request(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(reply.status_line, "HTTP/1.1 200 OK")
        self.assertEqual(reply.header_names(), {"Content-Length", "Date"})
        self.assertEqual(reply.headers["Content-Length"], "0")
        self.assertEqual(reply.body, b"")
        self.assert_health(client.request(get_with(b"Host: x")))



class HeaderDeadlineTest(ServerCase):
    """The 5 s head deadline, every case on its own connection, all at once
    so the suite waits about 8 s in total."""

    # Generous bounds around the 5 s deadline for a loaded machine.
    EARLIEST, LATEST = 4.0, 9.0
    FULL_REQUEST = get_with(b"Host: x")

    def closes_after(self, sent):
        """Connects, sends `sent`, and returns (bytes until close, seconds
        from connecting to the close)."""
        start = time.monotonic()
        with Client(self.port) as client:
            if sent:
                client.send(sent)
            data = client.read_until_close(timeout=15.0)
        return data, time.monotonic() - start

    def idle_then_request(self, partial):
        """After one full exchange, sends `partial`, and watches 7 s; then
        completes a request. Returns (what the 7 s showed, final status)."""
        with Client(self.port) as client:
            first = client.request(self.FULL_REQUEST)
            if partial:
                client.send(partial)
            seen = client.wait_event(7.0)
            rest = self.FULL_REQUEST[len(partial):]
            final = client.request(rest)
            return first.status, seen, final.status

    def stalls_after_exchange(self, partial):
        with Client(self.port) as client:
            client.request(self.FULL_REQUEST)
            start = time.monotonic()
            client.send(partial)
            data = client.read_until_close(timeout=15.0)
            return data, time.monotonic() - start

    def test_deadlines(self):
        closing = {
            "nothing sent": (b"", b""),
            "cut in the request line": (b"GET /he", PLAIN_400),
            "cut at a header line end": (b"GET / HTTP/1.1\r\nHost: x\r\n", b""),
            "cut before a colon": (b"GET / HTTP/1.1\r\nHost: x\r\nX-A", PLAIN_400),
            "cut after a colon": (b"GET / HTTP/1.1\r\nHost: x\r\nX-A: b", b""),
        }
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(closing) + 3) as pool:
            closes = {name: pool.submit(self.closes_after, sent)
                      for name, (sent, _) in closing.items()}
            idle = pool.submit(self.idle_then_request, b"")
            three_bytes = pool.submit(self.idle_then_request, b"GET")
            stalled = pool.submit(self.stalls_after_exchange, b"GET /x")

            for name, future in closes.items():
                with self.subTest(name):
                    data, elapsed = future.result(timeout=30)
                    self.assertEqual(data, closing[name][1])
                    self.assertGreaterEqual(elapsed, self.EARLIEST)
                    self.assertLessEqual(elapsed, self.LATEST)
            with self.subTest("idle 7 s between requests"):
                self.assertEqual(idle.result(timeout=30), (200, ("quiet", b""), 200))
            with self.subTest("three bytes of the next request, then 7 s"):
                self.assertEqual(three_bytes.result(timeout=30), (200, ("quiet", b""), 200))
            with self.subTest("four bytes of the next request start the deadline"):
                data, elapsed = stalled.result(timeout=30)
                self.assertEqual(data, PLAIN_400)
                self.assertGreaterEqual(elapsed, self.EARLIEST)
                self.assertLessEqual(elapsed, self.LATEST)


class HeaderSizeLimitTest(ServerCase):
    @staticmethod
    def head_of_size(size):
        prefix = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: "
        suffix = b"\r\n\r\n"
        return prefix + b"a" * (size - len(prefix) - len(suffix)) + suffix

    def test_head_of_exactly_the_limit_is_served(self):
        request = self.head_of_size(HEAD_LIMIT)
        self.assertEqual(len(request), HEAD_LIMIT)
        client = self.connect()
        self.assert_health(client.request(request, timeout=20.0))

    def test_one_byte_more_gets_431_and_close(self):
        request = self.head_of_size(HEAD_LIMIT + 1)
        client = self.connect()

        data = wire.send_then_read_until_close(client, request)
        self.assertEqual(data, raw_refusal(b"431 Request Header Fields Too Large",
                                           b"431 Request Header Fields Too Large"))


class PersistenceTest(ServerCase):
    def test_two_requests_on_one_connection(self):
        client = self.connect()
        self.assert_health(client.request(get_with(b"Host: x")))
        self.assert_identity(client.request(get_with(b"Host: x", target=b"/")))

    def test_connection_close_is_echoed_and_honoured(self):
        client = self.connect()
        reply = client.request(get_with(b"Host: x", b"Connection: close"))
        self.assert_health(reply)
        self.assertEqual(reply.headers.get("Connection"), "close")
        self.assertEqual(client.read_until_close(), b"")

    def test_http10_without_keep_alive_closes(self):
        client = self.connect()
        reply = client.request(get_with(b"Host: x", version=b"HTTP/1.0"))
        self.assertEqual(reply.status_line, "HTTP/1.0 200 OK")
        self.assertRegex(reply.body, HEALTH_BODY_RE)
        self.assertNotEqual(reply.headers.get("Connection"), "keep-alive")
        self.assertEqual(client.read_until_close(), b"")

    def test_http10_with_keep_alive_stays_open(self):
        client = self.connect()
        request = get_with(b"Host: x", b"Connection: keep-alive", version=b"HTTP/1.0")
        for _ in range(2):
            reply = client.request(request)
            self.assertEqual(reply.status_line, "HTTP/1.0 200 OK")
            self.assertEqual(reply.headers.get("Connection"), "keep-alive")
            self.assertRegex(reply.body, HEALTH_BODY_RE)

    def test_pipelined_requests_are_answered_in_order(self):
        client = self.connect()
        client.send(get_with(b"Host: x") + get_with(b"Host: x", target=b"/")
                    + get_with(b"Host: x", target=b"//health"))
        self.assert_health(client.read_reply())
        self.assert_identity(client.read_reply())
        third = client.read_reply()
        self.assertEqual(third.status_line, "HTTP/1.1 301 Moved Permanently")
        self.assertEqual(third.headers.get("Location"), "/health")


class ReusedConnectionTest(ServerCase):
    """A connection that comes back after being idle waits for its next
    request with its serving state kept (on Windows, in a small read of its
    own of about 1 KiB), and after a few idle seconds gives that up and
    parks. Requests must come through whole whatever their size and however
    they are cut."""

    def reused(self):
        client = self.connect()
        for _ in range(2):
            self.assert_health(client.request(get_with(b"Host: x")))
        return client

    def test_requests_larger_than_the_read_or_cut_anywhere(self):
        pipelined = b"".join(get_with(b"Host: x", target=t) for t in [b"/health", b"/"] * 20)
        for name, pieces, expected in [
            ("head beyond the read", [get_with(b"Host: x", b"X-Pad: " + b"p" * 5000)],
             ["health"]),
            ("pipelined beyond the read", [pipelined], ["health", "identity"] * 20),
            ("head in three pieces", [b"GET /hea", b"lth HTTP/1.1\r\nHo", b"st: x\r\n\r\n"],
             ["health"]),
            ("body after the head", [b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n",
                                     b"b" * 3000], ["identity"]),
        ]:
            with self.subTest(name):
                client = self.reused()
                for piece in pieces:
                    client.send(piece)
                    time.sleep(0.05)
                for kind in expected:
                    reply = client.read_reply()
                    if kind == "health":
                        self.assert_health(reply)
                    else:
                        self.assert_identity(reply)
                self.assert_health(client.request(get_with(b"Host: x")))

    def test_an_idle_connection_gives_its_wait_back_and_is_still_served(self):
        client = self.reused()
        # Longer than two sweeps of the waiting connections.
        time.sleep(4.5)
        for _ in range(2):
            self.assert_health(client.request(get_with(b"Host: x")))

    def test_a_peer_that_leaves_while_waiting_does_not_disturb_others(self):
        for how in ("close", "half-close"):
            with self.subTest(how):
                client = self.reused()
                if how == "close":
                    client.close()
                else:
                    client.sock.shutdown(socket.SHUT_WR)
                    self.assertEqual(client.read_until_close(), b"")
                self.assert_health(self.connect().request(get_with(b"Host: x")))


class OneThreadLateArrivalTest(ServerCase):
    """A request that arrives while the server is away from its connection
    (sending earlier replies, or letting other work run between batches)
    after its last read found the socket empty. With one serving thread,
    the thread's readiness poll runs in that gap, so the arrival is seen
    there and not again: the next read must still look at the socket."""

    @classmethod
    def setUpClass(cls):
        # The service takes its thread count from the cores it may use.
        saved = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
        if saved:
            os.sched_setaffinity(0, {min(saved)})
        try:
            super().setUpClass()
        finally:
            if saved:
                os.sched_setaffinity(0, saved)

    def test_a_request_that_comes_while_earlier_replies_go_out_is_answered(self):
        # When the last request arrives is up to the machine, so it goes
        # out at several delays after a pipeline whose replies take many
        # batches and more room than the socket first gives them.
        # A fresh connection parks once the pipeline is answered; a reused
        # one waits for its next request with its coroutine kept.
        pipeline = get_with(b"Host: x") * 1000
        for attempt, reused, delay in itertools.product(
                range(8), (True, False), (0.0, 0.0002, 0.0005, 0.001, 0.002, 0.004)):
            with self.subTest(attempt=attempt, reused=reused, delay=delay):
                client = self.connect()
                if reused:
                    for _ in range(2):
                        self.assert_health(client.request(get_with(b"Host: x")))
                    time.sleep(0.05)  # now waiting for its next request
                client.send(pipeline)
                time.sleep(delay)
                client.send(get_with(b"Host: x", target=b"/"))
                for i in range(1000):
                    self.assertEqual(client.read_reply(timeout=10.0).status_line,
                                     "HTTP/1.1 200 OK", i)
                self.assert_identity(client.read_reply(timeout=3.0))
                client.close()


class BodyTest(ServerCase):
    def test_request_bodies_are_read_past_and_the_connection_reused(self):
        for name, framing, body in [
            ("Content-Length", b"Content-Length: 5", b"hello"),
            ("chunked", b"Transfer-Encoding: chunked", b"5\r\nhello\r\n0\r\n\r\n"),
            ("chunked with extension and trailer", b"Transfer-Encoding: chunked",
             b"5;x=y\r\nhello\r\n0\r\nT: v\r\n\r\n"),
        ]:
            with self.subTest(name):
                client = self.connect()
                reply = client.request(
                    b"POST / HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n\r\n" + body)
                self.assert_identity(reply)
                self.assertNotIn("Connection", reply.headers)
                self.assert_health(client.request(get_with(b"Host: x")))

    def test_announced_body_is_waited_for(self):
        client = self.connect()
        client.send(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n")
        client.assert_open(self, 2.0)
        client.send(b"b" * 100)
        self.assert_identity(client.read_reply())
        self.assert_health(client.request(get_with(b"Host: x")))

    def test_bodies_up_to_256_kib_are_read_past_and_the_connection_kept(self):
        limit = 256 * 1024
        for name, framing, body in [
            ("Content-Length at the limit", b"Content-Length: %d" % limit, b"b" * limit),
            ("chunked at the limit", b"Transfer-Encoding: chunked",
             b"%x\r\n" % limit + b"b" * limit + b"\r\n0\r\n\r\n"),
        ]:
            with self.subTest(name):
                client = self.connect()
                reply = client.request(
                    b"POST / HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n\r\n" + body,
                    timeout=10.0)
                self.assert_identity(reply)
                self.assertNotIn("Connection", reply.headers)
                self.assert_health(client.request(get_with(b"Host: x")))

    def test_larger_announced_body_is_answered_at_once_and_closed(self):
        for name, request, status_line in [
            ("one byte over the limit",
             b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 262145\r\n\r\n",
             "HTTP/1.1 200 OK"),
            ("300000", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n",
             "HTTP/1.1 200 OK"),
            ("HTTP/1.0 keep-alive",
             b"POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 300000\r\n\r\n",
             "HTTP/1.0 200 OK"),
            ("HTTP/1.0", b"POST / HTTP/1.0\r\nContent-Length: 300000\r\n\r\n",
             "HTTP/1.0 200 OK"),
        ]:
            with self.subTest(name):
                client = self.connect()
                reply = client.request(request, timeout=3.0)
                self.assert_identity(reply, status_line)
                self.assertEqual(reply.headers.get("Connection"), "close")
                self.assertEqual(client.read_until_close(timeout=5.0), b"")

    def test_expect_continue_gets_the_final_reply_at_once(self):
        client = self.connect()
        reply = client.request(
            b"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
            timeout=3.0)
        self.assert_identity(reply)
        self.assertEqual(reply.headers.get("Connection"), "close")
        self.assertNotIn(b"100 Continue", reply.head_bytes)


class RoutingTest(ServerCase):
    def test_health_and_identity_paths(self):
        client = self.connect()
        for target in (b"/health?x=1", b"/%68ealth"):
            with self.subTest(target=target):
                self.assert_health(client.request(get_with(b"Host: x", target=target)))
        for target in (b"/health/", b"/health/x", b"/Health", b"/", b"/anything?q=1"):
            with self.subTest(target=target):
                self.assert_identity(client.request(get_with(b"Host: x", target=target)))

    REDIRECTS = [
        (b"//health", "/health"),
        (b"/x/../health?a=1", "/health?a=1"),
        (b"/a/./b/", "/a/b/"),
        (b"/%2e%2e/health", "/health"),
    ]

    def test_get_redirects_to_the_canonical_path(self):
        client = self.connect()
        for target, location in self.REDIRECTS:
            with self.subTest(target=target):
                reply = client.request(get_with(b"Host: x", target=target))
                body = f'<a href="{location}">Moved Permanently</a>.\n\n'.encode()
                self.assertEqual(reply.status_line, "HTTP/1.1 301 Moved Permanently")
                self.assertEqual(reply.header_names(),
                                 {"Location", "Content-Type", "Date", "Content-Length"})
                self.assertEqual(reply.headers["Location"], location)
                self.assertEqual(reply.headers["Content-Type"], "text/html; charset=utf-8")
                self.assertEqual(reply.body, body)
                texts.check_route_headers(self, reply)

    def test_head_redirect_has_the_get_headers_and_no_body(self):
        client = self.connect()
        get = client.request(get_with(b"Host: x", target=b"//health"))
        head = client.request(b"HEAD //health HTTP/1.1\r\nHost: x\r\n\r\n", head_request=True)
        self.assertEqual(head.status_line, "HTTP/1.1 301 Moved Permanently")
        without_date = lambda reply: {k: v for k, v in reply.headers.items() if k != "Date"}
        self.assertEqual(without_date(head), without_date(get))
        # No body bytes may follow: the next reply must parse cleanly.
        self.assert_health(client.request(get_with(b"Host: x")))

    def test_post_redirect_has_no_content_type_and_no_body(self):
        client = self.connect()
        reply = client.request(b"POST //health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
        self.assertEqual(reply.status_line, "HTTP/1.1 301 Moved Permanently")
        self.assertEqual(reply.header_names(), {"Location", "Date", "Content-Length"})
        self.assertEqual(reply.headers["Location"], "/health")
        self.assertEqual(reply.headers["Content-Length"], "0")
        self.assertEqual(reply.body, b"")


class ManyClientsTest(ServerCase):
    THREADS, REQUESTS = 32, 25

    def one_client(self, conn):
        """Returns a list of problems seen by one keep-alive client, which
        sends requests of its own, one at a time and then pipelined."""
        traffic = crowd.OwnTraffic(conn)
        with Client(self.port, timeout=30.0) as client:
            for i in range(self.REQUESTS):
                client.send(traffic.next_requests(1 if i % 5 else 20))
                problems = traffic.check_replies(client)
                if problems:
                    return problems
        return []

    def test_concurrent_keep_alive_clients(self):
        with concurrent.futures.ThreadPoolExecutor(max_workers=self.THREADS) as pool:
            futures = [pool.submit(self.one_client, conn) for conn in range(self.THREADS)]
            problems = [p for f in futures for p in f.result(timeout=120)]
        self.assertEqual(problems, [])

    def test_connections_queued_while_the_service_is_stopped_are_all_served(self):
        # A hundred connections, each with its request already sent, wait in
        # the listen queue while the process is stopped: once it runs again
        # every one is taken and answered, the keep-alive ones twice more.
        pid = self.proc.proc.pid
        os.kill(pid, signal.SIGSTOP)
        try:
            keep = [Client(self.port, timeout=30.0) for _ in range(50)]
            close = [Client(self.port, timeout=30.0) for _ in range(50)]
            for client in keep:
                client.send(get_with(b"Host: x"))
            for client in close:
                client.send(get_with(b"Host: x", version=b"HTTP/1.0"))
        finally:
            os.kill(pid, signal.SIGCONT)
        try:
            for client in close:
                reply = client.read_reply(timeout=30.0)
                self.assertEqual(reply.status_line, "HTTP/1.0 200 OK")
                self.assertRegex(reply.body, HEALTH_BODY_RE)
                self.assertEqual(client.read_until_close(timeout=30.0), b"")
            for round_number in range(3):
                for client in keep:
                    if round_number:
                        client.send(get_with(b"Host: x"))
                    self.assert_health(client.read_reply(timeout=30.0))
        finally:
            for client in keep + close:
                client.close()


class RealClientsTest(ServerCase):
    def test_curl_reuses_the_connection(self):
        # curl counts the connections each transfer had to open: the second
        # must open none. Its verbose wording differs between versions.
        base = f"http://127.0.0.1:{self.port}"
        result = subprocess.run(
            ["curl", "-s", "--max-time", "10", "-w", "connects=%{num_connects}\\n",
             base + "/health", base + "/x"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=30, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        transfers = re.fullmatch(rb"(.*)connects=(\d+)\n(.*)connects=(\d+)\n", result.stdout,
                                 re.DOTALL)
        self.assertIsNotNone(transfers, result.stdout)
        self.assertEqual((transfers[2], transfers[4]), (b"1", b"0"))
        self.assertRegex(transfers[1], HEALTH_BODY_RE)
        self.assertEqual(transfers[3], IDENTITY_BODY)

    def test_http_client_does_two_requests_on_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        self.addCleanup(conn.close)
        conn.request("GET", "/health")
        first = conn.getresponse()
        self.assertEqual(first.status, 200)
        self.assertRegex(first.read(), HEALTH_BODY_RE)
        sock = conn.sock
        conn.request("POST", "/", body=b"payload")
        second = conn.getresponse()
        self.assertEqual(second.status, 200)
        self.assertEqual(second.read(), IDENTITY_BODY)
        self.assertIs(conn.sock, sock)


if __name__ == "__main__":
    unittest.main()
