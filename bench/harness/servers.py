"""The servers the bench measures, each a process on a port of its own,
pinned to the server core: the sidecar (on io_uring, and on its epoll
engine), floor-server, nginx and h2o."""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from harness import BENCH_DIR
from harness.net import HOST, free_port, get, raw_reply, wait_until_listening
from harness.procs import child_pids, log, on_server_core, read_text, start_ticks

# The peers' connection limit outside the idle-connection part: nginx sets up
# its connection table for this many at start, so a larger value would only
# inflate its RSS at rest.
DEFAULT_MAX_CONNECTIONS = 10000 + 1024


class Server:
    """One server process on a port of its own, pinned to the server core."""

    name = ""

    def __init__(self, workdir, pinned):
        self.workdir = workdir
        self.pinned = pinned
        self.proc = None
        self.port = None
        self.log = None

    def command(self, port):
        raise NotImplementedError

    def prepare(self, port):
        """Writes whatever configuration the command needs."""

    def start(self, timeout=10):
        """Starts the server; returns the seconds from spawn to the first
        successful connect()."""
        self.port = free_port()
        self.prepare(self.port)
        self.log = open(os.path.join(self.workdir, f"{self.name}.log"), "ab")
        argv = self.command(self.port)
        with on_server_core(self.pinned):
            # Popen returns once the child has exec'd, by which time a quick
            # server may already listen: the clock starts before the spawn.
            spawned = time.perf_counter()
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                         stderr=self.log)
        return wait_until_listening(self.port, self.proc, timeout, spawned)

    def pids(self):
        """The processes whose CPU time and memory count for this server."""
        return [self.proc.pid]

    def stop(self):
        if self.proc is None:
            return
        # Helpers the server spawned (nginx workers, h2o's crash reporter)
        # normally leave with it; a straggler is ended by its own PID, and
        # only while that PID still names the same process.
        children = [(pid, start_ticks(pid)) for pid in child_pids(self.proc.pid)]
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        deadline = time.monotonic() + 3
        for pid, started in children:
            while start_ticks(pid) == started and time.monotonic() < deadline:
                time.sleep(0.02)
            if start_ticks(pid) == started:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
        self.proc = None
        self.log.close()


IO_URING_SWITCH = "/proc/sys/kernel/io_uring_disabled"


class RefusedBySwitch:
    """Puts the sidecar on its epoll engine the way a host that disables
    io_uring does: the kernel's own switch refuses every new ring (2) while
    the sidecar starts and its serving threads choose their engine, and is
    set back to what it was as soon as one of them has answered. The
    sidecar itself then starts and serves exactly as it would on such a
    host, with nothing in front of it. The switch is machine-wide, so other
    programs cannot set up a ring during those few milliseconds either.
    Needs root and a kernel with the switch; see `epoll_way`."""

    name = "kernel.io_uring_disabled"

    def __init__(self, path=IO_URING_SWITCH):
        self.path = path

    def prefix(self):
        return []

    @contextlib.contextmanager
    def starting(self):
        with open(self.path) as f:
            before = f.read().strip()
        with open(self.path, "w") as f:
            f.write("2")
        try:
            yield
        finally:
            with open(self.path, "w") as f:
                f.write(before)


class RefusedByLauncher:
    """Puts the sidecar on its epoll engine behind the tests' no-uring,
    which refuses io_uring with a system-call filter the way container
    runtimes do. The launcher's own exec then counts in the start-up, and
    the filter runs on every system call."""

    name = "no-uring"

    def __init__(self, launcher):
        self.launcher = launcher

    def prefix(self):
        return [self.launcher]

    @contextlib.contextmanager
    def starting(self):
        yield


