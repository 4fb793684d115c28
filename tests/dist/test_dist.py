#!/usr/bin/env python3
"""The release scripts without a release build: the archive writer and
comparer (scripts/dist_archive.py), the refusal of uncommitted work
(scripts/dist.sh), and the manual page against the options of the program
named by SIDECAR_BIN. make dist-check covers whole builds."""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "scripts", "dist_archive.py")
EPOCH = 1797337947  # 2026-12-15T12:32:27Z
FOLDER = "sidecar-1.0-test"


def archive(*args, epoch=EPOCH):
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    return subprocess.run([sys.executable, ARCHIVE, *args], env=env, capture_output=True,
                          text=True, timeout=60)


class Pack(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="dist-test-")
        self.addCleanup(shutil.rmtree, self.tmp)

    def sources(self, name, umask, mtime, program=b"\x7fELF program", page=b"page\n"):
        """The same two files as another machine would leave them: its own
        umask (so modes) and file times."""
        folder = os.path.join(self.tmp, name)
        os.mkdir(folder)
        old = os.umask(umask)
        try:
            for file, content, mode in (("prog", program, 0o777), ("page.txt", page, 0o666)):
                path = os.path.join(folder, file)
                fd = os.open(path, os.O_WRONLY | os.O_CREAT, mode)
                os.write(fd, content)
                os.close(fd)
                os.utime(path, (mtime, mtime))
        finally:
            os.umask(old)
        return folder

    def pack(self, folder, ending, epoch=EPOCH):
        out = os.path.join(folder, FOLDER + ending)
        done = archive("pack", out, f"{folder}/prog=prog", f"{folder}/page.txt=page.txt",
                       epoch=epoch)
        self.assertEqual(done.returncode, 0, done.stderr)
        return out

    def test_same_bytes_whatever_the_umask_and_file_times(self):
        a = self.sources("a", 0o022, 1_000_000_000)
        b = self.sources("b", 0o077, 1_700_000_000)
        for ending in (".tar.gz", ".zip"):
            with self.subTest(ending), open(self.pack(a, ending), "rb") as fa, \
                    open(self.pack(b, ending), "rb") as fb:
                self.assertEqual(fa.read(), fb.read())

    def test_tar_members(self):
        out = self.pack(self.sources("a", 0o077, 1_000_000_000), ".tar.gz")
        with open(out, "rb") as f:
            head = f.read(10)
        self.assertEqual(int.from_bytes(head[4:8], "little"), EPOCH, "gzip header time")
        self.assertEqual(head[3] & 0x08, 0, "the gzip header names no file")
        with tarfile.open(out) as tar:
            members = [(m.name, m.type, oct(m.mode), m.uid, m.gid, m.uname, m.gname, m.mtime)
                       for m in tar.getmembers()]
            self.assertEqual(tar.extractfile(f"{FOLDER}/prog").read(), b"\x7fELF program")
        self.assertEqual(members, [
            (FOLDER, tarfile.DIRTYPE, "0o755", 0, 0, "", "", EPOCH),
            (f"{FOLDER}/prog", tarfile.REGTYPE, "0o755", 0, 0, "", "", EPOCH),
            (f"{FOLDER}/page.txt", tarfile.REGTYPE, "0o644", 0, 0, "", "", EPOCH),
        ])

    def test_zip_members(self):
        out = self.pack(self.sources("a", 0o077, 1_000_000_000), ".zip")
        with zipfile.ZipFile(out) as z:
            members = [(i.filename, oct(i.external_attr >> 16), i.date_time) for i in z.infolist()]
            self.assertEqual(z.read(f"{FOLDER}/page.txt"), b"page\n")
        stamp = (2026, 12, 15, 12, 32, 26)  # zip times have two-second steps
        self.assertEqual(members, [
            (f"{FOLDER}/", "0o40755", stamp),
            (f"{FOLDER}/prog", "0o100755", stamp),
            (f"{FOLDER}/page.txt", "0o100644", stamp),
        ])

    def test_diff_names_the_first_differing_member(self):
        base = self.sources("base", 0o022, 0)
        cases = [
            # (what differs, other sources, other epoch, expected words)
            ("content", self.sources("other", 0o022, 0, page=b"other page\n"), EPOCH,
             f"{FOLDER}/page.txt: content differs from byte 0"),
            ("time", base, EPOCH + 86400, "metadata differs"),
        ]
        for ending in (".tar.gz", ".zip"):
            left = self.pack(base, ending)
            kept = os.path.join(self.tmp, "left" + ending)
            shutil.copy(left, kept)
            for what, other, epoch, expected in cases:
                with self.subTest(ending=ending, differs=what):
                    right = self.pack(other, ending, epoch)
                    done = archive("diff", kept, right)
                    self.assertEqual(done.returncode, 1)
                    self.assertTrue(done.stdout.startswith(FOLDER), done.stdout)
                    self.assertIn(expected, done.stdout)
            with self.subTest(ending=ending, differs="nothing"):
                self.assertEqual(archive("diff", kept, self.pack(base, ending)).returncode, 0)

    def test_rejects_bad_requests(self):
        folder = self.sources("a", 0o022, 0)
        for args, epoch in (
            (["pack", f"{folder}/x.tar", f"{folder}/prog=prog"], EPOCH),  # unknown kind
            (["pack", f"{folder}/x.zip", f"{folder}/prog"], EPOCH),  # no member name
            (["pack", f"{folder}/x.zip", f"{folder}/prog=prog"], ""),  # no date
        ):
            with self.subTest(args=args, epoch=epoch):
                done = archive(*args, epoch=epoch)
                self.assertNotEqual(done.returncode, 0)
                self.assertFalse(os.path.exists(args[1]))


