"""The demo's pictures: each script of the examples gallery (examples/plot_*.py), which the
documentation runs too, run here with matplotlib's file-only backend, and every figure it draws
saved as a PNG named after the script."""

import contextlib
import io
import runpy
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only: the demo must run without a display

import matplotlib.pyplot as plt

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
DPI = 100


def gallery_scripts():
    """The gallery's scripts, in the order of their names."""
    return sorted(EXAMPLES.glob("plot_*.py"))


def picture_names(script, n_figures):
    """``sinc_regression.png`` for the one figure of ``plot_sinc_regression.py``;
    ``kernel_width_1.png``, ``kernel_width_2.png``, ... for a script that draws several."""
    name = script.stem.removeprefix("plot_")
    if n_figures == 1:
        return [f"{name}.png"]
    return [f"{name}_{number}.png" for number in range(1, n_figures + 1)]


def draw(script, output):
    """Run ``script`` as a program and save the figures it drew into the directory ``output``.

    Returns
    -------
    paths : list of Path
        The PNGs written, in the order the script drew their figures.
    """
    plt.close("all")
    # What a script prints explains it in the gallery; the demo prints its own tables.
    with contextlib.redirect_stdout(io.StringIO()):
        runpy.run_path(str(script), run_name="__main__")
    figures = [plt.figure(number) for number in plt.get_fignums()]
    if not figures:
        raise RuntimeError(f"{script.name} drew no figure")
    paths = [output / name for name in picture_names(script, len(figures))]
    for figure, path in zip(figures, paths):
        figure.savefig(path, dpi=DPI)
    plt.close("all")
    return paths
