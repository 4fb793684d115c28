#!/usr/bin/env python3
"""Checks the parts of the bench (bench/harness, bench/run.py) whose faults
would print a wrong table without failing: reading wrk, ab, /proc and
/proc/cpuinfo output, the nginx body string, the medians and the ratios
taken within each round, the idle connections' source addresses and their
open-file room, the dated results files, the latency client (LATENCY_PROBE
names its binary), the fairness client (FAIRNESS_PROBE), the fixed-reply
server (FLOOR_SERVER), and how the epoll engine is chosen and checked; and
from bench/request_profile.py, the reading of perf stat's system-call
counts. The fixtures are real output of the Debian wrk 4.1.0, ab 2.3 and
perf 6.1.

    python3 bench/test_run.py
"""

import contextlib
import datetime
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import request_profile  # noqa: E402
import run  # noqa: E402
from harness import loads, measure, net, procs, report, servers  # noqa: E402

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
                rps, total, p99, errors = loads.parse_wrk(WRK_LATENCY.format(p99=text))
                self.assertEqual((rps, total, errors), (7745.06, 7919, ""))
                self.assertAlmostEqual(p99, expected)

    def test_the_50th_percentile_is_not_taken_for_the_99th(self):
        text = WRK_LATENCY.replace("     99%{p99}\n", "")
        self.assertIsNone(loads.parse_wrk(text)[2])

    def test_socket_errors_and_non_2xx_replies_are_reported(self):
        rps, total, p99, errors = loads.parse_wrk(WRK_ERRORS)
        self.assertEqual((rps, total, p99), (3634.77, 4010, None))
        self.assertIn("read 3", errors)
        self.assertIn("timeout 2", errors)
        self.assertIn("4010 non-2xx", errors)

    def test_output_without_a_rate_is_refused(self):
        with self.assertRaises(ValueError):
            loads.parse_wrk("unable to connect to 127.0.0.1:1 Connection refused\n")


class AbOutput(unittest.TestCase):
    def test_rate_count_and_failures(self):
        self.assertEqual(loads.parse_ab(AB.format(failed=0)), (1617.97, 500, ""))
        self.assertEqual(loads.parse_ab(AB.format(failed=7))[2], "7 failed")
        with self.assertRaises(ValueError):
            loads.parse_ab("apr_socket_recv: Connection refused (111)\n")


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
                self.assertEqual(procs.stat_cpu_ticks(f"4242 {comm} {tail}\n"), 1290)


class NginxBody(unittest.TestCase):
    def test_the_body_keeps_its_size_and_nothing_nginx_would_interpret(self):
        body = b'{"note":"it\'s $5 \\\\ back"}\n'
        text = servers.nginx_string(body)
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
        requests, p99 = loads.parse_probe(done.stdout)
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
        self.assertEqual(loads.parse_probe("requests 1234 p50_us 21.5 p99_us 56.0 max_us 900.2\n"),
                         (1234, 0.056))
        with self.assertRaises(RuntimeError):
            loads.parse_probe("latency-probe: connect failed\n")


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
        result = loads.parse_fairness(done.stdout)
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
        self.assertEqual(loads.parse_fairness(text),
                         loads.FairnessResult(600000.0, {"keepalive": (480, 1.2505, 2.0),
                                                       "newconn": (470, 3.0, 15.0)}, 2, 3100950))
        only_flood = loads.parse_fairness(text.splitlines()[0] + "\n")
        self.assertEqual((only_flood.pollers, only_flood.replies_in_all), ({}, 3100000))
        with self.assertRaises(RuntimeError):
            loads.parse_fairness("fairness-probe: connect: Connection refused\n")


