"""Timing shared by the benchmark scripts."""
import time


def best_of(f, repeat):
    """The shortest of `repeat` wall-clock runs of f(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return best
