"""zedezuvo3_selftest end to end: suite selection, usage errors and every suite's lines."""

import hashlib
import math
import os
import re
import struct
import unittest

import numpy as np

import qelcuda_ndarray
from program_support import ScratchTree, program, require_device, run

SUITES = ["cuarray", "curarray", "rand", "dpr32", "math", "comp128", "comp64", "rand2"]

CUARRAY = ["q1.length=100", "error: res=1", "sum of array: 4950"]
CURARRAY = (["test_qelcurarray1:"] + [f"array[{j}], size 5" for j in range(5)]
            + [f"array[{j}], size {j}" for j in range(5)])

MATH = ["pi = 3.1415926535897936"]
COMPLEX_LINES = [
    "a=1.0000 + 1.0000i",
    "b=1.0000 + -1.0000i",
    "c=a+b: c=2.0000 + 0.0000i",
    "c=a-b: c=0.0000 + 2.0000i",
    "c=a*b: c=2.0000 + 0.0000i",
    "c=a/b: c=0.0000 + 1.0000i",
    "abs(a)=1.4142",
    "arg(a)=0.2500 pi",
]
COMP128 = ["sizeof float=32", "sizeof double=64", "sizeof complex=128",
           "sizeof cucomp128=128"] + COMPLEX_LINES
COMP64 = ["sizeof float=32", "sizeof double=64", "sizeof complex64=64"] + COMPLEX_LINES

RANDUI32_SEED1 = [3308818989, 2919225448, 1885241192, 3139914966, 3594440599, 2067271137,
                  763742545, 1994272829, 276568264, 444967413]
RANDF_SEED1 = "0.770 0.680 0.439 0.731 0.837 0.481 0.178 0.464 0.064 0.104".split()
RAND_SEED0 = "0.995 0.218 0.501 0.495 0.515 0.591 0.373 0.031 0.031 0.546".split()
RAND = (["Random number generator basic function test:", "from seed 1..."]
        + [f"randui32[{j}] = {v}" for j, v in enumerate(RANDUI32_SEED1)]
        + ["from seed 1..."] + [f"randf[{j}] = {v}" for j, v in enumerate(RANDF_SEED1)]
        + ["from seed 0..."] + [f"randf[{j}] = {v}" for j, v in enumerate(RAND_SEED0)]
        + ["from seed 2...", "Statistics for randnf() N=100000", "\tmin: -4.39", "\tmax: 4.17",
           "\tmean: 0.00774", "\tstdev: 0.999", None, "\tmaxdelta: 5.82"]
        + ["from seed 2...", "Statistics for randn() N=100000", "\tmin: -4.3895",
           "\tmax: 4.17223", "\tmean: 0.00774249", "\tstdev: 0.999117",
           "\tmindelta: 6.47115e-06", "\tmaxdelta: 5.81932"])
RANDNF_MINDELTA = re.compile(r"\tmindelta: [0-9.e+-]+")

M64 = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15


def splitmix64_at(key, index):
    """Output `index` of the SplitMix64 stream seeded with key, computed here on its own."""
    z = (key + (index + 1) * GAMMA) & M64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def rand2_expected(key=1):
    """(exact lines, approximate (label, value) pairs) of the rand2 suite."""
    u = [splitmix64_at(key, i) for i in range(10)]
    exact = [f"Counter-based draws for key {key}, index 0 ... 4:"]
    exact += [f"randui64_at(1, {i}) = 0x{u[i]:016X}" for i in range(5)]
    exact += [f"randui32_at(1, {i}) = {u[i] >> 32}" for i in range(5)]
    exact += [f"randf_at(1, {i}) = {(u[i] >> 40) * 2.0**-24:.9g}" for i in range(5)]
    exact += [f"rand_at(1, {i}) = {(u[i] >> 11) * 2.0**-53:.17g}" for i in range(5)]
    exact += [f"randint_at(0, 100, 1, {i}) = {(u[i] * 100) >> 64}" for i in range(5)]
    normals = []
    for name, bits in (("randnf_at", 24), ("randn_at", 53)):
        for i in range(5):
            x1, x2 = u[2 * i], u[2 * i + 1]
            u1 = ((x1 >> (64 - bits)) + 1) * 2.0**-bits
            u2 = (x2 >> (64 - bits)) * 2.0**-bits
            normals.append((f"{name}(1, {i})", math.sqrt(-2.0 * math.log(u1)) * math.cos(2 * math.pi * u2),
                            1e-5 if bits == 24 else 1e-12))
    return exact, normals


