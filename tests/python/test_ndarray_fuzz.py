"""Fuzz test of the ndarray reader: random byte strings and random mutations of valid files,
from a fixed seed, bounded in count and in time. Every input must either parse into records
that encode back to exactly the input bytes, or raise NdarrayError; nothing else may escape.
"""

import os
import random
import struct
import time
import unittest

import qelcuda_ndarray
from qelcuda_ndarray.summary import describe
from ndarray_testutil import encode_record, encode_records, scratch_dir

SEED = 20240611
CASES = 2000
TIME_LIMIT_S = 120.0
INTERESTING_WORDS = [0, 1, 2, 3, -1, -2, 4096, 2**31 - 1, -2**31, 2**30, 0x3F800000]


def valid_files():
    """A few well-formed files to mutate."""
    return [
        encode_record((2, 3), range(6)),
        encode_record((2, 3), range(6), dtype="<i4") + encode_record((4,), [9, 8, 7, 6], dtype="<i4"),
        encode_record((), [], count=0) + encode_record((1, 1, 1), [0.5]),
        encode_record((4, 0)) + encode_record((4, -1)) + encode_record((3,), [1.0, 2.0, 3.0]),
        encode_record((), [], count=-5) + encode_record((5, 5), range(25)),
        encode_record((16, 16), [i * 0.25 for i in range(256)]),
    ]


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(6)
        if kind == 0 and data:                          # flip a bit
            i = rng.randrange(len(data))
            data[i] ^= 1 << rng.randrange(8)
        elif kind == 1 and len(data) >= 4:              # overwrite an aligned word
            i = rng.randrange(len(data) // 4) * 4
            data[i:i + 4] = struct.pack("<i", rng.choice(INTERESTING_WORDS))
        elif kind == 2 and data:                        # cut the file short
            del data[rng.randrange(len(data)):]
        elif kind == 3:                                 # append junk
            data += bytes(rng.randrange(256) for _ in range(rng.randint(1, 12)))
        elif kind == 4 and data:                        # drop a few bytes inside
            i = rng.randrange(len(data))
            del data[i:i + rng.randint(1, 5)]
        elif kind == 5 and data:                        # repeat a slice
            i = rng.randrange(len(data))
            data[i:i] = data[i:i + rng.randint(1, 16)]
    return bytes(data)


def random_bytes(rng):
    n = rng.choice([0, 1, 3, 4, 5, 8, 12, 16, 24, 40, 64, rng.randrange(200)])
    if rng.random() < 0.5:   # mostly small words, so that records are often plausible
        words = [rng.choice(INTERESTING_WORDS + list(range(-3, 6))) for _ in range(n // 4 + 1)]
        return struct.pack(f"<{len(words)}i", *words)[:n]
    return bytes(rng.randrange(256) for _ in range(n))


class ReaderFuzz(unittest.TestCase):
    def test_every_input_parses_or_raises_the_reader_error(self):
        rng = random.Random(SEED)
        seeds = valid_files()
        parsed = failed = 0
        start = time.monotonic()
        with scratch_dir("fuzz-") as tmp:
            path = os.path.join(tmp, "case.bin")
            for case in range(CASES):
                if time.monotonic() - start > TIME_LIMIT_S:
                    break
                data = random_bytes(rng) if case % 2 else mutate(rng, rng.choice(seeds))
                dtype = "float32" if case % 3 else "int32"
                with open(path, "wb") as f:
                    f.write(data)
                try:
                    records = qelcuda_ndarray.read_records(path, dtype, mmap=bool(case % 5 == 0))
                except qelcuda_ndarray.NdarrayError as err:
                    failed += 1
                    self.assertTrue(str(err).startswith(path), str(err))
                    if data:
                        self.assertIsNotNone(err.record, str(err))
                    continue
                except Exception as exc:  # noqa: BLE001 -- the point of the test
                    self.fail(f"case {case}: {type(exc).__name__}: {exc}; input {data.hex()}")
                parsed += 1
                self.assertEqual(encode_records(records, qelcuda_ndarray.DTYPES[dtype]), data,
                                 f"case {case}: input {data.hex()}")
                self.assertEqual(sum(r.nbytes_in_file for r in records), len(data))
                for rec in records:
                    describe(rec)
        print(f"\nfuzz: {parsed + failed} cases ({parsed} parsed, {failed} rejected) "
              f"in {time.monotonic() - start:.1f} s")
        self.assertGreater(parsed, 100)
        self.assertGreater(failed, 100)


if __name__ == "__main__":
    unittest.main()
