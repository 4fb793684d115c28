#!/usr/bin/env python3
"""The README's health-check lines, run against the sidecar.

The lines are read from the README's "Health checks" section itself, with
the default port 8794 replaced by the test's free port, so that a line the
README shows is a line that was run: the shell lines of check_http,
check_curl and the Docker HEALTHCHECK, the HAProxy backend, the blackbox
exporter's module and the monit check. Each must pass against a running
sidecar and fail where nothing listens; the lines the README says send HEAD
must fail with the exit status it gives. `make test` installs HAProxy and
the monitoring plugins; monit and the blackbox exporter are run when they
are installed. The Kubernetes probe needs a cluster and is not run.

Every wait is bounded: commands carry timeouts and polls a deadline."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

from harness import process

REPO_ROOT = Path(__file__).resolve().parents[2]

README_PORT = "8794"
PLUGINS = Path("/usr/lib/nagios/plugins")
# How long a checker may take to reach a verdict on a loaded machine before
# the test counts it as failed.
VERDICT_TIMEOUT = 60.0


def readme_blocks():
    """The fenced blocks of the README's "Health checks" section, as
    (language, text) pairs in their order."""
    text = (REPO_ROOT / "README.md").read_text()
    section = re.search(r"\n## Health checks\n(.*?)(?=\n## )", text, re.DOTALL)
    if not section:
        raise AssertionError("README.md has no Health checks section")
    return re.findall(r"^```(\w*)\n(.*?)^```$", section.group(1), re.DOTALL | re.MULTILINE)


def block(language, starts_with=""):
    found = [text for lang, text in readme_blocks()
             if lang == language and text.startswith(starts_with)]
    if len(found) != 1:
        raise AssertionError(f"expected one {language} block starting {starts_with!r} in the "
                             f"README's Health checks section, found {len(found)}")
    return found[0]


def on_port(text, port):
    return text.replace(README_PORT, str(port))


def shell_lines(text):
    return [line for line in text.splitlines() if line.strip()]


def run_shell(line, port):
    return subprocess.run(["sh", "-c", on_port(line, port)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=VERDICT_TIMEOUT)


def require(testcase, program):
    """The program's path; skips the test when it is not installed. HAProxy
    and monit live in /usr/sbin, which a user's PATH may leave out."""
    path = shutil.which(program, path=os.environ.get("PATH", "") + os.pathsep + "/usr/sbin")
    if not path:
        testcase.skipTest(f"{program} is not installed")
    return path


