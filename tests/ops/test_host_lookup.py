#!/usr/bin/env python3
"""Host names in -listen, and the name services that may resolve them.

A statically linked binary carries the "files" and "dns" services of the C
library it was built with; any other service in nsswitch.conf would be
loaded from the system, whose C library may be another version (on Debian
13, myhostname crashed the Debian 12 build). The static binary must keep to
/etc/hosts and DNS: a name that only another service knows is refused with
a lookup error. A binary linked against the shared C library (the sanitizer
builds) uses the system's services like any program.

Each case runs the binary in a mount namespace of its own, where
/etc/hosts, /etc/nsswitch.conf and /etc/resolv.conf are the test's: the
hosts file knows hosts-only.test, nsswitch.conf names the test's module
(tests/ops/nss_probe_module.cpp, which knows module-only.test) after the
files, and DNS goes to a loopback address where nothing listens. This needs
root (make test in CI runs as root) and a root file system that is a mount
point (not so in a plain chroot); otherwise the suite is skipped."""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import process

REPO_ROOT = Path(__file__).resolve().parents[2]

MODULE = os.environ.get("NSS_PROBE_MODULE",
                        str(REPO_ROOT / "build" / "nss-probe" / "libnss_sidecarprobe.so.2"))


def is_static(path):
    """True when the ELF file has no program interpreter (PT_INTERP)."""
    with open(path, "rb") as f:
        header = f.read(64)
        phoff, = struct.unpack_from("<Q", header, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", header, 0x36)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    return all(struct.unpack_from("<I", table, i * phentsize)[0] != 3 for i in range(phnum))


class HostLookupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root for a mount namespace")
        if not shutil.which("unshare"):
            raise unittest.SkipTest("needs unshare (util-linux)")
        # The test's mounts must not reach the system's namespace, so the new
        # one is made private, which a chroot whose root is no mount point
        # refuses.
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                               capture_output=True, text=True, timeout=60)
        if probe.returncode != 0:
            raise unittest.SkipTest(f"no private mount namespace here: {probe.stderr.strip()}")
        cls.folder = Path(tempfile.mkdtemp(prefix="sidecar-lookup-"))
        (cls.folder / "hosts").write_text("127.0.0.1 localhost\n127.0.0.1 hosts-only.test\n")
        (cls.folder / "nsswitch.conf").write_text("hosts: files sidecarprobe\n")
        (cls.folder / "resolv.conf").write_text("nameserver 127.255.255.254\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def in_namespace(self, argv):
        """argv with the test's /etc files bind-mounted in a new mount
        namespace and the module's folder on the library path."""
        mounts = " && ".join(f"mount --bind {self.folder / name} /etc/{name}"
                             for name in ("hosts", "nsswitch.conf", "resolv.conf"))
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                f'{mounts} && exec env LD_LIBRARY_PATH={os.path.dirname(MODULE)} "$@"', "sh",
                *argv]

    def listen(self, name):
        """(exit status or None while listening, stderr) for -listen NAME:PORT."""
        port = process.free_port()
        proc = subprocess.Popen(self.in_namespace([process.binary_path(), "-listen",
                                                   f"{name}:{port}"]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        try:
            process.poll_until(lambda: proc.poll() is not None or self.accepts(port),
                               process.START_TIMEOUT)
            status = proc.poll()
            if status is None:
                proc.send_signal(process.STOP_SIGNAL)
            stderr = proc.communicate(timeout=30)[1].decode()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        return status, stderr

    @staticmethod
    def accepts(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
            return True
        except OSError:
            return False

    def test_the_module_answers_in_the_namespace(self):
        # The module is loadable and consulted: the static case's refusal
        # below is then the binary's choice, not a module that failed.
        done = subprocess.run(self.in_namespace(["getent", "ahostsv4", "module-only.test"]),
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith("127.0.0.1 "), done.stdout)

    def test_names_that_listen_and_names_that_are_refused(self):
        static = is_static(process.binary_path())
        for name, resolves in (("localhost", True), ("hosts-only.test", True),
                               ("module-only.test", not static)):
            with self.subTest(name=name, static=static):
                status, stderr = self.listen(name)
                if resolves:
                    self.assertIsNone(status, stderr)
                else:
                    self.assertEqual(status, 1, stderr)
                    self.assertIn(f"listen tcp: lookup {name}: ", stderr)


if __name__ == "__main__":
    unittest.main()
