"""Prints a summary of every record of an ndarray file and, on request, plots it.

    qelcuda-summary FILE --dtype float32|int32 [--png OUT] [--allow-empty]
    python3 -m qelcuda_ndarray.summary ...          (the same, with test_scripts/ on PYTHONPATH)

`qelcuda-summary` is the command that `pip install ./test_scripts` installs; a build tree
has its own, <build>/qelcuda-summary, run by the Python the build found or made. One line
per record: its shape and element count, then min, max, mean and the population standard
deviation (divisor n), all computed in double precision. For float records with NaN or
infinite values the statistics cover the finite values and the line says how many were
left out.

--png OUT writes a PNG with one row per record (the first 8 records): the histogram of the
values and, for a two-dimensional record, the array as an image (thinned by a whole step so
that no side exceeds 1024 pixels; the axes count the record's own rows and columns).

Exit status: 0 on success, 1 when the file is not a valid ndarray file (the reason goes to
standard error), 2 for a wrong command line.
"""

from __future__ import annotations

import argparse
import math
import sys
from dataclasses import dataclass
from typing import List, Optional, Sequence

import numpy as np

from . import __version__
from .reader import DTYPES, NdarrayError, Record, format_dims, read_records

CHUNK = 1 << 22          # elements per pass step, so huge records stream through memory
MAX_PLOTTED = 8          # records drawn in the PNG
MAX_IMAGE_SIDE = 1024    # pixels of the longer side of a drawn 2-D record


@dataclass
class Stats:
    count: int           # values the statistics cover
    nan: int
    inf: int
    min: float
    max: float
    mean: float
    std: float


def _chunks(values: np.ndarray):
    flat = values.reshape(-1)
    for start in range(0, flat.size, CHUNK):
        chunk = np.asarray(flat[start:start + CHUNK])
        if chunk.dtype.kind == "f":
            finite = np.isfinite(chunk)
            if not finite.all():
                yield chunk[finite], int(np.isnan(chunk).sum()), int((~finite).sum())
                continue
        yield chunk, 0, 0


def record_stats(values: np.ndarray) -> Optional[Stats]:
    """Statistics of the finite values, or None when there are no values at all."""
    if values.size == 0:
        return None
    count = nan = nonfinite = 0
    total = 0.0
    vmin = vmax = None
    for chunk, n_nan, n_bad in _chunks(values):
        nan += n_nan
        nonfinite += n_bad
        if chunk.size == 0:
            continue
        count += chunk.size
        total += float(chunk.sum(dtype=np.float64))
        cmin, cmax = chunk.min(), chunk.max()
        vmin = cmin if vmin is None or cmin < vmin else vmin
        vmax = cmax if vmax is None or cmax > vmax else vmax
    if count == 0:
        return Stats(0, nan, nonfinite - nan, math.nan, math.nan, math.nan, math.nan)
    mean = total / count
    squares = 0.0
    for chunk, _, _ in _chunks(values):
        if chunk.size:
            dev = chunk.astype(np.float64) - mean
            squares += float(np.dot(dev, dev))
    return Stats(count, nan, nonfinite - nan, float(vmin), float(vmax), mean,
                 math.sqrt(squares / count))


def _number(x: float, integral: bool) -> str:
    return str(int(x)) if integral else f"{x:.6g}"


def describe(rec: Record) -> str:
    """The summary line of one record."""
    if rec.ndim <= 0:
        return f"record {rec.index}: dimension count {rec.ndim}, no elements"
    head = f"record {rec.index}: shape {format_dims(rec.dims)}"
    stats = record_stats(rec.values)
    if stats is None:
        return f"{head}, no elements"
    head += f", {rec.size} element" + ("" if rec.size == 1 else "s")
    if stats.count == 0:
        return f"{head}: no finite values ({stats.nan} nan, {stats.inf} inf)"
    left_out = ""
    if stats.nan or stats.inf:
        left_out = f" (finite values only: {stats.nan} nan, {stats.inf} inf left out)"
    integral = rec.values.dtype.kind == "i"
    return (f"{head}: min {_number(stats.min, integral)}, max {_number(stats.max, integral)}, "
            f"mean {stats.mean:.6g}, std {stats.std:.6g}{left_out}")


