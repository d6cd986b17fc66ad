"""The examples end to end: each program is run and what it printed or wrote is checked
against a computation of this file's own (numpy), not only its exit status.

A program that finds no GPU (cuda backend without a device) exits 77; its case is skipped.
"""

import os
import re
import subprocess
import unittest

import numpy as np

import qelcuda_ndarray
from ndarray_testutil import png_size, scratch_dir

NO_GPU = 77
GAMMA = np.uint64(0x9E3779B97F4A7C15)


def run_example(var, *args, cwd=None):
    """Runs the example whose path CTest put in VAR; skips the case when it found no GPU."""
    exe = os.environ.get(var)
    if not exe:
        raise unittest.SkipTest(f"{var} is not set")
    done = subprocess.run([exe, *args], cwd=cwd, capture_output=True, text=True, timeout=60)
    if done.returncode == NO_GPU:
        raise unittest.SkipTest(f"{os.path.basename(exe)}: {done.stdout.strip()}")
    return done


def splitmix64_at(key, index):
    """randui64_at(key, index) for an array of indices: SplitMix64 output number `index`."""
    with np.errstate(over="ignore"):
        z = np.uint64(key) + (index.astype(np.uint64) + np.uint64(1)) * GAMMA
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


class Pi(unittest.TestCase):
    KEY = 2024
    LINE = re.compile(r"(host   \(hbuff_randf_at\)|device \(randf_at\)      ): (\d+) inside, "
                      r"pi ~ (\d\.\d{9}), error ([+-]\d\.\d{3}e[+-]\d\d)$")

    def inside_count(self, points):
        """Points inside the quarter circle, computed here from the SplitMix64 words."""
        words = splitmix64_at(self.KEY, np.arange(2 * points, dtype=np.uint64))
        xy = (words >> np.uint64(40)).astype(np.float32) * np.float32(2.0**-24)
        x, y = xy[0::2].astype(np.float64), xy[1::2].astype(np.float64)
        return int(np.count_nonzero(x * x + y * y < 1.0))

    def check(self, points, *args):
        done = run_example("QELCUDA_EXAMPLE_PI", *args)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], f"points: {points}, key {self.KEY}")
        want = self.inside_count(points)
        for line in lines[1:3]:
            m = self.LINE.match(line)
            self.assertIsNotNone(m, line)
            estimate = 4.0 * want / points
            self.assertEqual(int(m.group(2)), want, line)
            self.assertEqual(m.group(3), f"{estimate:.9f}")
            self.assertAlmostEqual(float(m.group(4)), estimate - np.pi, delta=1e-3 * abs(estimate - np.pi) + 1e-15)
        self.assertEqual(lines[-1], "the two estimates are equal bit for bit")

    def test_default_run_counts_the_points_of_the_stream(self):
        self.check(1 << 20)

    def test_a_chosen_number_of_points(self):
        self.check(1000, "1000")

    def test_bad_arguments(self):
        for args in (["0"], ["-5"], ["many"], ["1", "2"]):
            with self.subTest(args=args):
                done = run_example("QELCUDA_EXAMPLE_PI", *args)
                self.assertEqual(done.returncode, 2)
                self.assertIn("usage: example_pi", done.stderr)


class Rotate(unittest.TestCase):
    def test_lengths_kept_and_sense_of_rotation(self):
        done = run_example("QELCUDA_EXAMPLE_ROTATE")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], "rotated 100000 points about (1, 2, 2) by 0.75 rad on the GPU")
        change = re.fullmatch(r"largest relative change of length: (\S+) \(limit 1e-06\)", lines[1])
        host = re.fullmatch(r"largest relative difference from the host's R \* v: (\S+) "
                            r"\(limit 1e-12\)", lines[2])
        self.assertIsNotNone(change, lines[1])
        self.assertIsNotNone(host, lines[2])
        self.assertLessEqual(float(change.group(1)), 1e-6)
        self.assertGreater(float(change.group(1)), 0.0)   # single-precision sine and cosine
        self.assertLessEqual(float(host.group(1)), 1e-12)
        sense = re.fullmatch(r"R \* \(1, 0, 0\) about \(0, 0, 1\) by pi/2 = \((\S+), (\S+), (\S+)\)",
                             lines[3])
        self.assertIsNotNone(sense, lines[3])
        np.testing.assert_allclose([float(v) for v in sense.groups()], [0.0, -1.0, 0.0], atol=1e-7)


class Ragged(unittest.TestCase):
    def test_every_sub_array_holds_its_running_sums(self):
        done = run_example("QELCUDA_EXAMPLE_RAGGED")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        want = []
        for j in range(10):
            length = j * 7 % 11
            want.append(f"sub-array {j}, length {length}:"
                        + "".join(f" {(k + 1) * (k + 2) // 2}" for k in range(length)))
        want.append("every sub-array holds its running sums")
        self.assertEqual(done.stdout.splitlines(), want)
        self.assertEqual(done.stderr, "")