@unittest.skipIf(not os.environ.get("SIDECAR_BIN"), "needs SIDECAR_BIN, the built program")
class ManualPage(unittest.TestCase):
    """The manual page in the archives describes the options the program
    has, with their defaults: each option of its usage text has a
    paragraph of its own that names the default."""

    def test_every_option_and_default(self):
        usage = subprocess.run([os.environ["SIDECAR_BIN"], "-h"], capture_output=True, text=True,
                               timeout=30).stderr
        options = re.findall(r"^  -(\S+) \S+\n\s+\t.*\(default \"?([^\")]*)\"?\)$", usage, re.M)
        self.assertEqual(len(options), 3, usage)
        with open(os.path.join(ROOT, "doc", "zolv-harrowind-sidecar.1")) as f:
            page = f.read().replace("\\-", "-")
        paragraphs = {p.split()[1]: p for p in page.split(".TP\n") if p.startswith(".BI ")}
        for name, default in options:
            with self.subTest(name):
                self.assertIn(f"-{name}", paragraphs)
                self.assertIn(default, paragraphs[f"-{name}"])
        self.assertIn(".B ZOLV_HARROWIND_NATIVE_READY\n", page)


@unittest.skipIf(shutil.which("git") is None, "needs git")
class DirtyTree(unittest.TestCase):
    """make dist refuses a tree with uncommitted work before building
    anything. A small repository holds just what the script reads first."""

    def setUp(self):
        self.repo = tempfile.mkdtemp(prefix="dist-dirty-")
        self.addCleanup(shutil.rmtree, self.repo)
        for part in ("scripts/dist.sh", "control/control.hpp"):
            os.makedirs(os.path.join(self.repo, os.path.dirname(part)), exist_ok=True)
            shutil.copy(os.path.join(ROOT, part), os.path.join(self.repo, part))
        self.git("init", "-q")
        self.git("add", ".")
        self.git("-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "t")

    def git(self, *args):
        subprocess.run(["git", *args], cwd=self.repo, check=True, capture_output=True)

    def test_refuses_uncommitted_changes(self):
        for change in ("modified", "untracked"):
            with self.subTest(change):
                if change == "modified":
                    with open(os.path.join(self.repo, "control", "control.hpp"), "a") as f:
                        f.write("// edited\n")
                else:
                    open(os.path.join(self.repo, "new.cpp"), "w").close()
                env = {k: v for k, v in os.environ.items() if k != "ALLOW_DIRTY"}
                done = subprocess.run(["bash", "scripts/dist.sh"], cwd=self.repo, env=env,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 1)
                self.assertIn("uncommitted changes", done.stderr)
                self.assertIn("ALLOW_DIRTY=1", done.stderr)
                self.assertIn("new.cpp" if change == "untracked" else "control/control.hpp",
                              done.stderr)
                self.assertFalse({"dist", "build-dist", "build-dist-windows"}
                                 & set(os.listdir(self.repo)), "nothing built")


if __name__ == "__main__":
    unittest.main(verbosity=2)
