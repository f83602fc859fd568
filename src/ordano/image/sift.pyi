from typing import Any

import numpy

__test__: dict[str, Any]

def is_extreme(image: numpy.ndarray, ref_image: numpy.ndarray | None = None, radius: int = 1) -> numpy.ndarray: ...

class SIFT:
    # Settings, as the constructor stores them (k and threshold derived from n_group and contrast).
    sigma: float
    sigma_multiple: float
    n_group: int
    upsample: bool
    k: float
    threshold: float
    border_width: int
    n_attempt: int
    angle_bin_size: float
    eigenvalue_rate: float
    scale_rate: float
    peak_rate: float
    desc_bin_size: float
    window_size: int
    max_value: Any
    eps: float
    # The pyramids of the last detect: one (n_group + 3, or + 2, rows, columns) float32 stack per octave.
    gaussian_images: list[numpy.ndarray]
    dog_images: list[numpy.ndarray]
    def __init__(
        self,
        sigma: float = 1.6,
        sigma_multiple: float = 3.0,
        n_group: int = 3,
        upsample: bool = True,
        contrast: float = 0.04,
        border_width: int = 5,
        n_attempt: int = 5,
        angle_bin_size: float = 0.17453292519943295,
        eigenvalue_rate: float = 10.0,
        scale_rate: float = 1.5,
        peak_rate: float = 0.8,
        desc_bin_size: float = 0.7853981633974483,
        window_size: int = 4,
        max_value=0.2,
        eps: float = 1e-07,
    ) -> None: ...
    # Keypoint records: "point", "size", "angle", "func_value", "image_index", "layer_index", "desc".
    def detect(self, image: numpy.ndarray, return_desc: bool = True) -> list[dict[str, Any]]: ...
    # (image_index, row, col) of each candidate extremum of one octave.
    def extreme(self, layer_index: int) -> list[tuple[int, Any, Any]]: ...
    def keypoint(self, layer_index: int, extreme_index) -> list[dict[str, Any]]: ...
    def desc(self, keypoints: list) -> numpy.ndarray: ...
