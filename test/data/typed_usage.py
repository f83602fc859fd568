"""A typed use of every module, for mypy and the stubs beside the modules (see test_stubs.py).

Never run: it is only type-checked. Each line marked "type: ignore" is a misuse that the stubs must
reject; mypy runs with --warn-unused-ignores, so a stub that accepts one fails the check.
"""
from typing import Any

import numpy as np
import torch

from ordano.cluster.quenset import Quenset
from ordano.image.sift import SIFT, is_extreme
from ordano.language import fasmel
from ordano.neuralnet.tovrin import Bottleneck, LayerFeature, Tovrin, Tovrin18, Tovrin50
from ordano.regression import linear

grey = np.zeros((64, 64), dtype=np.float32)
sift = SIFT(sigma=1.6, n_group=4)
keypoints: list[dict[str, Any]] = sift.detect(grey, return_desc=False)
octaves: list[np.ndarray] = sift.gaussian_images
differences: list[np.ndarray] = sift.dog_images
ratio: float = sift.k
border: int = sift.border_width
descriptors: np.ndarray = sift.desc(keypoints)
candidates: list[tuple[int, Any, Any]] = sift.extreme(0)
peaks: np.ndarray = is_extreme(grey, radius=2)
SIFT(n_group="3")  # type: ignore[arg-type]
sift.detect(grey, mode=1)  # type: ignore[call-arg]

x = torch.zeros(2, 3, 32, 32)
model: Tovrin = Tovrin18(n_class=10)
scores: torch.Tensor = model.forward(x)
scores, (x1, x2, x3, x4) = model.forward(x, return_layer=True)
stage: torch.nn.Sequential = model.make_layer(64, 2, stride=2)
classifier: torch.nn.Linear = model.fc
block = Bottleneck(64, 16, norm_layer=torch.nn.BatchNorm2d)
expand: int = block.expand
out: torch.Tensor = block.forward(torch.zeros(1, 64, 8, 8))
heads = LayerFeature(Tovrin50(), layer_shapes=[(8, 8), (4, 4), (2, 2), (1, 1)], kernel_size=1)
features, stages = heads.forward(x, return_layer=True)
Tovrin18(n_class=1.5)  # type: ignore[arg-type]
Bottleneck(64, 16, n_unit=4)  # type: ignore[arg-type]

fit: dict = linear.ols(np.ones((10, 2)), np.ones(10), bias=True)
steps: list[dict] = linear.stepwise(np.ones((10, 3)), np.ones(10), method="backward", X_fix=None)
linear.stepwise(np.ones((10, 3)), np.ones(10), method="sideways")  # type: ignore[arg-type]

chosen = Quenset().best_k(np.ones((20, 2)), k_range=(2, 5), diagram=False)
if chosen is not None:
    k: int = chosen[0]
    scaled: np.ndarray = chosen[1]

common: str = fasmel.prefix("abcd", "abxd")
run, start, length = fasmel.substr("xabcy", "abc")
first: int = start
runs: list[Any] = fasmel.substrs("ab+cd", "cdab", min_span=2)
