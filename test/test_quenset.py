import matplotlib

matplotlib.use("Agg")

import collections
import json
import pickle
import textwrap
import traceback
import weakref
from pathlib import Path

import numpy as np
import pytest
from matplotlib import pyplot as plt
from sklearn.cluster import KMeans
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from ordano import truvane
from ordano.cluster import quenset
from ordano.cluster.quenset import Quenset

from conftest import run_python

GLOBALS_AT_LOAD = [name for name in vars(quenset) if not name.startswith("__")]  # before any monkeypatch
SRC = Path(quenset.__file__).resolve().parents[2]
NO_PLOTTING = "no matplotlib moudle, Quenset params diagram must be False"
SCORES = {2: (40.0, 0.2), 3: (20.0, 0.6), 4: (10.0, 1.0), 5: (0.0, 0.2)}


# The class statement that Quenset stands for, written in Python.
class Twin(KMeans):
    def __init__(self, **kwarg):
        super().__init__()

    def best_k(self, X, k_range=(2, 10, 1), method="max_silhouette-sse", metric="euclidean", diagram=True):
        pass


def compiler_bookkeeping():
    """The names this interpreter's compiler puts into every class body beside __module__ and
    __qualname__ (source line, attributes assigned through self, ...): a native class has no source."""
    body = []

    class Recorder(type):
        def __new__(mcs, name, bases, namespace):
            body.extend(namespace)
            return super().__new__(mcs, name, bases, namespace)

    class Bare(metaclass=Recorder):
        pass

    return set(body) - {"__module__", "__qualname__"}


def blobs(centres, per_centre=40, spread=0.3, seed=0):
    rng = np.random.default_rng(seed)
    return np.concatenate([rng.normal(c, spread, (per_centre, len(c))) for c in centres])


FOUR_BLOBS = blobs([(0, 0), (6, 6), (0, 6), (6, 0)])


class Dependencies:
    """Stand-ins for KMeans, silhouette_score and tqdm that record how best_k calls them.

    Scores come from `scores`: candidate -> (SSE, silhouette)."""

    def __init__(self, scores):
        self.scores = scores
        self.fitted, self.progress, self.metrics = [], [], []
        deps = self

        class RecordingKMeans:
            def __init__(self, *args, **kwargs):
                assert not args and list(kwargs) == ["n_clusters"]
                self.n_clusters = kwargs["n_clusters"]

            def fit(self, X):
                deps.fitted.append(self.n_clusters)
                self.inertia_ = deps.score_of(self.n_clusters)[0]
                self.labels_ = np.full(len(X), self.n_clusters)
                return "discarded"

        self.KMeans = RecordingKMeans

    def score_of(self, k):
        return self.scores.get(k, (100.0 / (abs(k) + 1), float(k)))

    def silhouette_score(self, X, labels, *, metric):
        self.metrics.append(metric)
        return self.score_of(int(labels[0]))[1]

    def tqdm(self, iterable):
        self.progress.append(iterable)
        return iter(iterable)


@pytest.fixture
def deps(monkeypatch):
    d = Dependencies(dict(SCORES))
    monkeypatch.setattr(quenset, "KMeans", d.KMeans)
    monkeypatch.setattr(quenset, "silhouette_score", d.silhouette_score)
    monkeypatch.setattr(quenset, "tqdm", d.tqdm)
    return d


X_SMALL = np.zeros((6, 2))
Span = collections.namedtuple("Span", "start stop")


