"""Command line of the real binary: the version subcommand, help, parse
errors, the option forms that start the service, the start-up line, a taken
port, stop signals and the profile decision."""

import datetime
import re
import signal
import socket
import unittest

from harness import process, texts, wire
from harness.texts import FALLBACK_MODE, NATIVE_MODE, USAGE, VERSION


def startup_line_re(address, mode):
    return re.compile(
        rb"^" + texts.STAMP_RE + rb"ZOLV Harrowind Sidecar " + re.escape(VERSION.encode())
        + rb" listening on http://" + re.escape(address.encode()) + rb" mode="
        + mode.encode() + rb"\n$"
    )


def stamp_of(line):
    """The local date and time at the front of a log line."""
    match = re.match(texts.STAMP_RE, line)
    return datetime.datetime(*(int(part) for part in match.groups()))


def is_utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def utc_now():
    """The current UTC time as a naive datetime, comparable to a stamp."""
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


class StartedServiceCase(unittest.TestCase):
    """Starts services for a test and always ends them."""

    def start(self, **kwargs):
        proc = process.start_service(**kwargs)
        self.addCleanup(proc.close)
        return proc

    def assert_single_startup_line(self, proc, address, mode):
        lines = proc.stderr_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], startup_line_re(address, mode))

    def assert_clean_stop(self, proc, sig=process.STOP_SIGNAL):
        """A stop signal ends the service with 0 and adds nothing to stderr."""
        before = proc.stderr()
        status, stderr = proc.stop(sig)
        # A negative status means the signal's default action killed the
        # process: it was accepting connections before its handlers were set.
        self.assertEqual(status, 0, f"stopped by {sig.name} with status {status}")
        self.assertEqual(stderr, before)
        self.assertEqual(proc.stdout(), b"")


class VersionCommandTest(StartedServiceCase):
    def test_version_word_prints_only_the_version(self):
        for args in (["version"], ["version", "x", "y"], ["version", "-listen", "nonsense"]):
            with self.subTest(args=args):
                result = process.run_once(args)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, (VERSION + "\n").encode(), b""))

    def test_upper_case_version_is_a_plain_word_and_starts_the_defaults(self):
        # Parsing stops at the plain word, so the service starts on the
        # default address. Someone else may hold 8794 on a shared machine:
        # then the run must end with 1 after the start-up line and an error.
        proc = process.Sidecar(["VERSION"])
        self.addCleanup(proc.close)
        lines = process.poll_until(
            lambda: [l for l in proc.stderr_lines() if l.endswith(b"\n")], 10.0)
        self.assertTrue(lines, "no start-up line")
        self.assertRegex(lines[0], startup_line_re("127.0.0.1:8794", FALLBACK_MODE))
        self.assertEqual(proc.stdout(), b"")
        # Either it serves (then it must answer and stop cleanly) or it fails
        # to bind (status 1 with exactly one more line).
        serving = process.poll_until(lambda: self._answers_8794() or proc.proc.poll() is not None,
                                     10.0)
        self.assertTrue(serving, "neither serving on 8794 nor exited")
        if proc.proc.poll() is None:
            proc.proc.send_signal(process.STOP_SIGNAL)
        status = proc.wait_exit()
        lines = proc.stderr_lines()
        if status == 0:
            self.assertEqual(len(lines), 1, lines)
        else:
            self.assertEqual(status, 1)
            self.assertEqual(len(lines), 2, lines)
            self.assertRegex(lines[1], rb"^" + texts.STAMP_RE + rb"\S.*\n$")

    @staticmethod
    def _answers_8794():
        try:
            socket.create_connection(("127.0.0.1", 8794), timeout=1.0).close()
            return True
        except OSError:
            return False


class HelpTest(unittest.TestCase):
    def test_help_requests_print_usage_and_exit_zero(self):
        for args in (["-h"], ["--h"], ["-help"], ["--help"], ["-help=x"],
                     ["-h", "-quic-port", "abc"]):
            with self.subTest(args=args):
                result = process.run_once(args)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, b"", USAGE))


