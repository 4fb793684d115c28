#!/usr/bin/env python3
"""`make install` and `make uninstall` under a DESTDIR: the program and its
manual page land where a system looks for them, under the default PREFIX and
another one, and uninstalling takes away exactly those two files.

The build is the one that holds SIDECAR_BIN (the binary ctest built), so
`make install` finds its program up to date and builds nothing."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("SIDECAR_BIN", REPO_ROOT / "build" / "zolv-harrowind-sidecar"))
VERSION = "0.3.0D-unified-node-shell-role-orchestrator"


def make(*args):
    # The make that runs the tests passes its own command-line variables
    # (SANITIZE=...) down through the environment; this one gets only its own.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    return subprocess.run(
        ["make", "--no-print-directory", "-C", str(REPO_ROOT), f"BUILD_DIR={BINARY.parent}",
         "SANITIZE=", *args],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env, timeout=600)


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.destdir = Path(tempfile.mkdtemp(prefix="sidecar-install-"))
        self.addCleanup(shutil.rmtree, self.destdir)

    def files_under(self, root):
        return sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())

    def test_install_then_uninstall(self):
        for prefix_args, prefix in (((), "usr/local"), (("PREFIX=/opt/sidecar",), "opt/sidecar")):
            with self.subTest(prefix=prefix):
                args = (f"DESTDIR={self.destdir}", *prefix_args)
                done = make("install", *args)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                root = self.destdir / prefix
                program = root / "bin" / "zolv-harrowind-sidecar"
                page = root / "share" / "man" / "man1" / "zolv-harrowind-sidecar.1"
                self.assertEqual(self.files_under(self.destdir),
                                 [str(p.relative_to(self.destdir)) for p in (program, page)])
                self.assertEqual(program.read_bytes(), BINARY.read_bytes())
                self.assertEqual(program.stat().st_mode & 0o777, 0o755)
                self.assertEqual(page.stat().st_mode & 0o777, 0o644)
                ran = subprocess.run([str(program), "version"], capture_output=True, text=True,
                                     timeout=30)
                self.assertEqual(ran.stdout, VERSION + "\n")
                # The page carries the version and a date, and no placeholder.
                text = page.read_text()
                self.assertNotIn("@", text)
                self.assertRegex(text, r'\n\.TH ZOLV-HARROWIND-SIDECAR 1 \d{4}-\d\d-\d\d "')
                self.assertIn("\n" + VERSION + "\n", text)

                done = make("uninstall", *args)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(self.files_under(self.destdir), [])


if __name__ == "__main__":
    unittest.main()
