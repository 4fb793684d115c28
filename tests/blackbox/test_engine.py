"""Which serving engine the running binary chose, seen from outside.

On Linux the server serves through io_uring when the kernel lets it, and
through epoll when io_uring is refused (env SIDECAR_LAUNCH names a launcher
that refuses it, as container runtimes do). Each engine holds a descriptor
of its own kind per serving thread, which /proc/PID/fd shows as
anon_inode:[io_uring] or anon_inode:[eventpoll]. Linux only.
"""

import ctypes
import os
import sys
import unittest

from harness import process, wire

IO_URING_SETUP = {"x86_64": 425, "aarch64": 425}


def kernel_gives_rings():
    """Whether this process may set up an io_uring (the same kernel and
    filters as the binary's, unless a launcher adds one)."""
    number = IO_URING_SETUP.get(os.uname().machine)
    if number is None:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    params = ctypes.create_string_buffer(120)  # struct io_uring_params, zeroed
    fd = libc.syscall(ctypes.c_long(number), ctypes.c_uint(4), params)
    if fd < 0:
        return False
    os.close(fd)
    return True


def descriptor_kinds(pid):
    kinds = []
    fd_dir = f"/proc/{pid}/fd"
    for name in os.listdir(fd_dir):
        try:
            kinds.append(os.readlink(os.path.join(fd_dir, name)))
        except OSError:
            pass  # closed meanwhile
    return kinds


@unittest.skipUnless(sys.platform.startswith("linux") and not process.UNDER_WINE,
                     "the engines and /proc are Linux's")
class EngineChoiceTest(unittest.TestCase):
    def test_engine_matches_what_the_kernel_allows(self):
        refused = bool(os.environ.get("SIDECAR_LAUNCH"))
        if not refused and not kernel_gives_rings():
            self.skipTest("this kernel (or its filter) refuses io_uring to the tests too")
        proc = process.start_service()
        self.addCleanup(proc.close)
        # A request served proves the engine runs, not just that it was set up.
        with wire.Client(proc.port) as client:
            self.assertEqual(client.request(wire.request_bytes()).status, 200)
        kinds = descriptor_kinds(proc.proc.pid)
        rings = kinds.count("anon_inode:[io_uring]")
        polls = kinds.count("anon_inode:[eventpoll]")
        if refused:
            self.assertEqual((rings, polls > 0), (0, True), kinds)
        else:
            self.assertEqual((rings > 0, polls), (True, 0), kinds)
        status, _ = proc.stop()
        self.assertEqual(status, 0)


if __name__ == "__main__":
    unittest.main()
