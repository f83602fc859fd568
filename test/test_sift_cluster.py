"""SIFT detection spread over the worker processes of a Dask cluster gives what local calls give."""
import os

import numpy as np
import pytest
from PIL import Image

from ordano.image import sift

distributed = pytest.importorskip("distributed", reason="Dask's distributed is not installed")

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def images():
    box = np.array(Image.open(os.path.join(DATA, "box.png")).convert("L"))
    scene = np.array(Image.open(os.path.join(DATA, "box_in_scene.png")).convert("L"))
    noise = np.random.default_rng(0).integers(0, 256, (90, 120)).astype(np.uint8)
    return [box, scene, scene[::2, ::2].astype(np.float64), noise]


def position(record):
    return tuple(float(record[key]) for key in ("layer_index", "image_index", "size", "angle", "func_value")) + \
        tuple(map(float, record["point"]))


def test_detect_mapped_over_worker_processes_equals_local_calls():
    # Settings off their defaults: they must travel with the pickled detector.
    detector = sift.SIFT(sigma=1.4, n_group=4, window_size=3)
    pictures = images()
    local = [detector.detect(picture) for picture in pictures]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        remote = client.gather(client.map(detector.detect, pictures, pure=False))
        workers = set(client.run(os.getpid).values())
    assert len(workers) == 2 and os.getpid() not in workers
    assert all(local) and [len(records) for records in remote] == [len(records) for records in local]
    for ours, theirs in zip(remote, local):
        # The records come in the order of a set of tuples holding strings, whose hashes differ per process.
        for got, want in zip(sorted(ours, key=position), sorted(theirs, key=position)):
            assert got.keys() == want.keys()
            for key in want:
                assert type(got[key]) is type(want[key]) and np.array_equal(got[key], want[key]), key
    assert local[0][0]["desc"].shape == (3 * 3 * 8,)
