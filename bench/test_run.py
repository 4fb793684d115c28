#!/usr/bin/env python3
"""Checks the parts of bench/run.py whose faults would print a wrong table
without failing: reading wrk, ab and /proc output, the nginx body string, the
medians and ratios, the latency client (LATENCY_PROBE names its binary), the
fairness client (FAIRNESS_PROBE), the fixed-reply server (FLOOR_SERVER), and
how the epoll engine is chosen and checked; and from bench/request_profile.py, the reading of perf stat's
system-call counts. The fixtures are real output of the Debian wrk 4.1.0, ab
2.3 and perf 6.1.

    python3 bench/test_run.py
"""

import contextlib
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import request_profile  # noqa: E402
import run  # noqa: E402

WRK_LATENCY = """\
Running 1s test @ http://127.0.0.1:28251/health
  1 threads and 10 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency     2.36ms    3.10ms  21.44ms   83.93%
    Req/Sec     7.80k   796.57     8.75k    70.00%
  Latency Distribution
     50%  236.00us
     75%    3.89ms
     90%    6.97ms
     99%{p99}
  7919 requests in 1.02s, 4.45MB read
Requests/sec:   7745.06
Transfer/sec:      4.36MB
"""

WRK_ERRORS = """\
Running 1s test @ http://127.0.0.1:28251/health
  1 threads and 2 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency     1.38ms    1.89ms  11.98ms   84.48%
    Req/Sec     3.65k   643.19     4.66k    72.73%
  4010 requests in 1.10s, 700.97KB read
  Socket errors: connect 0, read 3, write 0, timeout 2
  Non-2xx or 3xx responses: 4010
Requests/sec:   3634.77
Transfer/sec:    635.38KB
"""

AB = """\
Document Path:          /health
Document Length:        Variable

Concurrency Level:      5
Time taken for tests:   0.309 seconds
Complete requests:      500
Failed requests:        {failed}
Total transferred:      294948 bytes
HTML transferred:       220448 bytes
Requests per second:    1617.97 [#/sec] (mean)
Time per request:       3.090 [ms] (mean)
"""


class WrkOutput(unittest.TestCase):
    def test_p99_in_every_unit_wrk_prints(self):
        cases = [("  236.00us", 0.236), ("   12.29ms", 12.29), ("    1.50s", 1500.0),
                 ("    2.00m", 120000.0)]
        for text, expected in cases:
            with self.subTest(text=text):
                rps, total, p99, errors = run.parse_wrk(WRK_LATENCY.format(p99=text))
                self.assertEqual((rps, total, errors), (7745.06, 7919, ""))
                self.assertAlmostEqual(p99, expected)

    def test_the_50th_percentile_is_not_taken_for_the_99th(self):
        text = WRK_LATENCY.replace("     99%{p99}\n", "")
        self.assertIsNone(run.parse_wrk(text)[2])

    def test_socket_errors_and_non_2xx_replies_are_reported(self):
        rps, total, p99, errors = run.parse_wrk(WRK_ERRORS)
        self.assertEqual((rps, total, p99), (3634.77, 4010, None))
        self.assertIn("read 3", errors)
        self.assertIn("timeout 2", errors)
        self.assertIn("4010 non-2xx", errors)

    def test_output_without_a_rate_is_refused(self):
        with self.assertRaises(ValueError):
            run.parse_wrk("unable to connect to 127.0.0.1:1 Connection refused\n")


class AbOutput(unittest.TestCase):
    def test_rate_count_and_failures(self):
        self.assertEqual(run.parse_ab(AB.format(failed=0)), (1617.97, 500, ""))
        self.assertEqual(run.parse_ab(AB.format(failed=7))[2], "7 failed")
        with self.assertRaises(ValueError):
            run.parse_ab("apr_socket_recv: Connection refused (111)\n")