class Reduce(unittest.TestCase):
    KEY = 7

    def mean(self, draws):
        """The mean of randf_at(KEY, 0 .. draws - 1), computed here from the SplitMix64 words."""
        words = splitmix64_at(self.KEY, np.arange(draws, dtype=np.uint64))
        values = (words >> np.uint64(40)).astype(np.float32) * np.float32(2.0**-24)
        return float(np.mean(values.astype(np.float64)))

    def check(self, draws, *args):
        done = run_example("QELCUDA_EXAMPLE_REDUCE", *args)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], f"draws: {draws}, key {self.KEY}, 64 blocks of 256 threads")
        m = re.fullmatch(r"mean of randf_at: (\d\.\d{12}) \(standard error (\S+)\)", lines[1])
        self.assertIsNotNone(m, lines[1])
        # The kernel's order of additions differs from numpy's: the last digits may too.
        self.assertAlmostEqual(float(m.group(1)), self.mean(draws), delta=1e-11)
        self.assertAlmostEqual(float(m.group(2)), (1.0 / 12.0 / draws) ** 0.5, delta=1e-6)
        self.assertEqual(lines[2], "every block's sum equals the host's bit for bit")
        self.assertEqual(done.stderr, "")

    def test_default_run(self):
        self.check(1 << 20)

    def test_fewer_draws_than_threads(self):
        self.check(1000, "1000")

    def test_bad_arguments(self):
        for args in (["0"], ["x"], ["1", "2"]):
            with self.subTest(args=args):
                done = run_example("QELCUDA_EXAMPLE_REDUCE", *args)
                self.assertEqual(done.returncode, 2)
                self.assertIn("usage: example_reduce", done.stderr)


def julia_steps(rows=320, cols=480, c=(-0.8, 0.156), max_steps=200):
    """The example's escape counts, computed here with the same float32 operations."""
    f = np.float32
    col = np.arange(cols, dtype=f)
    row = np.arange(rows, dtype=f)
    re0 = f(-1.5) + (col + f(0.5)) * (f(3.0) / f(cols))
    im0 = f(1.0) - (row + f(0.5)) * (f(2.0) / f(rows))
    zr = np.broadcast_to(re0, (rows, cols)).copy()
    zi = np.broadcast_to(im0[:, None], (rows, cols)).copy()
    cr, ci = f(c[0]), f(c[1])
    steps = np.zeros((rows, cols), dtype=np.int32)
    active = np.ones((rows, cols), dtype=bool)
    for _ in range(max_steps):
        active &= np.sqrt(zr * zr + zi * zi) <= f(2.0)
        if not active.any():
            break
        nzr = zr * zr - zi * zi + cr
        nzi = zi * zr + zr * zi + ci
        zr = np.where(active, nzr, zr)
        zi = np.where(active, nzi, zi)
        steps += active
    return steps


class Julia(unittest.TestCase):
    def setUp(self):
        self._tmp = scratch_dir("julia-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def test_record_and_picture(self):
        path = os.path.join(self.dir, "julia_set.bin")
        done = run_example("QELCUDA_EXAMPLE_JULIA", path)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        # The record: its shape, its range, and the counts themselves.
        (record,) = qelcuda_ndarray.read_records(path, "int32")
        self.assertEqual(record.dims, (320, 480))
        self.assertEqual(os.path.getsize(path), 12 + 4 * 320 * 480)
        steps = record.values
        want = julia_steps()
        same = float(np.mean(steps == want))
        if os.environ.get("QELCUDA_BACKEND") == "cuda":
            # A GPU may fuse multiplies and adds; points near the set's edge can then take a
            # different number of steps.
            self.assertGreaterEqual(same, 0.99)
        else:
            np.testing.assert_array_equal(steps, want)
        self.assertGreaterEqual(int(steps.min()), 0)
        self.assertLess(int(steps.min()), 5)      # the corners escape within a few steps
        self.assertEqual(int(steps.max()), 200)   # and the points of the set never do
        bounded = int(np.count_nonzero(steps == 200))
        self.assertEqual(done.stdout.splitlines(), [
            f"wrote {path}: one int32 record of shape (320, 480), steps 0 ... 200",
            f"{bounded} of 153600 points stayed bounded for 200 steps"])

        # The picture, made by the summary command of the Python tools.
        summary = os.environ.get("QELCUDA_SUMMARY")
        if not summary:
            self.fail("QELCUDA_SUMMARY is not set: the build found no Python for the tools")
        png = os.path.join(self.dir, "julia_set.png")
        shown = subprocess.run([summary, path, "--dtype", "int32", "--png", png],
                               capture_output=True, text=True, timeout=120)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn(f"record 0: shape (320, 480), 153600 elements: min {int(steps.min())}, max 200,",
                      shown.stdout)
        width, height = png_size(png)   # fails unless the file is a PNG
        self.assertGreater(width, 400)
        self.assertGreater(height, 200)


if __name__ == "__main__":
    unittest.main()
