"""The samples of a run, by round, and the parts of a run that take them:
throughput, the flood beside pollers, idle connections and start-up."""

import dataclasses
import statistics
import time

from harness.loads import PIPELINE_DEPTH, ab, fairness, probe_p99, wrk
from harness.net import close_all, get, open_idle_connections, still_connected
from harness.procs import log, rss_kib

KEEPALIVE_CONNECTIONS = (1, 50, 256)
SETTLE_SECONDS = 0.3  # pause before each start-up sample
PATHS = ("/health", "/")
PIPELINE_CONNECTIONS = 50
# After the idle connections close, a server has this long to give their
# memory back: the wait ends sooner once its RSS is within RSS_BACK_SLACK of
# where it stood before them (or RSS_BACK_SLACK_KIB, the larger).
RSS_BACK_SECONDS = 10
RSS_BACK_SLACK = 0.10
RSS_BACK_SLACK_KIB = 256
# The units whose larger value is the better one; the other ratios take the
# smallest of the anchors as the best. "cpu" has no ratio.
HIGHER_IS_BETTER = {"rps"}


# nginx starts closing kept connections as soon as fewer than a sixteenth of
# its connection table is free: the peers are allowed this many more than
# the idle connections, and the probe.
def peer_connection_limit(idle):
    return idle + idle // 15 + 128


# What every server and this process may hold open with `idle` connections:
# nginx's limit is its table and 512 descriptors more (bench/nginx.conf.in).
def files_needed(idle):
    return peer_connection_limit(idle) + 512


def idle_connections_within(files):
    """The most idle connections, in thousands, that an open-file limit of
    `files` allows."""
    count = files // 1000 * 1000
    while count > 0 and files_needed(count) > files:
        count -= 1000
    return count


@dataclasses.dataclass(frozen=True)
class Settings:
    rounds: int  # alternating rounds of every throughput measurement
    seconds: int  # length of one wrk run
    ab_requests: int  # new-connection requests per ab run
    ab_concurrency: int
    idle_connections: int
    idle_rounds: int
    idle_probe_seconds: int  # latency-probe run that takes the p99 next to the idle ones
    starts: int  # start-up samples per server
    fairness_seconds: float  # one run of the flood beside the pollers


class Results:
    """Samples per (measurement, server), in the order the table shows them.
    A server's n-th sample of a measurement is taken in round n, beside the
    other servers' n-th, so that ratios are taken within a round."""

    def __init__(self):
        self.samples = {}
        self.units = {}
        self.sections = {}
        self.errors = []

    def add(self, key, unit, server, value, section=1):
        self.units[key] = unit
        self.sections[key] = section
        self.samples.setdefault(key, {}).setdefault(server, []).append(value)

    def keys(self):
        """Throughput (section 0) first, then idle, memory and start-up rows,
        each in the order first measured."""
        return sorted(self.units, key=lambda k: self.sections[k])

    def add_load(self, label, server, result, latency=True):
        self.add(f"{label}: req/s", "rps", server, result.rps, 0)
        if latency and result.p99_ms is not None:
            self.add(f"{label}: p99 latency (ms)", "ms", server, result.p99_ms, 0)
        self.add(f"{label}: CPU % server / client", "cpu", server,
                 (result.server_cpu, result.client_cpu), 0)
        self.add(f"{label}: server CPU µs/request", "us", server,
                 result.server_us_per_request, 0)
        if result.errors:
            self.errors.append(f"{label}, {server}: {result.errors}")

    def median(self, key, server):
        values = self.samples.get(key, {}).get(server)
        if not values:
            return None
        if self.units[key] == "cpu":
            return (statistics.median(v[0] for v in values), statistics.median(v[1] for v in values))
        return statistics.median(values)

    def round_ratios(self, key, server, anchors):
        """`server`'s sample over the best of the anchors' in each round where
        both were measured."""
        unit = self.units.get(key)
        if unit == "cpu":
            return []
        row = self.samples.get(key, {})
        best = max if unit in HIGHER_IS_BETTER else min
        ratios = []
        for n, value in enumerate(row.get(server, [])):
            beside = [row[a][n] for a in anchors if len(row.get(a, [])) > n and row[a][n]]
            if beside:
                ratios.append(value / best(beside))
        return ratios

    def ratio(self, key, server, anchors):
        """The median of the round ratios, or None where there are none."""
        ratios = self.round_ratios(key, server, anchors)
        return statistics.median(ratios) if ratios else None


