"""Two SIFT stages of ordano beside OpenCV, one thread each: descriptors per keypoint and the candidate scan.

Run from the repository root:  PYTHONPATH=src python3 bench/sift_stages.py
(OMP_NUM_THREADS=N runs both libraries on N threads.)

- desc: `SIFT.desc` on the records of one `detect`, against OpenCV's `compute` on the same keypoints
  (converted to OpenCV's convention: diameter, octave). OpenCV's `compute` also builds its pyramid
  down to the deepest octave asked for, so its per-keypoint cost is the difference between all
  keypoints and one keypoint per octave.
- extreme: `SIFT.extreme` over every octave of the same detection, native, and through a rebound
  `is_extreme` (the whole-array NumPy formulation) for scale.
"""
import os
import sys

import cv2

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from timing import best_of, grey_photo  # noqa: E402

from ordano.image import sift  # noqa: E402

os.environ.setdefault("OMP_NUM_THREADS", "1")  # ordano reads it at its first threaded loop
cv2.setNumThreads(int(os.environ["OMP_NUM_THREADS"]))
SIZES = [(512, 512), (1024, 768)]  # (width, height)
REPEAT = 7


def opencv_keypoints(records, upsample):
    """ordano's records as OpenCV keypoints that sample the same windows."""
    keypoints = []
    for r in records:
        octave = r["layer_index"] - (1 if upsample else 0)
        # OpenCV's cell is 3 * size / 2 octave pixels wide, ordano's 3 * size.
        keypoints.append(cv2.KeyPoint(float(r["point"][0]), float(r["point"][1]), 2.0 * float(r["size"]),
                                      float(r["angle"]), float(r["func_value"]), octave & 0xFF))
    return keypoints


def desc_row(image):
    detector = sift.SIFT()
    records = detector.detect(image, return_desc=False)
    n = len(records)
    ours = best_of(lambda: detector.desc(records), REPEAT) / n
    opencv = cv2.SIFT_create()
    keypoints = opencv_keypoints(records, detector.upsample)
    one_per_octave = list({k.octave: k for k in keypoints}.values())
    every = best_of(lambda: opencv.compute(image, keypoints), REPEAT)
    pyramid = best_of(lambda: opencv.compute(image, one_per_octave), REPEAT)
    theirs = (every - pyramid) / (n - len(one_per_octave))
    return {"keypoints": n, "ordano us/kp": 1e6 * ours, "OpenCV us/kp": 1e6 * theirs, "ratio": ours / theirs}


def extreme_row(image):
    detector = sift.SIFT()
    detector.detect(image, return_desc=False)
    layers = range(len(detector.dog_images))

    def scan():
        return [detector.extreme(layer) for layer in layers]

    native = best_of(scan, REPEAT)
    candidates = sum(len(found) for found in scan())
    own = sift.is_extreme
    sift.is_extreme = lambda image, ref_image=None, radius=1: own(image, ref_image, radius)
    try:
        arrays = best_of(scan, 2)
    finally:
        sift.is_extreme = own
    return {"candidates": candidates, "native ms": 1e3 * native, "NumPy form ms": 1e3 * arrays,
            "ratio": native / arrays}


def table(title, rows):
    columns = list(next(iter(rows.values())))
    print(f"{title:<11}" + "".join(f"{c:>15}" for c in columns))
    for size, row in rows.items():
        cells = "".join(f"{v:>15.2f}" if isinstance(v, float) else f"{v:>15}" for v in row.values())
        print(f"{size:<11}{cells}")
    print()


def main():
    images = {f"{w}x{h}": grey_photo(w, h) for w, h in SIZES}
    table("desc", {size: desc_row(image) for size, image in images.items()})
    table("extreme", {size: extreme_row(image) for size, image in images.items()})


if __name__ == "__main__":
    main()
