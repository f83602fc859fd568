"""Keypoint detection of ordano's SIFT beside OpenCV's, single-threaded, on a grey photograph.

Run from the repository root:  PYTHONPATH=src python3 bench/sift.py

Each measured case is one function taking the grey image and returning a dict of the table's
columns; add rows by adding functions to CASES.
"""
import time
import tracemalloc

import cv2
import numpy as np
from matplotlib import cbook
from PIL import Image
from scipy import ndimage

from ordano.image import sift

cv2.setNumThreads(1)
SIZES = [(512, 512), (1024, 768)]  # (width, height)
REPEAT = 3


def grey_photo(width, height):
    with Image.open(cbook.get_sample_data("grace_hopper.jpg")) as photo:
        return np.array(photo.convert("L").resize((width, height), Image.BICUBIC))


def best_of(run):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return min(times), result


class TimedNdimage:
    """Stands in for the module's `ndimage` global and adds up the time spent in SciPy."""

    def __init__(self):
        self.seconds = 0.0

    def __getattr__(self, name):
        function = getattr(ndimage, name)

        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start

        return timed


def ordano_detect(image):
    detector = sift.SIFT()
    seconds, keypoints = best_of(lambda: detector.detect(image, return_desc=False))
    timed = TimedNdimage()
    sift.ndimage = timed
    try:
        start = time.perf_counter()
        detector.detect(image, return_desc=False)
        share = timed.seconds / (time.perf_counter() - start)
    finally:
        sift.ndimage = ndimage
    del detector.gaussian_images, detector.dog_images
    tracemalloc.start()
    detector.detect(image, return_desc=False)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    pyramids = sum(a.nbytes for a in detector.gaussian_images + detector.dog_images)
    return {"ms": 1e3 * seconds, "keypoints": len(keypoints), "scipy share": f"{share:.0%}",
            "peak / pyramids": f"{peak / pyramids:.2f}", "pyramids MB": f"{pyramids / 2 ** 20:.0f}"}


def opencv_detect(image):
    detector = cv2.SIFT_create()
    seconds, keypoints = best_of(lambda: detector.detect(image, None))
    return {"ms": 1e3 * seconds, "keypoints": len(keypoints)}


def ordano_detect_and_describe(image):
    detector = sift.SIFT()
    seconds, keypoints = best_of(lambda: detector.detect(image))
    desc_seconds, _ = best_of(lambda: detector.desc(keypoints))
    return {"ms": 1e3 * seconds, "keypoints": len(keypoints), "desc ms": 1e3 * desc_seconds}


def opencv_detect_and_compute(image):
    detector = cv2.SIFT_create()
    seconds, (keypoints, _) = best_of(lambda: detector.detectAndCompute(image, None))
    return {"ms": 1e3 * seconds, "keypoints": len(keypoints)}


CASES = [
    ("ordano SIFT().detect(img, return_desc=False)", ordano_detect),
    ("OpenCV cv2.SIFT_create().detect(img)", opencv_detect),
    ("ordano SIFT().detect(img)", ordano_detect_and_describe),
    ("OpenCV SIFT_create().detectAndCompute(img)", opencv_detect_and_compute),
]
COLUMNS = ["ms", "keypoints", "desc ms", "scipy share", "peak / pyramids", "pyramids MB"]


def main():
    header = f"{'image':>9}  {'case':<46}" + "".join(f"{c:>17}" for c in COLUMNS)
    print(header)
    print("-" * len(header))
    for width, height in SIZES:
        image = grey_photo(width, height)
        for label, case in CASES:
            row = case(image)
            cells = "".join(f"{(f'{row[c]:.1f}' if isinstance(row.get(c), float) else str(row.get(c, '-'))):>17}"
                            for c in COLUMNS)
            print(f"{width:>4}x{height:<4}  {label:<46}{cells}")


if __name__ == "__main__":
    main()
