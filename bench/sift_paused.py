"""SIFT detection as applications call it: one image at a time, with a pause before each call; ordano's
SIFT beside OpenCV's, both at their default thread counts, and the memory a run of paused calls takes.

Run from the repository root:  PYTHONPATH=src python3 bench/sift_paused.py

Paused calls: for each image size and pause (0, 0.2 and 1 s), rounds that alternate the libraries,
each call after its own pause: ordano `detect` (one SIFT object, reused, as an application keeps it)
against OpenCV's `detect`, and `detect` with descriptors against `detectAndCompute`, as
bench/sift.py compares them. Figures are medians of ROUNDS calls; ratio = OpenCV's time / ordano's,
so above 1 ordano is faster.

OpenCV alone: the same OpenCV rounds in a process where ordano never runs. OpenCV's large buffers
come from glibc, whose dynamic thresholds (the size from which a block is mapped afresh, and how much
freed heap is kept) rise as large mapped blocks are freed: its times depend on what else the process
frees. ordano's freed pyramids used to raise them for OpenCV too; kept in ordano's block cache, they
no longer do.

Memory: in a fresh process, ten detections of a 2048x1536 image, each after a 0.2 s pause; the peak
resident set (VmHWM) above the resident set before the first call, over the bytes of one call's
pyramids (gaussian_images and dog_images), once with a new SIFT object per call (the previous one
freed before the next call) and once with one object reused (which holds the previous call's
dog_images until the new ones are stored); then what the module keeps between calls.
"""
import os
import statistics
import subprocess
import sys
import time

import cv2

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from timing import grey_photo  # noqa: E402

from ordano.image import sift  # noqa: E402

SIZES = [(512, 512), (1024, 768), (2048, 1536)]  # (width, height)
PAUSES = [0.0, 0.2, 1.0]
ROUNDS = 7


def timed(f, pause):
    time.sleep(pause)
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def paused():
    print(f"ms, medians of {ROUNDS}; OpenCV's threads: {cv2.getNumThreads()}, processors available:"
          f" {len(os.sched_getaffinity(0))}; ratio = OpenCV / ordano")
    columns = ["image", "pause s", "detect", "cv detect", "ratio", "+desc", "cv d&c", "ratio"]
    print("".join(f"{c:>11}" for c in columns))
    for width, height in SIZES:
        image = grey_photo(width, height)
        detector, opencv = sift.SIFT(), cv2.SIFT_create()
        detector.detect(image)  # the first call of a process also starts the pools
        opencv.detectAndCompute(image, None)
        for pause in PAUSES:
            ours, theirs, ours_desc, theirs_desc = [], [], [], []
            for _ in range(ROUNDS):
                ours.append(timed(lambda: detector.detect(image, return_desc=False), pause))
                theirs.append(timed(lambda: opencv.detect(image, None), pause))
                ours_desc.append(timed(lambda: detector.detect(image), pause))
                theirs_desc.append(timed(lambda: opencv.detectAndCompute(image, None), pause))
            a, b, c, d = (1e3 * statistics.median(t) for t in (ours, theirs, ours_desc, theirs_desc))
            print(f"{f'{width}x{height}':>11}{pause:>11.1f}{a:>11.1f}{b:>11.1f}{f'{b / a:.2f}x':>11}"
                  f"{c:>11.1f}{d:>11.1f}{f'{d / c:.2f}x':>11}")


def opencv_alone():
    """OpenCV's paused figures in a process where ordano never runs."""
    print(f"ms, medians of {ROUNDS}; OpenCV's threads: {cv2.getNumThreads()}")
    print("".join(f"{c:>11}" for c in ["image", "pause s", "cv detect", "cv d&c"]))
    for width, height in SIZES:
        image = grey_photo(width, height)
        opencv = cv2.SIFT_create()
        opencv.detectAndCompute(image, None)
        for pause in PAUSES:
            detect, both = [], []
            for _ in range(ROUNDS):
                detect.append(timed(lambda: opencv.detect(image, None), pause))
                both.append(timed(lambda: opencv.detectAndCompute(image, None), pause))
            print(f"{f'{width}x{height}':>11}{pause:>11.1f}{1e3 * statistics.median(detect):>11.1f}"
                  f"{1e3 * statistics.median(both):>11.1f}")


def status(field):
    """A /proc/self/status figure in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return 1024 * int(line.split()[1])
    raise KeyError(field)


def memory(reuse):
    image = grey_photo(2048, 1536)
    detector = sift.SIFT()
    start = status("VmRSS")
    pyramids = 0
    for _ in range(10):
        time.sleep(0.2)
        if not reuse:
            del detector
            detector = sift.SIFT()
        detector.detect(image)
        pyramids = sum(a.nbytes for a in detector.gaussian_images + detector.dog_images)
    peak = status("VmHWM") - start
    del detector
    kept, limit = sift._pyramid_cache() if hasattr(sift, "_pyramid_cache") else (0, 0)
    print(f"{'one SIFT reused' if reuse else 'a new SIFT per call':>20}: pyramids {pyramids / 1e6:.0f} MB,"
          f" peak above start {peak / 1e6:.0f} MB = {peak / pyramids:.3f}x; kept once the SIFT is freed"
          f" {kept / 1e6:.0f} MB (bound {limit / 1e6:.0f} MB)")


SECTIONS = {"paused": paused, "opencv-alone": opencv_alone, "memory-new": lambda: memory(False), "memory-reused": lambda: memory(True)}


def main():
    if len(sys.argv) > 1:
        SECTIONS[sys.argv[1]]()
        return
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)  # both libraries at their defaults
    for name in SECTIONS:  # a fresh process each: the memory figures start from nothing kept
        print(f"== {name}")
        subprocess.run([sys.executable, __file__, name], env=env, check=True)


if __name__ == "__main__":
    main()
