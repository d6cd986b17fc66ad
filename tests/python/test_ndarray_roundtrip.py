"""Records written by fwrite_ndarray (through the ndarray_writer program) read back by the
Python reader, value for value and bit for bit."""

import os
import subprocess
import unittest

import numpy as np

import qelcuda_ndarray
from ndarray_testutil import encode_records, scratch_dir

WORKED_FLOAT = bytes.fromhex(
    "02000000" "02000000" "03000000"
    "00000000" "0000803f" "00000040" "00004040" "00008040" "0000a040")
WORKED_INT = bytes.fromhex(
    "02000000" "02000000" "03000000"
    "00000000" "01000000" "02000000" "03000000" "04000000" "05000000")


def parse_manifest(path):
    """{'f': [(count, dims, bits)], 'i': [...]} in file order."""
    out = {"f": [], "i": []}
    with open(path) as f:
        for line in f:
            head, _, tail = line.partition("|")
            fields = head.split()
            kind, count = fields[0], int(fields[1])
            dims = tuple(int(s) for s in fields[2:])
            bits = [int(w, 16) for w in tail.split()]
            out[kind].append((count, dims, bits))
    return out


class WriterRoundTrip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        writer = os.environ.get("QELCUDA_NDARRAY_WRITER")
        if not writer:
            raise unittest.SkipTest("QELCUDA_NDARRAY_WRITER is not set")
        cls._tmp = scratch_dir("roundtrip-")
        cls.dir = cls._tmp.name
        run = subprocess.run([writer, cls.dir], capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            cls._tmp.cleanup()
            raise AssertionError(f"ndarray_writer failed ({run.returncode}): {run.stderr}")
        cls.manifest = parse_manifest(os.path.join(cls.dir, "manifest.txt"))
        cls.files = {"f": (os.path.join(cls.dir, "floats.bin"), "float32"),
                     "i": (os.path.join(cls.dir, "ints.bin"), "int32")}

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_worked_examples_byte_for_byte(self):
        for kind, expected in (("f", WORKED_FLOAT), ("i", WORKED_INT)):
            with self.subTest(kind=kind), open(self.files[kind][0], "rb") as f:
                self.assertEqual(f.read(36), expected)

    def check_kind(self, kind, mmap):
        path, dtype = self.files[kind]
        records = qelcuda_ndarray.read_records(path, dtype, mmap=mmap)
        expected = self.manifest[kind]
        self.assertEqual(len(records), len(expected))
        offset = 0
        for i, (rec, (count, dims, bits)) in enumerate(zip(records, expected)):
            with self.subTest(kind=kind, record=i, dims=dims):
                self.assertEqual(rec.index, i)
                self.assertEqual(rec.offset, offset)
                self.assertEqual(rec.ndim, count)
                self.assertEqual(rec.dims, dims)
                self.assertEqual(rec.values.dtype, np.dtype(qelcuda_ndarray.DTYPES[dtype]))
                if count > 0:
                    self.assertEqual(rec.values.shape, tuple(max(s, 0) for s in dims))
                    self.assertEqual(rec.shape, rec.values.shape)
                else:
                    self.assertEqual(rec.shape, ())
                    self.assertEqual(rec.values.shape, (0,))
                got = np.ascontiguousarray(rec.values).reshape(-1).view("<u4").tolist()
                self.assertEqual(got, bits)
                offset += rec.nbytes_in_file
        self.assertEqual(offset, os.path.getsize(path))

    def test_float_records_value_for_value(self):
        self.check_kind("f", mmap=False)

    def test_int_records_value_for_value(self):
        self.check_kind("i", mmap=False)

    def test_memory_mapped_reading_gives_the_same_records(self):
        self.check_kind("f", mmap=True)
        self.check_kind("i", mmap=True)

    def test_shapes_the_writer_produced(self):
        path, dtype = self.files["f"]
        shapes = [rec.values.shape for rec in qelcuda_ndarray.read_records(path, dtype)]
        self.assertIn((3, 4, 5), shapes)
        self.assertIn((4, 0), shapes)          # sizes (4, 0) and (4, -1) both hold nothing
        self.assertEqual(shapes.count((4, 0)), 2)
        self.assertIn((1, 1, 1, 1), shapes)

    def test_reencoding_the_records_gives_the_file_back(self):
        for kind, (path, dtype) in self.files.items():
            with self.subTest(kind=kind), open(path, "rb") as f:
                records = qelcuda_ndarray.read_records(path, dtype)
                self.assertEqual(encode_records(records, qelcuda_ndarray.DTYPES[dtype]), f.read())

    def test_read_ndarrays_returns_the_element_arrays(self):
        path, dtype = self.files["i"]
        arrays = qelcuda_ndarray.read_ndarrays(path, dtype)
        np.testing.assert_array_equal(arrays[0], np.arange(6, dtype=np.int32).reshape(2, 3))
        np.testing.assert_array_equal(
            arrays[1], np.array([-2**31, 2**31 - 1, -1, 0, 1], dtype=np.int32))


if __name__ == "__main__":
    unittest.main()
