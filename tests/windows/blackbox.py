#!/usr/bin/env python3
"""The black-box suites (tests/blackbox/test_*.py) against the Windows build,
run under Wine.

    python3 tests/windows/blackbox.py BUILD_DIR [SUITE ...]

BUILD_DIR holds zolv-harrowind-sidecar.exe as `make windows` leaves it.
SUITE names a file of tests/blackbox (test_cli.py, or test_cli.SignalTest
and the like to run part of it); by default every suite runs, one after the
other, each in a process of its own as ctest runs them on Linux.

The prefix and its wineserver are those of the smoke test (smoke.py's
WineSession: private, persistent for the run, stopped and removed at the end
also when the run is interrupted). The suites start the program through a
small launcher script that `exec`s Wine on the .exe in that prefix: the
process the suites start is then the program's own Wine process, so the
SIGINT they send it reaches Wine, which delivers it as Ctrl+C. The launcher
is SIDECAR_BIN; SIDECAR_WINE=1 tells the suites what Wine cannot express
(the table in tests/harness/process.py). The suites find the harness
there with tests/ on PYTHONPATH, as tests/run_suite.py puts it on theirs
under ctest.
"""

import os
import shlex
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BLACKBOX = os.path.join(HERE, "..", "blackbox")
TESTS = os.path.join(HERE, "..")
sys.path.insert(0, HERE)

import smoke  # noqa: E402  (the Wine prefix and its server)

# A suite that has not ended after this long counts as failed (as ctest's
# TIMEOUT does on Linux).
SUITE_TIMEOUT = 600


def write_launcher(session, path):
    """A shell script that runs the sidecar under Wine in `session`'s prefix
    with the arguments it is given, Wine's own messages off, and the
    process id kept (exec)."""
    settings = "".join(
        f"export {name}={shlex.quote(session.env[name])}\n"
        for name in ("WINEPREFIX", "WINEDLLOVERRIDES", "LC_ALL"))
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                "# The sidecar's Windows build under Wine (tests/windows/blackbox.py).\n"
                + settings
                + "export WINEDEBUG=-all\n"
                "unset DISPLAY WAYLAND_DISPLAY\n"
                f"exec wine {shlex.quote(session.sidecar)} \"$@\"\n")
    os.chmod(path, 0o755)


def suites(names):
    if names:
        return names
    return sorted(n for n in os.listdir(BLACKBOX) if n.startswith("test_") and n.endswith(".py"))


def run_suite(name, env):
    """Runs one suite (a file, or file.Class[.test]); returns its status."""
    module = name[:-3] if name.endswith(".py") else name
    started = time.monotonic()
    print(f"--- {module} under Wine", file=sys.stderr, flush=True)
    try:
        done = subprocess.run([sys.executable, "-m", "unittest", "-v", module], cwd=BLACKBOX,
                              env=env, stdin=subprocess.DEVNULL, timeout=SUITE_TIMEOUT)
        status = done.returncode
    except subprocess.TimeoutExpired:
        print(f"{module}: not done after {SUITE_TIMEOUT} s", file=sys.stderr)
        status = 1
    print(f"--- {module}: {'ok' if status == 0 else 'FAILED'} in "
          f"{time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)
    return status


def main():
    if len(sys.argv) < 2:
        raise SystemExit("usage: blackbox.py BUILD_DIR [SUITE ...]")
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, frame: sys.exit(128 + number))
    started = time.monotonic()
    session = smoke.WineSession(sys.argv[1])
    failed = []
    try:
        session.start()
        launcher = os.path.join(session.root, "zolv-harrowind-sidecar")
        write_launcher(session, launcher)
        python_path = os.pathsep.join(filter(None, [os.path.abspath(TESTS),
                                                    os.environ.get("PYTHONPATH")]))
        env = dict(os.environ, SIDECAR_BIN=launcher, SIDECAR_WINE="1", PYTHONPATH=python_path)
        for name in suites(sys.argv[2:]):
            if run_suite(name, env) != 0:
                failed.append(name)
    finally:
        session.stop()
    print(f"wine black-box suites: {time.monotonic() - started:.0f} s in all"
          + (f"; FAILED: {' '.join(failed)}" if failed else ""), file=sys.stderr)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
