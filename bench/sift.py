"""Keypoint detection of ordano's SIFT beside OpenCV's on a grey photograph: on one thread, at both
libraries' default thread counts, and how the time scales with the thread count.

Run from the repository root:  PYTHONPATH=src python3 bench/sift.py

The thread count of ordano is read once per process (OMP_NUM_THREADS, else the processors the process
may run on), so each section runs in a child process of its own; within it both libraries run side
by side, every figure the best of REPEAT runs.

One thread (OMP_NUM_THREADS=1, cv2.setNumThreads(1)), one row per image size:
- ordano `detect` with its native scale space, without and with descriptors, and where its time goes
  (pyramids: conversion, enlargement, blurs, halvings and differences; the candidate scan; keypoint
  refinement and orientation; descriptors; the rest: record rescaling and de-duplication);
- ordano forced through SciPy (the module's `ndimage` rebound to a stand-in), without descriptors;
- OpenCV `detect` and `detectAndCompute`;
- the peak of traced memory during a detection over the size of the pyramids it stores;
then the blur alone: the native pyramid of a 1024² float32 image (no enlargement) against the same
ndimage.gaussian_filter calls.

Default threads (neither library told a count): `detect` and `detect` with descriptors against
OpenCV's `detect` and `detectAndCompute`.

Scaling: detect with descriptors per stage, and OpenCV's `detectAndCompute`, with 1, 2, 4 and 8
threads for both (OMP_NUM_THREADS and cv2.setNumThreads).
"""
import os
import subprocess
import sys
import time
import tracemalloc

import cv2
import numpy as np
from scipy import ndimage

sys.path.insert(0, __file__.rsplit("/", 1))
from timing import best_of, grey_photo  # noqa: E402

from ordano.image import sift  # noqa: E402

if os.environ.get("OMP_NUM_THREADS"):  # a section with a thread count: OpenCV gets the same
    cv2.setNumThreads(int(os.environ["OMP_NUM_THREADS"]))
SIZES = [(512, 512), (1024, 768), (2048, 1536)]  # (width, height)
REPEAT = 5


class StagedSIFT(sift.SIFT):
    """Times the stages that detect calls on itself; the pyramids end at the first `extreme` call."""

    def start(self):
        self.seconds = dict.fromkeys(["pyramids", "extreme", "keypoint", "desc"], 0.0)
        self.started, self.pyramids_done = time.perf_counter(), False

    def timed(self, stage, method, *args):
        begin = time.perf_counter()
        if stage == "extreme" and not self.pyramids_done:
            self.seconds["pyramids"], self.pyramids_done = begin - self.started, True
        try:
            return method(*args)
        finally:
            self.seconds[stage] += time.perf_counter() - begin

    def extreme(self, layer_index):
        return self.timed("extreme", super().extreme, layer_index)

    def keypoint(self, layer_index, extreme_index):
        return self.timed("keypoint", super().keypoint, layer_index, extreme_index)

    def desc(self, keypoints):
        return self.timed("desc", super().desc, keypoints)


def staged_detect(image, repeat=REPEAT):
    """The best whole run with descriptors, and its stages in ms."""
    best = None
    for _ in range(repeat):
        detector = StagedSIFT()
        detector.start()
        keypoints = detector.detect(image)
        total = time.perf_counter() - detector.started
        if best is None or total < best[0]:
            best = (total, detector.seconds, len(keypoints))
    total, seconds, count = best
    stages = {k: 1e3 * v for k, v in seconds.items()}
    stages["rest"] = 1e3 * total - sum(stages.values())
    return stages, count


class TimedNdimage:
    """Stands in for the module's `ndimage` global (forcing the path through SciPy) and adds up the
    time spent in each SciPy function."""

    def __init__(self):
        self.seconds = {}

    def __getattr__(self, name):
        function = getattr(ndimage, name)

        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                self.seconds[name] = self.seconds.get(name, 0.0) + time.perf_counter() - start

        return timed


def through_scipy(run):
    sift.ndimage = TimedNdimage()
    try:
        return run()
    finally:
        sift.ndimage = ndimage


def size_row(width, height):
    image = grey_photo(width, height)
    detector = sift.SIFT()
    keypoints = detector.detect(image, return_desc=False)
    native = best_of(lambda: detector.detect(image, return_desc=False), REPEAT)
    with_desc = best_of(lambda: detector.detect(image), REPEAT)
    scipy_path = through_scipy(lambda: best_of(lambda: detector.detect(image, return_desc=False), 2))
    opencv = cv2.SIFT_create()
    cv_keypoints = opencv.detect(image, None)
    cv_detect = best_of(lambda: opencv.detect(image, None), REPEAT)
    cv_both = best_of(lambda: opencv.detectAndCompute(image, None), REPEAT)
    stages, _ = staged_detect(image)
    tracemalloc.start()
    detector.detect(image, return_desc=False)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    pyramids = sum(a.nbytes for a in detector.gaussian_images + detector.dog_images)
    return {
        "image": f"{width}x{height}", "keypoints": f"{len(keypoints)}/{len(cv_keypoints)}",
        "detect": 1e3 * native, "via SciPy": 1e3 * scipy_path, "cv detect": 1e3 * cv_detect,
        "÷cv": f"{native / cv_detect:.2f}x", "+desc": 1e3 * with_desc, "cv d&c": 1e3 * cv_both,
        "÷cv d&c": f"{with_desc / cv_both:.2f}x", **stages, "peak/pyr": f"{peak / pyramids:.2f}",
    }


