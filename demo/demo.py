"""`make demo`: korvane's regressor and classifier on built-in data beside scikit-learn's peers,
printed as tables, and the pictures of the examples gallery written to demo-output/."""

import argparse
from pathlib import Path

import pictures
from comparison import classification_problem, regression_problem

DEFAULT_OUTPUT = Path(__file__).resolve().parents[1] / "demo-output"


def print_table(problem):
    """One line per model: fit time, vectors kept and the problem's scores."""
    score_names = list(problem.results[0].scores)
    name_width = max(len(result.name) for result in problem.results)
    print(problem.description)
    print(f"  {'model':<{name_width}}  {'fit time':>9}  {'vectors':>7}"
          + "".join(f"  {name:>8}" for name in score_names))
    for result in problem.results:
        print(f"  {result.name:<{name_width}}  {result.fit_seconds * 1e3:>6.1f} ms  "
              f"{result.vectors_kept:>7}" + "".join(f"  {result.scores[name]:>8.4f}"
                                                     for name in score_names))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT,
                        help="directory for the pictures (default: demo-output/ in the checkout)")
    output = parser.parse_args().output
    output.mkdir(parents=True, exist_ok=True)

    print_table(regression_problem())
    print()
    print_table(classification_problem())
    print()
    for script in pictures.gallery_scripts():
        for path in pictures.draw(script, output):
            print(f"wrote {path} (from examples/{script.name})")


if __name__ == "__main__":
    main()
