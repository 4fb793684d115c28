"""The two documents of the real binary: the health report (both profiles,
the reported QUIC port, the time stamp, the GET-only rule) and the identity
report on every other path and method."""

import datetime
import unittest

from harness import process, texts
from harness.texts import IDENTITY_BODY
from harness.wire import Client, request_bytes


class ServiceCase(process.ServiceCase):
    """One service per class, started with ARGS and ENV."""

    def get_health(self, client=None):
        client = client or self.connect()
        return client.request(request_bytes("GET", "/health"))

    def assert_health_reply(self, reply, native, quic_port=45678):
        """Checks a whole health reply and returns its started_at."""
        self.assertEqual(reply.status_line, "HTTP/1.1 200 OK")
        self.assertEqual(reply.header_names(),
                         {"Content-Type", "Cache-Control", "Date", "Content-Length"})
        self.assertEqual(reply.headers["Content-Type"], "application/json; charset=utf-8")
        self.assertEqual(reply.headers["Cache-Control"], "no-store")
        self.assertEqual(reply.headers["Content-Length"], str(len(reply.body)))
        texts.check_route_headers(self, reply)
        started_at = texts.started_at_of(reply.body)
        self.assertIsNotNone(started_at, reply.body)
        self.assertEqual(reply.body, texts.health_body(native, quic_port, started_at))
        self.assertRegex(started_at, texts.STARTED_AT_FORMAT_RE)
        return started_at


class FallbackHealthTest(ServiceCase):
    def test_health_report_with_defaults(self):
        before = datetime.datetime.now(datetime.timezone.utc)
        started_at = self.assert_health_reply(self.get_health(), native=False)
        after = datetime.datetime.now(datetime.timezone.utc)
        stamp = texts.parse_started_at(started_at)
        slack = datetime.timedelta(seconds=5)
        self.assertGreaterEqual(stamp, before - slack)
        self.assertLessEqual(stamp, after + slack)

    def test_started_at_is_the_time_of_each_reply(self):
        client = self.connect()

        def stamp():
            return texts.parse_started_at(texts.started_at_of(self.get_health(client).body))

        first = stamp()
        # Poll until a reply is stamped a second or more after the first; a
        # stamp fixed at start-up never gets there.
        moved_on = process.poll_until(
            lambda: stamp() - first >= datetime.timedelta(seconds=1), timeout=5.0, interval=0.1)
        self.assertTrue(moved_on, "started_at did not move on within 5 s")


class HealthMethodTest(ServiceCase):
    def test_methods_other_than_get_are_refused(self):
        client = self.connect()
        for method, body in [("POST", b"x=1"), ("PUT", b""), ("DELETE", b""), ("get", b""),
                             ("OPTIONS", b"")]:
            with self.subTest(method=method):
                headers = [("Content-Length", str(len(body)))] if body else []
                reply = client.request(request_bytes(method, "/health", headers=headers,
                                                     body=body))
                self.assert_405(reply)
                self.assertEqual(reply.body, b"GET required\n")

    def test_head_is_refused_without_a_body(self):
        client = self.connect()
        reply = client.request(request_bytes("HEAD", "/health"), head_request=True)
        self.assert_405(reply)
        # A stray body would break the framing of the next reply.
        self.assert_health_reply(self.get_health(client), native=False)

    def assert_405(self, reply):
        self.assertEqual(reply.status_line, "HTTP/1.1 405 Method Not Allowed")
        self.assertEqual(reply.header_names(),
                         {"Content-Type", "X-Content-Type-Options", "Date", "Content-Length"})
        self.assertEqual(reply.headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertEqual(reply.headers["X-Content-Type-Options"], "nosniff")
        self.assertEqual(reply.headers["Content-Length"], "13")
        texts.check_route_headers(self, reply)


class IdentityTest(ServiceCase):
    def test_identity_for_any_other_path_and_method(self):
        client = self.connect()
        for method, target, body in [
            ("GET", "/", b""),
            ("GET", "/status?verbose=1&x=%20", b""),
            ("POST", "/submit", b'{"a":1}'),
            ("PUT", "/a/b", b""),
            ("DELETE", "/", b""),
            ("PATCH", "/health/x", b"p"),
            ("OPTIONS", "/", b""),
            ("BREW", "/pot", b""),
        ]:
            with self.subTest(method=method, target=target):
                headers = [("Content-Length", str(len(body)))] if body else []
                reply = client.request(request_bytes(method, target, headers=headers, body=body))
                self.assertEqual(reply.status_line, "HTTP/1.1 200 OK")
                self.assertEqual(reply.header_names(), {"Content-Type", "Date", "Content-Length"})
                self.assertEqual(reply.headers["Content-Type"], "application/json; charset=utf-8")
                self.assertEqual(reply.headers["Content-Length"], str(len(IDENTITY_BODY)))
                self.assertEqual(reply.body, IDENTITY_BODY)
                texts.check_route_headers(self, reply)

    def test_head_identity_has_the_get_headers_and_no_body(self):
        client = self.connect()
        reply = client.request(request_bytes("HEAD", "/"), head_request=True)
        self.assertEqual(reply.status_line, "HTTP/1.1 200 OK")
        self.assertEqual(reply.header_names(), {"Content-Type", "Date", "Content-Length"})
        self.assertEqual(reply.headers["Content-Type"], "application/json; charset=utf-8")
        self.assertEqual(reply.headers["Content-Length"], "110")
        self.assertEqual(len(IDENTITY_BODY), 110)
        # No body bytes may follow: the next reply must parse cleanly.
        self.assertEqual(client.request(request_bytes("GET", "/")).body, IDENTITY_BODY)


class NativeHealthTest(ServiceCase):
    ARGS = ("-mode", "native")
    ENV = {process.NATIVE_READY_VAR: "1"}

    def test_health_report_of_the_native_profile(self):
        self.assert_health_reply(self.get_health(), native=True)


class QuicPortTest(unittest.TestCase):
    def test_reported_quic_port(self):
        for value, expected in [("-7", -7), ("0x10", 16), ("0", 0), ("1_000", 1000),
                                ("9223372036854775807", 9223372036854775807),
                                ("-9223372036854775808", -9223372036854775808)]:
            with self.subTest(value=value):
                proc = process.start_service(extra_args=["-quic-port", value])
                self.addCleanup(proc.close)
                with Client(proc.port) as client:
                    reply = client.request(request_bytes("GET", "/health"))
                started_at = texts.started_at_of(reply.body)
                self.assertEqual(reply.body, texts.health_body(False, expected, started_at))
                self.assertEqual(proc.stop()[0], 0)


if __name__ == "__main__":
    unittest.main()
