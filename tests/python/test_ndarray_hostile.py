"""The ndarray reader against malformed and hostile files: one NdarrayError naming the file,
the record and what is wrong, raised before anything the file does not hold is allocated."""

import os
import struct
import unittest
from unittest import mock

import numpy as np

import qelcuda_ndarray
from qelcuda_ndarray import reader
from ndarray_testutil import encode_record, run_summary, scratch_dir

I32_MAX = 2**31 - 1
GOOD = encode_record((2, 3), range(6))          # 36 bytes

# name, file bytes, record index in the error (None: the whole file), text of the reason
BAD_FILES = [
    ("count cut short", b"\x02\x00", 0,
     "truncated at byte 0: 2 bytes left where a 4-byte dimension count is needed"),
    ("stray byte after a record", GOOD + b"\x01", 1,
     "truncated at byte 36: 1 byte left where a 4-byte dimension count is needed"),
    ("sizes cut short", struct.pack("<3i", 5, 2, 3), 0,
     "dimension count 5 needs 20 bytes of sizes, but only 8 bytes follow it"),
    ("no sizes at all", struct.pack("<i", 1), 0,
     "dimension count 1 needs 4 bytes of sizes, but only 0 bytes follow it"),
    ("huge dimension count", struct.pack("<2i", I32_MAX, 1), 0,
     f"dimension count {I32_MAX} needs {4 * I32_MAX} bytes of sizes, but only 4 bytes follow it"),
    ("elements cut short", encode_record((2, 3), range(5)), 0,
     "shape (2, 3) promises 6 elements (24 bytes), but only 20 bytes follow the sizes"),
    ("huge sizes", struct.pack("<3i", 2, I32_MAX, I32_MAX), 0,
     f"shape ({I32_MAX}, {I32_MAX}) promises {I32_MAX * I32_MAX} elements "
     f"({4 * I32_MAX * I32_MAX} bytes), but only 0 bytes follow the sizes"),
    ("thousand huge sizes", struct.pack("<1001i", 1000, *([I32_MAX] * 1000)), 0,
     "shape (" + f"{I32_MAX}, " * 8 + f"... 1000 sizes in all) promises at least {I32_MAX} "
     "elements, but only 0 bytes follow the sizes"),
    ("second record cut short", GOOD + encode_record((3,), [1.0, 2.0]), 1,
     "shape (3,) promises 3 elements (12 bytes), but only 8 bytes follow the sizes"),
    # A negative size means no elements, so the values that follow are read as the next
    # records: 0.0 is a record of count 0, 1.0 (0x3f800000) a count no file can satisfy.
    ("elements after a negative size", encode_record((-2, 3)) + np.arange(6, dtype="<f4").tobytes(),
     2, "dimension count 1065353216 needs 4261412864 bytes of sizes, but only 16 bytes follow it"),
]

# name, file bytes, the (ndim, dims, values shape) of every record
ODD_BUT_VALID = [
    ("negative count", struct.pack("<i", -7), [(-7, (), (0,))]),
    ("most negative count", struct.pack("<i", -2**31), [(-2**31, (), (0,))]),
    ("zero count then a record", struct.pack("<i", 0) + GOOD, [(0, (), (0,)), (2, (2, 3), (2, 3))]),
    ("negative size", encode_record((4, -1)), [(2, (4, -1), (4, 0))]),
    ("most negative size", encode_record((-2**31,)), [(1, (-2**31,), (0,))]),
    ("zero size among huge ones", struct.pack("<4i", 3, I32_MAX, 0, 3),
     [(3, (I32_MAX, 0, 3), (I32_MAX, 0, 3))]),
    # numpy cannot hold these shapes: the values stay flat, dims keep the shape
    ("zero size between two huge ones", struct.pack("<4i", 3, I32_MAX, 0, I32_MAX),
     [(3, (I32_MAX, 0, I32_MAX), (0,))]),
    ("zero size among too many huge ones", struct.pack("<6i", 5, 0, *([I32_MAX] * 4)),
     [(5, (0,) + (I32_MAX,) * 4, (0,))]),
    ("more dimensions than numpy allows", encode_record((1,) * 70, [5.0]),
     [(70, (1,) * 70, (1,))]),
]


