"""Fits over a basis held by a Dask cluster: the basis in column chunks on the workers, and the
column source through which the engine reaches it one round of tasks at a time."""

import importlib

# Imported on first use, so that a worker running a chunk function of this package imports no
# more than that function needs.
_PUBLIC = {
    "DaskColumnSource": "korvane.dask._column_source",
    "Traffic": "korvane.dask._scheduling",
    "column_chunked": "korvane.dask._basis",
    "kernel_basis": "korvane.dask._basis",
}

__all__ = sorted(_PUBLIC)


def __getattr__(name):
    if name not in _PUBLIC:
        raise AttributeError(f"module 'korvane.dask' has no attribute {name!r}")
    value = getattr(importlib.import_module(_PUBLIC[name]), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_PUBLIC))
