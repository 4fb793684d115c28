#!/usr/bin/env python3
"""Runs one unittest suite file for ctest:

    python3 tests/run_suite.py tests/ops/test_host_lookup.py

as `python3 FILE -v` would, but a suite that ran no test (each skipped,
or its class's setup skipped them all) exits with status 77, which ctest
is told means skipped (SKIP_RETURN_CODE), so it is not reported as passed.
The suite's own directory comes first on the module path, then this one,
so that a suite of tests/ finds the shared harness (tests/harness) as
`harness` and the benchmark's own tests still find bench/harness."""

import os
import sys
import types
import unittest

SKIPPED = 77


def main(path):
    path = os.path.abspath(path)
    name = os.path.splitext(os.path.basename(path))[0]
    sys.path.insert(0, os.path.dirname(path))
    sys.path.insert(1, os.path.dirname(os.path.abspath(__file__)))
    module = types.ModuleType(name)
    module.__file__ = path
    sys.modules[name] = module
    with open(path, encoding="utf-8") as f:
        exec(compile(f.read(), path, "exec"), module.__dict__)
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    # A class whose setUpClass skipped stands in the list as one entry that
    # is no test; the skipped tests are counted in testsRun.
    skipped_tests = sum(isinstance(test, unittest.TestCase) for test, _ in result.skipped)
    if result.testsRun - skipped_tests == 0:
        print(f"{name}: no test ran; reported as skipped", file=sys.stderr)
        return SKIPPED
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} SUITE_FILE")
    sys.exit(main(sys.argv[1]))
