"""Threads at the edges of a process: the interpreter exiting while a daemon thread is inside a native
call, Ctrl-C during a call, and one SIFT object shared by several threads."""
import inspect
import os
import signal
import threading

import numpy as np
import pytest
from scipy import ndimage

from conftest import grey_photo, interrupted, run_python
from ordano.image.sift import SIFT

# Each child leaves a daemon thread inside a call that releases the GIL, over and over, and exits
# while it is there: CPython ends such a thread when it asks for the GIL back.
DAEMON_CALLS = {
    "sift detect": """
        from ordano.image.sift import SIFT
        image = np.random.default_rng(0).uniform(0, 255, (1200, 1200)).astype(np.float32)
        work = lambda: SIFT().detect(image)
    """,
    "linear stack": """
        from ordano.regression import linear
        rng = np.random.default_rng(0)
        X, y = rng.normal(size=(2000, 400, 8)), rng.normal(size=400)
        work = lambda: linear.ols(X, y)
    """,
    "fasmel subseq": """
        import random
        from ordano.language import fasmel
        r = random.Random(0)
        a, b = ("".join(r.choice("ACGT") for _ in range(30000)) for _ in range(2))
        work = lambda: fasmel.subseq(a, b)
    """,
}


@pytest.mark.parametrize("case", DAEMON_CALLS)
def test_exit_with_a_daemon_thread_inside_a_native_call(case):
    code = "import threading, time\nimport numpy as np\n" + DAEMON_CALLS[case].strip().replace("\n        ", "\n") + """
started = threading.Event()
def loop():
    work()
    started.set()
    while True:
        work()
threading.Thread(target=loop, daemon=True).start()
started.wait()
time.sleep(0.3)
print("main done", flush=True)
"""
    exits_cleanly(code, runs=2)


def exits_cleanly(code, runs):
    for _ in range(runs):
        child = run_python(code)
        assert (child.returncode, child.stdout) == (0, "main done\n"), child.stderr[-2000:]
        # A sanitizer's report may lose the race with the process's exit: its text still shows.
        assert "runtime error" not in child.stderr and "Sanitizer" not in child.stderr, child.stderr[-2000:]


# The cases above are inside a call at exit only most of the time. Here the daemon thread is there for
# certain: its stage method, called from within detect, sleeps until the interpreter ends the thread,
# whose unwinding then leaves through detect.
INSIDE_DETECT_AT_EXIT = """
import threading, time
import numpy as np
from ordano.image.sift import SIFT
inside = threading.Event()

class Sleeping(SIFT):
    def extreme(self, layer_index):
        inside.set()
        while True:
            time.sleep(0.001)

threading.Thread(target=Sleeping().detect, args=(np.zeros((64, 64), np.float32),), daemon=True).start()
inside.wait()
print("main done", flush=True)
"""


def test_exit_with_a_daemon_thread_certainly_inside_a_native_call():
    exits_cleanly(INSIDE_DETECT_AT_EXIT, runs=3)


def records_key(records):
    """The records as a sorted list of comparable values, since their order is not fixed."""
    return sorted((float(r["point"][0]), float(r["point"][1]), float(r["size"]), float(r["angle"]),
                   float(r["func_value"]), int(r["image_index"]), r["layer_index"], r["desc"].tobytes())
                  for r in records)


def test_threads_sharing_a_sift_get_their_own_images_records():
    rng = np.random.default_rng(0)
    images = [rng.uniform(0, 255, (200 + 8 * i, 240 - 4 * i)).astype(np.float32) for i in range(8)]
    expected = [records_key(SIFT().detect(image)) for image in images]
    shared, start = SIFT(), threading.Barrier(len(images))
    results = [[] for _ in images]

    def detect(i):
        start.wait()
        for _ in range(3):
            try:
                results[i].append(records_key(shared.detect(images[i])))
            except Exception as error:  # noqa: BLE001 - any error is a failure, shown in the assertion
                results[i].append(repr(error))

    threads = [threading.Thread(target=detect, args=(i,)) for i in range(len(images))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r == [e] * 3 for r, e in zip(results, expected)] == [True] * len(images)


@pytest.fixture(scope="module")
def large_image():
    return np.random.default_rng(3).uniform(0, 255, (2400, 2400)).astype(np.float32)


def test_ctrl_c_interrupts_detect_and_the_next_call_is_as_usual(large_image):
    detector = SIFT()
    # Raised inside detect, which names itself in the traceback, not after it returned.
    assert "ordano.image.sift.SIFT.detect" in interrupted(lambda: detector.detect(large_image), 0.05)
    assert records_key(detector.detect(large_image)) == records_key(SIFT().detect(large_image))


DESC_STAGES = ["reading", "histograms", "normalising"]


