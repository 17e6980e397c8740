"""The OpenBLAS kernels that the tests and the recording of the reference fits run under.

OpenBLAS chooses its kernels by the CPU it finds, and kernels of different vector widths round
differently; the recorded reference fits replay bit for bit only under the kernels they were
recorded with. The AVX2 kernels run on every x86-64 CPU of the last decade, Intel's and AMD's
alike, so both ask for them, before anything loads OpenBLAS."""

import os
import pathlib
import platform


def ask_for_avx2_kernels():
    """Ask OpenBLAS for its AVX2 kernels where the CPU has them and the caller chose none."""
    if (platform.machine() == "x86_64" and "OPENBLAS_CORETYPE" not in os.environ
            and " avx2" in pathlib.Path("/proc/cpuinfo").read_text()):
        os.environ["OPENBLAS_CORETYPE"] = "Haswell"