def _histogram(values: np.ndarray, stats: Stats):
    integral = values.dtype.kind == "i"
    lo, hi = stats.min, stats.max
    if integral and hi - lo <= 256:
        edges = np.arange(lo - 0.5, hi + 1.5, 1.0)
    elif lo == hi:
        edges = np.linspace(lo - 0.5, hi + 0.5, 2)
    else:
        edges = np.linspace(lo, hi, 101)
    counts = np.zeros(edges.size - 1, dtype=np.int64)
    for chunk, _, _ in _chunks(values):
        if chunk.size:
            counts += np.histogram(chunk, bins=edges)[0]
    return counts, edges


def draw_image(ax, values: np.ndarray):
    """Draws a two-dimensional record on ax, thinned by a whole step so that no side exceeds
    MAX_IMAGE_SIDE pixels. The axes count the record's own rows and columns: pixel (r, c) of
    the thinned image stands for elements r * step ... r * step + step - 1 (and the same for
    columns), and is drawn over those indices. Returns the image and the step."""
    h, w = values.shape
    step = max(1, math.ceil(max(h, w) / MAX_IMAGE_SIDE))
    shown = np.asarray(values[::step, ::step])
    rows, cols = shown.shape
    extent = (-0.5, cols * step - 0.5, rows * step - 0.5, -0.5)
    im = ax.imshow(shown, interpolation="nearest", aspect="auto", extent=extent)
    ax.set_xlabel("column")
    ax.set_ylabel("row")
    return im, step


def write_png(records: Sequence[Record], out: str, title: str) -> None:
    """One row per record: histogram, and the image of a two-dimensional record."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = list(records[:MAX_PLOTTED])
    rows = max(len(shown), 1)
    images = any(rec.values.ndim == 2 and rec.size > 0 and rec.ndim > 0 for rec in shown)
    cols = 2 if images else 1
    fig, axes = plt.subplots(rows, cols, figsize=(6.0 * cols, 3.8 * rows), squeeze=False)
    if not shown:
        axes[0][0].axis("off")
        axes[0][0].text(0.5, 0.5, "no records", ha="center", va="center")
    for row, rec in enumerate(shown):
        ax = axes[row][0]
        stats = record_stats(rec.values) if rec.ndim > 0 else None
        label = f"record {rec.index}: shape {format_dims(rec.dims)}"
        if stats is None or stats.count == 0:
            ax.axis("off")
            ax.text(0.5, 0.5, f"{label}\nno values to plot", ha="center", va="center")
        else:
            counts, edges = _histogram(rec.values, stats)
            if rec.values.dtype.kind == "i" and edges[1] - edges[0] == 1.0:
                ax.bar((edges[:-1] + edges[1:]) / 2, counts, width=0.8)   # one bar per value
            else:
                ax.stairs(counts, edges, fill=True)
            ax.set_title(f"{label}: histogram", fontsize=9)
            ax.set_xlabel("value")
            ax.set_ylabel("count")
        if cols == 2:
            ax = axes[row][1]
            if rec.values.ndim == 2 and rec.size > 0 and rec.ndim > 0:
                h, w = rec.values.shape
                im, step = draw_image(ax, rec.values)
                fig.colorbar(im, ax=ax)
                every = f", every {step}th row and column" if step > 1 else ""
                ax.set_title(f"record {rec.index}: {h} x {w}{every}", fontsize=9)
            else:
                ax.axis("off")
    if len(records) > MAX_PLOTTED:
        title += f" (first {MAX_PLOTTED} of {len(records)} records)"
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(out, format="png", dpi=90)
    plt.close(fig)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="qelcuda-summary",
        description="Summarise every record of an ndarray file.")
    parser.add_argument("--version", action="version",
                        version=f"qelcuda-summary (qelcuda) {__version__}")
    parser.add_argument("file", help="the ndarray file")
    parser.add_argument("--dtype", required=True, choices=sorted(DTYPES),
                        help="element type of the file's records")
    parser.add_argument("--png", metavar="OUT", help="also write a PNG plot to OUT")
    parser.add_argument("--allow-empty", action="store_true",
                        help="accept an empty file (zero records) instead of failing")
    args = parser.parse_args(argv)

    try:
        records = read_records(args.file, args.dtype, mmap=True, allow_empty=args.allow_empty)
    except NdarrayError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    plural = "record" if len(records) == 1 else "records"
    print(f"{args.file}: {len(records)} {plural} of {args.dtype}")
    for rec in records:
        print(describe(rec))
    if args.png:
        try:
            write_png(records, args.png, f"{args.file} ({args.dtype})")
        except OSError as exc:
            print(f"error: cannot write {args.png}: {exc.strerror or exc}", file=sys.stderr)
            return 1
        print(f"wrote {args.png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
