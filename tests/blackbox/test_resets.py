"""Clients that reset their connection (RST, not an orderly close) at every
stage: before the server has accepted it, inside a request, with pipelined
requests unanswered, while idle, and while replies are being sent. None of
them may end the service or make it log anything; afterwards /health still
answers exactly, a connection held through them all included."""

import concurrent.futures
import socket
import unittest

from harness import crowd, process, texts, wire
from harness.wire import RESET_STAGE_NAMES, Client, request_bytes

HEALTH_HEADERS = {"Content-Type", "Cache-Control", "Date", "Content-Length"}


class ResetTest(process.ServiceCase):
    def assert_serving_quietly(self, client=None):
        """The service runs, has logged only its start-up line, and answers
        /health exactly (on `client`, or on a new connection)."""
        self.assertIsNone(self.proc.proc.poll(), f"ended; stderr {self.proc.stderr()!r}")
        self.assertEqual(len(self.proc.stderr_lines()), 1, self.proc.stderr())
        if client is None:
            client = self.connect()
        reply = client.request(request_bytes())
        self.assertEqual(reply.status_line, "HTTP/1.1 200 OK")
        self.assertEqual(reply.header_names(), HEALTH_HEADERS)
        self.assertEqual(reply.headers["Cache-Control"], "no-store")
        started_at = texts.started_at_of(reply.body)
        self.assertEqual(reply.body, texts.health_body(False, started_at=started_at))
        self.assertEqual(len(self.proc.stderr_lines()), 1, self.proc.stderr())

    def test_each_stage(self):
        for stage in RESET_STAGE_NAMES:
            with self.subTest(stage):
                wire.resetting_client(self.port, stage)
                self.assert_serving_quietly()

    def test_many_in_a_row_beside_a_kept_connection(self):
        kept = self.connect()
        self.assert_serving_quietly(kept)
        for round_number in range(25):
            for stage in RESET_STAGE_NAMES:
                with self.subTest(round=round_number, stage=stage):
                    wire.resetting_client(self.port, stage)
        self.assert_serving_quietly(kept)
        self.assert_serving_quietly()

    def test_bursts_reset_before_the_accept(self):
        # Many connections at once, each reset as soon as it is made: most
        # of them are still waiting in the listen queue when their reset
        # arrives, so the accept itself reports the failure.
        for _ in range(10):
            socks = [socket.create_connection(("127.0.0.1", self.port), timeout=10.0)
                     for _ in range(50)]
            for sock in socks:
                wire.reset(sock)
        self.assert_serving_quietly()

    def test_resets_alongside_pollers(self):
        def poll(conn, count):
            traffic = crowd.OwnTraffic(conn)
            with Client(self.port, timeout=30.0) as client:
                for _ in range(count):
                    client.send(traffic.next_requests(1))
                    problems = traffic.check_replies(client)
                    if problems:
                        return problems
            return []

        def resets(rounds):
            for _ in range(rounds):
                for stage in RESET_STAGE_NAMES:
                    wire.resetting_client(self.port, stage)
            return []

        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            futures = [pool.submit(poll, conn, 200) for conn in range(4)]
            futures += [pool.submit(resets, 5) for _ in range(2)]
            problems = [p for f in futures for p in f.result(timeout=300)]
        self.assertEqual(problems, [])
        self.assert_serving_quietly()


if __name__ == "__main__":
    unittest.main()
