import abc
from typing import Any

import numpy
from sklearn.cluster import KMeans  # type: ignore[import-untyped]

__test__: dict[str, Any]

class Quenset(KMeans, metaclass=abc.ABCMeta):
    def __init__(self, **kwarg) -> None: ...
    # (k, the scaled scores) for the method "max_silhouette-sse", None for any other; sets n_clusters.
    def best_k(
        self, X, k_range=(2, 10, 1), method="max_silhouette-sse", metric="euclidean", diagram=True
    ) -> tuple[int, numpy.ndarray] | None: ...