class Counts(list):
    pass


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.parametrize(
    "k_range, candidates",
    [
        ((2, 10, 1), list(range(2, 10))),
        ((1, 6), [2, 3, 4, 5]),
        ([0, 12, 3], [2, 5, 8, 11]),
        ((1, 8, 2), [2, 4, 6]),
        ((3, 6), [3, 4, 5]),
        ([4, 7], [4, 5, 6]),
        (Span(1, 4), [2, 3]),
        (Counts([-5, 4]), [2, 3]),
        (2, [2]),
        (1, [2]),
        (0, [2]),
        (-3, [2]),
        (2.0, [2]),
        (True, [2]),
        (False, [2]),
        (6, [2, 3, 4, 5]),
        (6.9, [2, 3, 4, 5]),
        (np.float64(4.5), [2, 3]),
        (10, list(range(2, 10))),
        ((1,), [0, 1]),
        ((5,), [0, 1, 2, 3, 4]),
        (np.array([1, 10]), list(range(1, 10))),
        (iter([3, 6]), [3, 4, 5]),
    ],
)
def test_candidate_counts(deps, k_range, candidates):
    before = list(k_range) if isinstance(k_range, list) else None
    k, score = Quenset().best_k(X_SMALL, k_range, diagram=False)
    assert deps.fitted == candidates
    assert deps.progress == [candidates] and type(deps.progress[0]) is list
    assert score.shape == (len(candidates), 2)
    assert k in candidates and type(k) is int
    if before is not None:
        assert k_range == before and type(k_range) is not tuple


def test_default_k_range_tries_two_to_nine(deps):
    Quenset().best_k(X_SMALL, diagram=False)
    assert deps.fitted == list(range(2, 10))


@pytest.mark.parametrize(
    "k_range, error",
    [
        ([], IndexError),
        ((), IndexError),
        (np.int64(5), TypeError),
        (None, TypeError),
        ("ab", TypeError),
        ((2.5, 4), TypeError),
        ((2.0, 4), TypeError),
        ((1, 2, 3, 4), TypeError),
        (float("inf"), OverflowError),
        (float("nan"), ValueError),
        ((5, 3), ValueError),
        (2.5, ValueError),
    ],
)
def test_bad_k_range_fails_and_leaves_the_instance(deps, k_range, error):
    model = Quenset()
    with pytest.raises(error):
        model.best_k(X_SMALL, k_range, diagram=False)
    assert deps.fitted == []
    assert model.n_clusters == KMeans().n_clusters


def test_non_iterable_k_range_message(deps):
    with pytest.raises(TypeError, match=r"^range\(\) argument after \* must be an iterable, not numpy.int64$"):
        Quenset().best_k(X_SMALL, np.int64(5), diagram=False)


def test_scores_are_min_max_scaled_and_best_lead_wins(deps):
    model = Quenset()
    k, score = model.best_k(X_SMALL, (2, 6), metric="cityblock", diagram=False)
    assert score.dtype == np.float64
    np.testing.assert_allclose(score, [[1.0, 0.0], [0.5, 0.5], [0.25, 1.0], [0.0, 0.0]], rtol=0, atol=1e-15)
    assert k == 4 and model.n_clusters == 4
    assert deps.metrics == ["cityblock"] * 4


@pytest.mark.parametrize(
    "scores, chosen",
    [
        ({2: (10.0, 0.0), 3: (5.0, 1.0), 4: (0.0, 0.5)}, 3),  # equal leads: the earlier count
        ({2: (10.0, 0.0), 3: (5.0, 0.7), 4: (0.0, 0.7)}, 4),
        ({2: (7.0, 0.1), 3: (7.0, 0.9), 4: (7.0, 0.5)}, 2),  # constant SSE: all NaN, the first wins
        ({2: (10.0, 0.3), 3: (5.0, 0.3), 4: (0.0, 0.3)}, 2),
    ],
)
def test_choice_on_ties_and_nan(deps, scores, chosen):
    deps.scores = scores
    with np.errstate(invalid="ignore"):
        k, _ = Quenset().best_k(X_SMALL, (2, 5), diagram=False)
    assert k == chosen


def test_single_candidate_gives_nan_scores(deps):
    model = Quenset()
    with pytest.warns(RuntimeWarning):
        k, score = model.best_k(X_SMALL, 2, diagram=False)
    assert k == 2 and model.n_clusters == 2
    assert score.shape == (1, 2) and np.isnan(score).all()


class EqualString(str):
    pass


