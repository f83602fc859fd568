"""Timings and peak memory of ols and stepwise beside statsmodels, numpy.linalg.lstsq and the
plain NumPy formulation of the same statistics.

    python bench/linear.py

Peak memory is what tracemalloc sees allocated during the call (NumPy reports its buffers to it).
The peers' BLAS runs on one thread, as ordano does.
"""
import tracemalloc
import warnings

import numpy as np
import scipy.stats
from threadpoolctl import threadpool_limits

from ordano.regression import linear
from timing import best_of

try:
    import statsmodels.api as sm
except ImportError:
    sm = None


def numpy_ols(X, y, bias=False, eps=1e-6):
    if len(y.shape) == 1:
        y = y[:, np.newaxis]
    if len(X.shape) == 1:
        X = X[:, np.newaxis]
    n, k = X.shape[-2:]
    if bias:
        X = np.c_[np.expand_dims(np.ones(X.shape[:-1]), axis=-1), X]
    XTX_inv = np.linalg.inv(X.swapaxes(-2, -1) @ X + np.eye(X.shape[-1]) * eps)
    coef = (XTX_inv @ X.swapaxes(-1, -2)) @ y
    y_hat = X @ coef
    y_mean = y.mean()
    SSE = ((y_hat - y) ** 2).sum(axis=-2)
    SSR = ((y_hat - y_mean) ** 2).sum(axis=-2)
    SST = ((y - y_mean) ** 2).sum()
    F = (SSR / k) / (SSE / (n - k - 1))
    coef = coef.reshape(coef.shape[:-1])
    std_err = (XTX_inv.diagonal(axis1=-2, axis2=-1) * SSE / (n - k - 1)) ** 0.5
    t_stat = coef / std_err
    return {"R2": 1 - SSE / SST, "R2_adj": 1 - (SSE / (n - k - 1)) / (SST / (n - 1)), "F": F,
            "F_prob": scipy.stats.f.sf(F, k, n - k - 1), "SSE": SSE, "SSR": SSR, "SST": SST, "coef": coef,
            "std_err": std_err, "t_stat": t_stat, "p_value": scipy.stats.t.sf(abs(t_stat), n - 1) * 2}


def numpy_stepwise(X_wise, y, bias=True, method="forward", t_prob_upper=0.01, eps=1e-6):
    """The selection with optby "R2" and no X_fix or bounds, stacking every step's designs."""
    n, n_wise = X_wise.shape
    X, index = (np.empty((n, 0)), np.array([], dtype="int32")) if method == "forward" else (X_wise, np.arange(n_wise))
    result = numpy_ols(X, y, bias=bias, eps=eps)
    result["index"] = index
    detail = [result]
    while True:
        index = detail[-1]["index"]
        if method == "forward":
            if len(index) >= n_wise:
                break
            current = X_wise[:, index]
            Xs = [np.c_[current, X_wise[:, i]] for i in range(n_wise) if i not in index]
            indices = [np.append(index, i) for i in range(n_wise) if i not in index]
        else:
            if len(index) <= 0:
                break
            indices = [[j for j in index if j != i] for i in index]
            Xs = [X_wise[:, cols] for cols in indices]
        Xs, indices = np.array(Xs), np.array(indices)
        result = numpy_ols(Xs, y, bias=bias, eps=eps)
        result["index"] = indices
        m = len(Xs)
        if method == "forward":
            filt = np.ones(m).astype(bool) & (result["p_value"][:, -1] <= t_prob_upper)
        else:
            filt = np.zeros(m).astype(bool) | (detail[-1]["p_value"][-len(index):] > t_prob_upper)
            if not filt.any():
                filt = np.ones(m).astype(bool)
        if not filt.any():
            break
        idx = result["R2_adj"][filt].argmax()
        for key, value in result.items():
            if isinstance(value, np.ndarray):
                result[key] = value[filt][idx]
        detail.append(result)
    return detail