def measure_throughput(servers, newconn_servers, settings, results):
    """Every keep-alive, pipelined and new-connection row, the servers taking
    turns in each round; `newconn_servers` take the new-connection row (the
    same servers, but for floor-server in its closing mode)."""
    plan = []
    for path in PATHS:
        for connections in KEEPALIVE_CONNECTIONS:
            label = f"keep-alive {path}, {connections} conn"
            plan.append((label, lambda s, p=path, c=connections: wrk(s, p, c, settings.seconds),
                         True, servers))
    for path in PATHS:
        label = f"pipelined x{PIPELINE_DEPTH} {path}, {PIPELINE_CONNECTIONS} conn"
        plan.append((label, lambda s, p=path: wrk(s, p, PIPELINE_CONNECTIONS, settings.seconds,
                                                   pipelined=True), False, servers))
    # Many clients at once, and one at a time as a single health checker
    # connects.
    for concurrency in (settings.ab_concurrency, 1):
        label = f"new connection per request /health, ab -c {concurrency}"
        plan.append((label, lambda s, c=concurrency: ab(s, "/health", settings.ab_requests, c),
                     False, newconn_servers))

    for round_number in range(1, settings.rounds + 1):
        log(f"round {round_number}/{settings.rounds}")
        for label, run, latency, row_servers in plan:
            for server in row_servers:
                result = run(server)
                log(f"  {label:48} {server.name:18} {result.rps:>10,.0f} req/s"
                    + (f"  p99 {result.p99_ms:.3f} ms" if latency and result.p99_ms else "")
                    + f"  cpu {result.server_cpu:.0f}%/{result.client_cpu:.0f}%"
                    + f"  {result.server_us_per_request:.2f} us/req")
                results.add_load(label, server.name, result, latency)


def measure_fairness(servers, settings, results, probe):
    label = "pipelining flood beside pollers"
    for round_number in range(1, settings.rounds + 1):
        log(f"fairness, round {round_number}/{settings.rounds}")
        for server in servers:
            result = fairness(probe, server, settings.fairness_seconds)
            results.add(f"{label}: flood replies/s", "rps", server.name, result.flood_rps, 0)
            line = f"  {server.name:8} flood {result.flood_rps:>10,.0f} replies/s"
            for kind, name in (("keepalive", "keep-alive"), ("newconn", "new-connection")):
                polls, p99, worst = result.pollers[kind]
                results.add(f"{label}: {name} poller worst wait (ms)", "ms", server.name, worst, 0)
                results.add(f"{label}: {name} poller p99 wait (ms)", "ms", server.name, p99, 0)
                line += f"  {name} {polls} polls, p99 {p99:.3f} worst {worst:.3f} ms"
            results.add(f"{label}: CPU % server / client", "cpu", server.name,
                        (result.server_cpu, result.client_cpu), 0)
            results.add(f"{label}: server CPU µs/reply", "us", server.name,
                        result.server_us_per_reply, 0)
            log(line + f"  cpu {result.server_cpu:.0f}%/{result.client_cpu:.0f}%"
                f"  {result.server_us_per_reply:.2f} us/reply")
            if result.unfinished:
                results.errors.append(
                    f"fairness, {server.name}: {result.unfinished} poll(s) still waiting when the "
                    "flood was stopped, 10 s after its time; their waits are lower bounds")


