"""Timings and peak memory of ols and stepwise beside statsmodels, numpy.linalg.lstsq and the
plain NumPy formulation of the same statistics.

    python bench/linear.py

Three sections, each in a process of its own, since ordano reads its thread count (OMP_NUM_THREADS,
else the CPU affinity) once per process:
- one thread: ordano with OMP_NUM_THREADS=1, the peers' BLAS on one thread;
- default threads: ordano and the peers as they run unconfigured;
- the stack fit on 1, 2, 4 and 8 threads (OMP_NUM_THREADS, which the peers' BLAS reads too).

Peak memory is what tracemalloc sees allocated during the call (NumPy reports its buffers to it).
"""
import argparse
import os
import subprocess
import sys
import tracemalloc
import warnings

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

from ordano.regression import linear
from timing import best_of

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test"))
from reference import numpy_ols, numpy_stepwise  # noqa: E402

try:
    import statsmodels.api as sm
except ImportError:
    sm = None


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


def all_cases():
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


def stack_case():
    """Best times of ordano's and NumPy's stack fit, in seconds, on one line."""
    rng = np.random.default_rng(0)
    Xs = rng.normal(size=(2000, 500, 10))
    y = rng.normal(size=500)
    print(best_of(lambda: linear.ols(Xs, y, True), 15), best_of(lambda: numpy_ols(Xs, y, True), 3))


def blas_threads():
    return ", ".join(f"{pool['internal_api']} {pool['num_threads']}" for pool in threadpool_info()) or "none"


def section(name, environment):
    env = {key: value for key, value in os.environ.items() if key != "OMP_NUM_THREADS"}
    env.update(environment)
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--section", name], env=env,
                          stdout=subprocess.PIPE, text=True, check=True)
    return done.stdout


def main():
    processors = len(os.sched_getaffinity(0))
    print("== one thread: ordano with OMP_NUM_THREADS=1, the peers' BLAS on one thread")
    print(section("one-thread", {"OMP_NUM_THREADS": "1"}), end="")
    print(f"\n== default threads: ordano on all {processors} processors it may use, the peers' BLAS as it comes")
    print(section("default", {}), end="")
    print("\n== stack fit, m = 2,000, n = 500, k = 10, by OMP_NUM_THREADS (the NumPy formulation's BLAS reads it too)")
    print(f"  {'threads':>8}{'ordano':>11}{'speed-up':>10}{'NumPy formulation':>19}{'vs ols':>9}")
    first = None
    for threads in (1, 2, 4, 8):
        ours, theirs = map(float, section("stack", {"OMP_NUM_THREADS": str(threads)}).split())
        first = first or ours
        print(f"  {threads:>8}{ours * 1e3:>9.1f}ms{first / ours:>9.1f}x{theirs * 1e3:>17.1f}ms{theirs / ours:>8.1f}x")


def run_section(name):
    warnings.simplefilter("ignore", RuntimeWarning)
    if name == "stack":
        stack_case()
    elif name == "one-thread":
        with threadpool_limits(1):
            all_cases()
    else:
        print(f"(BLAS threads: {blas_threads()})")
        all_cases()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--section", choices=["one-thread", "default", "stack"], help=argparse.SUPPRESS)
    section_name = parser.parse_args().section
    if section_name:
        run_section(section_name)
    else:
        main()
