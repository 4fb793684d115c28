"""A stop followed at once by a start on the same port, as a supervisor
restarts a service: the stopped process must leave nothing behind on the
port. Each round starts the sidecar on one fixed port, serves a request on a
kept connection, stops it (the stop signals in turn), and then at once:

- a new connection to the port is refused (nobody listens any more);
- the next round's sidecar binds the port and answers;
- the last round's kept connection has seen its end by then.
"""

import select
import signal
import socket
import unittest

from harness import process
from harness.process import Sidecar, listen_args
from harness.wire import Client, request_bytes
from test_isolation import pinned_to_one_core

# Wine starts a program in about a second: fewer rounds there.
ROUNDS = 6 if process.UNDER_WINE else 20


def connect_refused(port):
    """True when a connection to the port is refused; a connection that is
    taken is closed at once."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5.0).close()
    except ConnectionRefusedError:
        return True
    return False


def has_ended(client):
    """True when the peer's end (or reset) is there to be read. The stop
    sends it before the process ends; a loaded machine may still take a
    moment to deliver it."""
    readable, _, _ = select.select([client.sock], [], [], 1.0)
    if not readable:
        return False
    try:
        return client.sock.recv(1) == b""
    except ConnectionResetError:
        return True


class RestartTest(unittest.TestCase):
    def restart_rounds(self, prefix=()):
        stops = [signal.SIGINT] if process.UNDER_WINE else [signal.SIGINT, signal.SIGTERM]
        port = process.free_port()
        address = f"127.0.0.1:{port}"
        previous_kept = None
        for round_ in range(ROUNDS):
            sig = stops[round_ % len(stops)]
            proc = Sidecar(listen_args(address), prefix=prefix)
            self.addCleanup(proc.close)
            # A start that fails to bind exits with status 1 ("address already
            # in use"): wait_listening raises with its stderr.
            proc.wait_listening(port)
            if previous_kept is not None:
                self.assertTrue(has_ended(previous_kept),
                                f"round {round_}: the last sidecar's kept connection is still open")
                previous_kept.close()
            kept = Client(port)
            self.addCleanup(kept.close)
            reply = kept.request(request_bytes(target=f"/round-{round_}"))
            self.assertEqual(reply.status, 200)
            self.assertEqual(kept.request(request_bytes()).status, 200)  # kept alive
            # The stop adds nothing to stderr, also while the port goes.
            before = proc.stderr()
            status, err = proc.stop(sig)
            self.assertEqual((status, err), (0, before), f"round {round_}: {sig!r}")
            self.assertTrue(connect_refused(port),
                            f"round {round_}: port {port} still accepts after {sig!r}")
            previous_kept = kept
        proc = Sidecar(listen_args(address), prefix=prefix)
        self.addCleanup(proc.close)
        proc.wait_listening(port)
        self.assertTrue(has_ended(previous_kept), "the last kept connection is still open")
        with Client(port) as client:
            self.assertEqual(client.request(request_bytes()).status, 200)

    def test_restart_on_the_same_port_with_a_thread_per_core(self):
        self.restart_rounds()

    def test_restart_on_the_same_port_with_one_thread(self):
        prefix = pinned_to_one_core()
        if prefix is None:
            self.skipTest("cannot pin the server to one core here")
        self.restart_rounds(prefix)


if __name__ == "__main__":
    unittest.main()