@pytest.mark.parametrize("stage", DESC_STAGES)
def test_ctrl_c_interrupts_each_stage_of_desc_and_the_next_call_is_as_usual(stage):
    begun = []

    def begins(name):  # a stage of desc begins: Ctrl-C comes 10 ms into the one tested
        begun.append(name)
        if name == stage:
            signal.setitimer(signal.ITIMER_REAL, 0.01)

    class Stages(SIFT):
        def __getattr__(self, name):  # eps alone, taken away below: desc reads it first for its first row
            if name != "eps":
                raise AttributeError(name)
            self.eps = eps  # an attribute again: the other rows' reads run no bytecode
            begins("normalising")
            return eps

    class LastRecord(dict):
        def __missing__(self, key):  # the angle, left out: the last value that desc reads
            begins("histograms")
            return angle

    detector = Stages()
    records = detector.detect(grey_photo(300, 240), return_desc=False)
    expected, eps, angle = detector.desc(records), detector.eps, records[-1]["angle"]
    # Each stage takes a tenth of a second or more: reading 300,000 records; their histograms, of
    # windows of a pixel but for one piece of windows thrice the usual size; normalising their rows.
    tiny = [dict(record, size=record["size"] / 1000) for record in records] * (300_000 // len(records))
    wide = [dict(record, size=record["size"] * 3) for record in records] * (4096 // len(records))
    many = tiny + wide + [LastRecord((key, value) for key, value in records[-1].items() if key != "angle")]
    del detector.eps
    names = interrupted(lambda: (begins("reading"), detector.desc(many)), None)
    # Raised by desc itself before the next stage began, whose bytecode would have taken it otherwise;
    # after the normalising nothing would.
    assert (names[-1], begun) == ("ordano.image.sift.SIFT.desc", DESC_STAGES[:DESC_STAGES.index(stage) + 1])
    np.testing.assert_array_equal(detector.desc(records), expected)


def test_ctrl_c_interrupts_detect_after_its_keypoints_and_the_next_call_is_as_usual():
    class SendsAfterTheKeypoints(SIFT):
        sent = False

        def extreme(self, layer_index):
            found = super().extreme(layer_index)
            if len(found):  # detect calls keypoint for the layers with extremes alone
                self.last_layer = layer_index
            return found

        def keypoint(self, layer_index, extreme_index):
            records = super().keypoint(layer_index, extreme_index)
            if layer_index == self.last_layer and not self.sent:
                self.sent = True
                signal.setitimer(signal.ITIMER_REAL, 0.02)
            return records

    # A fine texture: some 45,000 records, whose rescaling and duplicates' removal take some tenths of a
    # second with nothing after them that looks for the interrupt (no descriptors).
    image = ndimage.gaussian_filter(np.random.default_rng(5).uniform(0, 255, (1600, 1600)), 1.1).astype(np.float32)
    expected = SIFT().detect(image, return_desc=False)
    detector = SendsAfterTheKeypoints()
    names = interrupted(lambda: detector.detect(image, return_desc=False), None)
    assert names[-1] == "ordano.image.sift.SIFT.detect"
    assert detector.detect(image, return_desc=False) == expected  # in the same order too


def test_ctrl_c_reaches_a_thread_waiting_for_a_shared_sift():
    holding, release = threading.Event(), threading.Event()

    class Holding(SIFT):
        def extreme(self, layer_index):  # keeps the object's turn until released
            holding.set()
            release.wait(5)
            return SIFT.extreme(self, layer_index)

    shared = Holding()
    image = np.random.default_rng(4).uniform(0, 255, (96, 96)).astype(np.float32)
    other = threading.Thread(target=shared.detect, args=(image,))
    other.start()
    holding.wait()
    try:
        assert "ordano.image.sift.SIFT.desc" in interrupted(lambda: shared.desc([]), 0.1)
    finally:
        release.set()
        other.join()
    assert records_key(shared.detect(image)) == records_key(SIFT().detect(image))


# A thread holds a shared SIFT's turn inside detect while the main thread forks: only the forking
# thread lives on in the child, so the child's detect on the object must not wait for the other.
FORK_DURING_A_TURN = """
import os, signal, sys, threading, time, warnings
import numpy as np
from ordano.image.sift import SIFT
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
holding, release = threading.Event(), threading.Event()

class Holding(SIFT):
    def extreme(self, layer_index):  # the other thread keeps the object's turn here until released
        if threading.current_thread() is not threading.main_thread():
            holding.set()
            release.wait()
        return SIFT.extreme(self, layer_index)

shared = Holding()
image = np.random.default_rng(4).uniform(0, 255, (96, 96)).astype(np.float32)
other = threading.Thread(target=shared.detect, args=(image,))
other.start()
holding.wait()
child = os.fork()
if child == 0:
    sys.exit(0 if records_key(shared.detect(image)) == records_key(SIFT().detect(image)) else 1)
deadline = time.monotonic() + 60
while (reaped := os.waitpid(child, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
    time.sleep(0.02)
if reaped[0] == 0:  # waiting for a turn nobody will give back
    os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
    print("hung")
else:
    print("exited", os.waitstatus_to_exitcode(reaped[1]))
release.set()
other.join()
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_child_forked_while_another_thread_holds_the_turn_can_call():
    done = run_python(inspect.getsource(records_key) + FORK_DURING_A_TURN)
    assert (done.returncode, done.stdout) == (0, "exited 0\n"), done.stderr