class ParseErrorTest(unittest.TestCase):
    CASES = [
        (["-x"], b"flag provided but not defined: -x"),
        (["-version"], b"flag provided but not defined: -version"),
        (["--version"], b"flag provided but not defined: -version"),
        (["-H"], b"flag provided but not defined: -H"),
        (["-Help"], b"flag provided but not defined: -Help"),
        (["-Mode", "native"], b"flag provided but not defined: -Mode"),
        (["-5"], b"flag provided but not defined: -5"),
        (["-mode"], b"flag needs an argument: -mode"),
        (["-listen", "127.0.0.1:1", "-quic-port"], b"flag needs an argument: -quic-port"),
        (["-quic-port", "abc"], b'invalid value "abc" for flag -quic-port: parse error'),
        (["-quic-port="], b'invalid value "" for flag -quic-port: parse error'),
        (["-quic-port", "99999999999999999999"],
         b'invalid value "99999999999999999999" for flag -quic-port: value out of range'),
        (["-quic-port", "9223372036854775808"],
         b'invalid value "9223372036854775808" for flag -quic-port: value out of range'),
        (["-quic-port", "abc", "-h"], b'invalid value "abc" for flag -quic-port: parse error'),
        (["---x"], b"bad flag syntax: ---x"),
        (["-=x"], b"bad flag syntax: -=x"),
        ([b'-quic-port=a"b\\c\x01\xff \xc3\xa9'],
         b'invalid value "a\\"b\\\\c\\x01\\xff \xc3\xa9" for flag -quic-port: parse error'),
    ]

    def test_errors_print_message_and_usage_and_exit_two(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                if any(isinstance(arg, bytes) and not is_utf8(arg) for arg in args):
                    process.needs(self, "non-UTF-8 argument")
                result = process.run_once(args)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (2, b"", message + b"\n" + USAGE))


class AcceptedFormsTest(StartedServiceCase):
    # (name, argument builder for the listen address, native-ready value,
    #  expected mode, expected quic_port)
    CASES = [
        ("-mode=native", lambda a: ["-listen", a, "-mode=native"], "1", NATIVE_MODE, 45678),
        ("--mode native", lambda a: ["-listen", a, "--mode", "native"], "1", NATIVE_MODE, 45678),
        ("-quic-port -7", lambda a: ["-listen", a, "-quic-port", "-7"], None, FALLBACK_MODE, -7),
        ("-quic-port=0x10", lambda a: ["-listen", a, "-quic-port=0x10"], None, FALLBACK_MODE, 16),
        ("-mode= is fallback", lambda a: ["-listen", a, "-mode="], "1", FALLBACK_MODE, 45678),
        ("stray word stops parsing",
         lambda a: ["-listen", a, "stray", "-mode", "native"], "1", FALLBACK_MODE, 45678),
        ("-- stops parsing",
         lambda a: ["-listen", a, "--", "-mode", "native"], "1", FALLBACK_MODE, 45678),
        ("trailing version is a plain word",
         lambda a: ["-listen", a, "-mode", "native", "version"], "1", NATIVE_MODE, 45678),
        ("-listen=ADDRESS", lambda a: ["-listen=" + a], None, FALLBACK_MODE, 45678),
        ("last value wins",
         lambda a: ["-listen", a, "-quic-port", "1", "--quic-port=2"], None, FALLBACK_MODE, 2),
    ]

    def test_accepted_forms_start_the_service(self):
        for name, args_for, ready, mode, quic_port in self.CASES:
            with self.subTest(name):
                proc = self.start(args_for=args_for, env={process.NATIVE_READY_VAR: ready})
                address = f"127.0.0.1:{proc.port}"
                self.assert_single_startup_line(proc, address, mode)
                got_mode, got_port, body = wire.health_mode(proc.port)
                self.assertEqual((got_mode, got_port), (mode, quic_port), body)
                self.assert_clean_stop(proc)