class RoundRatios(unittest.TestCase):
    """Each ratio is taken within a round, against the best anchor of that
    round, and the table shows the median of those."""

    def results(self, unit, rows):
        results = measure.Results()
        for server, values in rows.items():
            for v in values:
                results.add("row", unit, server, v, 0)
        return results

    def test_the_median_of_round_ratios_is_not_the_ratio_of_medians(self):
        # Medians 20 and 20 would give 1.00; the rounds give 0.5, 2.0, 1.5.
        results = self.results("us", {"sidecar": [10, 20, 30], "floor": [20, 10, 20]})
        self.assertEqual(results.round_ratios("row", "sidecar", ["floor"]), [0.5, 2.0, 1.5])
        self.assertEqual(results.ratio("row", "sidecar", ["floor"]), 1.5)

    def test_the_best_peer_is_chosen_in_each_round_by_the_unit(self):
        rows = {"sidecar": [10, 10], "nginx": [5, 20], "h2o": [8, 4]}
        for unit, expected in (("us", [2.0, 2.5]), ("rps", [10 / 8, 10 / 20])):
            with self.subTest(unit=unit):
                results = self.results(unit, rows)
                self.assertEqual(results.round_ratios("row", "sidecar", ["nginx", "h2o"]),
                                 expected)

    def test_rounds_an_anchor_missed_and_cpu_shares_have_no_ratio(self):
        results = self.results("us", {"sidecar": [10, 20, 30], "nginx": [5]})
        self.assertEqual(results.round_ratios("row", "sidecar", ["nginx"]), [2.0])
        self.assertIsNone(results.ratio("row", "sidecar", ["h2o"]))
        cpu = self.results("cpu", {"sidecar": [(90.0, 40.0)], "nginx": [(80.0, 99.6)]})
        self.assertIsNone(cpu.ratio("row", "sidecar", ["nginx"]))


class Table(unittest.TestCase):
    def test_medians_comparisons_and_missing_values(self):
        results = measure.Results()
        for server, values in (("sidecar", [300, 100, 200]), ("nginx", [100, 50, 400]),
                               ("floor-server uring", [300, 200, 200])):
            for v in values:
                results.add("keep-alive: req/s", "rps", server, v, 0)
        results.add("keep-alive: CPU % server / client", "cpu", "sidecar", (90.0, 40.0), 0)
        results.add("keep-alive: CPU % server / client", "cpu", "nginx", (80.0, 99.6), 0)
        results.add("start-up (ms)", "ms", "sidecar", 2.0)
        names = ["sidecar", "floor-server uring", "nginx", "h2o"]
        lines = report.table(results, names, run.comparisons(names, "io_uring")).splitlines()
        self.assertEqual(lines[0], "| measurement | sidecar | floor-server uring | nginx | h2o | "
                                   "sidecar ÷ best peer | sidecar ÷ floor |")
        self.assertEqual(lines[2], "| keep-alive: req/s | 200 | 200 | 100 | – | 2.00 | 1.00 |")
        self.assertEqual(lines[3], "| keep-alive: CPU % server / client | 90 / 40 | – | 80 / 100 | "
                                   "– | – | – |")
        self.assertEqual(lines[4], "| start-up (ms) | 2.000 | – | – | – | – | – |")

    def test_each_sidecar_is_set_against_the_floor_of_the_engine_it_served_with(self):
        names = ["sidecar", "sidecar epoll", "floor-server uring", "floor-server epoll", "nginx"]
        for engine, floor in (("io_uring", "floor-server uring"), ("epoll", "floor-server epoll")):
            with self.subTest(engine=engine):
                self.assertEqual(run.comparisons(names, engine), [
                    ("sidecar ÷ best peer", "sidecar", ["nginx"]),
                    ("sidecar ÷ floor", "sidecar", [floor]),
                    ("sidecar epoll ÷ best peer", "sidecar epoll", ["nginx"]),
                    ("sidecar epoll ÷ floor", "sidecar epoll", ["floor-server epoll"])])
        self.assertEqual(run.comparisons(["sidecar"], "io_uring"), [])

    def test_the_sidecar_alone_when_no_peer_is_installed(self):
        results = measure.Results()
        results.add("start-up (ms)", "ms", "sidecar", 2.0)
        self.assertEqual(report.table(results, ["sidecar"]).splitlines(),
                         ["| measurement | sidecar |", "|---|---:|", "| start-up (ms) | 2.000 |"])


