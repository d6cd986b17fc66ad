"""Reader of ndarray files.

File layout (native byte order of the writer, which is little-endian; no padding):

    record := int32 d, then d int32 sizes when d > 0, then the e elements
    e      := product of the sizes; 0 when some size is 0 or negative

A record whose dimension count d is 0 or negative is the 4-byte count alone. A record with a
size of 0 or below has its count and sizes but no elements. A file is records back to back,
with no header, count or trailer, so the caller names the element type (float32 or int32).

How records are returned (see Record):

  * d > 0, every size positive: ``values`` has the stored shape.
  * d > 0, some size 0 or negative: ``values`` is an empty array whose shape is the stored
    one with every size below 1 replaced by 0, e.g. sizes (4, -1) give shape (4, 0);
    ``dims`` keeps the sizes as stored.
  * d <= 0: ``values`` is an empty array of shape (0,) (the writer stores no element for
    such a record) and ``dims`` is ().
  * A shape numpy cannot hold (more dimensions than numpy allows, or an empty shape whose
    other sizes multiply past numpy's size limit) leaves ``values`` flat (one dimension);
    ``dims`` and ``Record.shape`` still give the shape.

Errors: every problem with a file raises NdarrayError, whose message names the file, the
record (counting from 0) where the reader stopped, and what is wrong: a missing or
unreadable file, a directory, an empty file (zero records; accepted with allow_empty=True),
a record cut short, or a dimension count or shape that promises more bytes than the file
still holds. Every promise is checked against the bytes left in the file before anything is
allocated, so a hostile header can never make the reader allocate more than the file holds.
"""

from __future__ import annotations

import math
import os
import stat
from dataclasses import dataclass
from typing import Iterator, Tuple, Union

import numpy as np

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The element types in use, by the names the caller gives.
DTYPES = {
    "float32": np.dtype("<f4"),
    "int32": np.dtype("<i4"),
}

_INT32 = np.dtype("<i4")
_WORD = 4  # bytes of a count, a size and an element


class NdarrayError(Exception):
    """A file that is not a readable sequence of ndarray records.

    Attributes: ``path`` (str), ``record`` (index of the offending record, or None when the
    file as a whole is at fault) and ``reason`` (what is wrong).
    """

    def __init__(self, path: str, record: "int | None", reason: str) -> None:
        self.path = path
        self.record = record
        self.reason = reason
        where = path if record is None else f"{path}: record {record}"
        super().__init__(f"{where}: {reason}")

    def __reduce__(self):
        return (type(self), (self.path, self.record, self.reason))


@dataclass(frozen=True, eq=False)
class Record:
    """One record of an ndarray file.

    index   position of the record in the file, from 0
    offset  byte offset of the record's dimension count
    ndim    the dimension count as stored (may be 0 or negative)
    dims    the dimension sizes as stored (may hold 0 or negative sizes); () when ndim <= 0
    values  the elements, shaped as described in the module documentation
    """

    index: int
    offset: int
    ndim: int
    dims: Tuple[int, ...]
    values: np.ndarray

    @property
    def shape(self) -> Tuple[int, ...]:
        """The record's shape (sizes below 1 as 0): () for a record without dimensions."""
        return _clamped(self.dims) if self.ndim > 0 else ()

    @property
    def size(self) -> int:
        """Number of elements the record holds."""
        return int(self.values.size)

    @property
    def nbytes_in_file(self) -> int:
        """Bytes the record occupies in the file."""
        return _WORD * (1 + len(self.dims) + self.size)


def resolve_dtype(dtype) -> np.dtype:
    """The little-endian numpy dtype for 'float32' or 'int32' (or an equal numpy dtype)."""
    if isinstance(dtype, str) and dtype in DTYPES:
        return DTYPES[dtype]
    try:
        wanted = np.dtype(dtype)
    except TypeError:
        wanted = None
    if wanted is not None and dtype is not None:
        for known in DTYPES.values():
            if wanted == known:
                return known
    raise ValueError(f"element type must be one of {', '.join(DTYPES)}, not {dtype!r}")


def format_dims(dims: Tuple[int, ...], limit: int = 8) -> str:
    """Sizes as '(a, b, c)', shortened when there are many."""
    if len(dims) <= limit:
        inner = ", ".join(str(s) for s in dims)
        if len(dims) == 1:
            inner += ","
        return f"({inner})"
    head = ", ".join(str(s) for s in dims[:limit])
    return f"({head}, ... {len(dims)} sizes in all)"


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def _read_exact(f, n: int) -> bytes:
    chunks = []
    left = n
    while left > 0:
        chunk = f.read(left)
        if not chunk:
            break
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


def _element_count(dims: Tuple[int, ...], limit: int) -> "tuple[int, bool]":
    """(count, exact). Stops multiplying once the count passes limit, so a shape of many
    huge sizes costs nothing; for a shape of more than 64 sizes exact is False then, and
    count is only a lower bound."""
    if any(s <= 0 for s in dims):
        return 0, True
    count = 1
    for s in dims:
        count *= s
        if count > limit:
            if len(dims) <= 64:
                return math.prod(dims), True
            return count, False
    return count, True