class HealthCheckCase(unittest.TestCase):
    """One sidecar for the class; it must end with status 0 having logged only
    its start-up line, whatever the checkers sent."""

    @classmethod
    def setUpClass(cls):
        cls.proc = process.start_service()
        cls.port = cls.proc.port
        # Nothing listens here: a check must report the sidecar down.
        cls.dead_port = process.free_port()

    @classmethod
    def tearDownClass(cls):
        status, stderr = cls.proc.stop(process.STOP_SIGNAL)
        cls.proc.close()
        if status != 0 or len(stderr.splitlines()) != 1:
            raise AssertionError(f"service ended with {status}, stderr {stderr!r}")

    def scratch(self):
        folder = tempfile.mkdtemp(prefix="sidecar-checks-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        return Path(folder)


class CommandLineChecksTest(HealthCheckCase):
    def passing_lines(self):
        lines = shell_lines(block("sh", str(PLUGINS)))
        docker = block("dockerfile").strip()
        self.assertTrue(docker.startswith("HEALTHCHECK "), docker)
        # Docker runs the shell form of CMD with sh -c.
        lines.append(docker.split(" CMD ", 1)[1])
        return lines

    def test_each_line_passes_on_the_sidecar_and_fails_without_it(self):
        for line in self.passing_lines():
            with self.subTest(line=line):
                require(self, line.split()[0])
                done = run_shell(line, self.port)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertNotEqual(run_shell(line, self.dead_port).returncode, 0)

    def test_the_lines_that_send_head_fail_as_the_readme_says(self):
        lines = shell_lines(block("sh", "wget"))
        self.assertEqual(len(lines), 3)
        for line in lines:
            with self.subTest(line=line):
                command, status = re.fullmatch(r"(.*?)\s+# exit status (\d+)", line).groups()
                require(self, command.split()[0])
                done = run_shell(command, self.port)
                self.assertEqual(done.returncode, int(status), done.stdout + done.stderr)


class HaproxyTest(HealthCheckCase):
    """The README's backend lines in a HAProxy of their own, beside two
    variants the README describes: HEAD on /health, and option httpchk alone.
    HAProxy's statistics socket gives each server's state and last check."""

    def test_the_backend_marks_the_sidecar_up(self):
        haproxy = require(self, "haproxy")
        lines = on_port(block("haproxy"), self.port)
        send = "    http-check send meth GET uri /health\n"
        self.assertIn(send, lines)
        backends = {
            "readme": lines,
            "head": lines.replace(send, "    http-check send meth HEAD uri /health\n"),
            "default": lines.replace(send, ""),
        }
        folder = self.scratch()
        stats = folder / "stats.sock"
        config = folder / "haproxy.cfg"
        config.write_text(
            "global\n"
            f"    stats socket {stats}\n"
            "defaults\n"
            "    mode http\n"
            "    timeout connect 5s\n"
            "    timeout client 30s\n"
            "    timeout server 30s\n"
            + "".join(f"backend {name}\n{text}" for name, text in backends.items()))
        log = open(folder / "haproxy.log", "w+")
        self.addCleanup(log.close)
        proc = subprocess.Popen([haproxy, "-db", "-f", str(config)], stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT)

        def stop():
            proc.terminate()
            proc.wait(timeout=30)
        self.addCleanup(stop)

        def checked():
            # Until each server's first check is done, its status says INI.
            servers = self.servers(stats)
            done = len(servers) == len(backends) and all(
                state[1].lstrip("* ") not in ("", "INI") for state in servers.values())
            return servers if done else None
        servers = process.poll_until(checked, VERDICT_TIMEOUT, interval=0.1)
        said = (folder / "haproxy.log").read_text()
        self.assertIsNotNone(servers, f"no check done in time; haproxy said: {said}")
        self.assertEqual(servers, {
            "readme": ("UP", "L7OK", "200"),
            "head": ("DOWN", "L7STS", "405"),
            "default": ("UP", "L7OK", "200"),
        })

    @staticmethod
    def servers(stats):
        """{backend: (status, last check, its HTTP code)} of each server, or
        {} while HAProxy is not listening on its socket yet."""
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(10)
                s.connect(str(stats))
                s.sendall(b"show stat\n")
                data = b""
                for _ in range(10000):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
        except OSError:
            return {}
        lines = data.decode().splitlines()
        if not lines or not lines[0].startswith("# "):
            return {}
        names = lines[0][2:].split(",")
        rows = [dict(zip(names, line.split(","))) for line in lines[1:] if line]
        return {r["pxname"]: (r["status"], r["check_status"].lstrip("* "), r["check_code"])
                for r in rows if r["svname"] not in ("FRONTEND", "BACKEND")}


class BlackboxExporterTest(HealthCheckCase):
    EXPORTER = "prometheus-blackbox-exporter"

    def test_the_module_probes_the_sidecar(self):
        exporter = require(self, self.EXPORTER)
        folder = self.scratch()
        config = folder / "blackbox.yml"
        config.write_text(block("yaml", "modules:"))
        port = process.free_port()
        log = open(folder / "exporter.log", "w+")
        self.addCleanup(log.close)
        proc = subprocess.Popen(
            [exporter, f"--config.file={config}", f"--web.listen-address=127.0.0.1:{port}"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        def stop():
            proc.terminate()
            proc.wait(timeout=30)
        self.addCleanup(stop)

        def probe(target_port):
            url = (f"http://127.0.0.1:{port}/probe?module=sidecar_health"
                   f"&target=http://127.0.0.1:{target_port}/health")
            try:
                with urllib.request.urlopen(url, timeout=VERDICT_TIMEOUT) as reply:
                    text = reply.read().decode()
            except OSError:
                return None
            return re.search(r"^probe_success (\S+)$", text, re.MULTILINE).group(1)

        first = process.poll_until(lambda: probe(self.port), VERDICT_TIMEOUT, interval=0.1)
        self.assertEqual(first, "1", (folder / "exporter.log").read_text())
        self.assertEqual(probe(self.dead_port), "0")


class MonitTest(HealthCheckCase):
    def verdict(self, check):
        """What one run of monit's checks says about the README's service."""
        folder = self.scratch()
        control = folder / "monitrc"
        control.write_text(f"set idfile {folder}/id\nset statefile {folder}/state\n{check}")
        control.chmod(0o600)
        done = subprocess.run([self.monit, "-v", "-c", str(control), "validate"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=VERDICT_TIMEOUT)
        out = done.stdout + done.stderr
        for verdict in ("succeeded testing protocol [HTTP]", "failed protocol test [HTTP]"):
            if f"'zolv-harrowind-sidecar' {verdict}" in out:
                return verdict.split()[0]
        raise AssertionError(f"monit gave no verdict: {out}")

    def test_the_check_passes_on_the_sidecar_and_fails_otherwise(self):
        self.monit = require(self, "monit")
        check = block("monit")
        # monit reads no body after HEAD, so it refuses a content test there.
        head = check.replace(" protocol http ", " protocol http method HEAD ").replace(
            " content = '\"ok\":true'", "")
        self.assertNotEqual(head, check)
        for name, text, port, expected in (
                ("README", check, self.port, "succeeded"),
                ("method HEAD", head, self.port, "failed"),
                ("nothing listening", check, self.dead_port, "failed")):
            with self.subTest(name):
                self.assertEqual(self.verdict(on_port(text, port)), expected)


if __name__ == "__main__":
    unittest.main()