class Machine(unittest.TestCase):
    def test_the_processor_is_named_from_cpuinfo(self):
        for text, expected in (
                ("processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13\n",
                 "AMD EPYC 7B13"),
                ("processor\t: 0\nBogoMIPS\t: 50.00\n\nProcessor\t: ARMv7 rev 4 (v7l)\n",
                 "ARMv7 rev 4 (v7l)")):
            with self.subTest(expected=expected):
                self.assertEqual(procs.processor(text), expected)

    def test_results_are_kept_under_the_date_and_what_was_measured(self):
        when = datetime.datetime(2027, 1, 3, 4, 12, tzinfo=datetime.timezone.utc)
        self.assertEqual(report.results_stem("bench-quick", when), "2027-01-03-0412-bench-quick")
        with tempfile.TemporaryDirectory() as d:
            path = report.keep_results("bench", "| table |", {"samples": {}}, d)
            self.assertRegex(os.path.basename(path), r"^\d{4}-\d\d-\d\d-\d{4}-bench\.md$")
            with open(path.removesuffix(".md") + ".json") as f:
                self.assertEqual(json.load(f), {"samples": {}})


class IdleConnections(unittest.TestCase):
    """More idle connections than one address has ports come from
    127.0.0.2 and up; each gets its request answered before it is kept."""

    def test_sources_change_every_block_of_connections(self):
        per = net.CONNECTIONS_PER_SOURCE
        self.assertEqual([net.source_address(i) for i in (0, per - 1, per, 3 * per)],
                         ["127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.5"])
        with self.assertRaises(ValueError):
            net.source_address(253 * per)

    def test_the_open_file_limit_caps_them_with_room_for_nginx_table(self):
        for files, expected in ((measure.files_needed(100000), 100000), (20000, 18000),
                                (1500, 0)):
            with self.subTest(files=files):
                count = measure.idle_connections_within(files)
                self.assertEqual(count, expected)
                self.assertLessEqual(measure.files_needed(count), files)
                # nginx closes kept connections once less than a sixteenth
                # of its table is free.
                self.assertGreater(measure.peer_connection_limit(count) - count,
                                   measure.peer_connection_limit(count) / 16)

    def test_connections_come_from_each_source_and_stay_open(self):
        listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.addCleanup(listener.close)
        peers = []

        def serve():
            conns = []
            for _ in range(7):
                conn, address = listener.accept()
                peers.append(address[0])
                conn.recv(4096)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                conns.append(conn)
            for conn in conns:
                conn.recv(1)  # until the client closes
                conn.close()

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        with unittest.mock.patch.object(net, "CONNECTIONS_PER_SOURCE", 3), \
                unittest.mock.patch.object(net, "OPEN_BATCH", 2):
            conns = net.open_idle_connections(listener.getsockname()[1], 7,
                                              time.monotonic() + 10)
        try:
            self.assertTrue(all(net.still_connected(c) for c in conns))
        finally:
            net.close_all(conns)
        thread.join(5)
        self.assertEqual(sorted(peers), ["127.0.0.2"] * 3 + ["127.0.0.3"] * 3 + ["127.0.0.4"])