@pytest.mark.parametrize("method", ["max_silhouette_after_sse_elbow", "other", None, 3])
def test_other_methods_score_but_choose_nothing(deps, method):
    model = Quenset()
    model.n_clusters = 5
    assert model.best_k(X_SMALL, (2, 5), method=method, diagram=False) is None
    assert deps.fitted == [2, 3, 4]
    assert model.n_clusters == 5


def test_equal_string_subclass_chooses(deps):
    assert Quenset().best_k(X_SMALL, (2, 6), EqualString("max_silhouette-sse"), "euclidean", False)[0] == 4


def test_diagram_draws_both_scores_on_current_axes(deps):
    fig = plt.figure()
    try:
        figures = plt.get_fignums()
        k, score = Quenset().best_k(X_SMALL, (2, 6), diagram=1)
        ax = plt.gca()
        assert plt.get_fignums() == figures and ax.figure is fig
        assert len(ax.lines) == 2
        for line, column in zip(ax.lines, score.T):
            np.testing.assert_array_equal(line.get_xdata(), [2, 3, 4, 5])
            np.testing.assert_array_equal(line.get_ydata(), column)
        assert [t.get_text() for t in ax.get_legend().get_texts()] == ["sse", "silhouette"]
    finally:
        plt.close(fig)


def test_without_plt_only_diagram_fails(deps, monkeypatch):
    monkeypatch.delattr(quenset, "plt")
    model = Quenset()
    assert model.best_k(X_SMALL, (2, 6), diagram=False)[0] == 4
    model.n_clusters = 7
    with pytest.raises(NameError, match="^name 'plt' is not defined$"):
        model.best_k(X_SMALL, (2, 6), diagram=True)
    assert deps.fitted == [2, 3, 4, 5] * 2
    assert model.n_clusters == 7


def test_each_model_lives_until_the_next_replaces_it(deps, monkeypatch):
    alive, seen = weakref.WeakSet(), []

    class Tracked(deps.KMeans):
        def __init__(self, **kwargs):
            seen.append(sorted(m.n_clusters for m in alive))
            super().__init__(**kwargs)
            alive.add(self)

    class Plot:
        def plot(self, *args):
            seen.append(sorted(m.n_clusters for m in alive))

        def legend(self, labels):
            pass

    monkeypatch.setattr(quenset, "KMeans", Tracked)
    monkeypatch.setattr(quenset, "plt", Plot())
    Quenset().best_k(X_SMALL, (2, 6))
    assert seen == [[], [2], [3], [4], [5]]
    assert not alive


def test_failure_inside_leaves_instance_and_names_the_method(deps, monkeypatch):
    def broken(X, labels, *, metric):
        raise ArithmeticError("no score")

    monkeypatch.setattr(quenset, "silhouette_score", broken)
    model = Quenset()
    with pytest.raises(ArithmeticError, match="no score") as info:
        model.best_k(X_SMALL, (2, 6), diagram=False)
    assert "ordano.cluster.quenset.Quenset.best_k" in [f.name for f in traceback.extract_tb(info.tb)]
    assert model.n_clusters == KMeans().n_clusters


def test_sklearn_refusal_propagates():
    with pytest.raises(ValueError):
        Quenset().best_k(FOUR_BLOBS, (1,), diagram=False)


def test_chooses_four_on_four_blobs_without_fitting():
    np.random.seed(0)
    model = Quenset()
    model.fit(FOUR_BLOBS[:20])
    centres_before = model.cluster_centers_.copy()
    k, score = model.best_k(FOUR_BLOBS, (2, 8), diagram=False)
    assert k == 4 and model.n_clusters == 4
    assert score.shape == (6, 2) and np.nanmin(score) == 0 and np.nanmax(score) == 1
    np.testing.assert_array_equal(model.cluster_centers_, centres_before)