PERF_STAT = """\
# started on Tue Dec 15 19:02:11 2026

30,,syscalls:sys_enter_mmap,4705477,100.00,,
0,,syscalls:sys_enter_pause,4705477,100.00,,
4,,syscalls:sys_enter_recvfrom,4705477,100.00,,
<not counted>,,syscalls:sys_enter_ioctl,0,0.00,,
3,,syscalls:sys_exit_recvfrom,4705477,100.00,,
"""


class PerfStatOutput(unittest.TestCase):
    def test_calls_and_failed_calls_per_system_call(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "count")
            with open(path, "w") as f:
                f.write(PERF_STAT)
            counts = request_profile.parse_perf_stat(path)
        self.assertEqual(dict(counts), {"mmap": 30, "pause": 0, "recvfrom": 4,
                                        ("recvfrom", "errors"): 3})


class ProcStat(unittest.TestCase):
    def test_a_command_name_with_spaces_and_parentheses_does_not_shift_fields(self):
        # utime 1234 and stime 56 are fields 14 and 15.
        tail = "S 1 2 3 4 5 6 7 8 9 10 1234 56 0 0 20 0 3 0 100 0 0"
        for comm in ("(nginx)", "(a) b (c))", "(x y)"):
            with self.subTest(comm=comm):
                self.assertEqual(run.stat_cpu_ticks(f"4242 {comm} {tail}\n"), 1290)


class NginxBody(unittest.TestCase):
    def test_the_body_keeps_its_size_and_nothing_nginx_would_interpret(self):
        body = b'{"note":"it\'s $5 \\\\ back"}\n'
        text = run.nginx_string(body)
        self.assertNotIn("$", text)
        self.assertNotIn("'", text)
        self.assertNotIn("\n", text)
        # nginx turns the two characters \n back into a line feed, and no
        # other backslash is left in the string.
        self.assertEqual(text.count("\\"), 1)
        self.assertEqual(len(text.replace("\\n", "\n").encode()), len(body))