def statsmodels_fit(X, y):
    fit = sm.OLS(y, sm.add_constant(X)).fit()
    return (fit.params, fit.bse, fit.tvalues, fit.pvalues, fit.rsquared, fit.rsquared_adj, fit.fvalue,
            fit.f_pvalue, fit.ssr, fit.ess, fit.centered_tss)


def measure(f, repeat):
    best = best_of(f, repeat)
    tracemalloc.start()
    f()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return best, peak


def table(title, rows, repeat, note=""):
    """rows: (name, function); ordano's first, timed 3 times as often as the slower peers."""
    print(f"\n{title}" + (f"  ({note})" if note else ""))
    print(f"  {'implementation':<38}{'best time':>12}{'vs ols':>10}{'peak memory':>14}")
    results = [(name, *measure(f, repeat * 3 if i == 0 else repeat)) for i, (name, f) in enumerate(rows)]
    ours = results[0][1]
    for name, t, peak in results:
        print(f"  {name:<38}{t * 1e3:>10.1f}ms{t / ours:>9.1f}x{peak / 2**20:>11.1f} MB")


def main():
    warnings.simplefilter("ignore", RuntimeWarning)
    rng = np.random.default_rng(0)

    n, k = 100_000, 20
    X = rng.normal(size=(n, k))
    y = X @ np.linspace(1, 0, k) + rng.normal(size=n)
    rows = [("ordano ols(bias=True)", lambda: linear.ols(X, y, True))]
    if sm is not None:
        rows.append(("statsmodels OLS fit + statistics", lambda: statsmodels_fit(X, y)))
    Xc = np.c_[np.ones(n), X]
    rows.append(("numpy.linalg.lstsq (coefficients only)", lambda: np.linalg.lstsq(Xc, y, rcond=None)))
    rows.append(("NumPy formulation", lambda: numpy_ols(X, y, True)))
    table(f"one design, n = {n:,}, k = {k}", rows, repeat=7)

    # Columns far from zero beside the intercept: the normal equations would lose about 8 digits,
    # so the fit takes the orthogonal route.
    X = rng.normal(size=(n, k)) + 1000
    y = X @ np.linspace(1, 0, k) + rng.normal(size=n)
    Xc = np.c_[np.ones(n), X]
    rows = [("ordano ols(bias=True), QR route", lambda: linear.ols(X, y, True))]
    rows.append(("numpy.linalg.lstsq (coefficients only)", lambda: np.linalg.lstsq(Xc, y, rcond=None)))
    if sm is not None:
        rows.append(("statsmodels OLS fit + statistics", lambda: statsmodels_fit(X, y)))
    table(f"one ill-conditioned design, n = {n:,}, k = {k}, columns of mean 1000", rows, repeat=7)

    m, n, k = 2000, 500, 10
    Xs = rng.normal(size=(m, n, k))
    y = rng.normal(size=n)
    table(f"stack, m = {m:,}, n = {n}, k = {k}",
          [("ordano ols(bias=True)", lambda: linear.ols(Xs, y, True)),
           ("NumPy formulation", lambda: numpy_ols(Xs, y, True))],
          repeat=3, note=f"the stack itself is {Xs.nbytes / 2**20:.0f} MB")

    n, n_wise = 5000, 40
    X = rng.normal(size=(n, n_wise))
    y = X @ np.linspace(1, 0.02, n_wise) + rng.normal(scale=3, size=n)
    for method in ("forward", "backward"):
        steps = linear.stepwise(X, y, method=method, t_prob_upper=1.0)
        s = [len(step["index"]) for step in steps]
        largest = max((n_wise - t) * n * (t + 2) if method == "forward" else (t + 1) * n * (t + 1) for t in s[:-1]) * 8
        table(f"stepwise {method}, n = {n:,}, n_wise = {n_wise}, {len(steps) - 1} steps",
              [("ordano stepwise", lambda: linear.stepwise(X, y, method=method, t_prob_upper=1.0)),
               ("NumPy formulation", lambda: numpy_stepwise(X, y, method=method, t_prob_upper=1.0))],
              repeat=3, note=f"largest (m, n, c) stack {largest / 2**20:.0f} MB")


if __name__ == "__main__":
    with threadpool_limits(1):
        main()
