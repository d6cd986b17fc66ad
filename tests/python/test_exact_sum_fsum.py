"""dbuff_sum_exact and hbuff_sum_exact (through the exact_sum_tool program) against sums
computed here: math.fsum for doubles, and Python's integers for floats (each float is an
integer multiple of 2^-149; the exact total is rounded to float here, to nearest, ties to
even)."""

import math
import os
import random
import struct
import subprocess
import unittest

from ndarray_testutil import scratch_dir

SKIP_CODE = 77


def float32_bits_of_exact(values):
    """Bits of the float nearest (ties to even) to the exact sum of the float32 VALUES."""
    total = 0
    for x in values:
        bits = struct.unpack("<I", struct.pack("<f", x))[0]
        e = (bits >> 23) & 0xFF
        m = bits & 0x7FFFFF
        if e:
            m |= 0x800000
        k = m << (e - 1 if e else 0)
        total += -k if bits >> 31 else k
    if total == 0:
        return 0
    sign = 0x80000000 if total < 0 else 0
    k = abs(total)
    shift = max(k.bit_length() - 24, 0)
    q = k >> shift
    rest = k - (q << shift)
    if shift and (rest > (1 << (shift - 1)) or (rest == (1 << (shift - 1)) and q & 1)):
        q += 1
    try:
        return struct.unpack("<I", struct.pack("<f", math.ldexp(q, shift - 149)))[0] | sign
    except OverflowError:
        return 0x7F800000 | sign


def float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def cases(kind):
    rng = random.Random(20261221)
    huge = 1e308 if kind == "d" else 3e38
    tiny = 5e-324 if kind == "d" else 1.401298464324817e-45
    out = {
        "massive cancellation": [huge, 1.0, -huge],
        "tiny terms under a huge one": [1e20] + [1e-3] * 20000 + [-1e20, 1e-7],
        "all denormals": [tiny * rng.randint(-1000, 1000) for _ in range(30000)],
        "alternating signs": [(-1) ** i * math.ldexp(1 + i % 5, -(i % 60)) for i in range(20001)],
    }
    for n in (1000, 100000, 300000):
        out[f"random {n}"] = [rng.uniform(-1, 1) * math.ldexp(1, rng.randint(-40, 40))
                              for _ in range(n)]
    if kind == "f":
        out = {name: [float32(x) for x in v] for name, v in out.items()}
    return out


class ExactSumAgainstPython(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tool = os.environ.get("QELCUDA_EXACT_SUM_TOOL")
        if not cls.tool:
            raise unittest.SkipTest("QELCUDA_EXACT_SUM_TOOL is not set")

    def sums(self, kind, values, folder):
        path = os.path.join(folder, "values.bin")
        with open(path, "wb") as f:
            f.write(struct.pack("<%d%s" % (len(values), kind), *values))
        run = subprocess.run([self.tool, kind, path], capture_output=True, text=True, timeout=600)
        if run.returncode == SKIP_CODE:
            self.skipTest(run.stdout.strip())
        self.assertEqual(run.returncode, 0, run.stderr)
        device, host = (int(w, 16) for w in run.stdout.split())
        return device, host

    def test_doubles_against_fsum(self):
        with scratch_dir("exact_sum_") as folder:
            for name, values in cases("d").items():
                with self.subTest(name):
                    want = struct.unpack("<Q", struct.pack("<d", math.fsum(values)))[0]
                    device, host = self.sums("d", values, folder)
                    self.assertEqual(device, want, f"{device:x} vs {want:x}")
                    self.assertEqual(host, want, f"{host:x} vs {want:x}")

    def test_floats_against_integer_sums(self):
        with scratch_dir("exact_sum_") as folder:
            for name, values in cases("f").items():
                with self.subTest(name):
                    want = float32_bits_of_exact(values)
                    device, host = self.sums("f", values, folder)
                    self.assertEqual(device, want, f"{device:x} vs {want:x}")
                    self.assertEqual(host, want, f"{host:x} vs {want:x}")


if __name__ == "__main__":
    unittest.main()
