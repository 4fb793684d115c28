"""Starting and stopping the binary under test, on Linux and under Wine."""

import os
import resource
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness.wire import Client

REPO_ROOT = Path(__file__).resolve().parents[2]
NATIVE_READY_VAR = "ZOLV_HARROWIND_NATIVE_READY"

# How long a start-up may take on a loaded shared machine before it counts
# as a failure.
START_TIMEOUT = 15.0


# ------------------------------------------------------------ under Wine
#
# tests/windows/blackbox.py runs these suites against the Windows build under
# Wine: SIDECAR_BIN is then a launcher that starts the .exe, and SIDECAR_WINE
# is "1". What a Windows console program under Wine cannot express is left
# out there, and only that; a case that needs it names it with needs().
UNDER_WINE = os.environ.get("SIDECAR_WINE") == "1"
WINE_CANNOT_EXPRESS = {
    "SIGTERM": "Wine cannot deliver SIGTERM as a console event: the signal's default "
               "action ends the Wine process before the program sees anything",
    "non-UTF-8 argument": "a Windows command line is UTF-16 text, which cannot carry "
                          "argument bytes that are not valid UTF-8",
    "open-files limit": "a Windows process has no descriptor limit that its parent can "
                        "lower (RLIMIT_NOFILE is POSIX), and under Wine that limit on the "
                        "Wine process does not reach the program as running out of sockets",
}
# The signal that stops a running service: Wine turns SIGINT into Ctrl+C.
STOP_SIGNAL = signal.SIGINT if UNDER_WINE else signal.SIGTERM


def needs(testcase, what):
    """Skips the running test (or subtest) when the system under test cannot
    express `what`, a key of WINE_CANNOT_EXPRESS."""
    if UNDER_WINE:
        testcase.skipTest(f"under Wine: {WINE_CANNOT_EXPRESS[what]}")


def binary_path():
    configured = os.environ.get("SIDECAR_BIN")
    if configured:
        return os.path.abspath(configured)
    return str(REPO_ROOT / "build" / "zolv-harrowind-sidecar")


def command(args):
    """The command line that runs the binary with `args`: behind the launcher
    named by env SIDECAR_LAUNCH when set (one that refuses io_uring, so that
    the suites run against the epoll engine; it execs the binary, which
    keeps the process's pid)."""
    launcher = os.environ.get("SIDECAR_LAUNCH")
    return [*([launcher] if launcher else []), binary_path(), *args]


def free_port():
    """A loopback port nobody listened on a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def poll_until(predicate, timeout, interval=0.02):
    """Calls predicate until it returns a true value or timeout seconds pass;
    returns the last value it gave."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def child_env(env=None):
    """The test's environment without the native-ready switch (so that the
    caller's shell cannot change a profile), plus `env`; a value of None in
    `env` removes that variable."""
    result = {k: v for k, v in os.environ.items() if k != NATIVE_READY_VAR}
    for name, value in (env or {}).items():
        if value is None:
            result.pop(name, None)
        else:
            result[name] = value
    return result


def run_once(args, env=None, timeout=10.0):
    """Runs the binary to completion (version, help, errors) and returns the
    CompletedProcess with stdout and stderr as bytes. A run that does not end
    in time is killed and raises subprocess.TimeoutExpired."""
    return subprocess.run(
        command(args),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=child_env(env),
        timeout=timeout,
        check=False,
    )


def read_written(f):
    """All a running child has written so far to the file `f` it shares.

    The child writes at the file's one shared offset. Moving that offset
    from here (a seek to the start, then a read) would let a line the child
    writes in between land over the file's first bytes, so the file is read
    at explicit offsets and its offset is left alone."""
    fd, chunks, offset = f.fileno(), [], 0
    while True:
        chunk = os.pread(fd, 1 << 20, offset)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)
        offset += len(chunk)


class StartError(Exception):
    pass


class Sidecar:
    """One running binary. stdout and stderr go to temporary files so they
    can be read while the process runs and never block it."""

    def __init__(self, args, env=None, prefix=()):
        self.args = list(args)
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        # `prefix`: a command that runs the binary (taskset, say); it must
        # exec it, so that the process started is the binary's own.
        self.proc = subprocess.Popen(
            [*prefix, *command(self.args)],
            stdin=subprocess.DEVNULL,
            stdout=self._out,
            stderr=self._err,
            env=child_env(env),
        )
        self.port = None

    def stderr(self):
        return read_written(self._err)

    def stdout(self):
        return read_written(self._out)

    def stderr_lines(self):
        return self.stderr().splitlines(keepends=True)

    def wait_listening(self, port, timeout=START_TIMEOUT):
        """Waits until `port` accepts connections while the process runs."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise StartError(
                    f"exited with {self.proc.returncode} before listening; "
                    f"stderr={self.stderr()!r}"
                )
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
                self.port = port
                return
            except OSError:
                time.sleep(0.02)
        raise StartError(f"port {port} not accepting after {timeout}s; stderr={self.stderr()!r}")

    def wait_exit(self, timeout=10.0):
        """The exit status; raises subprocess.TimeoutExpired if still running."""
        return self.proc.wait(timeout=timeout)

    def stop(self, sig=STOP_SIGNAL, timeout=10.0):
        """Sends `sig` and returns (exit status, stderr bytes)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        status = self.proc.wait(timeout=timeout)
        return status, self.stderr()

    def close(self):
        """Ends the process if it still runs (cleanup path only)."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10.0)
        self._out.close()
        self._err.close()


def listen_args(address, extra=()):
    return ["-listen", address, *extra]


def start_service(extra_args=(), env=None, args_for=None, attempts=3, prefix=()):
    """Starts the binary on a free port and waits until it accepts.

    `args_for(address)` builds the whole argument list for a listen address
    ("127.0.0.1:P"); by default it is `-listen ADDRESS` followed by
    `extra_args`. A start that fails with status 1 (the port was taken in the
    meantime by someone else) is retried on another port."""
    if args_for is None:
        def args_for(address):
            return listen_args(address, extra_args)
    last_error = None
    for _ in range(attempts):
        port = free_port()
        proc = Sidecar(args_for(f"127.0.0.1:{port}"), env=env, prefix=prefix)
        try:
            proc.wait_listening(port)
            return proc
        except StartError as error:
            last_error = error
            status = proc.proc.poll()
            proc.close()
            if status != 1:
                break
    raise StartError(str(last_error))


def raise_open_files(needed):
    """Raises this process's open-files limit towards `needed` (the hard
    limit too, where that is allowed); returns the limit it has."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= needed:
        return soft
    if hard < needed:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
            return needed
        except (ValueError, OSError):
            pass
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(needed, hard), hard))
    return min(needed, hard)


class ServiceCase(unittest.TestCase):
    """One service per test class, started with ARGS and ENV and stopped with
    STOP_SIGNAL at the end: it must end with status 0 having logged nothing
    but its start-up line, whatever the clients did."""

    ARGS = ()
    ENV = None
    PREFIX = ()

    @classmethod
    def setUpClass(cls):
        cls.proc = start_service(extra_args=cls.ARGS, env=cls.ENV, prefix=cls.PREFIX)
        cls.port = cls.proc.port

    @classmethod
    def tearDownClass(cls):
        status, stderr = cls.proc.stop(STOP_SIGNAL)
        cls.proc.close()
        if status != 0 or len(stderr.splitlines()) != 1:
            raise AssertionError(f"service ended with {status}, stderr {stderr!r}")

    def connect(self):
        client = Client(self.port)
        self.addCleanup(client.close)
        return client