class HostileFiles(unittest.TestCase):
    def setUp(self):
        self._tmp = scratch_dir("hostile-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir, name.replace(" ", "_") + ".bin")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assert_error(self, path, record, reason, **kwargs):
        with self.assertRaises(qelcuda_ndarray.NdarrayError) as ctx:
            qelcuda_ndarray.read_records(path, "float32", **kwargs)
        err = ctx.exception
        self.assertEqual(err.path, path)
        self.assertEqual(err.record, record)
        self.assertEqual(err.reason, reason)
        where = path if record is None else f"{path}: record {record}"
        self.assertEqual(str(err), f"{where}: {err.reason}")
        return err

    def test_malformed_files_raise_one_clear_error(self):
        for name, data, record, reason in BAD_FILES:
            for use_mmap in (False, True):
                with self.subTest(name, mmap=use_mmap):
                    self.assert_error(self.write(name, data), record, reason, mmap=use_mmap)

    def test_promises_are_checked_before_any_allocation(self):
        real = reader._read_elements
        asked = []

        def guarded(f, path, index, offset, dtype, count, use_mmap):
            asked.append(count)
            self.assertLessEqual(offset + count * dtype.itemsize, os.path.getsize(path))
            return real(f, path, index, offset, dtype, count, use_mmap)

        with mock.patch.object(reader, "_read_elements", guarded):
            for name, data, _, _ in BAD_FILES:
                with self.subTest(name):
                    with self.assertRaises(qelcuda_ndarray.NdarrayError):
                        qelcuda_ndarray.read_records(self.write(name, data), "int32")
        self.assertIn(6, asked)   # the good record ahead of a bad one was read

    def test_odd_but_valid_records(self):
        for name, data, expected in ODD_BUT_VALID:
            with self.subTest(name):
                records = qelcuda_ndarray.read_records(self.write(name, data), "int32")
                got = [(r.ndim, r.dims, r.values.shape) for r in records]
                self.assertEqual(got, expected)
                for rec in records:
                    self.assertEqual(rec.shape, tuple(max(s, 0) for s in rec.dims))
                self.assertTrue(all(r.size == 0 for r in records if r.ndim <= 0))

    def test_empty_file_is_an_error_unless_allowed(self):
        path = self.write("empty", b"")
        err = self.assert_error(path, None, "the file is empty: it holds no records")
        self.assertIsNone(err.record)
        self.assertEqual(qelcuda_ndarray.read_records(path, "float32", allow_empty=True), [])

    def test_directory(self):
        self.assert_error(self.dir, None, "is a directory, not an ndarray file")

    def test_missing_file(self):
        path = os.path.join(self.dir, "absent.bin")
        self.assert_error(path, None, "cannot read the file: No such file or directory")

    @unittest.skipUnless(hasattr(os, "mkfifo"), "no named pipes here")
    def test_named_pipe_is_not_read(self):
        path = os.path.join(self.dir, "pipe")
        os.mkfifo(path)
        self.assert_error(path, None, "is not a regular file")

    def test_error_lists_file_record_and_reason(self):
        path = self.write("second", GOOD + b"\x01\x02\x03")
        with self.assertRaises(qelcuda_ndarray.NdarrayError) as ctx:
            list(qelcuda_ndarray.iter_records(path, "float32"))
        text = str(ctx.exception)
        self.assertIn(path, text)
        self.assertIn("record 1", text)
        self.assertIn("3 bytes left", text)

    def test_records_before_the_bad_one_are_yielded(self):
        path = self.write("partial", GOOD + GOOD + b"\x05")
        seen = []
        with self.assertRaises(qelcuda_ndarray.NdarrayError):
            for rec in qelcuda_ndarray.iter_records(path, "float32"):
                seen.append(rec.index)
        self.assertEqual(seen, [0, 1])

    def test_unknown_element_type_is_a_caller_error(self):
        path = self.write("good", GOOD)
        for dtype in ("float64", "uint8", "complex", None, ">f4", "bogus"):
            with self.subTest(dtype=dtype), self.assertRaises(ValueError):
                qelcuda_ndarray.read_records(path, dtype)
        for dtype in ("float32", np.float32, np.dtype("<f4"), "int32", np.int32):
            with self.subTest(dtype=dtype):
                self.assertEqual(len(qelcuda_ndarray.read_records(path, dtype)), 1)

    def test_summary_command_reports_bad_files_without_a_traceback(self):
        cases = [(self.write(name, data), f"record {record}") for name, data, record, _ in BAD_FILES]
        cases.append((self.write("empty", b""), "the file is empty"))
        cases.append((self.dir, "is a directory"))
        for path, text in cases:
            with self.subTest(path=path):
                run = run_summary([path, "--dtype", "float32"])
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertTrue(run.stderr.startswith(f"error: {path}"), run.stderr)
                self.assertIn(text, run.stderr)
                self.assertNotIn("Traceback", run.stderr)
                self.assertEqual(run.stderr.count("\n"), 1)


if __name__ == "__main__":
    unittest.main()
