"""Seconds from SIGINT (Ctrl-C) to KeyboardInterrupt during long native calls of sift, linear and fasmel.

    python bench/interrupts.py

Each job runs in a process of its own per thread count (ordano reads OMP_NUM_THREADS once per
process): one thread, then the default count. At a random moment within the first 90 % of the call,
or of the stage a job names (from where the call reaches it to the call's end), the system's timer
signal comes with SIGINT's handler: unlike a thread's os.kill, it needs no GIL to arrive while a
call holds that. The figures are the times until KeyboardInterrupt, and how many of them the call
raised itself (its traceback holds the module function's entry) rather than the interpreter after
the call returned.
"""
import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import time
import traceback

import numpy as np
from scipy import ndimage

JOBS = {
    "SIFT.detect, 4,000 x 4,000 float image": "detect",
    # The rescaling and the duplicates' removal of about 300,000 records, the interrupt sent after the
    # last keypoint stage.
    "SIFT.detect after its keypoints, 4,000 x 4,000 texture": "records",
    # 431 copies of a 1024 x 768 photograph's 2,315 records: reading them, their histograms, normalising.
    "SIFT.desc, 1,000,000 records": "desc",
    # 8,000 designs on the orthogonal route (columns of mean 1000), one array viewed 8,000 times.
    "ols, stack of 8,000 designs 2,000 x 10 (QR route)": "stack",
    "subseq, 200,000 x 200,000 4-letter str": "subseq",
}


def after_the_keypoints():
    """A SIFT that calls its stage_begins() when its last keypoint stage has returned to detect."""
    from ordano.image.sift import SIFT

    class AfterTheKeypoints(SIFT):
        def extreme(self, layer_index):
            found = super().extreme(layer_index)
            if len(found):  # detect calls keypoint for the layers with extremes alone
                self.last_layer = layer_index
            return found

        def keypoint(self, layer_index, extreme_index):
            records = super().keypoint(layer_index, extreme_index)
            if layer_index == self.last_layer:
                self.stage_begins()
            return records

    return AfterTheKeypoints()


def job(name):
    """The call of a job, made ready, and the traceback entry that marks an interrupt inside it. The
    call takes the function to call where the stage timed begins: at its start, for most jobs."""
    rng = np.random.default_rng(0)
    if name == "detect":
        from ordano.image.sift import SIFT
        image, detector = rng.uniform(0, 255, (4000, 4000)).astype(np.float32), SIFT()
        return lambda begins: (begins(), detector.detect(image)), "ordano.image.sift.SIFT.detect"
    if name == "records":
        blurred = ndimage.gaussian_filter(rng.uniform(0, 255, (4000, 4000)), 1.1)  # a keypoint every 50 pixels
        image = ((blurred - blurred.min()) * (255 / np.ptp(blurred))).astype(np.float32)
        detector = after_the_keypoints()

        def call(begins):
            detector.stage_begins = begins
            detector.detect(image, return_desc=False)
        return call, "ordano.image.sift.SIFT.detect"
    if name == "desc":
        from ordano.image.sift import SIFT
        from timing import grey_photo
        detector = SIFT()
        records = detector.detect(grey_photo(1024, 768), return_desc=False)
        many = records * (1_000_000 // len(records))
        return lambda begins: (begins(), detector.desc(many)), "ordano.image.sift.SIFT.desc"
    if name == "stack":
        from ordano.regression import linear
        design = rng.normal(size=(2000, 10)) + 1000
        stack, y = np.broadcast_to(design, (8000, *design.shape)), rng.normal(size=2000)
        return lambda begins: (begins(), linear.ols(stack, y, True)), "ordano.regression.linear.ols"
    from ordano.language import fasmel
    a, b = ("".join(rng.choice(list("acgt"), 200_000)) for _ in range(2))
    return lambda begins: (begins(), fasmel.subseq(a, b)), "ordano.language.fasmel.subseq"


def latencies(name, rounds):
    call, entry = job(name)
    call(lambda: None)  # the first call also loads what the module imports lazily
    call(lambda: None)  # and warms the memory that later calls reuse
    begun = []
    start = time.perf_counter()
    call(lambda: begun.append(time.perf_counter()))
    end = time.perf_counter()
    whole, stage = end - start, end - begun[0]
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    seconds, inside, skipped = [], 0, 0
    for _ in range(rounds):
        due, returned = [], []
        delay = random.uniform(0, 0.9) * stage
        try:
            call(lambda: (due.append(time.perf_counter() + delay), signal.setitimer(signal.ITIMER_REAL, delay)))
            returned.append(time.perf_counter())
            time.sleep(10)  # where an interrupt the call did not take is raised
        except KeyboardInterrupt as interrupt:
            if returned and returned[0] < due[0]:
                skipped += 1  # this call was quicker than the one timed: the signal came after it
            else:
                seconds.append(time.perf_counter() - due[0])
                inside += entry in [frame.name for frame in traceback.extract_tb(interrupt.__traceback__)]
    if skipped:
        print(f"{skipped} calls ended before their signal came", file=sys.stderr)
    return whole, inside, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--job", choices=sorted(set(JOBS.values())), help=argparse.SUPPRESS)
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    if args.job:
        whole, inside, seconds = latencies(args.job, args.rounds)
        print(whole, inside, *seconds)
        return
    print(f"{'job':<52}{'threads':>8}{'whole call':>12}{'in the call':>12}{'median':>10}{'longest':>10}")
    for title, name in JOBS.items():
        for threads in ("1", None):
            env = dict(os.environ)
            env.pop("OMP_NUM_THREADS", None)
            if threads:
                env["OMP_NUM_THREADS"] = threads
            out = subprocess.run([sys.executable, __file__, "--job", name, "--rounds", str(args.rounds)], env=env,
                                 check=True, stdout=subprocess.PIPE, text=True).stdout.split()
            whole, inside, seconds = float(out[0]), int(out[1]), [float(s) for s in out[2:]]
            count = threads or f"{len(os.sched_getaffinity(0)) if hasattr(os, 'sched_getaffinity') else os.cpu_count()}"
            print(f"{title:<52}{count:>8}{whole:>10.2f} s{f'{inside}/{len(seconds)}':>12}"
                  f"{statistics.median(seconds) * 1e3:>7.1f} ms{max(seconds) * 1e3:>7.1f} ms")


if __name__ == "__main__":
    main()