def lines(text):
    return text.split("\n")


class Selection(unittest.TestCase):
    def setUp(self):
        self.exe = program("QELCUDA_SELFTEST")
        self.tree = ScratchTree("selftest-", scripts=False)

    def tearDown(self):
        self.tree.cleanup()

    def test_unknown_name_prints_usage_and_runs_nothing(self):
        for args, unknown in ((["bogus"], "bogus"), (["math", "bogus", "rand"], "bogus"),
                              (["cuarray", "Math"], "Math"), ([""], "")):
            with self.subTest(args=args):
                result = run([self.exe, *args], cwd=self.tree.root)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.out, "")
                err = result.err.splitlines()
                self.assertEqual(len(err), 2, result.err)
                self.assertEqual(err[0], f"zedezuvo3_selftest: unknown suite '{unknown}'")
                self.assertTrue(err[1].startswith("usage: zedezuvo3_selftest"), err[1])
                self.assertTrue(err[1].endswith(": " + " ".join(SUITES)), err[1])

    def test_help(self):
        result = run([self.exe, "--help"], cwd=self.tree.root)
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.out.startswith("usage: zedezuvo3_selftest"))
        for name in SUITES:
            self.assertIn(f"  {name} ", result.out)
        self.assertIn("  --version ", result.out)
        # The pointer to the test program, which has no help of its own.
        self.assertIn("The test program itself is zedezuvo3: it takes no options and ignores "
                      "its arguments (zedezuvo3 --help runs the whole test too)", result.out)

    def test_version_is_the_projects(self):
        want = os.environ.get("QELCUDA_PROJECT_VERSION")
        if not want:
            self.skipTest("QELCUDA_PROJECT_VERSION is not set")
        for args in (["--version"], ["--version", "math"], ["--version", "bogus"]):
            with self.subTest(args=args):
                result = run([self.exe, *args], cwd=self.tree.root)
                self.assertEqual(result.returncode, 0, result.err)
                self.assertEqual(result.out, f"zedezuvo3_selftest (qelcuda) {want}\n")
                self.assertEqual(result.err, "")
        self.assertEqual(self.tree.listing(), ["build"])

    def test_names_run_in_the_order_given(self):
        first = run([self.exe, "comp64", "math", "comp64"], cwd=self.tree.root)
        self.assertEqual(first.returncode, 0)
        self.assertEqual(lines(first.out), COMP64 + MATH + COMP64 + [""])

    def test_no_name_runs_every_suite_in_the_fixed_order(self):
        # Without ./test_scripts the dpr32 suite stops at its open error, so this stays cheap.
        require_device()
        everything = run([self.exe], cwd=self.tree.root)
        self.assertEqual(everything.returncode, 0, everything.err)
        one_by_one = "".join(run([self.exe, name], cwd=self.tree.root).out for name in SUITES)
        self.assertEqual(everything.out, one_by_one)
        self.assertTrue(everything.out.startswith("q1.length=100\n"))
        self.assertIn("Tests of dbuff_rand_dpr32...\n", everything.out)
        self.assertEqual(self.tree.listing(), ["build"])


