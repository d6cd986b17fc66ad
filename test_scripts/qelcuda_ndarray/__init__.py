"""Reading and summarising ndarray files.

An ndarray file is a plain concatenation of records, each an int32 dimension count d, then
d int32 dimension sizes, then the elements (4 bytes each, little-endian: float32 or int32).
There is no header, so the element type is given by the caller.

    from qelcuda_ndarray import read_records, NdarrayError
    for rec in read_records("randf_array.bin", "float32"):
        print(rec.index, rec.shape, rec.values.mean())

Every problem with a file (missing, a directory, empty, truncated or malformed records)
raises NdarrayError, whose message names the file, the record and what is wrong.
"""

# The library's version: the tools are released with it (a test compares the two).
__version__ = "1.1.0"

from .reader import (
    DTYPES,
    NdarrayError,
    Record,
    iter_records,
    read_ndarrays,
    read_records,
)

__all__ = [
    "DTYPES",
    "NdarrayError",
    "Record",
    "iter_records",
    "read_ndarrays",
    "read_records",
]
