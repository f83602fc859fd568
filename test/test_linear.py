import math
import os
import re
import subprocess
import sys
import traceback
import warnings
from fractions import Fraction

import numpy as np
import pytest
import scipy.stats

from conftest import interrupted
from ordano.regression import linear
from reference import numpy_ols, numpy_stepwise


KEYS = ["R2", "R2_adj", "F", "F_prob", "SSE", "SSR", "SST", "coef", "std_err", "t_stat", "p_value"]


def assert_same_result(got, want, rtol=1e-9, atol=1e-12):
    assert list(got) == list(want)
    for key in want:
        g, w = got[key], want[key]
        assert type(g) is type(w), key
        assert np.shape(g) == np.shape(w), key
        assert np.asarray(g).dtype == np.asarray(w).dtype, key
        np.testing.assert_allclose(g, w, rtol=rtol, atol=atol, equal_nan=True, err_msg=key)


def assert_same_path(got, want, rtol=1e-9):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert_same_result(g, w, rtol=rtol)


def regression_data(n=60, k=4, seed=0, weights=None):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, k))
    w = np.linspace(1.0, 0.0, k) if weights is None else np.asarray(weights, dtype=float)
    y = X @ w + 0.5 + rng.normal(scale=0.5, size=n)
    return X, y


@pytest.fixture(autouse=True)
def quiet_numpy():
    # Degenerate fits are expected to produce NumPy's runtime warnings in both implementations.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


# -- module surface ---------------------------------------------------------------------------

def test_module_globals_in_order():
    names = [n for n in vars(linear) if not n.startswith("__") or n == "__test__"]
    assert names == ["Literal", "List", "numpy", "scipy", "ols", "stepwise", "_kernel_isa", "__test__"]
    assert linear.__test__ == {}
    assert linear.scipy is scipy and linear.numpy is np


def test_function_signatures():
    assert linear.ols.__defaults__ == (False, 1e-06)
    assert list(linear.ols.__annotations__.items()) == [
        ("X", "numpy.ndarray"), ("y", "numpy.ndarray"), ("bias", "bool"), ("eps", "float"), ("return", "dict")]
    assert linear.stepwise.__defaults__ == (None, True, "forward", "R2", 0.01, None, 1e-06)
    # Equality alone would let 1 stand for True and 0 for False.
    assert [type(d) for d in linear.ols.__defaults__ + linear.stepwise.__defaults__] == [
        bool, float, type(None), bool, str, str, float, type(None), float]
    assert list(linear.stepwise.__annotations__.items()) == [
        ("X_wise", "numpy.ndarray"), ("y", "numpy.ndarray"), ("X_fix", "numpy.ndarray"), ("bias", "bool"),
        ("method", "Literal['forward', 'backward']"), ("optby", "Literal['R2', 'F', 'both']"),
        ("t_prob_upper", "float"), ("coef_bounds", "List[tuple]"), ("eps", "float"), ("return", "List[dict]")]
    for f in (linear.ols, linear.stepwise):
        assert "Parameters\n    ----------" in f.__doc__ and "Returns" in f.__doc__


# -- ols against the NumPy formulation -----------------------------------------------------------

def _design(shape, seed=1):
    return np.random.default_rng(seed).normal(size=shape)


OLS_CASES = {
    "1-D X and y": (lambda: (_design(20), _design(20, 2)), {}),
    "1-D X with bias": (lambda: (_design(20), _design(20, 2)), {"bias": True}),
    "column y": (lambda: (_design((25, 3)), _design((25, 1), 2)), {"bias": True}),
    "no bias": (lambda: (_design((25, 3)), _design(25, 2)), {"bias": False}),
    "truthy bias object": (lambda: (_design((25, 3)), _design(25, 2)), {"bias": [0]}),
    "stack": (lambda: (_design((5, 30, 4)), _design(30, 2)), {"bias": True}),
    "two stack axes": (lambda: (_design((2, 3, 20, 2)), _design(20, 2)), {"bias": True}),
    "eps zero": (lambda: (_design((25, 3)), _design(25, 2)), {"bias": True, "eps": 0.0}),
    "large eps": (lambda: (_design((25, 3)), _design(25, 2)), {"bias": True, "eps": 10.0}),
    "n = k + 1": (lambda: (_design((4, 3)), _design(4, 2)), {"bias": True}),
    "no columns": (lambda: (np.empty((12, 0)), _design(12, 2)), {"bias": True}),
    "empty stack": (lambda: (np.empty((0, 12, 2)), _design(12, 2)), {"bias": True}),
    "NaN in X": (lambda: (np.where(np.arange(24).reshape(12, 2) == 5, np.nan, _design((12, 2))), _design(12, 2)),
                 {"bias": True}),
    "NaN in y": (lambda: (_design((3, 12, 2)), np.where(np.arange(12) == 7, np.nan, _design(12, 2))), {"bias": True}),
    "inf and -inf in X": (lambda: (np.where(np.arange(72).reshape(3, 12, 2) % 25 == 3, np.inf, _design((3, 12, 2)))
                                   * np.where(np.arange(72).reshape(3, 12, 2) % 2, -1, 1), _design(12, 2)),
                          {"bias": True}),
    "integer X and y": (lambda: (np.arange(60).reshape(20, 3) % 7, np.arange(20) % 5), {"bias": True}),
    "strided X": (lambda: (_design((30, 8))[::2, ::3], _design(15, 2)), {"bias": True}),
    "big-endian X and y": (lambda: (_design((20, 3)).astype(">f8"), _design(20, 2).astype(">f8")), {"bias": True}),
    "Fortran-order stack": (lambda: (np.asfortranarray(_design((3, 20, 4))), _design(20, 2)), {"bias": True}),
}


@pytest.mark.parametrize("case", OLS_CASES, ids=list(OLS_CASES))
def test_ols_matches_numpy_formulation(case):
    make, kwargs = OLS_CASES[case]
    X, y = make()
    assert_same_result(linear.ols(X, y, **kwargs), numpy_ols(X, y, **kwargs), rtol=1e-8)


def _with(values, at, shape, seed=2):
    a = _design(shape, seed)
    a.flat[list(at)] = values
    return a


# Infinities that only NumPy's own arithmetic places: each coefficient takes y's infinities with
# the signs of its weights in (XᵀX + eps·I)⁻¹Xᵀ, or NaN where a weight is exactly 0, and an
# infinite eps makes eps·I NaN off its diagonal.
INFINITE_CASES = {
    "inf in y, a weight exactly 0": (lambda: (np.array([[1.0], [2.0], [3.0], [4.0]]), np.array([1.0, 2.0, np.inf, 3.0])),
                                     {"bias": True, "eps": 0.0}),
    "inf and -inf in y, stack": (lambda: (_design((4, 10, 2)), _with([np.inf, -np.inf], [3, 8], 10)), {"bias": True}),
    "-inf in y, column y, no bias": (lambda: (_design((10, 3)), _with([-np.inf], [0], (10, 1))), {}),
    "inf in float32 y, integer X": (lambda: (np.arange(30).reshape(10, 3) % 7,
                                             _with([np.inf], [4], 10).astype(np.float32)), {"bias": True}),
    "eps inf": (lambda: (np.array([[1.0, 2.0], [2.0, 1.0], [3.0, 5.0], [4.0, 3.0], [5.0, 4.0]]),
                         np.array([1.0, 3.0, 2.0, 5.0, 4.0])), {"bias": True, "eps": math.inf}),
    "eps -inf, stack": (lambda: (_design((3, 10, 2)), _design(10, 2)), {"bias": True, "eps": -math.inf}),
    "eps inf, one coefficient": (lambda: (_design(10), _design(10, 2)), {"eps": math.inf}),
}


