"""The summary command: its lines for known records, its errors, and the PNG it writes."""

import os
import unittest

import numpy as np

from ndarray_testutil import encode_record, png_size, run_summary, scratch_dir

NAN = float("nan")
INF = float("inf")


class SummaryCommand(unittest.TestCase):
    def setUp(self):
        self._tmp = scratch_dir("summary-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_lines_for_float_records(self):
        path = self.write("f.bin",
                          encode_record((2, 3), range(6))
                          + encode_record((4,), [1.0, NAN, INF, 3.0])
                          + encode_record((4, -1))
                          + encode_record((), [], count=0)
                          + encode_record((2,), [NAN, -INF])
                          + encode_record((1, 1), [-0.125]))
        run = run_summary([path, "--dtype", "float32"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, "")
        self.assertEqual(run.stdout.splitlines(), [
            f"{path}: 6 records of float32",
            "record 0: shape (2, 3), 6 elements: min 0, max 5, mean 2.5, std 1.70783",
            "record 1: shape (4,), 4 elements: min 1, max 3, mean 2, std 1 "
            "(finite values only: 1 nan, 1 inf left out)",
            "record 2: shape (4, -1), no elements",
            "record 3: dimension count 0, no elements",
            "record 4: shape (2,), 2 elements: no finite values (1 nan, 1 inf)",
            "record 5: shape (1, 1), 1 element: min -0.125, max -0.125, mean -0.125, std 0",
        ])

    def test_lines_for_int_records(self):
        path = self.write("i.bin",
                          encode_record((2, 3), range(6), dtype="<i4")
                          + encode_record((3,), [-2**31, 2**31 - 1, 0], dtype="<i4")
                          + encode_record((), [], count=-4))
        run = run_summary([path, "--dtype", "int32"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines(), [
            f"{path}: 3 records of int32",
            "record 0: shape (2, 3), 6 elements: min 0, max 5, mean 2.5, std 1.70783",
            "record 1: shape (3,), 3 elements: min -2147483648, max 2147483647, "
            "mean -0.333333, std 1.75341e+09",
            "record 2: dimension count -4, no elements",
        ])

    def test_statistics_of_a_large_record_match_numpy(self):
        rng = np.random.default_rng(5)
        values = rng.random((700, 9000), dtype=np.float32)   # more than one pass chunk
        path = self.write("big.bin", encode_record(values.shape, values.reshape(-1)))
        run = run_summary([path, "--dtype", "float32"])
        self.assertEqual(run.returncode, 0, run.stderr)
        line = run.stdout.splitlines()[1]
        v = values.astype(np.float64)
        self.assertEqual(line, f"record 0: shape (700, 9000), 6300000 elements: "
                               f"min {float(v.min()):.6g}, max {float(v.max()):.6g}, "
                               f"mean {v.mean():.6g}, std {v.std():.6g}")

    def test_png_of_two_and_three_dimensional_records(self):
        rng = np.random.default_rng(11)
        image = rng.random((1500, 1200), dtype=np.float32)
        path = self.write("plot.bin",
                          encode_record(image.shape, image.reshape(-1))
                          + encode_record((2, 3, 4), np.arange(24.0))
                          + encode_record((4, 0)))
        out = os.path.join(self.dir, "plot.png")
        run = run_summary([path, "--dtype", "float32", "--png", out])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines()[-1], f"wrote {out}")
        width, height = png_size(out)
        self.assertGreater(width, 500)
        self.assertGreater(height, 500)
        import matplotlib.image
        pixels = matplotlib.image.imread(out)
        self.assertEqual(pixels.shape[:2], (height, width))
        self.assertGreater(float(pixels[..., :3].std()), 0.01)   # not a blank canvas

    def test_image_axes_count_the_records_own_indices(self):
        # A 4096 x 300 record is thinned by 4; its axes must still run over 0 ... 4095 and
        # 0 ... 299, not over the 1024 x 75 pixels drawn.
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from qelcuda_ndarray.summary import draw_image

        for shape, step in (((4096, 300), 4), ((1500, 1200), 2), ((7, 5), 1)):
            with self.subTest(shape=shape):
                fig, ax = plt.subplots()
                try:
                    _, got_step = draw_image(ax, np.zeros(shape, dtype=np.float32))
                    self.assertEqual(got_step, step)
                    rows = -(-shape[0] // step) * step
                    cols = -(-shape[1] // step) * step
                    self.assertEqual(ax.get_xlim(), (-0.5, cols - 0.5))
                    self.assertEqual(ax.get_ylim(), (rows - 0.5, -0.5))   # row 0 at the top
                    self.assertGreaterEqual(rows, shape[0])
                    self.assertLess(rows - shape[0], step)
                    self.assertEqual((ax.get_xlabel(), ax.get_ylabel()), ("column", "row"))
                finally:
                    plt.close(fig)

    def test_png_of_an_int_file(self):
        values = np.arange(100, dtype=np.int32) % 10
        path = self.write("ints.bin", encode_record((10, 10), values, dtype="<i4"))
        out = os.path.join(self.dir, "ints.png")
        run = run_summary([path, "--dtype", "int32", "--png", out])
        self.assertEqual(run.returncode, 0, run.stderr)
        png_size(out)

    def test_empty_file_fails_unless_allowed(self):
        path = self.write("empty.bin", b"")
        run = run_summary([path, "--dtype", "int32"])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, f"error: {path}: the file is empty: it holds no records\n")
        out = os.path.join(self.dir, "empty.png")
        run = run_summary([path, "--dtype", "int32", "--allow-empty", "--png", out])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines(), [f"{path}: 0 records of int32", f"wrote {out}"])
        png_size(out)

    def test_command_line_errors(self):
        path = self.write("f.bin", encode_record((1,), [1.0]))
        for args in ([path], [path, "--dtype", "float64"], ["--dtype", "float32"]):
            with self.subTest(args=args):
                run = run_summary(args)
                self.assertEqual(run.returncode, 2)
                self.assertIn("usage:", run.stderr)

    def test_unwritable_png_is_reported(self):
        path = self.write("f.bin", encode_record((2, 2), [1.0, 2.0, 3.0, 4.0]))
        out = os.path.join(self.dir, "no", "such", "dir.png")
        run = run_summary([path, "--dtype", "float32", "--png", out])
        self.assertEqual(run.returncode, 1)
        self.assertTrue(run.stderr.startswith(f"error: cannot write {out}"), run.stderr)
        self.assertNotIn("Traceback", run.stderr)


if __name__ == "__main__":
    unittest.main()