class LatencyProbe(unittest.TestCase):
    """The bench's latency client against a scripted keep-alive server."""

    PROBE = os.environ.get("LATENCY_PROBE")

    def serve(self, replies):
        """Answers each request on one connection with the next item of
        `replies` (a list of byte strings sent one by one); None closes. Returns
        the listening port and a list that counts the requests seen."""
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        seen = []

        def run_server():
            conn, _ = listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with conn:
                data = b""
                while True:
                    while b"\r\n\r\n" not in data:
                        chunk = conn.recv(4096)
                        if not chunk:
                            return
                        data += chunk
                    data = data.split(b"\r\n\r\n", 1)[1]
                    reply = replies[min(len(seen), len(replies) - 1)]
                    seen.append(1)
                    if reply is None:
                        return
                    for piece in reply:
                        conn.sendall(piece)

        thread = threading.Thread(target=run_server, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 5)
        return listener.getsockname()[1], seen

    def probe(self, port, seconds="0.3"):
        if not self.PROBE:
            self.skipTest("LATENCY_PROBE names no latency-probe binary")
        return subprocess.run([self.PROBE, str(port), "/health", seconds], capture_output=True,
                              text=True, timeout=30)

    def test_replies_cut_anywhere_are_counted_once_each(self):
        ok = [b"HTTP/1.1 200 OK\r\ncontent-length: 5\r", b"\n\r\nhel", b"lo"]
        port, seen = self.serve([ok])
        done = self.probe(port)
        self.assertEqual(done.returncode, 0, done.stderr)
        requests, p99 = run.parse_probe(done.stdout)
        self.assertEqual(requests, len(seen))
        self.assertGreaterEqual(requests, 2)
        self.assertGreater(p99, 0)

    def test_a_refusal_or_a_close_ends_it_with_status_1(self):
        ok = [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"]
        for name, replies, why in (
                ("404", [[b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"]], "not 200"),
                ("close", [ok, None], "connection closed"),
                ("no length", [[b"HTTP/1.1 200 OK\r\n\r\n"]], "without Content-Length")):
            with self.subTest(name):
                port, _ = self.serve(replies)
                done = self.probe(port)
                self.assertEqual(done.returncode, 1)
                self.assertIn(why, done.stderr)

    def test_its_line_is_read(self):
        self.assertEqual(run.parse_probe("requests 1234 p50_us 21.5 p99_us 56.0 max_us 900.2\n"),
                         (1234, 0.056))
        with self.assertRaises(RuntimeError):
            run.parse_probe("latency-probe: connect failed\n")


class FairnessProbe(unittest.TestCase):
    """The fairness scenario's client against a scripted server, whose first
    connection is the flood and every later one a poller's."""

    PROBE = os.environ.get("FAIRNESS_PROBE")
    OK = [b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"]
    # Framed only by their lengths: a name that merely ends in content-length,
    # any case, blanks before the value, and a body that looks like a reply.
    FLOOD_REPLIES = [
        b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
        b"HTTP/1.1 200 OK\r\nX-Content-Length: 99\r\ncontent-length:0\r\n\r\n",
        b'HTTP/1.1 200 OK\r\nCONTENT-LENGTH: \t12\r\nDate: x\r\n\r\n{"ok":true}\n',
        b"HTTP/1.1 200 OK\r\nContent-Length: 38\r\n\r\n"
        b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
    ] * 10

    def serve(self, flood_replies, poll_reply):
        """The flood's replies (None: a close) are held until the first poller
        connects, then sent in 7-byte pieces. Every poller request gets the
        pieces of `poll_reply`, a final None closing the connection. Returns
        the port and the counts of connections and of poller requests."""
        listener = socket.create_server(("127.0.0.1", 0), backlog=128)
        listener.settimeout(0.05)
        counts = {"connections": 0, "polls": 0}
        lock = threading.Lock()
        poller_came = threading.Event()
        stop = threading.Event()

        def flood(conn):
            poller_came.wait(10)
            if flood_replies is not None:
                data = b"".join(flood_replies)
                for at in range(0, len(data), 7):
                    conn.sendall(data[at:at + 7])
                while conn.recv(65536):
                    pass

        def poller(conn):
            poller_came.set()
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                data = data.split(b"\r\n\r\n", 1)[1]
                with lock:
                    counts["polls"] += 1
                for piece in poll_reply:
                    if piece is None:
                        return
                    conn.sendall(piece)

        def handle(conn, first):
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with conn, contextlib.suppress(OSError):
                (flood if first else poller)(conn)

        def accept_loop():
            while not stop.is_set():
                try:
                    conn, _ = listener.accept()
                except socket.timeout:
                    continue
                with lock:
                    counts["connections"] += 1
                    first = counts["connections"] == 1
                threading.Thread(target=handle, args=(conn, first), daemon=True).start()

        thread = threading.Thread(target=accept_loop, daemon=True)
        thread.start()
        self.addCleanup(listener.close)
        self.addCleanup(thread.join, 5)
        self.addCleanup(stop.set)
        return listener.getsockname()[1], counts

    def probe(self, port):
        if not self.PROBE:
            self.skipTest("FAIRNESS_PROBE names no fairness-probe binary")
        return subprocess.run([self.PROBE, str(port), "/health", "0.5", "2", "2", "20"],
                              capture_output=True, text=True, timeout=60)

    def test_flood_replies_cut_anywhere_are_counted_once_each_and_every_poll_is_timed(self):
        port, counts = self.serve(self.FLOOD_REPLIES, self.OK)
        done = self.probe(port)
        self.assertEqual(done.returncode, 0, done.stderr)
        result = run.parse_fairness(done.stdout)
        self.assertIn(f"flood replies {len(self.FLOOD_REPLIES)} seconds ", done.stdout)
        self.assertEqual(result.unfinished, 0)
        pollers = result.pollers
        kept, fresh = pollers["keepalive"][0], pollers["newconn"][0]
        self.assertEqual(result.replies_in_all, len(self.FLOOD_REPLIES) + kept + fresh)
        self.assertGreaterEqual(min(kept, fresh), 10)
        self.assertEqual(counts["polls"], kept + fresh)
        # The keep-alive pollers keep their connection; the others do not.
        self.assertEqual(counts["connections"], 1 + 2 + fresh)
        for polls, p99, worst in pollers.values():
            self.assertGreater(p99, 0)
            self.assertGreaterEqual(worst, p99)

    def test_a_bad_reply_or_a_close_on_any_connection_ends_it_with_status_1(self):
        for name, flood, poll, why in (
                ("poller refused", self.FLOOD_REPLIES,
                 [b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"], "not 200"),
                ("poller closed", self.FLOOD_REPLIES, [None], "closed before a reply"),
                ("poller body cut", self.FLOOD_REPLIES,
                 [b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhel", None], "cut short"),
                ("poller unframed", self.FLOOD_REPLIES, [b"HTTP/1.1 200 OK\r\n\r\n"],
                 "without Content-Length"),
                ("flood refused", [b"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"], self.OK,
                 "not 200"),
                ("flood closed", None, self.OK, "flood: connection closed")):
            with self.subTest(name):
                port, _ = self.serve(flood, poll)
                done = self.probe(port)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(why, done.stderr)

    def test_its_lines_are_read(self):
        text = ("flood replies 3000000 seconds 5.000 unfinished_polls 2 replies_in_all 3100000\n"
                "keepalive polls 480 p50_us 40.0 p99_us 1250.5 max_us 2000.0\n"
                "newconn polls 470 p50_us 90.0 p99_us 3000.0 max_us 15000.0\n")
        self.assertEqual(run.parse_fairness(text),
                         run.FairnessResult(600000.0, {"keepalive": (480, 1.2505, 2.0),
                                                       "newconn": (470, 3.0, 15.0)}, 2, 3100950))
        only_flood = run.parse_fairness(text.splitlines()[0] + "\n")
        self.assertEqual((only_flood.pollers, only_flood.replies_in_all), ({}, 3100000))
        with self.assertRaises(RuntimeError):
            run.parse_fairness("fairness-probe: connect: Connection refused\n")


class Table(unittest.TestCase):
    def test_medians_ratios_and_missing_values(self):
        results = run.Results()
        for server, values in (("sidecar", [300, 100, 200]), ("nginx", [100, 50, 400])):
            for v in values:
                results.add("keep-alive: req/s", "rps", server, v, 0)
        results.add("keep-alive: CPU % server / client", "cpu", "sidecar", (90.0, 40.0), 0)
        results.add("keep-alive: CPU % server / client", "cpu", "nginx", (80.0, 99.6), 0)
        results.add("start-up (ms)", "ms", "sidecar", 2.0)
        lines = run.table(results, ["sidecar", "nginx", "h2o"]).splitlines()
        self.assertEqual(lines[0], "| measurement | sidecar | nginx | h2o | sidecar/nginx | "
                                   "sidecar/h2o |")
        self.assertEqual(lines[2], "| keep-alive: req/s | 200 | 100 | – | 2.00 | – |")
        self.assertEqual(lines[3], "| keep-alive: CPU % server / client | 90 / 40 | 80 / 100 | "
                                   "– | – | – |")
        self.assertEqual(lines[4], "| start-up (ms) | 2.000 | – | – | – | – |")

    def test_the_sidecar_alone_when_no_peer_is_installed(self):
        results = run.Results()
        results.add("start-up (ms)", "ms", "sidecar", 2.0)
        self.assertEqual(run.table(results, ["sidecar"]).splitlines(),
                         ["| measurement | sidecar |", "|---|---:|", "| start-up (ms) | 2.000 |"])


class EpollEngineWay(unittest.TestCase):
    """How `sidecar epoll` is kept off io_uring, and the check that it was."""

    def test_the_switch_is_taken_only_where_it_can_be_turned_and_is_off(self):
        with tempfile.TemporaryDirectory() as d:
            switch, launcher = os.path.join(d, "io_uring_disabled"), os.path.join(d, "no-uring")
            with open(launcher, "w"):
                pass
            os.chmod(launcher, 0o755)
            for value, choice, has_launcher, expected in (
                    ("0", "auto", True, run.RefusedBySwitch),
                    ("0", "launcher", True, run.RefusedByLauncher),
                    ("1", "auto", True, run.RefusedByLauncher),
                    (None, "auto", True, run.RefusedByLauncher),
                    ("2", "switch", True, None),
                    (None, "auto", False, None)):
                with self.subTest(value=value, choice=choice, has_launcher=has_launcher):
                    if value is None:
                        with contextlib.suppress(FileNotFoundError):
                            os.remove(switch)
                    else:
                        with open(switch, "w") as f:
                            f.write(value + "\n")
                    way, why_not = run.epoll_way(choice, launcher if has_launcher else None,
                                                 switch)
                    if expected is None:
                        self.assertIsNone(way)
                        self.assertTrue(why_not)
                    else:
                        self.assertIsInstance(way, expected)

    def test_the_switch_is_set_back_even_when_the_start_fails(self):
        with tempfile.TemporaryDirectory() as d:
            switch = os.path.join(d, "io_uring_disabled")
            with open(switch, "w") as f:
                f.write("0\n")
            way = run.RefusedBySwitch(switch)
            with self.assertRaises(RuntimeError):
                with way.starting():
                    with open(switch) as f:
                        self.assertEqual(f.read(), "2")
                    raise RuntimeError("the server did not start")
            with open(switch) as f:
                self.assertEqual(f.read(), "0")

    def test_the_engine_is_told_by_the_descriptors_a_process_holds(self):
        child = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"],
                                 stdin=subprocess.PIPE)
        try:
            self.assertIsNone(run.engine_of(child.pid))
        finally:
            child.communicate(b"")
        poller = select.epoll()
        try:
            self.assertEqual(run.engine_of(os.getpid()), "epoll")
        finally:
            poller.close()


class FloorServer(unittest.TestCase):
    """The fixed-reply server that bench/floor.py measures beside the sidecar
    must send its reply whole, once per request, on every connection."""

    SERVER = os.environ.get("FLOOR_SERVER")
    REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"

    def test_each_request_gets_the_reply_once_on_every_connection(self):
        if not self.SERVER:
            self.skipTest("FLOOR_SERVER names no floor-server binary")
        with tempfile.TemporaryDirectory() as d:
            reply_file = os.path.join(d, "reply")
            with open(reply_file, "wb") as f:
                f.write(self.REPLY)
            for engine in ("uring", "epoll"):
                with self.subTest(engine=engine):
                    port = run.free_port()
                    server = subprocess.Popen([self.SERVER, engine, "keep-alive", str(port),
                                               f"/health={reply_file}"],
                                              stderr=subprocess.PIPE)
                    self.addCleanup(server.stderr.close)
                    self.addCleanup(server.wait, 5)
                    self.addCleanup(server.kill)
                    try:
                        run.wait_until_listening(port, server, 5)
                    except RuntimeError:
                        if engine == "uring" and b"io_uring" in server.stderr.read():
                            self.skipTest("this kernel refuses io_uring")
                        raise
                    for n in range(2):
                        with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
                            for path in ("/health", f"/other{n}"):
                                conn.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                                got = b""
                                while len(got) < len(self.REPLY):
                                    chunk = conn.recv(4096)
                                    self.assertTrue(chunk, "the server closed the connection")
                                    got += chunk
                                self.assertEqual(got, self.REPLY)


class Peers(unittest.TestCase):
    def test_a_peer_not_installed_is_left_out_with_its_reason(self):
        for installed, measured, left_out in (
                ({"nginx", "h2o"}, [run.Nginx, run.H2o], []),
                ({"nginx"}, [run.Nginx],
                 ["h2o: `h2o` is not installed (Debian 13 has no h2o package)"]),
                (set(), [], ["nginx: `nginx` is not installed",
                             "h2o: `h2o` is not installed (Debian 13 has no h2o package)"])):
            with self.subTest(installed=installed):
                def which(program):
                    return f"/usr/sbin/{program}" if program in installed else None
                self.assertEqual(run.installed_peers(which), (measured, left_out))


if __name__ == "__main__":
    unittest.main()