class StartupLineTest(StartedServiceCase):
    def test_line_shows_local_time_and_the_listen_value_as_given(self):
        # A fixed zone 5:30 ahead of UTC tells local time from UTC.
        offset = datetime.timedelta(hours=5, minutes=30)
        before = utc_now() + offset
        proc = self.start(
            args_for=lambda a: ["-listen", a.replace("127.0.0.1", "localhost")],
            env={"TZ": "ZZZ-05:30"})
        after = utc_now() + offset
        self.assert_single_startup_line(proc, f"localhost:{proc.port}", FALLBACK_MODE)
        stamp = stamp_of(proc.stderr_lines()[0])
        second = datetime.timedelta(seconds=1)
        self.assertGreaterEqual(stamp, before.replace(microsecond=0) - second)
        self.assertLessEqual(stamp, after + second)
        self.assert_clean_stop(proc)

    def test_taken_port_logs_one_error_line_and_exits_one(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            address = "127.0.0.1:%d" % holder.getsockname()[1]
            proc = process.Sidecar(["-listen", address])
            self.addCleanup(proc.close)
            status = proc.wait_exit(timeout=10.0)
        self.assertEqual(status, 1)
        self.assertEqual(proc.stdout(), b"")
        lines = proc.stderr_lines()
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], startup_line_re(address, FALLBACK_MODE))
        self.assertRegex(lines[1], rb"^" + texts.STAMP_RE + rb"\S[^\n]*\n$")


class SignalTest(StartedServiceCase):
    def test_each_stop_signal_ends_with_status_zero(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                if sig == signal.SIGTERM:
                    process.needs(self, "SIGTERM")
                proc = self.start()
                self.assertEqual(wire.health_mode(proc.port)[0], FALLBACK_MODE)
                self.assert_clean_stop(proc, sig)

    def test_second_signal_right_after_the_first(self):
        for first, second in ((signal.SIGINT, signal.SIGINT), (signal.SIGTERM, signal.SIGINT),
                              (signal.SIGINT, signal.SIGTERM)):
            with self.subTest(first=first.name, second=second.name):
                if signal.SIGTERM in (first, second):
                    process.needs(self, "SIGTERM")
                proc = self.start()
                before = proc.stderr()
                # Not yet waited for, so even an exited process is still a
                # zombie and the second signal cannot reach anyone else.
                proc.proc.send_signal(first)
                proc.proc.send_signal(second)
                self.assertEqual(proc.wait_exit(), 0)
                self.assertEqual(proc.stderr(), before)

    def test_signal_as_soon_as_the_port_accepts(self):
        # A supervisor may stop the service the moment it sees the port up;
        # by then the stop handlers must be in place. Repeated because the
        # window, if there is one, is narrow.
        for attempt in range(20):
            proc = self.start()
            status, _ = proc.stop(process.STOP_SIGNAL)
            self.assertEqual(status, 0, f"attempt {attempt}: status {status}")

    def test_sigint_with_half_sent_request_closes_the_client(self):
        proc = self.start()
        with wire.Client(proc.port) as client:
            client.send(b"GET /health HTTP/1.1\r\nHo")
            self.assert_clean_stop(proc, signal.SIGINT)
            self.assertEqual(client.read_until_close(timeout=5.0), b"")


class ProfileTest(StartedServiceCase):
    # (mode argument, native-ready value (None: unset), expected mode)
    CASES = [
        ("native", "1", NATIVE_MODE),
        ("native", None, FALLBACK_MODE),
        ("native", "", FALLBACK_MODE),
        ("native", "0", FALLBACK_MODE),
        ("native", "true", FALLBACK_MODE),
        ("native", " 1", FALLBACK_MODE),
        ("native", "1 ", FALLBACK_MODE),
        (" NATIVE\t", "1", NATIVE_MODE),
        ("fallback", "1", FALLBACK_MODE),
        ("nativ", "1", FALLBACK_MODE),
    ]

    def test_profile_needs_native_mode_and_the_switch_exactly_one(self):
        for mode_arg, ready, expected in self.CASES:
            with self.subTest(mode=mode_arg, ready=ready):
                proc = self.start(extra_args=["-mode", mode_arg],
                                  env={process.NATIVE_READY_VAR: ready})
                self.assert_single_startup_line(proc, f"127.0.0.1:{proc.port}", expected)
                self.assertEqual(wire.health_mode(proc.port)[0], expected)
                self.assert_clean_stop(proc)


if __name__ == "__main__":
    unittest.main()