@pytest.mark.parametrize("case", INFINITE_CASES, ids=list(INFINITE_CASES))
def test_infinite_y_or_eps_give_the_numpy_formulation_exactly(case):
    make, kwargs = INFINITE_CASES[case]
    X, y = make()
    got, want = linear.ols(X, y, **kwargs), numpy_ols(X, y, **kwargs)
    # The fixture reaches the infinities: they make t statistics that are not finite.
    assert not np.isfinite(want["t_stat"]).all()
    assert_same_result(got, want, rtol=0, atol=0)


@pytest.mark.parametrize("ydtype", [np.float32, np.float16, np.int32, np.float64])
@pytest.mark.parametrize("xdtype", [np.float32, np.int64, np.float64])
@pytest.mark.parametrize("bias", [False, True])
def test_ols_dtypes_follow_numpy(xdtype, ydtype, bias):
    X = (_design((40, 3)) * 4).astype(xdtype)
    y = (_design(40, 2) * 4 + 10).astype(ydtype)
    got, want = linear.ols(X, y, bias=bias), numpy_ols(X, y, bias=bias)
    # Single-precision products are summed in double here, so agreement is to float32 rounding.
    assert_same_result(got, want, rtol=1e-5 if np.float32 in (xdtype, ydtype) else 2e-3 if ydtype == np.float16 else 1e-9)


@pytest.mark.parametrize("offset", [0.0, 1e4])
def test_near_perfect_fits_keep_their_residual_sums(offset):
    # The residuals are a millionth of the response: sums of squares taken from the normal
    # equations alone would have lost their digits to cancellation.
    rng = np.random.default_rng(11)
    X = rng.normal(size=(3, 200, 4)) + 5
    y = X[1] @ np.array([3.0, -2.0, 1.0, 0.5]) + offset + rng.normal(scale=1e-6, size=200)
    got, want = linear.ols(X, y, True, 0.0), numpy_ols(X, y, True, 0.0)
    assert_same_result(got, want, rtol=1e-5, atol=0)
    assert got["SSE"][1, 0] < 1e-9 * got["SST"]


@pytest.mark.parametrize("scale", np.geomspace(0.4, 25.0, 5).round(2).tolist())
@pytest.mark.parametrize("offset", [0.0, 100.0])
@pytest.mark.parametrize("noise", [2e-3, 1e-2])
def test_sums_of_squares_of_good_fits_match_the_residuals(noise, offset, scale):
    # SSE/SST from about 1e-9 to 1e-4, across the line below which SSE taken from the normal
    # equations' sums would keep fewer than 10 digits and a sum over the residuals must take over.
    rng = np.random.default_rng(13)
    X = rng.normal(size=(200, 4))
    y = scale * X @ np.array([1.0, -1.0, 0.5, 2.0]) + offset + rng.normal(scale=noise, size=200)
    X += 5.0  # columns far from zero make the sums larger, and their rounding with them
    fit = linear.ols(X, y, True, 0.0)
    residuals = y - np.c_[np.ones(200), X] @ fit["coef"]
    assert 5e-10 < fit["SSE"][0] / fit["SST"] < 2e-4
    np.testing.assert_allclose(fit["SSE"], math.fsum(residuals ** 2), rtol=1e-10, atol=0)
    np.testing.assert_allclose(fit["SSR"], math.fsum((y - residuals - y.mean()) ** 2), rtol=1e-10, atol=0)


def test_one_dimensional_y_equals_column_y():
    X, y = regression_data()
    a, b = linear.ols(X, y, bias=True), linear.ols(X, y[:, None], bias=True)
    assert_same_result(a, b, rtol=0, atol=0)


def test_stack_rows_equal_single_fits():
    X = _design((6, 40, 3))
    y = _design(40, 2)
    stacked = linear.ols(X, y, True)
    assert stacked["coef"].shape == (6, 4) and stacked["R2"].shape == (6, 1)
    assert np.ndim(stacked["SST"]) == 0
    for j in range(6):
        single = linear.ols(X[j], y, True)
        for key in KEYS:
            if key == "SST":
                assert stacked[key] == single[key]
            else:
                np.testing.assert_array_equal(stacked[key][j], single[key], err_msg=key)


def test_degrees_of_freedom_for_n10_k3():
    X, y = regression_data(n=10, k=3, seed=4)
    r = linear.ols(X, y, bias=True)
    assert r["coef"].shape == (4,)
    np.testing.assert_allclose(r["p_value"], 2 * scipy.stats.t.sf(np.abs(r["t_stat"]), 9), rtol=1e-12)
    np.testing.assert_allclose(r["F_prob"], scipy.stats.f.sf(r["F"], 3, 6), rtol=1e-12)
    Xb = np.c_[np.ones(10), X]
    diag = np.diag(np.linalg.inv(Xb.T @ Xb + 1e-6 * np.eye(4)))
    np.testing.assert_allclose(r["std_err"], np.sqrt(diag * r["SSE"] / 6), rtol=1e-10)
    np.testing.assert_allclose(r["R2_adj"], 1 - (r["SSE"] / 6) / (r["SST"] / 9), rtol=1e-12)
    # Without the ones column the degrees of freedom stay those of k = 3.
    r = linear.ols(X, y)
    assert r["coef"].shape == (3,)
    np.testing.assert_allclose(r["F_prob"], scipy.stats.f.sf(r["F"], 3, 6), rtol=1e-12)


def test_sst_is_a_numpy_scalar_of_the_response_type():
    X, y = regression_data()
    assert type(linear.ols(X, y)["SST"]) is np.float64
    assert type(linear.ols(X, y.astype(np.float32))["SST"]) is np.float32
    assert type(linear.ols(X, (y * 10).astype(np.int64))["SST"]) is np.float64


@pytest.mark.parametrize("eps", [0, 2, True])
def test_integer_eps_is_a_float(eps):
    X, y = regression_data()
    assert_same_result(linear.ols(X, y, True, eps), linear.ols(X, y, True, float(eps)), rtol=0, atol=0)


def test_matches_statsmodels():
    sm = pytest.importorskip("statsmodels.api")
    X, y = regression_data(n=200, k=5, seed=7)
    r = linear.ols(X, y, bias=True, eps=0)
    fit = sm.OLS(y, sm.add_constant(X)).fit()
    for ours, theirs in [("coef", fit.params), ("std_err", fit.bse), ("t_stat", fit.tvalues),
                         ("R2", fit.rsquared), ("R2_adj", fit.rsquared_adj), ("F", fit.fvalue),
                         ("F_prob", fit.f_pvalue), ("SSE", fit.ssr), ("SSR", fit.ess), ("SST", fit.centered_tss)]:
        np.testing.assert_allclose(np.ravel(r[ours]), np.ravel(theirs), rtol=1e-8, err_msg=ours)


