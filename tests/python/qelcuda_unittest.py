"""Runs unittest modules or classes for CTest.

    python3 qelcuda_unittest.py NAME [NAME...]     (NAME: module, module.Class or module.Class.test)

Exit status: 0 when every case passed, 1 when one failed or raised, and 77 (CTest's skip
code for this project) when every case was skipped, so that a suite that could not run
here shows as skipped, never as passed.
"""

import sys
import unittest

SKIP_CODE = 77


def main(argv):
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    suite = unittest.defaultTestLoader.loadTestsFromNames(argv)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    # A class skipped in setUpClass counts as one skip and no test run.
    if result.skipped and len(result.skipped) >= result.testsRun:
        return SKIP_CODE
    if result.testsRun == 0:
        print("no test case ran", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
