"""Running the programs for their end-to-end tests.

The programs write relative to their working directory (zedezuvo3 to ../test_scripts/,
the dpr32 suite to ./test_scripts/), so every run happens in a scratch tree
<tmp>/build with a sibling <tmp>/test_scripts, never in the source tree.
"""

import os
import subprocess
import unittest

from ndarray_testutil import scratch_dir

_device = None


def program(var):
    """Path of a program from the environment CTest sets; skips the test when unset."""
    path = os.environ.get(var)
    if not path:
        raise unittest.SkipTest(f"{var} is not set")
    return path


def device_available():
    """Whether the runtime has a device to run kernels on (always, on the cpu backend)."""
    global _device
    if _device is None:
        probe = program("QELCUDA_DEVICE_PROBE")
        _device = subprocess.run([probe], capture_output=True, timeout=60).returncode == 0
    return _device


def require_device():
    if not device_available():
        raise unittest.SkipTest("no GPU: the runtime reports no usable device")


def run(args, cwd, timeout=600, preexec_fn=None):
    """Runs a program (preexec_fn, if given, in its process before the exec); its standard
    output and error as text (bytes kept exactly)."""
    done = subprocess.run(args, cwd=cwd, capture_output=True, timeout=timeout,
                          preexec_fn=preexec_fn)
    done.out = done.stdout.decode("utf-8", "replace")
    done.err = done.stderr.decode("utf-8", "replace")
    return done


class ScratchTree:
    """<tmp>/build (the working directory) and, unless scripts is false, <tmp>/test_scripts."""

    def __init__(self, prefix, scripts=True):
        self._tmp = scratch_dir(prefix)
        self.root = self._tmp.name
        self.build = os.path.join(self.root, "build")
        self.scripts = os.path.join(self.root, "test_scripts")
        os.mkdir(self.build)
        if scripts:
            os.mkdir(self.scripts)

    def listing(self):
        """Every path under the tree, relative to its root."""
        out = []
        for top, dirs, files in os.walk(self.root):
            for name in dirs + files:
                out.append(os.path.relpath(os.path.join(top, name), self.root))
        return sorted(out)

    def cleanup(self):
        self._tmp.cleanup()