def test_instance_stays_a_kmeans_estimator():
    np.random.seed(0)
    fresh = Quenset()
    fresh.best_k(FOUR_BLOBS, (3, 6), diagram=False)
    assert not hasattr(fresh, "cluster_centers_")
    labels = fresh.fit_predict(FOUR_BLOBS)
    assert len(set(labels)) == fresh.n_clusters == 4
    np.testing.assert_array_equal(fresh.predict(FOUR_BLOBS), labels)
    copy = pickle.loads(pickle.dumps(fresh))
    assert type(copy) is Quenset and copy.n_clusters == 4
    np.testing.assert_array_equal(copy.predict(FOUR_BLOBS), labels)
    pipeline = make_pipeline(StandardScaler(), fresh).fit(FOUR_BLOBS)
    assert len(set(pipeline.predict(FOUR_BLOBS))) == 4
    assert fresh.get_params() == Twin().get_params()
    assert repr(Quenset()) == repr(Twin()).replace("Twin", "Quenset")


@pytest.mark.parametrize("kwargs", [{}, {"n_clusters": 3}, {"random_state": 1, "anything": object()}])
def test_constructor_ignores_keywords(kwargs):
    model = Quenset(**kwargs)
    assert vars(model) == vars(KMeans())


def test_constructor_and_best_k_argument_counts():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 1 positional argument \(2 given\)$"):
        Quenset(3)
    with pytest.raises(TypeError, match=r"^best_k\(\) takes at least 2 positional arguments \(1 given\)$"):
        Quenset().best_k()
    with pytest.raises(TypeError, match=r"^best_k\(\) takes at most 6 positional arguments \(7 given\)$"):
        Quenset().best_k(X_SMALL, 3, "m", "euclidean", False, None)


def test_class_is_made_as_a_class_statement_makes_it():
    assert type(Quenset) is type(KMeans) and Quenset.__bases__ == (KMeans,)
    assert Quenset.__module__ == "ordano.cluster.quenset" and Quenset.__qualname__ == "Quenset"
    assert Quenset.__doc__ is None and Quenset.__init__.__doc__ is None
    cached_by_pickle = {"__slotnames__"}
    not_compared = cached_by_pickle | compiler_bookkeeping()
    assert [n for n in vars(Quenset) if n not in cached_by_pickle] == [n for n in vars(Twin) if n not in not_compared]
    assert (Quenset.__init__.__qualname__, Quenset.best_k.__qualname__) == ("Quenset.__init__", "Quenset.best_k")
    defaults = Quenset.best_k.__defaults__
    assert defaults == ((2, 10, 1), "max_silhouette-sse", "euclidean", True)
    assert Quenset.best_k.__defaults__[0] is defaults[0]
    assert "max_silhouette_after_sse_elbow" in Quenset.best_k.__doc__


def test_super_is_the_class_itself(monkeypatch):
    monkeypatch.setattr(quenset, "Quenset", None)

    class Deeper(Quenset):
        def __init__(self):
            super().__init__()

    assert Deeper().n_clusters == KMeans().n_clusters


def test_module_globals_in_order():
    import sklearn.metrics
    import tqdm
    import warnings

    assert GLOBALS_AT_LOAD == ["binning", "numpy", "KMeans", "silhouette_score", "tqdm", "warnings", "plt", "Quenset"]
    assert quenset.binning is truvane.binning and quenset.numpy is np and quenset.plt is plt
    assert quenset.silhouette_score is sklearn.metrics.silhouette_score and quenset.tqdm is tqdm.tqdm
    assert quenset.warnings is warnings and quenset.__test__ == {}


def result_of(script):
    """The JSON a script prints last, run in a fresh interpreter from the source tree."""
    done = run_python(script, cwd=SRC)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


BREAK_PYPLOT = {
    "missing": 'sys.modules["matplotlib.pyplot"] = None',
    "raising": """
        class Broken:
            def find_spec(self, name, path=None, target=None):
                if name == "matplotlib.pyplot":
                    raise RuntimeError("no display")
        sys.meta_path.insert(0, Broken())
    """,
}


