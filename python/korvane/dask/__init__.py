"""Fits over a basis held by a Dask cluster: the basis in column chunks on the workers, and the
column source through which the engine reaches it one round of tasks at a time."""

from ._basis import column_chunked, kernel_basis
from ._column_source import DaskColumnSource
from ._scheduling import Traffic

__all__ = ["DaskColumnSource", "Traffic", "column_chunked", "kernel_basis"]
