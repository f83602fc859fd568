"""Calls the glue makes into Python objects, seen from the callees."""
import sys

import numpy as np

from ordano.cluster import quenset


def test_keyword_names_reach_callees_interned_and_shared_by_every_call(monkeypatch):
    seen = []

    class Model:
        def __init__(self, **kwargs):
            seen.extend(kwargs)
            self.k = kwargs["n_clusters"]

        def fit(self, X):
            self.inertia_, self.labels_ = 10.0 / self.k, np.arange(len(X)) % self.k
            return self

    def silhouette_score(X, labels, **kwargs):
        seen.extend(kwargs)
        return float(labels.max())

    monkeypatch.setattr(quenset, "KMeans", Model)
    monkeypatch.setattr(quenset, "silhouette_score", silhouette_score)
    monkeypatch.setattr(quenset, "tqdm", lambda counts: counts)
    X = np.zeros((6, 2))
    for _ in range(2):
        quenset.Quenset().best_k(X, (2, 5), diagram=False)
    assert seen == ["n_clusters", "metric"] * 6
    for name in ("n_clusters", "metric"):
        keys = {id(key) for key in seen if key == name}
        assert len(keys) == 1 and sys.intern(name) is next(key for key in seen if key == name)