@pytest.mark.parametrize("how", sorted(BREAK_PYPLOT))
def test_load_without_matplotlib(how):
    result = result_of(
        "import sys, json, warnings\n"
        + textwrap.dedent(BREAK_PYPLOT[how])
        + """
import numpy as np
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    from ordano.cluster import quenset
user = [str(w.message) for w in caught if w.category is UserWarning]
np.random.seed(0)
X = np.concatenate([np.random.normal(c, 0.2, (15, 2)) for c in ((0, 0), (4, 4), (0, 4))])
model = quenset.Quenset()
chosen = model.best_k(X, (2, 5), diagram=False)[0]
try:
    model.best_k(X, (2, 4), diagram=True)
    error = None
except NameError as e:
    error = str(e)
print(json.dumps([user, hasattr(quenset, "plt"), chosen, error, model.n_clusters]))
"""
    )
    assert result == [[NO_PLOTTING], False, 3, "name 'plt' is not defined", 3]


def test_warning_as_error_fails_the_load_until_filters_allow_it():
    result = result_of(
        """
        import sys, json, warnings
        sys.modules["matplotlib.pyplot"] = None
        warnings.simplefilter("error", UserWarning)
        try:
            import ordano.cluster.quenset
            first = None
        except UserWarning as e:
            first = str(e)
        warnings.resetwarnings()
        warnings.simplefilter("ignore")
        from ordano.cluster import quenset
        print(json.dumps([first, "ordano.cluster.quenset" in sys.modules, hasattr(quenset, "Quenset")]))
        """
    )
    assert result == [NO_PLOTTING, True, True]


def test_load_needs_truvane_binning_before_anything_else():
    result = result_of(
        """
        import sys, json, types
        outcomes = []
        for stand_in in (None, types.ModuleType("ordano.truvane")):
            sys.modules["ordano.truvane"] = stand_in
            try:
                import ordano.cluster.quenset
                outcomes.append(None)
            except ImportError as e:
                outcomes.append([type(e).__name__, str(e) if stand_in is not None else None])
        loaded_early = [m for m in ("numpy", "sklearn", "tqdm") if m in sys.modules]
        del sys.modules["ordano.truvane"]
        from ordano.cluster import quenset
        import ordano.truvane
        print(json.dumps([outcomes, loaded_early, quenset.binning is ordano.truvane.binning]))
        """
    )
    assert result == [
        [["ModuleNotFoundError", None], ["ImportError", "cannot import name binning"]],
        [],
        True,
    ]


@pytest.mark.parametrize(
    "values, bins, method, labels, edges",
    [
        ([0, 1, 2, 3, 4], 2, "width", [0, 0, 1, 1, 1], [0, 2, 4]),
        ([5, 1, 3, np.nan], 4, "width", [3, 0, 2, -1], [1, 2, 3, 4, 5]),
        ([1, 2, 3, 4, 100, 200], 3, "quantile", [0, 0, 1, 1, 2, 2], None),
        ([7, 7, 7], 3, "width", [2, 2, 2], [7, 7, 7, 7]),
    ],
)
def test_binning(values, bins, method, labels, edges):
    got_labels, got_edges = truvane.binning(values, bins, method)
    np.testing.assert_array_equal(got_labels, labels)
    assert len(got_edges) == bins + 1
    if edges is not None:
        np.testing.assert_allclose(got_edges, edges)


@pytest.mark.parametrize(
    "values, bins, method",
    [([1, 2], 0, "width"), ([1, 2], True, "width"), ([np.nan], 2, "width"), ([1, np.inf], 2, "width"),
     ([1, 2], 2, "median")],
)
def test_binning_refuses(values, bins, method):
    with pytest.raises(ValueError):
        truvane.binning(values, bins, method)


def test_load_without_parent_package_fails_and_is_forgotten():
    result = result_of(
        """
        import sys, json, glob, importlib.util
        path = glob.glob("ordano/cluster/quenset*.so")[0]
        spec = importlib.util.spec_from_file_location("quenset", path)
        try:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
            first = None
        except ImportError as e:
            first = str(e)
        stale = "ordano.cluster.quenset" in sys.modules
        from ordano.cluster.quenset import Quenset
        print(json.dumps([first, stale, Quenset.__module__]))
        """
    )
    assert result == ["attempted relative import with no known parent package", False, "ordano.cluster.quenset"]