# -- accuracy on ill-conditioned designs, measured as the NIST StRD measures statistical software ---

def exact_fit(X, y, bias=True, eps=0.0):
    """coef, std_err and R2 of the ridge fit of these float data, in exact rational arithmetic."""
    n, k = X.shape
    columns = [[Fraction(1)] * n] * bias + [[Fraction(v) for v in X[:, j].tolist()] for j in range(k)]
    Y = [Fraction(v) for v in y.tolist()]
    p = len(columns)

    def dot(u, v):
        return sum(a * b for a, b in zip(u, v))

    # Gauss-Jordan on [XᵀX + eps·I | I | Xᵀy].
    rows = [[dot(columns[a], columns[b]) + Fraction(eps) * (a == b) for b in range(p)]
            + [Fraction(a == b) for b in range(p)] + [dot(columns[a], Y)] for a in range(p)]
    for c in range(p):
        pivot = next(r for r in range(c, p) if rows[r][c] != 0)
        rows[c], rows[pivot] = rows[pivot], rows[c]
        rows[c] = [v / rows[c][c] for v in rows[c]]
        for r in range(p):
            factor = rows[r][c]
            if r != c and factor != 0:
                rows[r] = [a - factor * b for a, b in zip(rows[r], rows[c])]
    coef = [row[-1] for row in rows]
    sse = sum((t - dot(coef, [col[i] for col in columns])) ** 2 for i, t in enumerate(Y))
    mean = sum(Y) / n
    sst = sum((t - mean) ** 2 for t in Y)
    std_err = [math.sqrt(rows[a][p + a] * sse / (n - k - 1)) for a in range(p)]
    return {"coef": [float(c) for c in coef], "std_err": std_err, "R2": float(1 - sse / sst)}


def correct_digits(got, want):
    """Digits of `want` that `got` gets right: NIST's log relative error, absolute where `want` is
    0, from 0 to 15; NaN where `got` is NaN."""
    got, want = np.asarray(got, dtype=float), np.asarray(want, dtype=float)
    error = np.abs(got - want) / np.where(want == 0, 1.0, np.abs(want))
    with np.errstate(divide="ignore"):
        return np.clip(-np.log10(error), 0, 15)


def longley():
    data = pytest.importorskip("statsmodels.datasets.longley").load_pandas()
    return data.exog.to_numpy(), data.endog.to_numpy()


def wampler(ratio):
    # y = 1 + (rx) + (rx)² + … + (rx)⁵ on x = 0..20, each y computed exactly and rounded once.
    x = np.arange(21)
    y = np.array([float(sum((ratio * int(v)) ** j for j in range(6))) for v in x])
    return x[:, None] ** np.arange(1, 6) * 1.0, y


def wampler_certified(ratio):
    coef = [float(Fraction(ratio) ** j) for j in range(6)]
    return {"coef": coef, "std_err": [0.0] * 6, "R2": 1.0, "residual_sd": 0.0}


def narrow_polynomial():
    # Degree 10 on x in [-8.78, -3.13], Filip's range: the monomials are so nearly parallel that the
    # normal equations keep no digit (their scaled condition is about 1e19).
    x = np.linspace(-8.78, -3.13, 82)
    y = 0.85 + 0.05 * np.sin(x) + np.random.default_rng(12).normal(scale=3e-3, size=82)
    return x[:, None] ** np.arange(1, 11), y


LONGLEY_CERTIFIED = {
    "coef": [-3482258.63459582, 15.0618722713733, -0.0358191792925910, -2.02022980381683, -1.03322686717359,
             -0.0511041056535807, 1829.15146461355],
    "std_err": [890420.383607373, 84.9149257747669, 0.0334910077722432, 0.488399681651699, 0.214274163161675,
                0.226073200069370, 455.478499142212],
    "R2": 0.995479004577296,
    "residual_sd": 304.854073561965,
}

# data, eps, reference (NIST certified, or exact), minimum correct digits of each reference value.
# Refined against exact residuals, the coefficients come out about as correct as the reference is
# (Wampler2's certified values belong to the decimal data, not to its binary rounding). The normal
# equations alone gave 7.9, 9.5, 6.1, 9.3 and 0 digits; statsmodels and numpy's lstsq give 10.9 on
# Longley, 9.2 to 13.0 on Wampler1 and 2, and at most 6.4 on the polynomial.
STRD_CASES = {
    "Longley": (longley, 0.0, lambda X, y: LONGLEY_CERTIFIED,
                {"coef": 13, "std_err": 12, "R2": 13, "residual_sd": 13}),
    "Longley, ridge eps=1e-6": (longley, 1e-6, lambda X, y: exact_fit(X, y, eps=1e-6),
                                {"coef": 13, "std_err": 12, "R2": 13}),
    "Wampler1": (lambda: wampler(1), 0.0, lambda X, y: wampler_certified(1),
                 {"coef": 13, "std_err": 13, "R2": 13, "residual_sd": 13}),
    "Wampler2": (lambda: wampler(Fraction(1, 10)), 0.0, lambda X, y: wampler_certified(Fraction(1, 10)),
                 {"coef": 12, "std_err": 13, "R2": 13, "residual_sd": 13}),
    # The standard errors come from the factor alone, so they keep only what its condition leaves.
    "degree 10, narrow range": (narrow_polynomial, 0.0, lambda X, y: exact_fit(X, y),
                                {"coef": 12, "std_err": 6, "R2": 13}),
}


def accuracy(result, reference, n, k):
    got = dict(result, residual_sd=np.sqrt(result["SSE"] / (n - k - 1)))
    return {key: correct_digits(got[key], reference[key]) for key in reference}


@pytest.mark.parametrize("case", STRD_CASES, ids=list(STRD_CASES))
def test_accuracy_on_ill_conditioned_designs(case):
    data, eps, certified, minimum = STRD_CASES[case]
    X, y = data()
    reference = certified(X, y)
    fit = linear.ols(X, y, True, eps)
    digits = accuracy(fit, reference, *X.shape)
    for key, least in minimum.items():
        assert np.all(digits[key] >= least), (key, digits[key])
    # Every route is chosen per model: beside a well-conditioned design in a stack, the same answer.
    decoy = np.random.default_rng(2).normal(size=X.shape)
    stack = linear.ols(np.stack([decoy, X]), y, True, eps)
    for key in KEYS:
        np.testing.assert_array_equal(stack[key][1] if key != "SST" else stack[key], fit[key], err_msg=key)
    assert_same_result({key: v[0] if key != "SST" else v for key, v in stack.items()},
                       linear.ols(decoy, y, True, eps), rtol=0, atol=0)


@pytest.mark.parametrize("method", ["forward", "backward"])
def test_stepwise_steps_are_accurate_on_ill_conditioned_designs(method, monkeypatch):
    # Every step's candidates come from the shortcut over one Gram matrix of all columns; those
    # that need it are refactored from their own columns.
    X, y = longley()
    path = linear.stepwise(X, y, method=method, t_prob_upper=1.0, eps=0.0)
    assert len(path) == 7
    for step in path[1:]:
        exact = exact_fit(X[:, step["index"].astype(int)], y)
        assert np.all(correct_digits(step["coef"], exact["coef"]) >= 11), step["index"]
        assert np.all(correct_digits(step["std_err"], exact["std_err"]) >= 11), step["index"]
    # The same steps through a rebound ols, fitted as stacks of copied designs.
    ols = linear.ols
    monkeypatch.setattr(linear, "ols", lambda X, y, bias=False, eps=1e-6: ols(X, y, bias, eps))
    assert_same_path(path, linear.stepwise(X, y, method=method, t_prob_upper=1.0, eps=0.0), rtol=1e-12)


