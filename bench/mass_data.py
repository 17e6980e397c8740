"""Ripley's synthetic two-class data and the Pima Indians diabetes data, with their published
training and test splits, read from the data of Debian's r-cran-mass package as `make
bench-quality` unpacks it (downloaded, never installed: nothing of it is run).

The package keeps its data sets in R's lazy-load database: Rdata.rdx, a gzip-compressed
serialised index of each set's offset and length in Rdata.rdb, where each set is a 4-byte length
followed by its zlib-compressed serialisation. The `rdata` package parses the serialisations.
"""

import gzip
import zlib
from functools import cache
from pathlib import Path

import numpy as np

DATA = (Path(__file__).resolve().parent / ".data" / "r-cran-mass" / "unpacked" / "usr" / "lib"
        / "R" / "library" / "MASS" / "data")


class MissingData(Exception):
    """The package's data are not unpacked (the download failed): the sets are skipped."""


@cache
def _index():
    if not (DATA / "Rdata.rdx").exists():
        raise MissingData(f"{DATA} is missing: run `make bench-quality` to fetch it")
    return _converted(gzip.decompress((DATA / "Rdata.rdx").read_bytes()))["variables"]


def _data_frame(name):
    """The data set ``name`` as a pandas DataFrame."""
    offset, length = _index()[name]
    with open(DATA / "Rdata.rdb", "rb") as database:
        database.seek(int(offset))
        record = database.read(int(length))
    return _converted(zlib.decompress(record[4:]))


def _converted(serialised):
    """An R serialisation as Python objects. rdata is imported here: only `make bench-quality`
    installs it, and the other scripts import this module through quality.py."""
    import rdata

    return rdata.conversion.convert(rdata.parser.parse_data(serialised, extension=".rds"))


def ripley():
    """Ripley's synthetic data: two inputs, 250 training and 1000 test rows."""
    def split(frame):
        return frame[["xs", "ys"]].to_numpy(np.float64), frame["yc"].to_numpy(np.int64)

    (X, y), (X_test, y_test) = split(_data_frame("synth.tr")), split(_data_frame("synth.te"))
    return {"X": X, "y": y, "X_test": X_test, "y_test": y_test}


def pima():
    """The Pima Indians diabetes data: seven inputs, 200 training and 332 test rows, labelled
    diabetic or not."""
    def split(frame):
        return (frame.drop(columns="type").to_numpy(np.float64),
                (frame["type"] == "Yes").to_numpy(np.int64))

    (X, y), (X_test, y_test) = split(_data_frame("Pima.tr")), split(_data_frame("Pima.te"))
    return {"X": X, "y": y, "X_test": X_test, "y_test": y_test}