def epoll_way(choice, launcher, switch=IO_URING_SWITCH):
    """How `sidecar epoll` is kept off io_uring: `choice` "switch" or
    "launcher", or "auto": the kernel's switch where this process may turn
    it and it lets every program use io_uring now, else the launcher.
    Returns (way or None, why not)."""
    switch_usable = os.access(switch, os.W_OK) and read_text(switch).strip() == "0"
    launcher_usable = launcher is not None and os.access(launcher, os.X_OK)
    if choice in ("auto", "switch") and switch_usable:
        return RefusedBySwitch(switch), None
    if choice == "switch":
        return None, f"{switch} is not 0 or cannot be written here"
    if launcher_usable:
        return RefusedByLauncher(launcher), None
    return None, f"no {launcher}"


def engine_of(pid):
    """The engine a running sidecar serves with, told by the descriptors it
    holds: "io_uring", "epoll", or None when neither is there."""
    targets = set()
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None
    for name in names:
        with contextlib.suppress(OSError):
            targets.add(os.readlink(f"/proc/{pid}/fd/{name}"))
    if "anon_inode:[io_uring]" in targets:
        return "io_uring"
    if "anon_inode:[eventpoll]" in targets:
        return "epoll"
    return None


class Sidecar(Server):
    """The sidecar with the engine it picks itself (io_uring where the
    kernel allows it), or, with `epoll_by` (a RefusedBySwitch or a
    RefusedByLauncher), on its epoll engine."""

    warned = set()  # engines the io_uring column was found on, each named once

    def __init__(self, workdir, pinned, binary, epoll_by=None):
        super().__init__(workdir, pinned)
        self.binary = binary
        self.epoll_by = epoll_by
        self.name = "sidecar epoll" if epoll_by else "sidecar"
        self.engine = None  # what it served with at its last start

    def command(self, port):
        return [*(self.epoll_by.prefix() if self.epoll_by else []), self.binary, "-listen",
                f"{HOST}:{port}"]

    def start(self, timeout=10):
        try:
            with self.epoll_by.starting() if self.epoll_by else contextlib.nullcontext():
                seconds = super().start(timeout)
                # Once a reply has come, every serving thread has chosen its
                # engine (they choose together, before any of them serves).
                get(self.port, "/health")
            engine = self.engine = engine_of(self.proc.pid)
            if self.epoll_by and engine != "epoll":
                raise RuntimeError(f"{self.name} serves with {engine}, not with the epoll engine")
        except BaseException:
            self.stop()
            raise
        if not self.epoll_by and engine != "io_uring" and engine not in Sidecar.warned:
            Sidecar.warned.add(engine)
            log(f"warning: {self.name} serves with {engine}: this kernel refuses it io_uring")
        return seconds




def write_config(template, directory, fields):
    """Fills the @FIELD@s of `template` (a file in bench/) and writes it to
    `directory` under its name without ".in"; returns the path written."""
    with open(os.path.join(BENCH_DIR, template)) as f:
        text = f.read()
    for key, value in fields.items():
        text = text.replace(f"@{key}@", str(value))
    leftover = re.search(r"@[A-Z_]+@", text)
    if leftover:
        raise RuntimeError(f"{template}: no value for {leftover.group(0)}")
    path = os.path.join(directory, template.removesuffix(".in"))
    with open(path, "w") as f:
        f.write(text)
    return path


def nginx_string(body):
    """The body as the inside of a single-quoted nginx string. nginx has no
    escape for '$' (it starts a variable), so the rare characters nginx would
    read specially become '_': the size, not the text, is what must match."""
    text = body.decode("utf-8")
    for special in ("$", "'", "\\"):
        text = text.replace(special, "_")
    return text.replace("\n", "\\n")