class EpollEngineWay(unittest.TestCase):
    """How `sidecar epoll` is kept off io_uring, and the check that it was."""

    def test_the_switch_is_taken_only_where_it_can_be_turned_and_is_off(self):
        with tempfile.TemporaryDirectory() as d:
            switch, launcher = os.path.join(d, "io_uring_disabled"), os.path.join(d, "no-uring")
            with open(launcher, "w"):
                pass
            os.chmod(launcher, 0o755)
            for value, choice, has_launcher, expected in (
                    ("0", "auto", True, servers.RefusedBySwitch),
                    ("0", "launcher", True, servers.RefusedByLauncher),
                    ("1", "auto", True, servers.RefusedByLauncher),
                    (None, "auto", True, servers.RefusedByLauncher),
                    ("2", "switch", True, None),
                    (None, "auto", False, None)):
                with self.subTest(value=value, choice=choice, has_launcher=has_launcher):
                    if value is None:
                        with contextlib.suppress(FileNotFoundError):
                            os.remove(switch)
                    else:
                        with open(switch, "w") as f:
                            f.write(value + "\n")
                    way, why_not = servers.epoll_way(choice, launcher if has_launcher else None,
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
            way = servers.RefusedBySwitch(switch)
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
            self.assertIsNone(servers.engine_of(child.pid))
        finally:
            child.communicate(b"")
        poller = select.epoll()
        try:
            self.assertEqual(servers.engine_of(os.getpid()), "epoll")
        finally:
            poller.close()


class FloorServer(unittest.TestCase):
    """The fixed-reply server that the bench measures beside the sidecar must
    send the reply of each request's target whole, once per request head,
    however the heads are cut; in its closing mode, then close."""

    SERVER = os.environ.get("FLOOR_SERVER")
    HEALTH = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
    OTHER = b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n{}\n"

    def start(self, engine, mode):
        """A floor-server on a free port, or a skip where it cannot run."""
        if not self.SERVER:
            self.skipTest("FLOOR_SERVER names no floor-server binary")
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        args = []
        for target, reply in (("/health", self.HEALTH), ("/", self.OTHER)):
            path = os.path.join(d, target.strip("/") or "root")
            with open(path, "wb") as f:
                f.write(reply)
            args.append(f"{target}={path}")
        port = net.free_port()
        server = subprocess.Popen([self.SERVER, engine, mode, str(port), *args],
                                  stderr=subprocess.PIPE)
        self.addCleanup(server.stderr.close)
        self.addCleanup(server.wait, 5)
        self.addCleanup(server.kill)
        try:
            net.wait_until_listening(port, server, 5)
        except RuntimeError:
            if engine == "uring" and b"io_uring" in server.stderr.read():
                self.skipTest("this kernel refuses io_uring")
            raise
        return port

    @staticmethod
    def read(conn, size):
        got = b""
        while len(got) < size:
            chunk = conn.recv(65536)
            if not chunk:
                break
            got += chunk
        return got

    def test_every_head_gets_its_targets_reply_however_the_heads_are_cut(self):
        request = "GET {} HTTP/1.1\r\nHost: x\r\n\r\n"
        for engine in ("uring", "epoll"):
            port = self.start(engine, "keep-alive")
            for target, reply in (("/health", self.HEALTH), ("/", self.OTHER),
                                  ("/elsewhere", self.HEALTH)):
                with self.subTest(engine=engine, target=target):
                    data = (request.format(target) * 5).encode()
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
                        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        # One head alone; then pieces that end inside the
                        # blank line's four bytes; then three heads at once.
                        one = len(data) // 5
                        for piece in (data[:one], data[one:one + 17], data[one + 17:2 * one - 1],
                                      data[2 * one - 1:2 * one]):
                            conn.sendall(piece)
                            time.sleep(0.02)
                        self.assertEqual(self.read(conn, 2 * len(reply)), 2 * reply)
                        conn.sendall(data[2 * one:])
                        self.assertEqual(self.read(conn, 3 * len(reply)), 3 * reply)

    def test_the_closing_mode_answers_one_request_and_closes(self):
        for engine in ("uring", "epoll"):
            port = self.start(engine, "close")
            for n in range(3):
                with self.subTest(engine=engine, connection=n):
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
                        conn.sendall(b"GET / HTTP/1.0\r\n\r")
                        if n:  # the head's end later: after the accepting turn
                            time.sleep(0.05)
                        conn.sendall(b"\n")
                        self.assertEqual(self.read(conn, 1 << 20), self.OTHER)


class Peers(unittest.TestCase):
    def test_a_peer_not_installed_is_left_out_with_its_reason(self):
        for installed, measured, left_out in (
                ({"nginx", "h2o"}, [servers.Nginx, servers.H2o], []),
                ({"nginx"}, [servers.Nginx],
                 ["h2o: `h2o` is not installed (Debian 13 has no h2o package)"]),
                (set(), [], ["nginx: `nginx` is not installed",
                             "h2o: `h2o` is not installed (Debian 13 has no h2o package)"])):
            with self.subTest(installed=installed):
                def which(program):
                    return f"/usr/sbin/{program}" if program in installed else None
                self.assertEqual(servers.installed_peers(which), (measured, left_out))


if __name__ == "__main__":
    unittest.main()
