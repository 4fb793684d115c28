#!/usr/bin/env python3
"""Black-box smoke test of the Windows build, run under Wine.

    python3 tests/windows/smoke.py BUILD_DIR

BUILD_DIR holds zolv-harrowind-sidecar.exe and console-helper.exe, as `make
windows` leaves them. Everything runs in a fresh Wine prefix in a temporary
folder with a wineserver of its own, which is stopped and removed at the end,
also when the run is interrupted. Only loopback addresses are used.

Under Wine the program is about ten times slower than natively and Wine itself
starts slowly on a busy machine, so every wait is generous and bounded, and no
duration is asserted. System error texts are never compared: Wine lacks some.
"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

VERSION = "0.3.0D-unified-node-shell-role-orchestrator"
USAGE = (
    b"Usage of zolv-harrowind-sidecar:\n"
    b"  -listen string\n"
    b'    \tloopback health/control address (default "127.0.0.1:8794")\n'
    b"  -mode string\n"
    b'    \tfallback or native (default "fallback")\n'
    b"  -quic-port int\n"
    b"    \treserved native QUIC port (default 45678)\n"
)
FALLBACK_NOTE = (
    "Harrowind Sidecar coordinator is installed; Waystride uses certificate-pinned "
    "HTTPS_TLS_RANGE until an audited native WebRTC/QUIC backend is enabled."
)
IDENTITY = (
    '{"ok":true,"service":"ZOLV Harrowind Varesk Sidecar","version":"%s"}\n' % VERSION
).encode()

START_TIMEOUT = 90  # until /health answers
EXIT_TIMEOUT = 60  # until a process ends after being told to
CONSOLE_EVENTS = {"ctrl-c": 0, "ctrl-break": 1, "close": 2, "logoff": 5, "shutdown": 6}

# Lines Wine's own debug channels add to a program's standard error.
WINE_DEBUG_LINE = re.compile(rb"^[0-9a-f]{4}:(?:trace|fixme|err|warn):")
# What Wine prints (with fixme+console) when its default console handling ends
# a process: seen only when no handler of the program took the event.
DEFAULT_HANDLING = b"default_ctrl_handler"
LOG_PREFIX = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")

wine = None  # the Wine session of this run, set in main()


class WineSession:
    """A private Wine prefix with its own persistent wineserver."""

    def __init__(self, build_dir):
        self.sidecar = os.path.abspath(os.path.join(build_dir, "zolv-harrowind-sidecar.exe"))
        self.helper = os.path.abspath(os.path.join(build_dir, "console-helper.exe"))
        for exe in (self.sidecar, self.helper):
            if not os.path.isfile(exe):
                raise SystemExit(f"smoke.py: {exe} not found (run `make windows` first)")
        self.root = tempfile.mkdtemp(prefix="sidecar-wine-")
        self.env = {
            k: v
            for k, v in os.environ.items()
            if not k.startswith("WINE")
            and k not in ("DISPLAY", "WAYLAND_DISPLAY", "ZOLV_HARROWIND_NATIVE_READY")
        }
        self.env.update(
            WINEPREFIX=os.path.join(self.root, "prefix"),
            WINEDEBUG="-all",
            # No Mono or Gecko installers on first start: the program needs neither.
            WINEDLLOVERRIDES="mscoree,mshtml=",
            # Wine turns the Unix command line and environment into UTF-16 by the locale.
            LC_ALL="C.UTF-8",
        )
        self.processes = []

    def start(self):
        os.mkdir(self.env["WINEPREFIX"])  # the server starts in it
        # The server and the prefix's services outlive the commands that start
        # them and inherit their output: a file, not a pipe whose end would
        # never come.
        log_path = os.path.join(self.root, "wineboot.log")
        with open(log_path, "wb") as log:
            subprocess.run(["wineserver", "-p"], env=self.env, check=True, timeout=60,
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            boot = subprocess.run(["wine", "wineboot", "--init"], env=self.env, cwd=self.root,
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=240)
        if boot.returncode != 0:
            with open(log_path, "rb") as log:
                raise RuntimeError(f"wineboot failed ({boot.returncode}): {log.read()[-2000:]!r}")

    def stop(self):
        for proc in self.processes:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=30)
        for flag in ("-k", "-w"):  # end every process of the prefix, then wait for the server
            try:
                subprocess.run(["wineserver", flag], env=self.env, timeout=60,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    def windows_path(self, unix_path):
        return "Z:" + unix_path.replace("/", "\\")

    def environment(self, extra=None, debug="-all"):
        env = dict(self.env, WINEDEBUG=debug)
        env.update(extra or {})
        return env

    def run(self, exe, args, *, stdin=b"", extra_env=None, debug="-all"):
        return subprocess.run(
            ["wine", exe, *args], input=stdin, capture_output=True, cwd=self.root,
            env=self.environment(extra_env, debug), timeout=EXIT_TIMEOUT,
        )

    def popen(self, exe, args, *, extra_env=None, debug="-all"):
        proc = subprocess.Popen(
            ["wine", exe, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, cwd=self.root, env=self.environment(extra_env, debug),
        )
        self.processes.append(proc)
        return proc

    def console_event(self, image, code):
        """Delivers a console event to the one process with that image name;
        retries while the process is not there yet."""
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            done = self.run(self.helper, ["event", image, str(code)])
            if done.returncode == 0 or time.monotonic() > deadline:
                return done
            time.sleep(0.2)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def program_lines(stderr):
    """The program's own lines, without those of Wine's debug channels."""
    return [line for line in stderr.splitlines(keepends=True) if not WINE_DEBUG_LINE.match(line)]


def listening_line(address, mode="FALLBACK_COORDINATOR"):
    return (f"ZOLV Harrowind Sidecar {VERSION} listening on http://{address} mode={mode}\n").encode()


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, body=body)
        reply = conn.getresponse()
        return reply.status, reply.headers, reply.read()
    finally:
        conn.close()


class Sidecar:
    """The sidecar serving on a free loopback port, stopped by a console event.

    Wine's console fixme channel stays on for it, so that a stop taken by
    Wine's default handling instead of the program's handler shows in its
    standard error. A sidecar a failed test leaves running is ended, so the
    next test finds only its own."""

    def __init__(self, test, args=(), extra_env=None):
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.proc = wine.popen(wine.sidecar, ["-listen", self.address, *args],
                               extra_env=extra_env, debug="-all,fixme+console")
        test.addCleanup(self.end)

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate(timeout=EXIT_TIMEOUT)

    def wait_ready(self, test):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                test.fail(f"sidecar ended early with {self.proc.returncode}: "
                          f"{self.proc.stderr.read()!r}")
            try:
                if request(self.port, "GET", "/health")[0] == 200:
                    return
            except (OSError, http.client.HTTPException):
                pass
            time.sleep(0.1)
        test.fail(f"no answer on {self.address} within {START_TIMEOUT} s")

    def interrupt_unix(self, test):
        """Ctrl+C the way Wine gets it from Unix: SIGINT to the Wine process
        of the program (the wine launcher execs into it, so it is our child)."""
        with open(f"/proc/{self.proc.pid}/cmdline", "rb") as f:
            test.assertIn(b"zolv-harrowind-sidecar.exe", f.read())
        self.proc.send_signal(signal.SIGINT)

    def finish(self):
        out, err = self.proc.communicate(timeout=EXIT_TIMEOUT)
        return self.proc.returncode, out, err

    def assert_stopped_cleanly(self, test):
        status, out, err = self.finish()
        test.assertNotIn(DEFAULT_HANDLING, err, "Wine's default handling ended the process")
        test.assertEqual(status, 0)
        test.assertEqual(out, b"")
        lines = program_lines(err)
        test.assertEqual(len(lines), 1, lines)
        test.assertRegex(lines[0], LOG_PREFIX)
        test.assertEqual(LOG_PREFIX.sub(b"", lines[0]), listening_line(self.address))


class Build(unittest.TestCase):
    def test_only_system_dlls_and_no_window_libraries(self):
        # Statically linked: no MinGW runtime DLL has to sit beside the .exe.
        # And neither user32 nor gdi32, not even through shell32: Windows stops
        # sending the logoff and shutdown console events to a process that
        # has loaded them.
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", wine.sidecar],
                              capture_output=True, check=True, timeout=60).stdout.decode()
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
        self.assertIn("kernel32.dll", dlls)
        self.assertEqual([d for d in dlls if d.startswith("lib")], [])
        self.assertEqual(dlls & {"user32.dll", "gdi32.dll", "shell32.dll"}, set())
        self.assertIn("(Windows CUI)", dump)


class CommandLine(unittest.TestCase):
    def test_exits_with_exact_bytes(self):
        cases = [
            (["version"], 0, f"{VERSION}\n".encode(), b""),
            (["-h"], 0, b"", USAGE),
            (["--help"], 0, b"", USAGE),
            (["-x"], 2, b"", b"flag provided but not defined: -x\n" + USAGE),
            # Read from the wide command line: a narrow one would lose the letter.
            (["-\u00fc"], 2, b"", "flag provided but not defined: -\u00fc\n".encode() + USAGE),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                done = wine.run(wine.sidecar, args)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (status, out, err))

    def test_arguments_split_as_command_line_to_argv_w(self):
        # Whole command lines; CommandLineToArgvW, called in the helper, says
        # what the value of -listen must be. No value holds a colon, so the
        # sidecar echoes it and stops without a name lookup.
        suffixes = [
            ' -listen "a b"',
            " \t-listen\ta\\b\\\\c  ",
            ' -listen a\\"b',
            ' -listen "a\\\\" x',
            ' -listen "a""b c"',
            ' -listen """a"""',
            " -listen \u00e4\u20ac\U0001F600",
            # The quoted program name ends at its closing quote.
            '-listen "no blank"',
        ]
        program = '"' + wine.windows_path(wine.sidecar) + '"'
        for suffix in suffixes:
            line = program + suffix
            with self.subTest(line=line):
                oracle = wine.run(wine.helper, ["argv"], stdin=line.encode())
                self.assertEqual(oracle.returncode, 0, oracle.stderr)
                args = oracle.stdout.decode().split("\0")[:-1]
                self.assertEqual(args[1], "-listen", args)
                done = wine.run(wine.helper, ["spawn", wine.windows_path(wine.sidecar)],
                                stdin=line.encode())
                lines = program_lines(done.stderr)
                self.assertEqual((done.returncode, len(lines)), (1, 2), done)
                self.assertEqual(LOG_PREFIX.sub(b"", lines[0]), listening_line(args[2]))

    def test_blank_command_line_runs_with_defaults(self):
        # The default address is held here, so the sidecar cannot serve on it
        # (nor disturb anyone else using it): it announces the defaults and
        # stops with status 1.
        holder = socket.socket()
        try:
            try:
                holder.bind(("127.0.0.1", 8794))
                holder.listen()
            except OSError:
                pass  # someone else holds it, which does as well
            done = wine.run(wine.helper, ["spawn", wine.windows_path(wine.sidecar)],
                            stdin=b" \t  ")
        finally:
            holder.close()
        lines = program_lines(done.stderr)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(len(lines), 2, lines)
        self.assertEqual(LOG_PREFIX.sub(b"", lines[0]), listening_line("127.0.0.1:8794"))
        self.assertTrue(LOG_PREFIX.sub(b"", lines[1]).startswith(b"listen tcp 127.0.0.1:8794: bind: "))


class Service(unittest.TestCase):
    def check_health(self, port, expected):
        status, headers, body = request(port, "GET", "/health")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")
        self.assertEqual(headers["Cache-Control"], "no-store")
        self.assertTrue(body.endswith(b"}\n"), body)
        self.assertNotIn(b"\r", body)
        report = json.loads(body)
        self.assertRegex(report.pop("started_at"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
        self.assertEqual(report, expected)

    def test_fallback_reports_then_ctrl_c(self):
        sidecar = Sidecar(self)
        sidecar.wait_ready(self)
        self.check_health(sidecar.port, {
            "fallback_only": True, "mode": "FALLBACK_COORDINATOR", "nat_type": "UNKNOWN",
            "native_ready": False, "note": FALLBACK_NOTE, "ok": True, "quic_port": 45678,
            "selected_candidate": "", "transports": ["HTTPS_TLS_RANGE"], "version": VERSION,
        })
        status, headers, body = request(sidecar.port, "GET", "/any/where?x=1")
        self.assertEqual((status, headers["Content-Type"], body),
                         (200, "application/json; charset=utf-8", IDENTITY))
        status, headers, body = request(sidecar.port, "POST", "/health", body=b"{}")
        self.assertEqual((status, body), (405, b"GET required\n"))

        # One connection used again and again: from the third request on it
        # waits in a read of its own, which a sweep cancels after 2-4 idle
        # seconds (an overlapped read cancelled under the hood on Windows).
        conn = http.client.HTTPConnection("127.0.0.1", sidecar.port, timeout=30)
        try:
            for pause in (0, 0, 0, 4.5, 0):
                time.sleep(pause)
                conn.request("GET", "/")
                reply = conn.getresponse()
                self.assertEqual((reply.status, reply.read()), (200, IDENTITY))
        finally:
            conn.close()

        # The port is the sidecar's alone: a second one cannot bind it.
        second = wine.run(wine.sidecar, ["-listen", sidecar.address])
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertTrue(LOG_PREFIX.sub(b"", program_lines(second.stderr)[-1]).startswith(
            f"listen tcp {sidecar.address}: bind: ".encode()))
        self.assertEqual(request(sidecar.port, "GET", "/health")[0], 200)

        sidecar.interrupt_unix(self)
        sidecar.assert_stopped_cleanly(self)

    def test_native_report_then_ctrl_break(self):
        sidecar = Sidecar(self, ["-mode", "native", "-quic-port", "0x1f"],
                          extra_env={"ZOLV_HARROWIND_NATIVE_READY": "1"})
        sidecar.wait_ready(self)
        self.check_health(sidecar.port, {
            "fallback_only": False, "mode": "NATIVE_WEBRTC_QUIC", "nat_type": "UNKNOWN",
            "native_ready": True, "note": "Audited native WebRTC/QUIC backend is enabled.",
            "ok": True, "quic_port": 31, "selected_candidate": "",
            "transports": ["WEBRTC_QUIC", "DIRECT_QUIC", "WEBRTC_DATACHANNEL", "HTTPS_TLS_RANGE"],
            "version": VERSION,
        })
        done = wine.console_event("zolv-harrowind-sidecar.exe", CONSOLE_EVENTS["ctrl-break"])
        self.assertEqual(done.returncode, 0, done.stderr)
        status, _, err = sidecar.finish()
        self.assertNotIn(DEFAULT_HANDLING, err)
        self.assertEqual(status, 0)
        self.assertEqual(LOG_PREFIX.sub(b"", program_lines(err)[0]),
                         listening_line(sidecar.address, "NATIVE_WEBRTC_QUIC"))

    def test_termination_events_end_with_status_0(self):
        for name in ("close", "logoff", "shutdown"):
            with self.subTest(event=name):
                sidecar = Sidecar(self)
                sidecar.wait_ready(self)
                done = wine.console_event("zolv-harrowind-sidecar.exe", CONSOLE_EVENTS[name])
                self.assertEqual(done.returncode, 0, done.stderr)
                sidecar.assert_stopped_cleanly(self)

    def test_port_already_taken(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            address = "127.0.0.1:%d" % holder.getsockname()[1]
            done = wine.run(wine.sidecar, ["-listen", address])
        lines = [LOG_PREFIX.sub(b"", line) for line in program_lines(done.stderr)]
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, b"")
        self.assertEqual(len(lines), 2, lines)
        self.assertEqual(lines[0], listening_line(address))
        self.assertTrue(lines[1].startswith(f"listen tcp {address}: bind: ".encode()), lines[1])
        self.assertTrue(lines[1].endswith(b"\n") and not lines[1].endswith(b"\r\n"))


class WineItself(unittest.TestCase):
    def test_default_console_handling_is_visible(self):
        # The stop tests above rely on Wine reporting its default handling:
        # a program without a handler of its own must show it.
        idle = os.path.join(wine.root, "idle-target.exe")
        shutil.copyfile(wine.helper, idle)
        proc = wine.popen(idle, ["idle"], debug="-all,fixme+console")
        done = wine.console_event("idle-target.exe", CONSOLE_EVENTS["ctrl-c"])
        self.assertEqual(done.returncode, 0, done.stderr)
        _, err = proc.communicate(timeout=EXIT_TIMEOUT)
        self.assertIn(DEFAULT_HANDLING, err)


def main():
    global wine
    if len(sys.argv) < 2:
        raise SystemExit("usage: smoke.py BUILD_DIR [unittest options]")
    # An interrupted or terminated run still stops its wineserver and removes
    # its prefix: the signal becomes an exception that unwinds to `finally`.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, frame: sys.exit(128 + number))
    started = time.monotonic()
    wine = WineSession(sys.argv[1])
    try:
        wine.start()
        program = unittest.main(argv=[sys.argv[0], *sys.argv[2:]], exit=False, verbosity=2)
        ok = program.result.wasSuccessful()
    finally:
        wine.stop()
    print(f"wine smoke: {time.monotonic() - started:.0f} s in all", file=sys.stderr)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
