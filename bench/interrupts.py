"""Seconds from SIGINT (Ctrl-C) to KeyboardInterrupt during long native calls of sift, linear and fasmel.

    python bench/interrupts.py

Each job runs in a process of its own per thread count (ordano reads OMP_NUM_THREADS once per
process): one thread, then the default count. A timer thread sends the process SIGINT at a random
moment within the first 90 % of the call; the figures are the times until KeyboardInterrupt, and how
many of them the call raised itself (its traceback holds the module function's entry) rather than
the interpreter after the call returned.
"""
import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time
import traceback

import numpy as np

JOBS = {
    "SIFT.detect, 4,000 x 4,000 float image": "detect",
    # 8,000 designs on the orthogonal route (columns of mean 1000), one array viewed 8,000 times.
    "ols, stack of 8,000 designs 2,000 x 10 (QR route)": "stack",
    "subseq, 200,000 x 200,000 4-letter str": "subseq",
}


def job(name):
    """The call of a job, made ready, and the traceback entry that marks an interrupt inside it."""
    rng = np.random.default_rng(0)
    if name == "detect":
        from ordano.image.sift import SIFT
        image, detector = rng.uniform(0, 255, (4000, 4000)).astype(np.float32), SIFT()
        return lambda: detector.detect(image), "ordano.image.sift.SIFT.detect"
    if name == "stack":
        from ordano.regression import linear
        design = rng.normal(size=(2000, 10)) + 1000
        stack, y = np.broadcast_to(design, (8000, *design.shape)), rng.normal(size=2000)
        return lambda: linear.ols(stack, y, True), "ordano.regression.linear.ols"
    from ordano.language import fasmel
    a, b = ("".join(rng.choice(list("acgt"), 200_000)) for _ in range(2))
    return lambda: fasmel.subseq(a, b), "ordano.language.fasmel.subseq"


def latencies(name, rounds):
    call, entry = job(name)
    call()  # the first call also loads what the module imports lazily
    call()  # and warms the memory that later calls reuse
    start = time.perf_counter()
    call()
    whole = time.perf_counter() - start
    seconds, inside, skipped = [], 0, 0
    for _ in range(rounds):
        sent, returned = [], []
        timer = threading.Timer(random.uniform(0, 0.9) * whole,
                                lambda: (sent.append(time.perf_counter()), os.kill(os.getpid(), signal.SIGINT)))
        timer.start()
        try:
            call()
            returned.append(time.perf_counter())
            time.sleep(10)  # where an interrupt the call did not take is raised
        except KeyboardInterrupt as interrupt:
            if returned and returned[0] < sent[0]:
                skipped += 1  # this call was quicker than the one timed: the signal came after it
            else:
                seconds.append(time.perf_counter() - sent[0])
                inside += entry in [frame.name for frame in traceback.extract_tb(interrupt.__traceback__)]
        timer.join()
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
