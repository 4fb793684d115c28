#!/usr/bin/env python3
"""The Debian package (scripts/deb.sh) of the program named by SIDECAR_BIN:
its version, files, metadata and service unit, that it comes out byte for
byte the same from another umask and folder, and, where they are installed,
that lintian and systemd-analyze find nothing wrong (make deb-check installs
them). Installing, removing and purging it in a Debian root is left to the
release checks: it needs a root file system of its own."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEB_SH = os.path.join(ROOT, "scripts", "deb.sh")
BINARY = os.environ.get("SIDECAR_BIN", os.path.join(ROOT, "build", "zolv-harrowind-sidecar"))
PACKAGE = "zolv-harrowind-sidecar"
EPOCH = 1797337947  # 2026-12-15T12:32:27Z
UNIT = f"usr/lib/systemd/system/{PACKAGE}.service"
CONFFILE = f"etc/default/{PACKAGE}"
FILES = {  # path in the package: mode
    f"usr/bin/{PACKAGE}": "-rwxr-xr-x",
    f"usr/share/man/man1/{PACKAGE}.1.gz": "-rw-r--r--",
    f"usr/share/doc/{PACKAGE}/copyright": "-rw-r--r--",
    f"usr/share/doc/{PACKAGE}/changelog.gz": "-rw-r--r--",
    f"usr/share/lintian/overrides/{PACKAGE}": "-rw-r--r--",
    UNIT: "-rw-r--r--",
    CONFFILE: "-rw-r--r--",
}


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kwargs)


def build_deb(out, version, umask=0o022, tmpdir=None):
    """Runs deb.sh under the given umask; returns (completed process, .deb path)."""
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH), TMPDIR=tmpdir or tempfile.gettempdir())
    done = subprocess.run(["bash", DEB_SH, BINARY, version, out], env=env, capture_output=True,
                          text=True, timeout=300, preexec_fn=lambda: os.umask(umask))
    return done, done.stdout.strip()


def is_static(path):
    with open(path, "rb") as f:
        return b"ld-linux" not in f.read(4096)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("dpkg-deb"):
            raise unittest.SkipTest("needs dpkg-deb (a Debian system)")
        cls.tmp = tempfile.mkdtemp(prefix="deb-test-")
        cls.version = run([BINARY, "version"]).stdout.strip()
        done, cls.deb = build_deb(os.path.join(cls.tmp, "out"), cls.version)
        if done.returncode != 0:
            raise AssertionError(done.stderr)
        cls.tree = os.path.join(cls.tmp, "tree")
        subprocess.run(["dpkg-deb", "-R", cls.deb, cls.tree], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_version_mapping(self):
        # The program's own version with what Debian cannot hold made "+".
        cases = (
            ("0.3.0D-unified-node-shell-role-orchestrator",
             "0.3.0D+unified+node+shell+role+orchestrator"),
            ("1.2.0-dirty", "1.2.0+dirty"),
            ("2.0_rc 1:x", "2.0+rc+1+x"),
            ("1.0~beta.2", "1.0~beta.2"),
        )
        for version, expected in cases:
            with self.subTest(version=version):
                done, deb = build_deb(os.path.join(self.tmp, "versions"), version)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(os.path.basename(deb), f"{PACKAGE}_{expected}_amd64.deb")
                self.assertEqual(run(["dpkg-deb", "-f", deb, "Version"]).stdout.strip(), expected)
                self.assertEqual(run(["dpkg", "--validate-version", expected]).returncode, 0)
        done, _ = build_deb(os.path.join(self.tmp, "versions"), "v1.0")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("does not begin with a digit", done.stderr)

    def test_control_fields(self):
        mapped = re.sub(r"[^A-Za-z0-9.+~]", "+", self.version)
        self.assertEqual(os.path.basename(self.deb), f"{PACKAGE}_{mapped}_amd64.deb")
        for name, expected in (("Package", PACKAGE), ("Version", mapped),
                               ("Architecture", "amd64"), ("Section", "net")):
            self.assertEqual(self.field(name), expected, name)
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^@<>]+@[^@<>]+>$")
        self.assertEqual(self.field("Depends"), "", "the static program needs no library")
        with open(os.path.join(self.tree, "DEBIAN", "conffiles")) as f:
            self.assertEqual(f.read(), f"/{CONFFILE}\n")

    def test_files_modes_owners_and_sums(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = mode
            else:
                self.assertEqual(mode, "drwxr-xr-x", line)
        self.assertEqual(files, FILES)
        with open(os.path.join(self.tree, "DEBIAN", "md5sums")) as f:
            sums = dict(reversed(line.split("  ", 1)) for line in f.read().splitlines())
        self.assertEqual(set(sums), set(FILES))
        for path, digest in sums.items():
            with open(os.path.join(self.tree, path), "rb") as f:
                self.assertEqual(hashlib.md5(f.read()).hexdigest(), digest, path)
        # The program is the one given, and answers as it.
        program = os.path.join(self.tree, "usr", "bin", PACKAGE)
        self.assertEqual(run([program, "version"]).stdout.strip(), self.version)

    def test_unit_reads_the_conffile(self):
        with open(os.path.join(self.tree, UNIT)) as f:
            unit = f.read()
        with open(os.path.join(self.tree, CONFFILE)) as f:
            conffile = f.read()
        self.assertIn(f"EnvironmentFile=-/{CONFFILE}\n", unit)
        self.assertIn(f"ExecStart=/usr/bin/{PACKAGE} $SIDECAR_OPTS\n", unit)
        self.assertRegex(conffile, r'(?m)^SIDECAR_OPTS=""$')
        self.assertRegex(conffile, r"(?m)^#ZOLV_HARROWIND_NATIVE_READY=1$")
        for setting in ("DynamicUser=yes", "CapabilityBoundingSet=\n", "ProtectSystem=strict",
                        "RestrictAddressFamilies=AF_INET AF_INET6", "Restart=on-failure"):
            self.assertIn(setting, unit)
        if not shutil.which("systemd-analyze"):
            self.skipTest("no systemd-analyze here")
        # A root that holds the package and the system's targets, so that
        # the program and the manual page the unit names are found.
        units = os.path.join(self.tree, "usr", "lib", "systemd", "system")
        for folder in ("/usr/lib/systemd/system", "/lib/systemd/system"):
            for name in os.listdir(folder) if os.path.isdir(folder) else ():
                if name.endswith(".target") and not os.path.exists(os.path.join(units, name)):
                    shutil.copy(os.path.join(folder, name), units)
        env = dict(os.environ, MANPATH=os.path.join(self.tree, "usr", "share", "man"))
        done = run(["systemd-analyze", "verify", f"--root={self.tree}", f"{PACKAGE}.service"],
                   env=env)
        self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_maintainer_scripts_are_valid_shell(self):
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(self.tree, "DEBIAN", script)
            self.assertEqual(run(["sh", "-n", path]).returncode, 0, script)
            self.assertTrue(os.access(path, os.X_OK), script)

    def test_same_bytes_from_another_umask_and_folder(self):
        other_tmp = os.path.join(self.tmp, "a-longer-temporary-folder")
        os.mkdir(other_tmp)
        done, again = build_deb(os.path.join(self.tmp, "again"), self.version, umask=0o077,
                                tmpdir=other_tmp)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.deb, "rb") as a, open(again, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_lintian(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (make deb-check installs it)")
        if not is_static(BINARY):
            self.skipTest("the program under test is not the static release build")
        done = run(["lintian", "--fail-on", "error,warning", self.deb])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