# -- threads -----------------------------------------------------------------------------------

# Fits whose models are split across threads: normal equations read in place and through copies,
# the QR route, undetermined models, and stepwise steps on both routes.
THREADED_FITS = """
import sys, warnings
import numpy as np
from ordano.regression import linear

rng = np.random.default_rng(11)
stack, y = rng.normal(size=(120, 300, 6)), rng.normal(size=300)
wise = rng.normal(size=(300, 24))
dependent = stack[:8].copy()
dependent[::3, :, 5] = 0.3 * dependent[::3, :, 0] + 0.7 * dependent[::3, :, 1]
fits = {
    "stack": lambda: linear.ols(stack, y, True),
    "strided float32 stack": lambda: linear.ols(stack[:, ::2, ::-1].astype(np.float32), y[::2], True),
    "QR route stack": lambda: linear.ols(stack[:40] + 1000, y, True, 0.0),
    # Four such designs make a batch per thread (between which the fit looks for Ctrl-C): 10, 4 and 2 batches.
    "QR route stack in batches": lambda: linear.ols(rng.normal(size=(40, 250, 199)) + 1000, y[:250], True, 0.0),
    "undetermined models": lambda: linear.ols(dependent, y, True, 0.0),
    "forward": lambda: linear.stepwise(wise, y, t_prob_upper=1.0),
    "backward, QR route": lambda: linear.stepwise(wise + 1000, y, method="backward", t_prob_upper=1.0, eps=0.0),
}
values = {}
for name, fit in fits.items():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fit()
    values[name + " warnings"] = np.array([str(w.message) for w in caught], dtype=str)
    for step, r in enumerate(result if isinstance(result, list) else [result]):
        for key, value in r.items():
            values[f"{name} {step} {key}"] = np.asarray(value)
np.savez(sys.argv[1], **values)
"""


def threaded_fits(tmp_path, threads):
    out = tmp_path / f"{threads}.npz"
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    done = subprocess.run([sys.executable, "-c", THREADED_FITS, str(out)], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    with np.load(out) as values:
        return {key: values[key] for key in values}


def test_fits_on_several_threads_equal_one_thread_bit_for_bit(tmp_path):
    one = threaded_fits(tmp_path, 1)
    assert len(one["undetermined models warnings"]) == 1
    for threads in (3, 8):
        many = threaded_fits(tmp_path, threads)
        assert list(many) == list(one)
        for key, value in one.items():
            assert many[key].dtype == value.dtype and many[key].tobytes() == value.tobytes(), (threads, key)


def test_a_stack_fitted_in_batches_equals_its_parts_bit_for_bit():
    # Between batches of models the fit looks for Ctrl-C: on the QR route, four of these designs make a
    # batch per thread, so the whole stack takes several batches and each part one.
    stack, y = _design((40, 250, 199), 12) + 1000, _design(250, 13)
    whole = linear.ols(stack, y, True, 0.0)
    parts = [linear.ols(stack[first:first + 4], y, True, 0.0) for first in range(0, 40, 4)]
    for key in KEYS:
        joined = np.asarray(whole[key]) if key == "SST" else np.concatenate([part[key] for part in parts])
        assert joined.tobytes() == np.asarray(whole[key]).tobytes(), key


# -- Ctrl-C ------------------------------------------------------------------------------------

def long_stack():
    # 20,000 views of one design on the QR route (columns of mean 1000): seconds of work on one thread.
    design, y = _design((2000, 10), 14) + 1000, _design(2000, 15)
    return np.broadcast_to(design, (20_000, *design.shape)), y


def long_selection():
    # 400 candidates beside 30 fixed columns, all of mean 1000, each candidate fitted on the QR route: the
    # first step alone takes seconds on one thread, and a good part of a second on eight, so that the
    # interrupt comes while its candidates are fitted rather than in the SciPy code that ends a step.
    return {"X_wise": _design((6000, 400), 16) + 1000, "y": _design(6000, 17), "X_fix": _design((6000, 30), 20) + 1000}


@pytest.mark.parametrize("long_inputs, call, entries", [
    (long_stack, lambda stack: linear.ols(*stack, True), ["ordano.regression.linear.ols"]),
    # A step joins the fixed columns with numpy.c_ (its __getitem__) and its fit ends in SciPy's t.sf,
    # whose bytecode may take the interrupt first where it runs slowly (under emulation or the
    # sanitizer); the stack's case holds the batched fits that both share to the native loop.
    (long_selection, lambda selection: linear.stepwise(**selection, t_prob_upper=1.0, eps=0.0),
     ["ordano.regression.linear.stepwise", "ordano.regression.linear.ols", "sf", "__getitem__"]),
], ids=["ols", "stepwise"])
def test_ctrl_c_stops_a_long_fit_from_inside(long_inputs, call, entries):
    small = _design((40, 200, 3), 18) + 1000, _design(200, 19)  # threaded, on the QR route
    before = linear.ols(*small, True)
    inputs = long_inputs()  # made before the interrupt can come
    names = interrupted(lambda: call(inputs))
    # Raised by the innermost of the module's own entries (a step stops at its next candidate fit, or
    # between steps), not after the call; in the stepwise case also by a library call listed, or by what
    # that call runs in turn (t.sf's NumPy reductions, say).
    assert entries[0] in names, names
    own = max(i for i, name in enumerate(names) if name.startswith("ordano."))
    below = names[own + 1:]  # what that entry was running when the interrupt came
    assert not below or below[0] in entries, names
    assert_same_result(linear.ols(*small, True), before, rtol=0, atol=0)  # the module and its threads go on


# -- ols failures and degenerate input ---------------------------------------------------------

def test_singular_systems_raise_linalg_error():
    X, y = regression_data()
    X = np.c_[X, X[:, 0]]
    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        linear.ols(X, y, eps=0)
    stack = np.stack([X[:, :3], X[:, [0, 1, 4]], X[:, [0, 4, 2]]])  # only the last is singular
    with pytest.raises(np.linalg.LinAlgError):
        linear.ols(stack, y, eps=0.0)
    assert np.isfinite(linear.ols(X, y)["coef"]).all()  # eps keeps it invertible


def dependent_design(n=50, seed=5):
    # The third column is 0.3·x1 + 0.7·x2: dependent in real numbers, only rounding tells it apart.
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 2))
    return np.c_[X, 0.3 * X[:, 0] + 0.7 * X[:, 1]], rng.normal(size=n)


