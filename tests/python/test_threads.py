"""Eight Python threads fitting at once, on one shared estimator and on separate ones, through the
public module (which holds the interpreter lock) and through the package's private entry (which
releases it over an array): nothing crashes, and every outcome is bitwise identical to the same
fit run on its own; and the estimators' problems and folds fitted in threads (n_jobs) equal
those fitted one after another, with n_jobs=None taking joblib's parallel_config as joblib does."""

import struct
import sys
import threading
import time
import warnings

import numpy as np
import pytest
from sklearn.datasets import load_digits, load_iris, make_friedman1
from sklearn.metrics.pairwise import rbf_kernel

import _korvane_bindings as kb
from korvane import RelevanceVectorClassifier, RelevanceVectorRegressor, _engine
from korvane.datasets import make_sinc_regression, make_two_class_mixture

THREADS = 8
ROUNDS = 5


def problem(seed):
    """Labels for even seeds, real targets for odd ones; seed 5 carries a NaN."""
    rng = np.random.default_rng(seed)
    basis = rng.normal(size=(150, 40))
    weights = np.zeros(40)
    weights[rng.choice(40, 6, replace=False)] = 3 * rng.normal(size=6)
    targets = basis @ weights + 0.5 * rng.normal(size=150)
    if seed % 2 == 0:
        targets = (targets > 0).astype(float)
    if seed == 5:
        basis[3, 4] = np.nan
    return basis, targets


PROBLEMS = [problem(seed) for seed in range(THREADS)]
# One estimator per thread for the separate case; thread 6 fails after its initialisation.
SEPARATE_SETTINGS = [
    {"likelihood": kb.Bernoulli},
    {},
    {"likelihood": kb.Bernoulli, "use_bias": True, "prioritize_addition": True},
    {"use_bias": True, "noise_std": 0.5},
    {"likelihood": kb.Bernoulli, "iterations": 7},
    {"prioritize_deletion": False},
    {"likelihood": kb.Bernoulli, "iterations": -1},
    {"noise_std": 0.5, "fixed_noise": True, "prioritize_addition": True},
]


def bits(value):
    """A value compared by its bits, so that NaN equals NaN and -0.0 differs from 0.0."""
    if isinstance(value, np.ndarray):
        return value.dtype.str, value.shape, value.strides, value.tobytes()
    if isinstance(value, float):
        return struct.pack("<d", value)
    return value


def outcome(fit):
    """What `fit()` returns, compared by bits, or the type and message of what it raised."""
    try:
        result = fit()
    except Exception as error:
        return type(error), str(error)
    return [(key, bits(value)) for key, value in result.items()]


def public_fits(estimators):
    """Fits of PROBLEMS[i] on estimators[i] through the public module."""
    return [lambda index=index: estimators[index].inference(*PROBLEMS[index])
            for index in range(THREADS)]


def run_concurrently(fits):
    """Thread i calls fits[i] ROUNDS times; all threads start together."""
    start = threading.Barrier(THREADS)
    outcomes = [[] for _ in range(THREADS)]

    def work(index):
        start.wait()
        for _ in range(ROUNDS):
            outcomes[index].append(outcome(fits[index]))

    threads = [threading.Thread(target=work, args=(index,)) for index in range(THREADS)]
    previous_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # interleave the threads as finely as the interpreter allows
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(previous_interval)
    return outcomes


@pytest.mark.parametrize("shared_settings", [{}, {"likelihood": kb.Bernoulli, "use_bias": True}],
                         ids=["Gaussian", "Bernoulli"])
def test_threads_sharing_one_estimator_get_the_sequential_results(shared_settings):
    alone = [outcome(fit) for fit in public_fits([kb.Korvane(**shared_settings)] * THREADS)]
    shared = kb.Korvane(**shared_settings)
    concurrent = run_concurrently(public_fits([shared] * THREADS))
    for index in range(THREADS):
        assert concurrent[index] == [alone[index]] * ROUNDS, f"thread {index}"


def test_threads_with_their_own_estimators_get_the_sequential_results():
    alone = [outcome(fit) for fit in public_fits(
        [kb.Korvane(**settings) for settings in SEPARATE_SETTINGS])]
    assert sum(isinstance(result, list) for result in alone) >= THREADS - 2  # mostly real fits
    concurrent = run_concurrently(public_fits(
        [kb.Korvane(**settings) for settings in SEPARATE_SETTINGS]))
    for index in range(THREADS):
        assert concurrent[index] == [alone[index]] * ROUNDS, f"thread {index}"


