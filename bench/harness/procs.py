"""Cores, processes and what /proc says about them."""

import contextlib
import os
import platform
import resource
import signal
import sys
import time

SERVER_CORE = 0
CLIENT_CORE = 1
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

STARTED = time.monotonic()


def log(message):
    print(f"[{time.monotonic() - STARTED:5.0f} s] {message}", file=sys.stderr, flush=True)


def pinning_possible():
    return hasattr(os, "sched_setaffinity") and {SERVER_CORE, CLIENT_CORE} <= os.sched_getaffinity(0)


def pin_to_client_core():
    """Puts this process (and so every load generator it starts) on the
    clients' core; returns False, with a warning, where it cannot."""
    if pinning_possible():
        os.sched_setaffinity(0, {CLIENT_CORE})
        return True
    log("warning: fewer than two usable cores; server and clients are not pinned")
    return False


@contextlib.contextmanager
def on_server_core(pinned):
    """Runs the block on the server's core, so that a process spawned in it
    inherits that core; without preexec_fn the spawn stays a cheap vfork,
    which keeps the start-up timings honest."""
    if not pinned:
        yield
        return
    os.sched_setaffinity(0, {SERVER_CORE})
    try:
        yield
    finally:
        os.sched_setaffinity(0, {CLIENT_CORE})


def stat_fields(text):
    """The fields of /proc/PID/stat after the command name, which may hold
    spaces and parentheses: counted from the last ')', so that [0] is
    field 3 (the state)."""
    return text[text.rindex(")") + 2:].split()


def stat_cpu_ticks(text, user_only=False):
    """utime + stime (fields 14 and 15), or utime alone, from the text of
    /proc/PID/stat."""
    fields = stat_fields(text)
    return int(fields[11]) + (0 if user_only else int(fields[12]))


def cpu_seconds(pids, user_only=False):
    """utime + stime (or utime alone) of the processes (all their threads),
    in seconds."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                total += stat_cpu_ticks(f.read(), user_only)
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total / CLOCK_TICKS


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
                        break
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total


def child_pids(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        return []


def start_ticks(pid):
    """When the process started (field 22 of /proc/PID/stat), which tells it
    from a later process given the same PID; None once it has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    fields = stat_fields(text)
    return None if fields[0] in ("Z", "X") else int(fields[19])


def raise_open_files_limit(needed=0):
    """Raises this process's open-file limit, which every server and client
    it starts inherits: the soft limit to the hard one, and both to `needed`
    where the hard limit is lower and this process may raise it (root, up
    to fs.nr_open). Returns the soft limit now in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > 1 << 20:
        hard = 1 << 20
    if hard < needed:
        with contextlib.suppress(ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
            return needed
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def end_on_stop_signals():
    """Makes a stop by SIGTERM or SIGHUP go through the same cleanup as
    Ctrl-C: the servers are stopped, and the io_uring switch is set back."""
    for stop in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stop, lambda number, frame: sys.exit(128 + number))


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def load_average():
    return " ".join(read_text("/proc/loadavg").split()[:3])


def processor(cpuinfo=None):
    """The processor's model name, from /proc/cpuinfo."""
    text = read_text("/proc/cpuinfo") if cpuinfo is None else cpuinfo
    for line in text.splitlines():
        key, _, value = line.partition(":")
        if key.strip() in ("model name", "Processor", "cpu model"):
            return value.strip()
    return platform.machine() or "?"


def machine():
    """What a result depends on: the cores, the processor and the kernel."""
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return {
        "host": platform.node(),
        "cores": os.cpu_count(),
        "usable cores": usable,
        "processor": processor(),
        "kernel": f"{platform.system()} {platform.release()} {platform.version()}",
        "memory MiB": os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") >> 20,
    }


def context_switches(pids):
    """The voluntary context switches of the processes, all their threads:
    each time one of them waited for something."""
    total = 0
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            for line in read_text(f"/proc/{pid}/task/{task}/status").splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    total += int(line.split()[1])
    return total