def rank_warnings(call):
    """The result of call() and the messages of the RankWarnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [str(w.message) for w in caught if w.category is np.exceptions.RankWarning]


def _dependent_stack(shape, dependent):
    X, y = dependent_design()
    good = np.random.default_rng(6).normal(size=X.shape)
    stack = np.stack([X if j in dependent else good for j in range(math.prod(shape))])
    return stack.reshape(*shape, *X.shape), y


# X, y, eps, what the one warning must say
UNDETERMINED_CASES = {
    "dependent column": (*dependent_design(), 0.0, r"^ols: the coefficients of X are not determined: .*"
                         r"linearly dependent .*condition number [0-9.]+e\+1[5-7]\). .*eps > 0"),
    "stack names the first": (*_dependent_stack((4,), {1, 3}), 0.0,
                              r"coefficients of X\[1\] .*and so are those of 1 more design of the stack"),
    "two stack axes": (*_dependent_stack((2, 3), {4}), 0.0, r"coefficients of X\[1, 1\] are not determined"),
    "fewer observations than coefficients": (np.random.default_rng(7).normal(size=(3, 4)), np.arange(3.0), 0.0,
                                             "fewer observations than coefficients"),
    # A column 1e-15 from dependent: its scaled condition, about 7e14, leaves no digit of the data's.
    "column 1e-15 from dependent": (dependent_design()[0] + np.r_[0, 0, 1e-15] * _design((50, 3), 9),
                                    dependent_design()[1], 0.0, r"not determined: .*condition number [0-9.]+e\+14\)"),
    # Beside columns of 1e12, a ridge of 1e-6 determines nothing.
    "eps too small for the columns": (dependent_design()[0] * 1e12, dependent_design()[1], 1e-6,
                                      r"coefficients of X are not determined: .*a larger eps\.$"),
}


@pytest.mark.parametrize("case", UNDETERMINED_CASES, ids=list(UNDETERMINED_CASES))
def test_undetermined_coefficients_warn_once(case):
    X, y, eps, message = UNDETERMINED_CASES[case]
    result, messages = rank_warnings(lambda: linear.ols(X, y, True, eps))
    assert len(messages) == 1 and re.search(message, messages[0]), messages
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", np.exceptions.RankWarning)
        assert_same_result(result, linear.ols(X, y, True, eps), rtol=0, atol=0)  # the result is kept


# Designs whose coefficients the data fix, however ill-conditioned: the QR route solves the StRD
# cases to 12 or more digits, and the ridge term determines the dependent design.
DETERMINED_CASES = {
    **{name: (case[0], case[1]) for name, case in STRD_CASES.items()},
    "dependent column, default eps": (dependent_design, 1e-6),
    "columns of mean 1000": (lambda: (_design((200, 5)) + 1000, _design(200, 2)), 0.0),
    "n = k + 1": (lambda: (_design((4, 3)), _design(4, 2)), 0.0),
    # Scaled condition about 1e11: some five digits of each coefficient are still the data's.
    "column 1e-11 from dependent": (lambda: (dependent_design()[0] + np.r_[0, 0, 1e-11] * _design((50, 3), 9),
                                             dependent_design()[1]), 0.0),
    # About 7e12, a tenth of the warning's threshold: some three digits are left.
    "column 1e-13 from dependent": (lambda: (dependent_design()[0] + np.r_[0, 0, 1e-13] * _design((50, 3), 9),
                                             dependent_design()[1]), 0.0),
}


@pytest.mark.parametrize("case", DETERMINED_CASES, ids=list(DETERMINED_CASES))
def test_determined_coefficients_stay_silent(case):
    data, eps = DETERMINED_CASES[case]
    X, y = data()
    with warnings.catch_warnings():
        warnings.simplefilter("error", np.exceptions.RankWarning)
        linear.ols(X, y, True, eps)
        linear.ols(np.stack([X, X]), y, True, eps)
        linear.stepwise(X, y, t_prob_upper=1.0, eps=eps)


def test_undetermined_warning_as_error_raises_cleanly():
    X, y = dependent_design()
    with warnings.catch_warnings():
        warnings.simplefilter("error", np.exceptions.RankWarning)
        with pytest.raises(np.exceptions.RankWarning, match="not determined"):
            linear.ols(np.stack([X, X]), y, True, 0.0)
        with pytest.raises(np.exceptions.RankWarning, match="not determined"):
            linear.stepwise(X, y, t_prob_upper=1.0, eps=0.0)
    assert np.isfinite(linear.ols(X, y, True)["coef"]).all()  # and the module works on


@pytest.mark.parametrize("method, message", [
    # Forward meets the dependent columns only when the last of them enters.
    ("forward", r"^stepwise: at step \d+, the coefficients of candidate \d+ \(X_wise columns \[([0-9, ]+)\]\) "
                r"are not determined: .*eps > 0"),
    # Backward starts from them.
    ("backward", r"^stepwise: the coefficients of the starting model are not determined: .*eps > 0"),
])
def test_stepwise_warns_once_of_undetermined_models(method, message):
    # Whether elimination meets an exactly zero pivot in such a design is up to rounding, and so up to the
    # kernel variant: with this seed, no variant's does, so every one warns instead of raising.
    X, y = dependent_design(n=80, seed=6)
    X = np.c_[np.random.default_rng(8).normal(size=(80, 2)), X]  # columns 2, 3 and 4 are dependent
    path, messages = rank_warnings(lambda: linear.stepwise(X, y, method=method, t_prob_upper=1.0, eps=0.0))
    assert len(messages) == 1 and (found := re.search(message, messages[0])), messages
    if method == "forward":
        assert {2, 3, 4} <= {int(c) for c in found.group(1).split(", ")}
    assert len(path) == 6


@pytest.mark.parametrize("X, y, error, message", [
    (np.ones((10, 2)), np.ones(9), ValueError, "10 observations .* 9"),
    (np.ones((3, 10, 2)), np.ones((11, 1)), ValueError, "observations"),
    (np.ones((10, 2)), np.ones((10, 2)), ValueError, r"\(n,\) or \(n, 1\)"),
    (np.ones((10, 2)), np.ones((1, 10, 1)), ValueError, r"\(n,\) or \(n, 1\)"),
    (np.ones((10, 2)), np.float64(1.0), ValueError, r"\(n,\) or \(n, 1\)"),
    (np.float64(1.0), np.ones(10), ValueError, "at least one dimension"),
    ([[1.0], [2.0]], np.ones(2), AttributeError, "'list' object has no attribute"),
    (np.ones((10, 2)), [1.0] * 10, AttributeError, "'list' object has no attribute"),
    (np.ones((10, 2), dtype=complex), np.ones(10), TypeError, "complex128"),
    (np.ones((10, 2)), np.array(["a"] * 10), TypeError, "dtype"),
    (np.broadcast_to(1.0, (3, 2 ** 57)), np.ones(3), MemoryError, "columns"),  # sizes would overflow
])
def test_ols_rejects_bad_input(X, y, error, message):
    with pytest.raises(error, match=message):
        linear.ols(X, y, True)


@pytest.mark.parametrize("eps", [None, "1e-6", [1.0]])
def test_eps_must_be_a_number(eps):
    with pytest.raises(TypeError):
        linear.ols(np.ones((5, 1)), np.ones(5), False, eps)


@pytest.mark.parametrize("args, kwargs, message", [
    ((np.ones(3),), {}, r"ols\(\) takes at least 2 positional arguments \(1 given\)"),
    ((1, 2, 3, 4, 5), {}, r"ols\(\) takes at most 4 positional arguments \(5 given\)"),
    ((np.ones(3), np.ones(3)), {"scale": 1}, "unexpected keyword argument 'scale'"),
])
def test_wrong_calls(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        linear.ols(*args, **kwargs)


def test_degenerate_fits_warn_and_give_nan():
    X = _design((12, 2))
    with pytest.warns(RuntimeWarning, match="encountered in divide"):
        r = linear.ols(X, np.full(12, 3.0), True)  # SST = 0
    assert r["SST"] == 0 and not np.isfinite(r["R2"]).any()
    with pytest.warns(RuntimeWarning):
        r = linear.ols(np.empty((12, 0)), _design(12, 2))  # k = 0
    assert r["coef"].shape == (0,) and np.isnan(r["F_prob"]).all()


# -- floating-point conditions under NumPy's error state ------------------------------------------

inf, nan = math.inf, math.nan
SMALL_X = np.array([[1., 0., 2.], [2., 1., 1.], [3., 0., 3.], [4., 1., 1.], [5., 1., 2.], [6., 0., 1.]])
SMALL_Y = np.array([1., 3., 2., 5., 4., 6.])


def _replaced(a, at, value):
    a = np.array(a, dtype=float)
    a[at] = value
    return a


def _mixed_stack():
    # Designs with no residual degrees of freedom (divide by zero on the native route) around one whose
    # zero column meets an inf (invalid in matmul, then a singular system, on the statements' route).
    stack = _design((3, 3, 2), 1)
    stack[1] = [[0, 1], [0, inf], [0, 2]]
    return stack


# (function, inputs, keywords): the NumPy statements warn, raise or call back for each of these.
FLOAT_CASES = {
    "n - k - 1 = 0": (numpy_ols, lambda: (np.array([[1., 2.], [3., 5.], [4., 4.]]), np.array([1., 2., 4.])),
                      {"bias": True, "eps": 0.0}),
    "zero column beside an inf": (numpy_ols, lambda: (np.array([[0., 1.], [0., inf], [0., 2.]]), np.array([1., 2., 3.])),
                                  {"bias": True, "eps": 0.0}),
    "X'X overflows": (numpy_ols, lambda: (np.array([1e154, 2e154, -1.5e154, 7e154, -6e154]),
                                          np.array([2e155, 1e155, 3e155, -1e155, 4e155])), {"bias": True}),
    "no observations": (numpy_ols, lambda: (np.empty((0, 1)), np.empty(0)), {}),
    "no observations, eps NaN": (numpy_ols, lambda: (np.empty((0, 1)), np.empty(0)), {"eps": nan}),
    "squares of a finite y overflow": (numpy_ols, lambda: (np.array([[1.], [2.], [3.], [4.]]), np.array([1., 2., 1e200, 3.])),
                                       {"bias": True}),
    "sums of finite squares overflow": (numpy_ols, lambda: (np.array([np.ones((4, 1)), np.full((4, 1), 2.)]),
                                                            np.full(4, 1.3e154 * 1e-15)),
                                        {"eps": -4 + 4e-15}),
    "stack of both routes": (numpy_ols, lambda: (_mixed_stack(), np.array([1., 2., 3.])), {"eps": 0.0}),
    "forward from no column": (numpy_stepwise, lambda: (SMALL_X, SMALL_Y), {"t_prob_upper": 1.0}),
    "forward, NaN in X_wise": (numpy_stepwise, lambda: (_replaced(SMALL_X, (4, 1), nan), SMALL_Y), {"t_prob_upper": 1.0}),
    "backward, inf in y": (numpy_stepwise, lambda: (SMALL_X[:, :2], np.array([1., 2., inf, 4., 3., 5.])),
                           {"method": "backward"}),
    "backward, inf in X_wise, eps inf": (numpy_stepwise, lambda: (_replaced(SMALL_X, (2, 0), inf), SMALL_Y),
                                         {"method": "backward", "eps": inf}),
    "backward, -inf in X_fix, eps -inf": (numpy_stepwise, lambda: (SMALL_X, SMALL_Y),
                                          {"method": "backward", "X_fix": np.array([1., -inf, 0., 2., 1., 3.]), "eps": -inf}),
    "forward, eps NaN": (numpy_stepwise, lambda: (SMALL_X, SMALL_Y), {"eps": nan, "t_prob_upper": 1.0}),
    "backward, no observations": (numpy_stepwise, lambda: (np.empty((0, 2)), np.empty(0)), {"method": "backward"}),
}
NUMPY_DEFAULT = {"divide": "warn", "over": "warn", "under": "ignore", "invalid": "warn"}
ERROR_STATES = {"default": NUMPY_DEFAULT, "ignore": {"all": "ignore"}, "raise": {"all": "raise"},
                "call": {"all": "call"}, "warnings as errors": NUMPY_DEFAULT}


def outcome(call, state):
    """What a call gives under an error state: its result or its exception, and its reports in order."""
    reports = []
    with warnings.catch_warnings(record=True) as caught, \
            np.errstate(**ERROR_STATES[state], call=lambda condition, flags: reports.append((condition, flags))):
        warnings.simplefilter("error" if state == "warnings as errors" else "always", RuntimeWarning)
        warnings.simplefilter("ignore", np.exceptions.RankWarning)
        try:
            return call(), None, [(w.category, str(w.message)) for w in caught] + reports
        except Exception as e:
            return None, (type(e), str(e)), [(w.category, str(w.message)) for w in caught] + reports


@pytest.mark.parametrize("state", ERROR_STATES)
@pytest.mark.parametrize("case", FLOAT_CASES, ids=list(FLOAT_CASES))
def test_floating_point_conditions_are_reported_as_numpy_reports_them(case, state):
    statements, make, kwargs = FLOAT_CASES[case]
    ours = linear.ols if statements is numpy_ols else linear.stepwise
    args = make()
    got, got_error, got_reports = outcome(lambda: ours(*args, **kwargs), state)
    want, want_error, want_reports = outcome(lambda: statements(*args, **kwargs), state)
    assert got_error == want_error
    assert got_reports == want_reports
    if want is not None:
        (assert_same_result if statements is numpy_ols else assert_same_path)(got, want, rtol=1e-7)


def test_scipy_tests_run_between_the_reports_of_their_neighbours(monkeypatch):
    # F_prob comes after F's divisions and before the standard errors' one, p_value after t_stat's.
    events = []
    for name in ("f", "t"):
        sf = getattr(scipy.stats, name).sf
        monkeypatch.setattr(getattr(scipy.stats, name), "sf",
                            lambda *args, sf=sf, name=name: events.append(name + ".sf") or sf(*args))
    X, y = np.array([[1., 2.], [3., 5.], [4., 4.]]), np.array([1., 2., 4.])
    sequences = []
    for ols in (linear.ols, numpy_ols):
        events.clear()
        with np.errstate(all="call", call=lambda condition, flags: events.append(condition)):
            ols(X, y, True, 0.0)
        sequences.append(list(events))
    assert sequences[0] == sequences[1] == ["divide by zero", "divide by zero", "f.sf", "divide by zero", "t.sf"]


def test_a_stack_row_equals_its_design_fitted_alone_bit_for_bit():
    # A NaN design and an inf design take the statements; their finite neighbours stay native.
    stack, y = _design((5, 20, 3), 3), _design(20, 4)
    stack[1, 4, 2], stack[3, 0, 0] = nan, -inf
    whole = linear.ols(stack, y, True)
    assert np.isnan(whole["coef"][1]).all() and np.isfinite(whole["coef"][[0, 2, 4]]).all()
    # Bits of every number; a NaN's sign is NumPy's loop's own (a batch and a single matrix may take
    # different loops on some processors), so NaNs compare as NaN.
    bits = lambda a: np.where(np.isnan(a), np.nan, a).tobytes()
    for j in range(len(stack)):
        alone = linear.ols(stack[j], y, True)
        for key in KEYS:
            if key != "SST":
                assert bits(whole[key][j]) == bits(alone[key]), (j, key)
    # The one SST of a stack is its native models' (NumPy's pairwise sum may round it apart).
    assert whole["SST"].tobytes() == linear.ols(stack[0], y, True)["SST"].tobytes()


def test_failures_carry_the_function_traceback_entry():
    with pytest.raises(ValueError) as info:
        linear.ols(np.ones((10, 2)), np.ones(9))
    assert "ordano.regression.linear.ols" in "".join(traceback.format_tb(info.tb))


# -- stepwise ----------------------------------------------------------------------------------

def selection_data(n=80, seed=3):
    # Columns 1 and 3 carry the response, column 4 copies column 1 with noise; 0 and 2 are noise.
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    X[:, 4] = X[:, 1] + rng.normal(scale=0.3, size=n)
    y = 2.0 * X[:, 1] - 1.5 * X[:, 3] + 0.5 + rng.normal(scale=0.5, size=n)
    X_fix = rng.normal(size=(n, 2))
    return X, y, X_fix


STEPWISE_CASES = {
    "forward R2": {},
    "forward F": {"optby": "F"},
    "forward both": {"optby": "both"},
    "forward lenient": {"t_prob_upper": 0.9},
    "forward no bias": {"bias": False, "t_prob_upper": 0.5},
    "forward X_fix": {"X_fix": True, "t_prob_upper": 0.5},
    "forward 1-D X_fix": {"X_fix": "1-D", "t_prob_upper": 0.5},
    "forward bounds": {"coef_bounds": [(-9, 9), (-9, 1.0), (-9, 9), (-9, 9), (-9, 9)], "t_prob_upper": 0.5},
    "backward R2": {"method": "backward"},
    "backward F": {"method": "backward", "optby": "F"},
    "backward both": {"method": "backward", "optby": "both"},
    "backward X_fix": {"method": "backward", "X_fix": True},
    "backward bounds": {"method": "backward", "coef_bounds": [(-1, 1)] * 5, "t_prob_upper": 1.0},
    "backward column y": {"method": "backward", "y": "column"},
}


def _stepwise_args(case):
    X, y, X_fix = selection_data()
    kwargs = dict(STEPWISE_CASES[case])
    if kwargs.get("X_fix") is True:
        kwargs["X_fix"] = X_fix
    elif kwargs.get("X_fix") == "1-D":
        kwargs["X_fix"] = X_fix[:, 0]
    if kwargs.pop("y", None) == "column":
        y = y[:, None]
    return X, y, kwargs


@pytest.mark.parametrize("case", STEPWISE_CASES, ids=list(STEPWISE_CASES))
def test_stepwise_matches_numpy_formulation(case):
    X, y, kwargs = _stepwise_args(case)
    got = linear.stepwise(X, y, **kwargs)
    want = numpy_stepwise(X, y, **kwargs)
    assert_same_path(got, want, rtol=1e-7)
    for g, w in zip(got, want):
        assert g["index"].dtype == w["index"].dtype and list(g) == KEYS + ["index"]


@pytest.mark.parametrize("case", STEPWISE_CASES, ids=list(STEPWISE_CASES))
def test_native_steps_equal_stacked_fits(case, monkeypatch):
    X, y, kwargs = _stepwise_args(case)
    native = linear.stepwise(X, y, **kwargs)
    designs = []

    def stacked_ols(X, y, bias=False, eps=1e-6):
        designs.append(X)
        return ols(X, y, bias=bias, eps=eps)

    ols = linear.ols
    monkeypatch.setattr(linear, "ols", stacked_ols)
    stacked = linear.stepwise(X, y, **kwargs)
    assert_same_path(native, stacked, rtol=1e-12)
    assert len(designs) == len(stacked) + (len(stacked) < 6)  # one call per step; a forward stop costs one more
    assert all(d.ndim == 3 for d in designs[1:])


@pytest.mark.parametrize("rebound", [False, True], ids=["native step", "rebound ols"])
def test_failing_step_carries_the_ols_traceback_entry(rebound, monkeypatch):
    # With eps = 0, the second forward step pairs two equal columns: that candidate's fit is singular.
    X, y, _ = selection_data()
    X = np.c_[X[:, 1], X[:, 1], X[:, 3]]
    if rebound:
        counting_ols(monkeypatch)
    with pytest.raises(np.linalg.LinAlgError) as info:
        linear.stepwise(X, y, eps=0.0, t_prob_upper=1.0)
    entries = [frame.name for frame in traceback.extract_tb(info.tb) if frame.name.startswith("ordano.")]
    assert entries == ["ordano.regression.linear.stepwise", "ordano.regression.linear.ols"]


def test_stepwise_paths_end_as_described():
    X, y, _ = selection_data()
    forward = linear.stepwise(X, y, t_prob_upper=1.0)
    assert len(forward) == 6 and sorted(forward[-1]["index"]) == [0, 1, 2, 3, 4]
    assert forward[0]["index"].dtype == np.int32 and forward[0]["index"].size == 0
    backward = linear.stepwise(X, y, method="backward")
    assert len(backward) == 6
    assert [len(s["index"]) for s in backward] == [5, 4, 3, 2, 1, 0]
    assert backward[-1]["index"].shape == (0,) and backward[-1]["coef"].shape == (1,)
    # Strong variables are the last to leave a backward path and the first to enter a forward one.
    assert set(backward[-2]["index"]) | set(backward[-3]["index"]) == {1, 3}
    assert list(forward[2]["index"]) == [1, 3]
    assert all(np.ndim(s["SST"]) == 0 for s in forward + backward)


def test_step_rows_have_single_model_shapes():
    X, y, X_fix = selection_data()
    path = linear.stepwise(X, y, X_fix=X_fix, t_prob_upper=1.0)
    for s, step in enumerate(path[1:], start=1):
        assert step["R2"].shape == (1,) and step["coef"].shape == (3 + s,)
        assert step["index"].shape == (s,)
        alone = linear.ols(np.c_[X_fix, X[:, step["index"]]], y, bias=True)
        for key in KEYS:
            np.testing.assert_allclose(step[key], alone[key], rtol=1e-10, err_msg=key)


def counting_ols(monkeypatch):
    calls = []
    ols = linear.ols

    def counted(X, y, bias=False, eps=1e-6):
        calls.append((np.array(X), bias, eps))
        return ols(X, y, bias=bias, eps=eps)

    monkeypatch.setattr(linear, "ols", counted)
    return calls


def test_backward_candidates_follow_the_current_index(monkeypatch):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(50, 3))
    y = X[:, 0] - X[:, 2] + rng.normal(scale=0.3, size=50)  # column 1 is noise and leaves first
    calls = counting_ols(monkeypatch)
    path = linear.stepwise(X, y, method="backward")
    assert list(path[1]["index"]) == [0, 2]
    second_step = calls[2][0]
    np.testing.assert_array_equal(second_step, np.stack([X[:, [2]], X[:, [0]]]))
    assert sorted(calls[0][1:]) == sorted((True, 1e-06)) and type(calls[0][2]) is float


def test_fixed_columns_follow_the_intercept():
    X, y, X_fix = selection_data()
    for method in ("forward", "backward"):
        path = linear.stepwise(X, y, X_fix=X_fix, method=method)
        for step in path:
            alone = linear.ols(np.c_[X_fix, X[:, step["index"].astype(int)]], y, bias=True)
            np.testing.assert_allclose(step["coef"][:3], alone["coef"][:3], rtol=1e-10)


@pytest.mark.parametrize("method", ["forward", "backward"])
def test_no_candidate_variables(method):
    X, y, X_fix = selection_data()
    path = linear.stepwise(X[:, :0], y, X_fix, method=method, optby="nonsense")
    assert len(path) == 1 and path[0]["coef"].shape == (3,)


def test_forward_stops_when_nothing_passes_and_never_reads_optby(monkeypatch):
    rng = np.random.default_rng(8)
    X, y = rng.normal(size=(40, 4)), rng.normal(size=40)
    calls = counting_ols(monkeypatch)
    path = linear.stepwise(X, y, optby="nonsense", t_prob_upper=1e-12)
    assert len(path) == 1 and len(calls) == 2


def test_forward_takes_a_candidate_whose_p_value_equals_t_prob_upper():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 3))
    y = X[:, 0] + 0.3 * rng.normal(size=40)  # column 0 enters first; the others never pass its p-value
    p = linear.stepwise(X, y, t_prob_upper=1.0)[1]["p_value"][-1]
    for upper, indices in [(p, [[], [0]]), (np.nextafter(p, 0), [[]])]:
        assert [step["index"].tolist() for step in linear.stepwise(X, y, t_prob_upper=upper)] == indices


def test_invalid_optby_raises_after_the_first_batched_fit(monkeypatch):
    X, y, _ = selection_data()
    calls = counting_ols(monkeypatch)
    with pytest.raises(ValueError, match=r"^optby error, must be R2, F or both$"):
        linear.stepwise(X, y, optby="r2")
    assert len(calls) == 2 and calls[1][0].shape == (5, 80, 1)


def test_invalid_method_raises_before_any_fit(monkeypatch):
    X, y, _ = selection_data()
    calls = counting_ols(monkeypatch)
    with pytest.raises(ValueError, match=r"^method error, must be forward or backward$"):
        linear.stepwise(X, y, method="both")
    assert calls == []


@pytest.mark.parametrize("X_wise, message", [
    (np.ones(10), "need more than 1 value to unpack"),
    (np.ones((2, 10, 3)), r"too many values to unpack \(expected 2\)"),
])
def test_x_wise_must_be_two_dimensional(X_wise, message):
    with pytest.raises(ValueError, match=message):
        linear.stepwise(X_wise, np.ones(10))


@pytest.mark.parametrize("by_shape, in_array", [(6, 2), (2, 6)])
def test_x_wise_whose_shape_disagrees_with_its_array_is_refused(by_shape, in_array):
    # Candidates are numbered by X_wise.shape: reading more columns than the array has would overrun it,
    # and an array with more would be fitted with columns the candidates never name.
    class Misreported:
        shape = (10, by_shape)

        def __array__(self, dtype=None, copy=None):
            return np.random.default_rng(3).normal(size=(10, in_array))

    with pytest.raises(ValueError, match=f"X_wise has {by_shape} columns by its shape but {in_array} as an array"):
        linear.stepwise(Misreported(), np.random.default_rng(4).normal(size=10), t_prob_upper=1.0)


@pytest.mark.parametrize("kwargs, message", [
    ({"coef_bounds": ((0, 1),)}, r"Argument 'coef_bounds' has incorrect type \(expected list, got tuple\)"),
    ({"coef_bounds": np.zeros((5, 2))}, r"expected list, got numpy.ndarray"),
    ({"t_prob_upper": None}, "must be real number"),
    ({"eps": None}, "must be real number"),
    ({}, r"stepwise\(\) takes at least 2 positional arguments \(1 given\)"),
])
def test_stepwise_entry_checks(kwargs, message):
    X, y, _ = selection_data()
    args = (X,) if not kwargs else (X, y)
    with pytest.raises(TypeError, match=message):
        linear.stepwise(*args, **kwargs)


def test_missing_bound_rows_raise_index_error():
    X, y, _ = selection_data()
    with pytest.raises(IndexError):
        linear.stepwise(X, y, coef_bounds=[(-5, 5)] * 3)


@pytest.mark.parametrize("first", [1, 2, 3])
def test_ties_go_to_the_first_candidate(first):
    # The strongest variable twice, at columns first and first + 1 (apart in memory blocks for 2, 3).
    X, y, _ = selection_data()
    others = [0, 2, 3, 4]
    columns = others[:first] + [1, 1] + others[first:first + 2]
    twins = X[:, columns]
    assert linear.stepwise(twins, y)[1]["index"].tolist() == [first]
    backward = linear.stepwise(twins, y, method="backward", t_prob_upper=1.0)
    # Removing either twin gives the same model, so the first is removed.
    assert backward[1]["index"].tolist() == [c for c in range(len(columns)) if c != first]


def test_bounds_are_inclusive_forward_and_strict_backward():
    X, y, _ = selection_data()
    first = linear.stepwise(X, y, t_prob_upper=1.0)[1]
    chosen, coef = int(first["index"][0]), float(first["coef"][-1])
    bounds = [(-9.0, 9.0)] * 5
    bounds[chosen] = (coef, coef)
    assert linear.stepwise(X, y, t_prob_upper=1.0, coef_bounds=bounds)[1]["index"].tolist() == [chosen]
    start = linear.stepwise(X, y, method="backward", t_prob_upper=1.0)[0]
    p_worst = float(start["p_value"][1:].max())
    # At the threshold no variable is flagged, so the choice is by R2 over all candidates.
    at = linear.stepwise(X, y, method="backward", t_prob_upper=p_worst)[1]
    free = linear.stepwise(X, y, method="backward", t_prob_upper=1.0)[1]
    assert at["index"].tolist() == free["index"].tolist()
    exact = [(c, c) for c in start["coef"][1:]]
    assert linear.stepwise(X, y, method="backward", t_prob_upper=1.0, coef_bounds=exact)[1]["index"].tolist() == \
        free["index"].tolist()


def test_both_with_a_single_allowed_candidate():
    X, y, _ = selection_data()
    # Only column 1 can pass its bounds, so every step but the first finds nothing allowed.
    path = linear.stepwise(X, y, optby="both", t_prob_upper=1.0,
                           coef_bounds=[(9, 9), (-9, 9), (9, 9), (9, 9), (9, 9)])
    assert [s["index"].tolist() for s in path] == [[], [1]]
