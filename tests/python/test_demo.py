"""`make demo` prints its comparison tables and writes the pictures of every examples gallery
script: real PNG images of a sensible size with something drawn on them. The demo runs the
gallery's scripts to draw them, so this also runs every gallery script."""

from pathlib import Path

from matplotlib.image import imread
import numpy as np
import pytest

from child_process import describe_exit, run_script

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "demo" / "demo.py"
GALLERY_SCRIPTS = sorted((ROOT / "examples").glob("plot_*.py"))
# Named after the scripts that draw them; a script of several figures numbers them.
PICTURES = ["sinc_regression.png", "two_class_boundary.png", "reliability.png",
            "log_marginal_likelihood.png", "kernel_width_1.png", "kernel_width_2.png",
            "large_n_1.png", "large_n_2.png"]
MODELS = ["RelevanceVectorRegressor", "ARDRegression", "SVR", "RelevanceVectorClassifier",
          "SVC(probability=True)"]


@pytest.fixture(scope="module")
def demo_run(tmp_path_factory):
    output = tmp_path_factory.mktemp("demo-output")
    result = run_script(DEMO, "--output", output, timeout=600)
    assert result.returncode == 0, f"{describe_exit(result.returncode)}\n{result.stderr}"
    return result.stdout, output


def test_tables_list_every_model(demo_run):
    stdout, _ = demo_run
    table_rows = [line.split() for line in stdout.splitlines() if line.startswith("  ")]
    for model in MODELS:
        assert any(row[0].startswith(model) for row in table_rows), stdout


def test_pictures_come_from_every_gallery_script(demo_run):
    _, output = demo_run
    assert sorted(path.name for path in output.iterdir()) == sorted(PICTURES)
    for script in GALLERY_SCRIPTS:
        name = script.stem.removeprefix("plot_")
        assert any(picture.startswith(name) for picture in PICTURES), script.name


@pytest.mark.parametrize("picture", PICTURES)
def test_picture_is_a_drawn_png(demo_run, picture):
    path = demo_run[1] / picture
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    image = imread(path)
    height, width = image.shape[:2]
    assert 300 <= height <= 1200 and 500 <= width <= 1600, image.shape
    # A blank or nearly blank canvas has a handful of colours; a plot has hundreds.
    assert len(np.unique(image.reshape(-1, image.shape[-1]), axis=0)) > 100
