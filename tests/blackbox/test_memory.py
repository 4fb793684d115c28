"""What a crowd of clients trickling huge heads can make the server hold.

300 clients each trickle about 1 MiB of header lines, inside the header
deadline, and never end the head (tests/harness/crowd.py's trickle crowd). The
server's resident memory must stay under a ceiling far below the 300 MiB
the heads add up to, and two pollers beside them must get every reply.
Under an address-space limit of its size at rest plus 256 MiB, 1,000 such
clients must not end it: it stays silent and answers afterwards. Linux only (it reads /proc), and not under the
sanitizers.
"""

import os
import shutil
import subprocess
import sys
import unittest

from harness import crowd, process

CEILING_KIB = 96 * 1024


class Options:
    launch = None  # the suites' own SIDECAR_LAUNCH applies already


@unittest.skipUnless(sys.platform.startswith("linux") and not process.UNDER_WINE,
                     "reads the server's memory from /proc")
@unittest.skipIf(os.environ.get("SIDECAR_SANITIZE"),
                 "a sanitizer's own memory (shadow, quarantine) is not the server's")
class MemoryCeilingTest(unittest.TestCase):
    def check_alive(self, result):
        self.assertTrue(result["alive"], result["stderr"][-300:])
        self.assertTrue(result["answers"])
        self.assertEqual(result["stderr"].count(b"\n"), 1, result["stderr"][-300:])

    def test_trickled_heads_stay_under_the_ceiling(self):
        result = crowd.run_crowd(Options, "trickle", 300)
        self.check_alive(result)
        self.assertEqual(result["kept"]["failures"] + result["new"]["failures"], 0, result)
        self.assertLess(result["growth_kib"], CEILING_KIB, result)

    def test_trickled_heads_under_an_address_space_limit(self):
        if not shutil.which("prlimit"):
            self.skipTest("no prlimit here")
        start = process.start_service

        def limited(**kwargs):
            proc = start(**kwargs)
            with open(f"/proc/{proc.proc.pid}/status") as f:
                size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
            subprocess.run(["prlimit", f"--pid={proc.proc.pid}",
                            f"--as={(size + 256 * 1024) * 1024}"], check=True)
            return proc

        process.start_service = limited
        try:
            result = crowd.run_crowd(Options, "trickle", 1000)
        finally:
            process.start_service = start
        # Alive, silent and answering afterwards; a poll may fail while
        # memory is short (its connection is closed).
        self.check_alive(result)


if __name__ == "__main__":
    unittest.main()