def kernel_problems():
    """Problems of the size a one-vs-rest classifier hands the private entry, large enough that
    the threads' fits overlap: binary mixtures and sinc regressions on RBF bases."""
    problems = []
    for seed in range(THREADS // 2):
        X, labels = make_two_class_mixture(300 + 40 * seed, random_state=seed)
        problems.append((rbf_kernel(X, gamma=5.0), labels))
        X, y = make_sinc_regression(300 + 40 * seed, noise=0.1, random_state=seed)
        problems.append((rbf_kernel(X, gamma=0.125), y))
    return problems


KERNEL_PROBLEMS = kernel_problems()
BINARY = {"likelihood": kb.Bernoulli, "use_bias": True}
# (estimator settings, private options) of thread i, which fits KERNEL_PROBLEMS[i]: binary and
# Gaussian fits alternate, with both mode searches; thread 7's problem is given the wrong
# targets and fails.
PRIVATE_FITS = [
    (BINARY, {"mode_search": "newton"}),
    ({"use_bias": True}, {}),
    (BINARY, {"tol": 0.1, "bar_losing_actions": True}),
    ({"use_bias": True, "prioritize_addition": True}, {"tol": 0.1}),
    (BINARY, {"mode_search": "newton", "tol": 0.1, "bar_losing_actions": True}),
    ({}, {"addition_threshold": 1.0}),
    ({**BINARY, "verbose": True}, {"mode_search": "newton"}),
    ({}, {}),
]


def private_fits(estimators):
    """Fits of KERNEL_PROBLEMS[i] on estimators[i] through the private entry."""
    def fit(index):
        basis, targets = KERNEL_PROBLEMS[index]
        if index == THREADS - 1:
            targets = targets[:-1]
        return _engine.inference(estimators[index], basis, targets, **PRIVATE_FITS[index][1])
    return [lambda index=index: fit(index) for index in range(THREADS)]


def test_fits_through_the_private_entry_in_threads_get_the_sequential_results():
    estimators = [kb.Korvane(**settings) for settings, _ in PRIVATE_FITS]
    alone = [outcome(fit) for fit in private_fits(estimators)]
    assert [isinstance(result, list) for result in alone] == [True] * (THREADS - 1) + [False]
    assert all(dict(result)["n_iter"] > 5 for result in alone[:-1])
    concurrent = run_concurrently(private_fits(estimators))
    for index in range(THREADS):
        assert concurrent[index] == [alone[index]] * ROUNDS, f"thread {index}"


def test_threads_sharing_one_estimator_through_the_private_entry_keep_their_own_settings():
    # Every fit copies the shared estimator: one thread's options never reach another's fit.
    shared = kb.Korvane(**BINARY)
    basis, targets = KERNEL_PROBLEMS[0]
    options = [{"tol": tol, "mode_search": search} for tol in (0.0, 0.5, 2.0, 8.0)
               for search in ("lbfgs", "newton")]
    fits = [lambda o=o: _engine.inference(shared, basis, targets, **o) for o in options]
    alone = [outcome(fit) for fit in fits]
    assert len({dict(result)["n_iter"] for result in alone}) > 2  # the options matter
    concurrent = run_concurrently(fits)
    for index in range(THREADS):
        assert concurrent[index] == [alone[index]] * ROUNDS, f"thread {index}"


def main_thread_times_during(fit):
    """Run `fit` in another thread while this one reads the clock every millisecond, as far as
    it gets the interpreter lock; returns the readings, and the clock just before and just after
    the fit."""
    span = {}

    def work():
        span["start"] = time.perf_counter()
        fit()
        span["end"] = time.perf_counter()

    worker = threading.Thread(target=work)
    readings = []
    worker.start()
    while worker.is_alive():
        readings.append(time.perf_counter())
        time.sleep(1e-3)
    worker.join()
    return readings, span["start"], span["end"]


@pytest.mark.parametrize("entry, runs_meanwhile", [("private", True), ("public", False)])
def test_python_runs_in_other_threads_during_a_fit_only_through_the_private_entry(
        entry, runs_meanwhile):
    # A long Gaussian fit (the iteration limit stops it after a good fraction of a second).
    rng = np.random.default_rng(0)
    basis = rng.normal(size=(500, 500))
    targets = basis @ rng.normal(size=500) + rng.normal(size=500)
    estimator = kb.Korvane(iterations=300)
    fit = ((lambda: _engine.inference(estimator, basis, targets)) if entry == "private"
           else (lambda: estimator.inference(basis, targets)))
    readings, start, end = main_thread_times_during(fit)
    # Before the fit enters the engine this thread may run for one switch interval (5 ms); the
    # middle half of the fit is far from either end.
    quarter = (end - start) / 4
    assert quarter > 0.01
    during = [t for t in readings if start + quarter < t < end - quarter]
    assert bool(during) == runs_meanwhile


def test_python_runs_in_other_threads_while_a_block_of_rows_is_summed():
    # The threads of a pass over the rows each sum one block; if forming a block's Gram matrix
    # held the interpreter lock, they would take turns. One block of 6000 rows and 1200 columns,
    # its products on one BLAS thread, takes a good fraction of a second.
    from korvane._blas_threads import numpy_blas_on_one_thread
    from korvane._condensed import _block_sums

    rng = np.random.default_rng(1)
    columns = np.asfortranarray(rng.uniform(size=(6000, 1200)))
    targets, weights = rng.normal(size=(6000, 1)), rng.uniform(0.5, 1.5, 6000)

    summed = []

    def block():
        with numpy_blas_on_one_thread():
            summed.append(_block_sums(columns, targets, weights, np.zeros(1200)))

    readings, start, end = main_thread_times_during(block)
    quarter = (end - start) / 4
    assert quarter > 0.01
    assert [t for t in readings if start + quarter < t < end - quarter]
    np.testing.assert_allclose(np.triu(summed[0].gram),
                               np.triu((columns.T * weights) @ columns), rtol=1e-12)


@pytest.mark.parametrize("make_model, X, y, fitted", [
    # Five one-vs-rest problems.
    (lambda n_jobs: RelevanceVectorClassifier(n_jobs=n_jobs), *load_digits(n_class=5,
     return_X_y=True), ["coef_", "intercept_", "alpha_", "sigma_", "n_iter_"]),
    # Five calibration folds.
    (lambda n_jobs: RelevanceVectorRegressor(n_jobs=n_jobs), *make_friedman1(
        200, noise=1.0, random_state=0), ["coef_", "sigma_", "std_calibration_"]),
    # Three regressions to the class indicators, each with its width searches' fits.
    (lambda n_jobs: RelevanceVectorClassifier(gamma="per-feature", n_jobs=n_jobs),
     *load_iris(return_X_y=True), ["gamma_", "coef_", "intercept_", "alpha_"]),
], ids=["classifier problems", "regressor folds", "classifier per-feature regressions"])
def test_estimator_fits_in_threads_equal_serial_ones(make_model, X, y, fitted):
    serial = make_model(None).fit(X, y)
    filters, show = list(warnings.filters), warnings.showwarning
    threaded = make_model(-1).fit(X, y)
    # The fits the estimator runs for itself keep their warnings without touching the
    # process's: filters changed from several threads at once can be left changed for good.
    assert warnings.filters == filters and warnings.showwarning is show
    for name in fitted:
        np.testing.assert_array_equal(getattr(threaded, name), getattr(serial, name),
                                      err_msg=name)
    np.testing.assert_array_equal(threaded.predict(X), serial.predict(X))


@pytest.mark.parametrize("context_jobs, threads_used", [(None, 1), (2, 2)])
def test_n_jobs_none_follows_joblibs_parallel_config(monkeypatch, context_jobs, threads_used):
    # n_jobs=None means one thread unless a joblib context says otherwise, and work meant for
    # one thread runs without joblib: the context must still spread the folds.
    from joblib import parallel_config

    threads = set()
    held_out_errors = RelevanceVectorRegressor._held_out_errors

    def recording(self, *args):
        threads.add(threading.get_ident())
        time.sleep(0.05)  # long enough for the pool's second thread to take the next fold
        return held_out_errors(self, *args)

    monkeypatch.setattr(RelevanceVectorRegressor, "_held_out_errors", recording)
    X, y = make_friedman1(100, noise=1.0, random_state=0)
    with parallel_config(n_jobs=context_jobs, backend="threading"):
        RelevanceVectorRegressor(gamma=0.1).fit(X, y)
    assert len(threads) == threads_used


def blas_threads(numpy_or_scipy=None):
    """The threads of each loaded BLAS library: of NumPy's and SciPy's own (True), of the others
    (False), or of all (None)."""
    from threadpoolctl import threadpool_info

    from korvane._blas_threads import _in_numpy_or_scipy

    return {library["filepath"]: library["num_threads"] for library in threadpool_info()
            if library["user_api"] == "blas" and (
                numpy_or_scipy is None
                or _in_numpy_or_scipy(library["filepath"]) == numpy_or_scipy)}


def test_numpy_and_scipy_blas_run_on_one_thread_in_passes_and_get_their_threads_back():
    from korvane._blas_threads import _in_numpy_or_scipy

    before = blas_threads()
    during = []

    def kernel(x, z):
        during.append(blas_threads())
        return float(np.exp(-np.sum((x - z) ** 2)))

    # A classifier on centres fits by passes over the rows, which hold the threads down.
    X, y = make_two_class_mixture(40, random_state=0)
    RelevanceVectorClassifier(kernel=kernel, candidates=8, random_state=0).fit(X, y)
    assert during
    assert blas_threads() == before
    own = [path for path in before if _in_numpy_or_scipy(path)]
    assert own, "NumPy's wheel brings a BLAS of its own"
    assert all(threads[path] == 1 for threads in during for path in own)
    # The engine's BLAS, where it is another library, keeps its threads.
    assert all(threads[path] == before[path] for threads in during for path in before
               if path not in own)


def test_a_fit_on_centres_is_the_same_whatever_the_blas_threads():
    # The sums' Cholesky factor, computed on two threads, rounds otherwise than on one, and the
    # sequential fit carries that far.
    from threadpoolctl import threadpool_limits

    X, y = make_friedman1(3000, noise=1.0, random_state=0)
    fits = []
    for threads in (1, 2):
        with threadpool_limits(limits=threads, user_api="blas"):
            fits.append(RelevanceVectorRegressor(gamma=0.1, calibration_folds=None,
                                                 random_state=0).fit(X, y))
    one, two = fits
    np.testing.assert_array_equal(one.relevant_indices_, two.relevant_indices_)
    np.testing.assert_array_equal(one.coef_, two.coef_)


@pytest.mark.parametrize("n_rows, folds, n_jobs, engine_threads", [
    # A small kernel and its calibration folds, fitted one after another and in threads at once.
    (300, 5, None, "one"), (300, 5, -1, "one"),
    # 1500 x 1500 kernel values are a large problem: the engine keeps its threads.
    (1500, None, None, "its own"),
], ids=["small", "small in threads", "large"])
def test_the_engines_blas_runs_small_fits_on_one_thread_and_gets_its_threads_back(
        monkeypatch, n_rows, folds, n_jobs, engine_threads):
    def engine_blas_threads():
        return blas_threads(numpy_or_scipy=False)

    before = engine_blas_threads()
    assert before, "the engine's BLAS is a library of its own"
    during, inference = [], _engine.inference

    def recording_inference(*args, **kwargs):
        during.append(engine_blas_threads())
        return inference(*args, **kwargs)

    monkeypatch.setattr(_engine, "inference", recording_inference)
    X, y = make_friedman1(n_rows, noise=1.0, random_state=0)
    RelevanceVectorRegressor(kernel="precomputed", calibration_folds=folds,
                             n_jobs=n_jobs).fit(rbf_kernel(X, gamma=0.1), y)
    assert len(during) == 1 + (folds or 0)
    expected = {path: 1 for path in before} if engine_threads == "one" else before
    assert all(threads == expected for threads in during), during
    assert engine_blas_threads() == before


def test_holds_of_numpys_blas_from_threads_that_overlap_give_its_threads_back():
    # A enters, B enters, A leaves, B leaves: the first holder is not the last, and neither is
    # the main thread (threadpoolctl lets only the first thread to set an OpenBLAS limit set one).
    from korvane._blas_threads import numpy_blas_on_one_thread

    def numpy_blas_threads():
        return blas_threads(numpy_or_scipy=True)

    before = numpy_blas_threads()
    assert before and max(before.values()) > 1, "NumPy's own BLAS has threads to hold"
    a_in, b_in, a_out = threading.Event(), threading.Event(), threading.Event()
    during = []

    def a():
        with numpy_blas_on_one_thread():
            a_in.set()
            b_in.wait()
        a_out.set()

    def b():
        a_in.wait()
        with numpy_blas_on_one_thread():
            b_in.set()
            a_out.wait()
            during.append(numpy_blas_threads())

    threads = [threading.Thread(target=a), threading.Thread(target=b)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert during == [{path: 1 for path in before}]
    assert numpy_blas_threads() == before


def _side_by_side_cases():
    import korvane._binary_passes as passes
    import korvane._feature_widths as feature_widths
    import korvane._kernel_width as kernel_width

    digits = load_digits(n_class=4, return_X_y=True)
    friedman = make_friedman1(600, n_features=5, noise=1.0, random_state=0)
    return [
        # 720 rows on 300 centres, four problems: a fit by passes with its kernel kept.
        pytest.param(lambda: RelevanceVectorClassifier(candidates=300, random_state=0).fit(
            *digits), (_engine, "inference"), passes,
            ("coef_", "intercept_", "alpha_", "sigma_", "n_iter_"), id="classifier problems"),
        # The per-feature search on 80 centres, and on every one of 600 rows: two climbs.
        pytest.param(lambda: RelevanceVectorRegressor(candidates=80, random_state=0).fit(
            *friedman), (feature_widths, "climb"), kernel_width,
            ("gamma_", "coef_", "alpha_", "std_calibration_"), id="regressor climbs"),
        pytest.param(lambda: RelevanceVectorRegressor().fit(*friedman),
                     (feature_widths, "climb"), kernel_width,
                     ("gamma_", "coef_", "alpha_", "std_calibration_"),
                     id="regressor climbs on every row"),
    ]


@pytest.mark.parametrize("fit, recorded, deciding_module, fitted", _side_by_side_cases())
def test_work_run_side_by_side_gives_the_serial_result(monkeypatch, fit, recorded,
                                                       deciding_module, fitted):
    # Where the engine's fits are small, a classifier's one-vs-rest problems and the per-feature
    # search's climbs run on a pool's threads; taken in turns they must give the same models.
    def fit_and_callers():
        callers, function = set(), getattr(*recorded)

        def recording(*args, **kwargs):
            callers.add(threading.get_ident())
            return function(*args, **kwargs)

        with monkeypatch.context() as patch:
            patch.setattr(*recorded, recording)
            return fit(), callers

    side_by_side, callers = fit_and_callers()
    assert threading.get_ident() not in callers  # on the pool's threads
    monkeypatch.setattr(deciding_module, "engine_problem_is_small",
                        lambda n_rows, n_columns: False)
    serial, callers = fit_and_callers()
    assert callers == {threading.get_ident()}
    for name in fitted:
        np.testing.assert_array_equal(getattr(side_by_side, name), getattr(serial, name),
                                      err_msg=name)


def test_the_width_searchs_first_two_fits_side_by_side_give_the_serial_search(monkeypatch,
                                                                              capsys):
    # The walk always fits its start and the width twice as wide first: these two run at once.
    import korvane._kernel_width as kernel_width

    X, y = make_friedman1(300, n_features=5, noise=1.0, random_state=0)

    def search(side_by_side):
        callers, probe_fit = [], kernel_width.KernelWidth._probe_fit

        def recording(self, *args, **kwargs):
            callers.append(threading.get_ident())
            return probe_fit(self, *args, **kwargs)

        with monkeypatch.context() as patch:
            patch.setattr(kernel_width.KernelWidth, "_probe_fit", recording)
            patch.setattr(kernel_width.KernelWidth, "_probes_side_by_side",
                          lambda self, rows: side_by_side)
            model = RelevanceVectorRegressor(verbose=True).fit(X, y)
        return model, callers, capsys.readouterr().out

    side_by_side, callers, printed = search(True)
    assert threading.get_ident() not in callers[:2]
    assert set(callers[2:]) == {threading.get_ident()}
    serial, callers, printed_serially = search(False)
    assert set(callers) == {threading.get_ident()}
    assert printed == printed_serially  # the search's lines too, in the walk's order
    for name in ("gamma_", "coef_", "alpha_", "std_calibration_"):
        np.testing.assert_array_equal(getattr(side_by_side, name), getattr(serial, name),
                                      err_msg=name)
    np.testing.assert_array_equal(side_by_side.gamma_search_["log_marginal_likelihood"],
                                  serial.gamma_search_["log_marginal_likelihood"])


def test_work_on_the_pools_threads_runs_in_the_callers_scikit_learn_configuration():
    # scikit-learn keeps its configuration per thread: the estimators fitted on a pool's threads
    # (a width search's, say) must skip the checks that a fit nested in the caller's skips.
    import sklearn

    from korvane._condensed import on_threads

    with sklearn.config_context(assume_finite=True, skip_parameter_validation=True):
        with on_threads(lambda _: (threading.get_ident(), sklearn.get_config()), [0, 1]) as done:
            seen = list(done)
    assert threading.get_ident() not in {ident for ident, _ in seen}
    assert all(config["assume_finite"] and config["skip_parameter_validation"]
               for _, config in seen)
    assert not sklearn.get_config()["assume_finite"]