class Suites(unittest.TestCase):
    def setUp(self):
        self.exe = program("QELCUDA_SELFTEST")
        self.tree = ScratchTree("selftest-", scripts=False)

    def tearDown(self):
        self.tree.cleanup()

    def run_suites(self, *names):
        result = run([self.exe, *names], cwd=self.tree.root)
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(result.err, "")
        self.assertTrue(result.out.endswith("\n"), result.out)
        return result.out[:-1].split("\n")

    def test_cuarray_and_curarray(self):
        require_device()
        self.assertEqual(self.run_suites("cuarray", "curarray"), CUARRAY + CURARRAY)

    def test_math_comp128_comp64(self):
        out = self.run_suites("math", "comp128", "comp64")
        self.assertEqual(out, MATH + COMP128 + COMP64)
        self.assertNotIn("-0.0000", "\n".join(out))
        self.assertEqual(out[5:13], out[16:24])   # the complex lines after the size lines

    def test_rand(self):
        out = self.run_suites("rand")
        self.assertEqual(len(out), len(RAND))
        for got, want in zip(out, RAND):
            if want is None:
                self.assertRegex(got, RANDNF_MINDELTA)
            else:
                self.assertEqual(got, want)

    def test_rand2_matches_an_independent_splitmix64(self):
        out = self.run_suites("rand2")
        exact, normals = rand2_expected()
        self.assertEqual(out[:len(exact)], exact)
        self.assertEqual(len(out), len(exact) + len(normals))
        for got, (label, value, tol) in zip(out[len(exact):], normals):
            with self.subTest(label):
                name, _, number = got.partition(" = ")
                self.assertEqual(name, label)
                self.assertTrue(math.isclose(float(number), value, rel_tol=tol, abs_tol=tol),
                                f"{got} vs {value!r}")

    def test_dpr32_without_test_scripts_prints_the_open_error_only(self):
        require_device()
        self.assertEqual(self.run_suites("dpr32"), [
            "Tests of dbuff_rand_dpr32...",
            "Error: Could not open ./test_scripts/test_dbuff_rand_dpr32.bin for writing."])
        self.assertEqual(self.tree.listing(), ["build"])


class Dpr32File(unittest.TestCase):
    """The one run of the 200 MB dpr32 suite (twice, to show the file is the same)."""

    def test_writes_two_5000_by_5000_records_the_same_on_every_run(self):
        require_device()
        exe = program("QELCUDA_SELFTEST")
        tree = ScratchTree("selftest-dpr32-")
        path = os.path.join(tree.scripts, "test_dbuff_rand_dpr32.bin")
        try:
            digests = []
            for attempt in range(2):
                result = run([exe, "dpr32"], cwd=tree.root)
                self.assertEqual(result.returncode, 0, result.err)
                t = r"\d+\.\d{3}"
                self.assertRegex(result.out, (
                    r"^Tests of dbuff_rand_dpr32\.\.\.\n"
                    rf"dbuff_rand_dpr32 exec time: {t} msec\n"
                    rf"copy \(5000,5000\) to host time: {t} msec\n"
                    rf"dbuff_rand_dpr32n exec time: {t} msec\n"
                    rf"copy \(5000,5000\) to host time: {t} msec\n$"))
                self.assertEqual(os.path.getsize(path), 200_000_024)
                with open(path, "rb") as f:
                    digests.append(hashlib.file_digest(f, "sha256").hexdigest())
                if attempt == 0:
                    self.check_records(path)
            self.assertEqual(digests[0], digests[1])
            self.assertEqual(tree.listing(), ["build", "test_scripts",
                                              "test_scripts/test_dbuff_rand_dpr32.bin"])
        finally:
            tree.cleanup()

    def check_records(self, path):
        head = struct.pack("<3i", 2, 5000, 5000)
        with open(path, "rb") as f:
            self.assertEqual(f.read(12), head)
            f.seek(12 + 100_000_000)
            self.assertEqual(f.read(12), head)
        uniform, normal = qelcuda_ndarray.read_ndarrays(path, "float32", mmap=True)
        self.assertEqual(uniform.shape, (5000, 5000))
        self.assertEqual(normal.shape, (5000, 5000))
        self.assertGreaterEqual(float(uniform.min()), 0.0)
        self.assertLessEqual(float(uniform.max()), 1.0)
        self.assertAlmostEqual(float(uniform.mean(dtype=np.float64)), 0.5, delta=0.001)
        self.assertTrue(np.isfinite(normal).all())
        self.assertAlmostEqual(float(normal.mean(dtype=np.float64)), 0.0, delta=0.01)
        self.assertAlmostEqual(float(normal.std(dtype=np.float64)), 1.0, delta=0.01)


if __name__ == "__main__":
    unittest.main()
