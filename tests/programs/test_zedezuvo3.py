"""zedezuvo3 end to end: its standard output, its four ndarray files, and its behaviour
when ../test_scripts/ is missing or no GPU is there."""

import os
import re
import resource
import signal
import unittest

import numpy as np

import qelcuda_ndarray
from program_support import ScratchTree, device_available, program, require_device, run

N = 4096 * 4096
FILE_BYTES = 12 + 4 * N                                  # 67,108,876
HEADER = bytes.fromhex("02000000" "00100000" "00100000")  # d = 2, 4096, 4096
TIME = r"\d+\.\d{3}"
BANNER = "ZEDEZUVO3: Cuda Library Tests.\n"

# (file, element type, timing label) in the order the program runs them
BUFFERS = [
    ("randf_array.bin", "float32", "hbuff_randf"),
    ("randf_array2.bin", "float32", "dbuff_randf"),
    ("randint_array.bin", "int32", "hbuff_randint"),
    ("randint_array2.bin", "int32", "dbuff_randint"),
]


def timing(label):
    return f"{label} execution time: {TIME} msec\n"


class NormalRun(unittest.TestCase):
    """One run with ../test_scripts/ present; the cases check what it printed and wrote."""

    @classmethod
    def setUpClass(cls):
        require_device()
        cls.tree = ScratchTree("zedezuvo3-")
        cls.result = run([program("QELCUDA_ZEDEZUVO3")], cwd=cls.tree.build)

    @classmethod
    def tearDownClass(cls):
        cls.tree.cleanup()

    def path(self, name):
        return os.path.join(self.tree.scripts, name)

    def test_exits_zero_and_prints_nothing_on_stderr(self):
        self.assertEqual(self.result.returncode, 0)
        self.assertEqual(self.result.err, "")

    def test_stdout_is_the_banner_and_four_timing_lines(self):
        pattern = re.escape(BANNER) + "".join(timing(label) for _, _, label in BUFFERS)
        self.assertRegex(self.result.out, f"^{pattern}$")
        self.assertEqual(self.result.out.count("\n"), 5)

    def test_writes_exactly_the_four_files_next_to_build(self):
        self.assertEqual(self.tree.listing(),
                         ["build", "test_scripts"] + sorted(f"test_scripts/{name}"
                                                            for name, _, _ in BUFFERS))

    def test_each_file_is_one_4096_by_4096_record(self):
        for name, dtype, _ in BUFFERS:
            with self.subTest(name):
                self.assertEqual(os.path.getsize(self.path(name)), FILE_BYTES)
                with open(self.path(name), "rb") as f:
                    self.assertEqual(f.read(12), HEADER)
                records = qelcuda_ndarray.read_records(self.path(name), dtype, mmap=True)
                self.assertEqual([(r.ndim, r.dims) for r in records], [(2, (4096, 4096))])

    def test_int_files_hold_only_0_to_9_and_every_one_of_them(self):
        for name, dtype, _ in BUFFERS:
            if dtype != "int32":
                continue
            with self.subTest(name):
                values = qelcuda_ndarray.read_ndarrays(self.path(name), dtype, mmap=True)[0]
                self.assertGreaterEqual(int(values.min()), 0)
                self.assertLessEqual(int(values.max()), 9)
                counts = np.bincount(values.reshape(-1), minlength=10)
                self.assertTrue((counts > N // 10 - N // 100).all(), counts)

    def test_float_files_hold_only_values_in_0_1(self):
        for name, dtype, _ in BUFFERS:
            if dtype != "float32":
                continue
            with self.subTest(name):
                values = qelcuda_ndarray.read_ndarrays(self.path(name), dtype, mmap=True)[0]
                self.assertTrue(np.isfinite(values).all())
                self.assertGreaterEqual(float(values.min()), 0.0)
                self.assertLessEqual(float(values.max()), 1.0)
                self.assertAlmostEqual(float(values.mean(dtype=np.float64)), 0.5, delta=0.001)

    def test_the_four_buffers_differ(self):
        # All four draw from the one global state in turn: no two files are the same.
        digests = set()
        for name, dtype, _ in BUFFERS:
            values = qelcuda_ndarray.read_ndarrays(self.path(name), dtype, mmap=True)[0]
            digests.add(bytes(np.asarray(values[:4]).tobytes()))
        self.assertEqual(len(digests), 4)


class MissingScriptsDirectory(unittest.TestCase):
    def test_reports_every_file_it_cannot_write_and_exits_zero(self):
        require_device()
        tree = ScratchTree("zedezuvo3-nodir-", scripts=False)
        try:
            # Arguments are ignored.
            result = run([program("QELCUDA_ZEDEZUVO3"), "--help", "x"], cwd=tree.build)
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.err, "")
            pattern = re.escape(BANNER)
            for name, _, label in BUFFERS:
                pattern += timing(label) + re.escape(
                    "fwrite_ndarray: fp=NULL\n"
                    f"qelcurand_tests2_1 error: could not write ../test_scripts/{name}\n")
            self.assertRegex(result.out, f"^{pattern}$")
            self.assertEqual(tree.listing(), ["build"])
        finally:
            tree.cleanup()


def full_after_one_mib():
    """In the program's process: files may grow to 1 MiB only, and a write past that fails
    (EFBIG; SIGXFSZ ignored, which exec keeps): a full disk without a device or a mount."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, hard))


class FullDisk(unittest.TestCase):
    def test_reports_every_write_that_fails_and_exits_zero(self):
        require_device()
        tree = ScratchTree("zedezuvo3-full-")
        try:
            result = run([program("QELCUDA_ZEDEZUVO3")], cwd=tree.build,
                         preexec_fn=full_after_one_mib)
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.err, "")
            pattern = re.escape(BANNER)
            for name, _, label in BUFFERS:
                pattern += timing(label) + re.escape(
                    f"qelcurand_tests2_1 error: could not write ../test_scripts/{name}\n")
            self.assertRegex(result.out, f"^{pattern}$")
        finally:
            tree.cleanup()


class WithoutGpu(unittest.TestCase):
    """A cuda build on a machine without a GPU: the runtime's errors are printed, nothing
    crashes, and the exit status stays 0."""

    def test_prints_errors_and_exits_zero(self):
        program("QELCUDA_ZEDEZUVO3")
        if device_available():
            self.skipTest("a device is present")
        tree = ScratchTree("zedezuvo3-nogpu-")
        try:
            result = run([program("QELCUDA_ZEDEZUVO3")], cwd=tree.build)
            self.assertEqual(result.returncode, 0, result.err)
            self.assertTrue(result.out.startswith(BANNER), result.out)
            pos = 0
            for _, _, label in BUFFERS:
                found = re.compile(timing(label)).search(result.out, pos)
                self.assertIsNotNone(found, f"no {label} line after offset {pos}:\n{result.out}")
                pos = found.end()
            # Every file is still written whole; the host-filled ones hold their draws.
            for name, dtype, label in BUFFERS:
                path = os.path.join(tree.scripts, name)
                self.assertEqual(os.path.getsize(path), FILE_BYTES, name)
                values = qelcuda_ndarray.read_ndarrays(path, dtype, mmap=True)[0]
                if label.startswith("hbuff"):
                    self.assertGreater(int(np.count_nonzero(values)), N // 2, name)
        finally:
            tree.cleanup()


if __name__ == "__main__":
    unittest.main()
