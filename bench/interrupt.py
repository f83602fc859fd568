"""Seconds from Ctrl-C (SIGINT) to the KeyboardInterrupt it raises, while the main thread is inside a
long native call: SIFT.detect of a 4000x4000 float image, at one thread and at the default count.
Each count runs in a child process, since the thread count is read once per process."""
import os
import signal
import subprocess
import sys
import threading
import time

FRACTIONS = (0.1, 0.3, 0.5, 0.7, 0.9)  # of an uninterrupted call's time, when the signal comes


def measure():
    import numpy as np
    from ordano.image.sift import SIFT

    image = np.random.default_rng(0).uniform(0, 255, (4000, 4000)).astype(np.float32)
    detector = SIFT()
    start = time.perf_counter()
    detector.detect(image)
    whole = time.perf_counter() - start
    waits = []
    for fraction in FRACTIONS:
        sent = []
        timer = threading.Timer(fraction * whole,
                                lambda: (sent.append(time.perf_counter()), os.kill(os.getpid(), signal.SIGINT)))
        timer.start()
        try:
            detector.detect(image)
            timer.join()  # the call ended first: the interrupt comes here, and is not counted
            waits.append(float("nan"))
        except KeyboardInterrupt:
            waits.append(time.perf_counter() - sent[0])
            timer.join()
    print(f"{os.environ.get('OMP_NUM_THREADS', 'default'):>8} | {whole:6.2f} s | "
          + " ".join(f"{w:5.3f}" for w in waits) + f" | {max(waits):5.3f}")


if __name__ == "__main__":
    if sys.argv[1:] == ["child"]:
        measure()
    else:
        print("threads  | detect | seconds from SIGINT to KeyboardInterrupt, the signal at "
              + ", ".join(map(str, FRACTIONS)) + " of the call | worst")
        for threads in ("1", None):
            env = dict(os.environ)
            env.pop("OMP_NUM_THREADS", None)
            if threads:
                env["OMP_NUM_THREADS"] = threads
            subprocess.run([sys.executable, __file__, "child"], env=env, check=True)