def rss_back(pids, before, seconds=RSS_BACK_SECONDS):
    """Follows the RSS after a load has gone until it is back near `before`
    or `seconds` have passed; returns the last reading."""
    deadline = time.monotonic() + seconds
    slack = max(RSS_BACK_SLACK_KIB, before * RSS_BACK_SLACK)
    while True:
        now = rss_kib(pids)
        if now <= before + slack or time.monotonic() > deadline:
            return now
        time.sleep(0.25)


def measure_idle(make_servers, settings, results, probe):
    """Fresh servers, each allowed the idle connections and a few more: p99
    on one connection with none and with `idle_connections` idle keep-alive
    connections, the RSS growth they cause, and the RSS once they close."""
    count = settings.idle_connections
    for round_number in range(1, settings.idle_rounds + 1):
        log(f"idle connections, round {round_number}/{settings.idle_rounds}")
        for server in make_servers(peer_connection_limit(count)):
            server.start()
            try:
                get(server.port, "/health")
                alone = probe_p99(probe, server, settings.idle_probe_seconds)
                before = rss_kib(server.pids())
                opened = time.monotonic()
                conns = open_idle_connections(server.port, count, opened + 300)
                opened = time.monotonic() - opened
                try:
                    with_idle = rss_kib(server.pids())
                    held = probe_p99(probe, server, settings.idle_probe_seconds)
                    # A server that dropped idle connections would look cheap.
                    dropped = sum(not still_connected(s) for s in conns[:: max(1, count // 100)])
                finally:
                    close_all(conns)
                after = rss_back(server.pids(), before)
                per_conn = (with_idle - before) * 1024 / count
                results.add(f"RSS growth per idle connection, {count:,} held (bytes)", "bytes",
                            server.name, per_conn)
                results.add("/health p99, 1 conn, none idle (ms)", "ms", server.name, alone)
                results.add(f"/health p99, 1 conn, {count:,} idle (ms)", "ms", server.name, held)
                results.add(f"/health p99 beside {count:,} idle ÷ none idle", "ratio", server.name,
                            held / alone)
                results.add("RSS before the idle connections (KiB)", "kib", server.name, before)
                results.add(f"RSS once they close, within {RSS_BACK_SECONDS} s (KiB)", "kib",
                            server.name, after)
                if dropped:
                    results.errors.append(f"idle test, {server.name}: the server closed idle "
                                          "connections while they were held")
                log(f"  {server.name:8} {per_conn:.0f} B/conn (opened in {opened:.1f} s), "
                    f"p99 {alone:.3f} -> {held:.3f} ms, RSS {before} -> {with_idle} -> {after} KiB")
            finally:
                server.stop()


STARTUP_ROW = "start-up to first accepted connection (ms)"
STARTUP_BEHIND_ROW = "start-up, the peers behind no-uring too (ms)"
AT_REST_ROW = "RSS at rest after one request (KiB)"


def measure_startup(make_servers, settings, results, make_peers_behind=None):
    """Start-up of every server, and its RSS after the first request; with
    `make_peers_behind`, also the start-up of the peers behind no-uring, in a
    row of their own beside `sidecar epoll`, which pays for that launcher's
    exec as well."""
    log(f"start-up, {settings.starts} starts each")
    for _ in range(settings.starts):
        servers = [(server, STARTUP_ROW) for server in make_servers()]
        if make_peers_behind:
            servers += [(server, STARTUP_BEHIND_ROW) for server in make_peers_behind()]
        for server, row in servers:
            # The previous server's exit leaves work behind on the server
            # core for a while (freeing its memory, h2o's helper); a pause
            # keeps that out of the next server's start-up.
            time.sleep(SETTLE_SECONDS)
            try:
                seconds = server.start()
                if row == STARTUP_ROW:
                    # nginx listens before its worker exists; a reply means
                    # the worker is there to be counted.
                    get(server.port, "/health")
                    results.add(AT_REST_ROW, "kib", server.name, rss_kib(server.pids()))
            finally:
                server.stop()
            results.add(row, "ms", server.name, seconds * 1000)
            if make_peers_behind and server.name == "sidecar epoll":
                results.add(STARTUP_BEHIND_ROW, "ms", server.name, seconds * 1000)
