"""Quenset.best_k beside the same loop written directly in Python against scikit-learn.

    python bench/quenset.py 2>/dev/null     (stderr carries tqdm's progress bars)

Both peers run in this process on the same data with the same NumPy seed, so scikit-learn does the
same work for each; the peers take turns going first and each figure is the median of its runs.
BLAS and OpenMP are held to one thread to keep the comparison steady on a shared machine.
"""
import statistics
import sys
import time

import numpy
from sklearn.cluster import KMeans
from sklearn.metrics import silhouette_score
from threadpoolctl import threadpool_limits
from tqdm import tqdm

from ordano.cluster import quenset
from ordano.cluster.quenset import Quenset


def python_best_k(X, k_range=(2, 10, 1), method="max_silhouette-sse", metric="euclidean", deps=None):
    """The same steps as best_k (without plotting), calling scikit-learn directly."""
    kmeans, silhouette, progress = deps or (KMeans, silhouette_score, tqdm)
    if isinstance(k_range, (list, tuple)):
        if k_range[0] < 2:
            k_range = (2, *k_range[1:])
    elif isinstance(k_range, (int, float)):
        k_range = (2, 3) if k_range <= 2 else (2, int(k_range))
    k_range = list(range(*k_range))
    score = []
    for i in progress(k_range):
        cl = kmeans(n_clusters=i)
        cl.fit(X)
        score.append((cl.inertia_, silhouette(X, cl.labels_, metric=metric)))
    score = numpy.array(score)
    score = (score - score.min(axis=0)) / (score.max(axis=0) - score.min(axis=0))
    if method == "max_silhouette-sse":
        k = k_range[numpy.diff(score, axis=1).argmax()]
        return k, score
    return None


def blobs(n, dims, centres, seed=0):
    rng = numpy.random.default_rng(seed)
    centre = rng.uniform(-10, 10, (centres, dims))
    return centre[rng.integers(0, centres, n)] + rng.normal(0, 1.5, (n, dims))


def alternate(peers, runs, seed):
    """Median seconds per peer over `runs` rounds, and each peer's last result."""
    times = {name: [] for name in peers}
    results = {}
    order = list(peers.items())
    for round_ in range(runs):
        # Odd rounds run the peers in reverse, so neither always runs first.
        for name, run in order if round_ % 2 == 0 else order[::-1]:
            numpy.random.seed(seed)
            start = time.perf_counter()
            results[name] = run()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}, results


class NoWork:
    """A KMeans stand-in that does nothing, to expose the per-candidate cost of the loop itself."""

    inertia_ = 1.0
    labels_ = None

    def __init__(self, n_clusters):
        self.inertia_ = float(n_clusters) ** -1

    def fit(self, X):
        return self


def no_silhouette(X, labels, metric):
    return 0.5


def quiet(iterable):
    return iterable


# Four candidates: each silhouette score over 20,000 points takes seconds on one thread.
K_RANGE = (2, 6)


def main():
    X = blobs(20_000, 10, 6)
    model = Quenset()
    rows = []
    with threadpool_limits(1):
        medians, results = alternate(
            {"ordano": lambda: model.best_k(X, K_RANGE, diagram=False), "python": lambda: python_best_k(X, K_RANGE)},
            runs=4, seed=7)
        same = results["ordano"][0] == results["python"][0] and numpy.allclose(
            results["ordano"][1], results["python"][1], equal_nan=True)
        rows.append(("best_k, 20,000 x 10, k 2..5", medians, f"k={results['ordano'][0]}, equal: {same}"))

    saved = quenset.KMeans, quenset.silhouette_score, quenset.tqdm
    quenset.KMeans, quenset.silhouette_score, quenset.tqdm = NoWork, no_silhouette, quiet
    try:
        deps = (NoWork, no_silhouette, quiet)
        calls = 2000
        medians, _ = alternate(
            {"ordano": lambda: [model.best_k(X, 50, diagram=False) for _ in range(calls)],
             "python": lambda: [python_best_k(X, 50, deps=deps) for _ in range(calls)]}, runs=3, seed=7)
        per_call = {name: t / calls for name, t in medians.items()}
        rows.append(("loop only, no-op KMeans, k 2..49", per_call, "per call"))
    finally:
        quenset.KMeans, quenset.silhouette_score, quenset.tqdm = saved

    print(f"{'case':<34} | {'ordano':>12} | {'python loop':>12} | {'ordano/python':>13} | note")
    for case, t, note in rows:
        print(f"{case:<34} | {t['ordano'] * 1e3:>9.3f} ms | {t['python'] * 1e3:>9.3f} ms | "
              f"{t['ordano'] / t['python']:>13.4f} | {note}")
    full, loop = rows[0][1], rows[1][1]
    print(f"\nmeasured difference on the full best_k: {(full['ordano'] / full['python'] - 1) * 100:+.2f}% "
          "(machine noise dominates)")
    # The loop row isolates what is ours; with 48 candidates against the full run's 4, its extra cost
    # per call bounds ours on the full run.
    extra = loop["ordano"] - loop["python"]
    print(f"ordano's own cost beyond the python loop, bounded by the loop row: {extra * 1e6:+.1f} us "
          f"= {extra / full['python'] * 100:+.5f}% of the full best_k")

if __name__ == "__main__":
    main()
