"""`make demo`: korvane's regressor and classifier on built-in data beside scikit-learn's peers,
printed as tables, and five pictures of what the fits found written to demo-output/."""

import argparse
from pathlib import Path

import plots
from comparison import classification_problem, regression_problem
from korvane import RelevanceVectorRegressor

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

    regression, classification = regression_problem(), classification_problem()
    print_table(regression)
    print()
    print_table(classification)

    regressor = regression.results[0].estimator
    classifier = classification.results[0].estimator
    # The classifier keeps one trace per binary problem; two classes make one problem.
    traces = [("Regression on sinc", regressor.log_marginal_likelihood_trace_),
              ("Classification of two classes", classifier.log_marginal_likelihood_trace_[0])]
    # The comparison shares one kernel width among its contenders; the regressor can choose
    # its own by the evidence.
    width_search = RelevanceVectorRegressor(gamma="evidence").fit(regression.X_train,
                                                                  regression.y_train)
    pictures = {
        "sinc_regression.png": lambda path: plots.sinc_fit(regression, path),
        "two_class_boundary.png": lambda path: plots.two_class_boundary(classification, path),
        "reliability.png": lambda path: plots.reliability(classification, path),
        "log_marginal_likelihood.png": lambda path: plots.log_marginal_likelihood(traces, path),
        "kernel_width.png": lambda path: plots.evidence_against_width(width_search, path),
    }
    print()
    for name, draw in pictures.items():
        draw(output / name)
        print(f"wrote {output / name}")


if __name__ == "__main__":
    main()