def blur_row():
    image = np.random.default_rng(0).uniform(0, 255, (1024, 1024)).astype(np.float32)
    native = []
    for _ in range(REPEAT):
        detector = StagedSIFT(upsample=False)
        detector.start()
        detector.detect(image, return_desc=False)
        native.append(detector.seconds["pyramids"])
    scipy_blurs = []
    for _ in range(2):
        timed = TimedNdimage()
        sift.ndimage = timed
        try:
            sift.SIFT(upsample=False).detect(image, return_desc=False)
        finally:
            sift.ndimage = ndimage
        scipy_blurs.append(timed.seconds["gaussian_filter"])
    return min(native), min(scipy_blurs)


COLUMNS = ["image", "keypoints", "detect", "via SciPy", "cv detect", "÷cv", "+desc", "cv d&c", "÷cv d&c",
           "pyramids", "extreme", "keypoint", "desc", "rest", "peak/pyr"]


def cells(row, columns, width=11):
    return "".join(f"{row[c]:>{width}.1f}" if isinstance(row[c], float) else f"{row[c]:>{width}}" for c in columns)


def one_thread():
    print("ms, best of", REPEAT, "(keypoints: ordano/OpenCV; ÷cv: ordano time over OpenCV's; stages of"
          " detect with descriptors)")
    print("".join(f"{c:>11}" for c in COLUMNS))
    for width, height in SIZES:
        print(cells(size_row(width, height), COLUMNS))
    native, scipy_blurs = blur_row()
    print(f"\n1024x1024 float32, upsample=False: native pyramids (blurs, halvings, differences) {1e3 * native:.1f} ms;"
          f" the same blurs by ndimage.gaussian_filter {1e3 * scipy_blurs:.1f} ms: {scipy_blurs / native:.1f}x")


DEFAULT_COLUMNS = ["image", "detect", "cv detect", "÷cv", "+desc", "cv d&c", "÷cv d&c"]


def default_threads():
    print(f"ms, best of {REPEAT}; OpenCV's threads: {cv2.getNumThreads()}, processors available:"
          f" {len(os.sched_getaffinity(0))}")
    print("".join(f"{c:>11}" for c in DEFAULT_COLUMNS))
    for width, height in SIZES:
        image = grey_photo(width, height)
        detector, opencv = sift.SIFT(), cv2.SIFT_create()
        # Alternating rounds, so that both libraries meet the same load from other processes.
        ours, theirs, ours_desc, theirs_desc = [], [], [], []
        for _ in range(REPEAT):
            ours.append(best_of(lambda: detector.detect(image, return_desc=False), 1))
            theirs.append(best_of(lambda: opencv.detect(image, None), 1))
            ours_desc.append(best_of(lambda: detector.detect(image), 1))
            theirs_desc.append(best_of(lambda: opencv.detectAndCompute(image, None), 1))
        row = {"image": f"{width}x{height}", "detect": 1e3 * min(ours), "cv detect": 1e3 * min(theirs),
               "÷cv": f"{min(ours) / min(theirs):.2f}x", "+desc": 1e3 * min(ours_desc),
               "cv d&c": 1e3 * min(theirs_desc), "÷cv d&c": f"{min(ours_desc) / min(theirs_desc):.2f}x"}
        print(cells(row, DEFAULT_COLUMNS))


SCALING_COLUMNS = ["image", "threads", "pyramids", "extreme", "keypoint", "desc", "rest", "total", "cv d&c"]


def scaling():
    for width, height in SIZES[1:]:
        image = grey_photo(width, height)
        opencv = cv2.SIFT_create()
        # Alternating rounds, as above; the stages of ordano's best round.
        stages, cv_both = None, float("inf")
        for _ in range(REPEAT):
            round_stages, _ = staged_detect(image, 1)
            if stages is None or sum(round_stages.values()) < sum(stages.values()):
                stages = round_stages
            cv_both = min(cv_both, best_of(lambda: opencv.detectAndCompute(image, None), 1))
        row = {"image": f"{width}x{height}", "threads": os.environ["OMP_NUM_THREADS"], **stages,
               "total": sum(stages.values()), "cv d&c": 1e3 * cv_both}
        print(cells(row, SCALING_COLUMNS))


def section(name, threads=None):
    """Runs one section in a child process with the given OMP_NUM_THREADS (None: unset)."""
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    subprocess.run([sys.executable, __file__, name], env=env, check=True)


SECTIONS = {"one-thread": one_thread, "default-threads": default_threads, "scaling": scaling}


def main():
    if len(sys.argv) > 1:
        SECTIONS[sys.argv[1]]()
        return
    print("== one thread")
    section("one-thread", 1)
    print("\n== default thread counts")
    section("default-threads")
    print("\n== scaling: ms per stage of detect with descriptors, both libraries on the same number of threads")
    print("".join(f"{c:>11}" for c in SCALING_COLUMNS))
    for threads in (1, 2, 4, 8):
        section("scaling", threads)


if __name__ == "__main__":
    main()
