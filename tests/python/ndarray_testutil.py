"""Helpers shared by the tests of the ndarray tools and of the programs."""

import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def encode_record(dims, values=(), dtype="<f4", count=None):
    """Bytes of one record: count (len(dims) unless given), the sizes, then the values."""
    d = len(dims) if count is None else count
    out = struct.pack("<i", d)
    if d > 0:
        out += struct.pack(f"<{len(dims)}i", *dims)
    return out + np.asarray(values, dtype=dtype).tobytes()


def encode_records(records, dtype):
    """Bytes of a file holding the given reader Records, as the writer would lay them out."""
    out = b""
    for rec in records:
        out += struct.pack("<i", rec.ndim)
        if rec.ndim > 0:
            out += struct.pack(f"<{len(rec.dims)}i", *rec.dims)
        out += np.ascontiguousarray(rec.values, dtype=dtype).tobytes()
    return out


def scratch_dir(prefix):
    """A temporary directory under the test tree's scratch area (QELCUDA_TEST_TMPDIR), or
    under the system's temporary directory when that is not set."""
    base = os.environ.get("QELCUDA_TEST_TMPDIR")
    if base:
        os.makedirs(base, exist_ok=True)
    return tempfile.TemporaryDirectory(prefix=prefix, dir=base or None)


def run_summary(args, cwd=None):
    """Runs `python -m qelcuda_ndarray.summary ARGS` with this interpreter."""
    return subprocess.run([sys.executable, "-m", "qelcuda_ndarray.summary", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def png_size(path):
    """(width, height) from the IHDR chunk of a PNG file; raises AssertionError when the
    file does not start like a PNG."""
    with open(path, "rb") as f:
        head = f.read(33)
    if len(head) < 33 or head[:8] != PNG_SIGNATURE or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG file")
    return struct.unpack(">II", head[16:24])