class Nginx(Server):
    name = "nginx"
    program = "nginx"
    version_command = ["nginx", "-v"]

    def __init__(self, workdir, pinned, bodies, master_process=True,
                 max_connections=DEFAULT_MAX_CONNECTIONS):
        super().__init__(workdir, pinned)
        self.bodies = bodies
        self.max_connections = max_connections
        # Off only for the profiler, which follows one process.
        self.master_process = master_process

    def prepare(self, port):
        self.dir = tempfile.mkdtemp(prefix="nginx-", dir=self.workdir)
        self.conf = write_config("nginx.conf.in", self.dir, {
            "USER_LINE": "user root root;" if os.geteuid() == 0 else "",
            "MASTER_PROCESS": "on" if self.master_process else "off",
            "DIR": self.dir,
            "PORT": port,
            "MAX_FILES": self.max_connections + 512,
            "MAX_CONNECTIONS": self.max_connections,
            "HEALTH_BODY": nginx_string(self.bodies["/health"]),
            "IDENTITY_BODY": nginx_string(self.bodies["/"]),
        })

    def command(self, port):
        return ["nginx", "-p", self.dir, "-c", self.conf, "-e", os.path.join(self.dir, "error.log")]

    def pids(self):
        # Master and worker: the master is small but is part of what nginx costs.
        return [self.proc.pid] + child_pids(self.proc.pid)


class H2o(Server):
    name = "h2o"
    program = "h2o"
    version_command = ["h2o", "--version"]
    # Why it may be missing: `make bench` installs each peer's package on its
    # own and goes on without the ones it cannot install.
    missing_note = "Debian 13 has no h2o package"

    def __init__(self, workdir, pinned, bodies, max_connections=DEFAULT_MAX_CONNECTIONS):
        super().__init__(workdir, pinned)
        self.bodies = bodies
        self.max_connections = max_connections

    def prepare(self, port):
        self.dir = tempfile.mkdtemp(prefix="h2o-", dir=self.workdir)
        for file_name, path in (("health.json", "/health"), ("identity.json", "/")):
            with open(os.path.join(self.dir, file_name), "wb") as f:
                f.write(self.bodies[path])
        self.conf = write_config("h2o.conf.in", self.dir, {
            "USER_LINE": "user: root" if os.geteuid() == 0 else "",
            "DIR": self.dir,
            "PORT": port,
            "MAX_CONNECTIONS": self.max_connections,
        })

    def command(self, port):
        return ["h2o", "-c", self.conf]

    # pids(): h2o serves from its one process; the perl crash reporter it
    # spawns only waits on a pipe and is not counted.


class FloorServer(Server):
    """bench/floor_server.cpp: the same fixed replies as the sidecar's, with
    each engine's system calls and nothing else, for each keep-alive
    connection (or, `closing`, one request per connection). `replies` maps
    each target to the file of its raw reply."""

    def __init__(self, workdir, pinned, binary, engine, replies, closing=False):
        super().__init__(workdir, pinned)
        self.binary = binary
        self.engine = engine
        self.replies = replies
        self.closing = closing
        self.name = f"floor-server {engine}"

    def command(self, port):
        return [self.binary, self.engine, "close" if self.closing else "keep-alive", str(port),
                *(f"{target}={path}" for target, path in self.replies.items())]


def write_floor_replies(port, paths, directory):
    """The raw replies of the server on `port` to GET each path, written to
    files in `directory`: the replies floor-server sends."""
    files = {}
    for n, path in enumerate(paths):
        files[path] = os.path.join(directory, f"floor-reply-{n}")
        with open(files[path], "wb") as f:
            f.write(raw_reply(port, path))
    return files


# The servers the sidecar is measured against, in the table's order.
PEERS = (Nginx, H2o)


def installed_peers(which=shutil.which):
    """The peer classes whose program is installed, and a line for each one
    left out saying why."""
    found, left_out = [], []
    for peer in PEERS:
        if which(peer.program):
            found.append(peer)
        else:
            note = getattr(peer, "missing_note", "")
            left_out.append(f"{peer.name}: `{peer.program}` is not installed"
                            + (f" ({note})" if note else ""))
    return found, left_out




class BehindLauncher:
    """A peer started the way `sidecar epoll` is, behind the launcher that
    refuses io_uring: the launcher's own start (one more exec) then counts
    for both."""

    def __init__(self, server, launcher):
        self.server = server
        command = server.command
        server.command = lambda port: [launcher, shutil.which(command(port)[0]) or command(port)[0],
                                       *command(port)[1:]]

    def __getattr__(self, name):
        return getattr(self.server, name)