def _read_elements(f, path: str, index: int, offset: int, dtype: np.dtype, count: int,
                   use_mmap: bool) -> np.ndarray:
    """The count elements at offset. The caller has checked that the file holds them."""
    if count == 0:
        return np.empty((0,), dtype=dtype)
    if use_mmap:
        return np.memmap(path, dtype=dtype, mode="r", offset=offset, shape=(count,))
    f.seek(offset)
    values = np.fromfile(f, dtype=dtype, count=count)
    if values.size != count:
        raise NdarrayError(path, index, f"the file ended after {values.size} of {count} "
                                        "elements (did it change while being read?)")
    return values


def _clamped(dims: Tuple[int, ...]) -> Tuple[int, ...]:
    return tuple(s if s > 0 else 0 for s in dims)


def _shaped(values: np.ndarray, shape: Tuple[int, ...]) -> np.ndarray:
    """values in the given shape, or flat when numpy cannot hold that shape (more dimensions
    than numpy allows, or an empty shape whose other sizes multiply past numpy's limit)."""
    try:
        if values.size == 0:
            return np.empty(shape, dtype=values.dtype)
        return values.reshape(shape)
    except ValueError:
        return values.reshape(-1)


def _open(path: PathLike):
    name = os.fsdecode(os.fspath(path))
    try:
        info = os.stat(path)
    except OSError as exc:
        raise NdarrayError(name, None, f"cannot read the file: {exc.strerror}") from None
    if stat.S_ISDIR(info.st_mode):
        raise NdarrayError(name, None, "is a directory, not an ndarray file")
    if not stat.S_ISREG(info.st_mode):
        raise NdarrayError(name, None, "is not a regular file")
    try:
        f = open(path, "rb", buffering=0)
    except OSError as exc:
        raise NdarrayError(name, None, f"cannot read the file: {exc.strerror}") from None
    return name, f


def iter_records(path: PathLike, dtype, *, mmap: bool = False,
                 allow_empty: bool = False) -> Iterator[Record]:
    """Yields the records of the file one by one.

    dtype is 'float32' or 'int32'. With mmap=True the element arrays are read-only memory
    maps of the file instead of copies in memory. An empty file raises NdarrayError unless
    allow_empty is true, in which case it yields nothing.
    """
    dt = resolve_dtype(dtype)
    name, f = _open(path)
    with f:
        size = os.fstat(f.fileno()).st_size
        if size == 0:
            if allow_empty:
                return
            raise NdarrayError(name, None, "the file is empty: it holds no records")
        offset = 0
        index = 0
        while offset < size:
            left = size - offset
            if left < _WORD:
                raise NdarrayError(name, index, f"truncated at byte {offset}: "
                                                f"{_plural(left, 'byte')} left where a "
                                                "4-byte dimension count is needed")
            f.seek(offset)
            head = _read_exact(f, _WORD)
            if len(head) != _WORD:
                raise NdarrayError(name, index, "the file ended inside the dimension count "
                                                "(did it change while being read?)")
            ndim = int(np.frombuffer(head, dtype=_INT32)[0])
            if ndim <= 0:
                yield Record(index, offset, ndim, (), np.empty((0,), dtype=dt))
                offset += _WORD
                index += 1
                continue

            left -= _WORD
            dims_bytes = _WORD * ndim
            if dims_bytes > left:
                raise NdarrayError(name, index, f"dimension count {ndim} needs {dims_bytes} "
                                                f"bytes of sizes, but only "
                                                f"{_plural(left, 'byte')} follow it")
            raw = _read_exact(f, dims_bytes)
            if len(raw) != dims_bytes:
                raise NdarrayError(name, index, "the file ended inside the dimension sizes "
                                                "(did it change while being read?)")
            dims = tuple(np.frombuffer(raw, dtype=_INT32).tolist())
            left -= dims_bytes

            count, exact = _element_count(dims, left // dt.itemsize)
            if count * dt.itemsize > left:
                promise = (f"{count} elements ({count * dt.itemsize} bytes)" if exact
                           else f"at least {count} elements")
                raise NdarrayError(name, index, f"shape {format_dims(dims)} promises "
                                                f"{promise}, but only "
                                                f"{_plural(left, 'byte')} follow the sizes")
            start = offset + _WORD + dims_bytes
            values = _read_elements(f, name, index, start, dt, count, mmap)
            yield Record(index, offset, ndim, dims, _shaped(values, _clamped(dims)))
            offset = start + count * dt.itemsize
            index += 1


def read_records(path: PathLike, dtype, *, mmap: bool = False,
                 allow_empty: bool = False) -> "list[Record]":
    """Every record of the file, as a list (see iter_records)."""
    return list(iter_records(path, dtype, mmap=mmap, allow_empty=allow_empty))


def read_ndarrays(path: PathLike, dtype, *, mmap: bool = False,
                  allow_empty: bool = False) -> "list[np.ndarray]":
    """The element arrays of every record of the file (see iter_records)."""
    return [rec.values for rec in iter_records(path, dtype, mmap=mmap, allow_empty=allow_empty)]
