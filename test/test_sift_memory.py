"""The memory behind SIFT.detect's pyramids, kept warm between calls: arrays a caller holds are never
written again, results do not depend on what the cache holds, the stored arrays are plain owners of
their data, and the bytes kept stay bounded (the module's own accounting, `_pyramid_cache()`)."""
import inspect
import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from conftest import grey_photo, run_python
from ordano.image import sift

try:
    from numpy._core.multiarray import get_handler_name
except ImportError:  # NumPy 1.x
    from numpy.core.multiarray import get_handler_name

MIB = 1 << 20


def noise(rows, cols, seed):
    return np.random.default_rng(seed).uniform(0, 255, (rows, cols)).astype(np.float32)


def pyramids(detector):
    return list(detector.gaussian_images) + list(detector.dog_images)


def span(array):
    start = array.__array_interface__["data"][0]
    return start, start + array.nbytes


def overlapping(arrays, others):
    return [(a.shape, b.shape) for a in arrays for b in others
            if span(a)[0] < span(b)[1] and span(b)[0] < span(a)[1]]


@pytest.mark.parametrize("held", ["the stacks", "one plane of each stack"])
@pytest.mark.parametrize("then", [[(240, 320)], [(120, 160), (240, 320)], [(300, 400), (240, 320)]],
                         ids=["same size", "smaller, then same", "larger, then same"])
def test_arrays_a_caller_holds_are_never_written_again(held, then):
    detector = sift.SIFT()
    detector.detect(grey_photo(240, 320))
    kept = pyramids(detector) if held == "the stacks" else [a[1] for a in pyramids(detector)]
    before = [a.copy() for a in kept]
    detectors = [detector, sift.SIFT()]
    for i, (rows, cols) in enumerate(then):
        for other in detectors:  # the holder's own next call, and another object's
            other.detect(noise(rows, cols, i))
            assert overlapping(pyramids(other), kept) == []
    del detectors, detector
    sift.SIFT().detect(noise(240, 320, 9))  # the holder's arrays freed: only what kept pins stays out
    for old, copy in zip(kept, before):
        assert old.tobytes() == copy.tobytes()


def test_a_freed_objects_memory_serves_the_next_call():
    image = grey_photo(240, 320)
    first = sift.SIFT()
    first.detect(image)
    large = {span(a) for a in pyramids(first) if a.nbytes >= MIB}
    assert large, "the fixture must make arrays the cache keeps"
    del first
    second = sift.SIFT()
    second.detect(noise(240, 320, 1))
    assert {span(a) for a in pyramids(second) if a.nbytes >= MIB} == large


def test_stored_arrays_own_their_data_as_before():
    callers_handler = get_handler_name()
    detector = sift.SIFT()
    for image in (grey_photo(240, 320), noise(240, 320, 3)):  # cold, then from the cache
        detector.detect(image)
        for array in pyramids(detector):
            flags = array.flags
            assert (flags.owndata, flags.c_contiguous, flags.writeable, flags.aligned) == (True, True, True, True)
            assert array.base is None and array.dtype == np.float32
    # The handler is NumPy's current one only while the module makes its arrays.
    assert get_handler_name() == callers_handler != get_handler_name(detector.dog_images[0])
    assert get_handler_name(np.empty(4 * MIB, np.uint8)) == callers_handler


@pytest.mark.parametrize("factor", [0.1, 0.5, 1.5, 3.0])
def test_a_stored_array_keeps_its_values_through_a_resize(factor):
    detector = sift.SIFT()
    detector.detect(grey_photo(240, 320))
    stack = detector.gaussian_images.pop(0)  # the only reference, as ndarray.resize requires
    values = stack.ravel().copy()
    n = int(values.size * factor)
    stack.resize(n)
    assert stack.flags.owndata and stack.base is None
    common = min(n, values.size)
    assert stack[:common].tobytes() == values[:common].tobytes()
    assert not stack[common:].any()  # NumPy zeroes what it adds
    resized = stack.copy()
    sift.SIFT().detect(noise(240, 320, 4))
    assert stack.tobytes() == resized.tobytes()


# One detection's digest: its records and pyramids as bytes, hashed.
DIGEST = '''
import hashlib, json, sys
import numpy as np
from ordano.image import sift

def image(rows, cols, seed):
    rng = np.random.default_rng(seed)
    smooth = np.cumsum(np.cumsum(rng.normal(size=(rows, cols)), 0), 1)
    return (255 * (smooth - smooth.min()) / np.ptp(smooth)).astype(np.float32)

def digest(rows, cols, seed):
    detector = sift.SIFT()
    records = detector.detect(image(rows, cols, seed))
    h = hashlib.sha256()
    for r in sorted(records, key=lambda r: (r["layer_index"], r["image_index"], tuple(r["point"]), r["angle"])):
        for key, value in sorted(r.items()):
            h.update(key.encode() + np.asarray(value).tobytes())
    for a in detector.gaussian_images + detector.dog_images:
        h.update(repr(a.shape).encode() + a.tobytes())
    return [len(records), h.hexdigest()]
'''
SEQUENCE = [(256, 320, 0), (128, 160, 1), (256, 320, 2), (300, 360, 3), (128, 160, 4), (256, 320, 0)]


def start(code):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def output(child):
    out, err = child.communicate(timeout=300)
    assert child.returncode == 0, err
    return json.loads(out)


def test_results_are_the_same_bits_with_the_cache_cold_and_warm():
    # Each image alone in a fresh process (nothing kept), against a run of sizes that shrink and grow,
    # where each call finds the blocks of the images before it, other values in them.
    sequence = start(DIGEST + f'''
kept = []
digests = []
for rows, cols, seed in {SEQUENCE!r}:
    kept.append(sift._pyramid_cache()[0])
    digests.append(digest(rows, cols, seed))
print(json.dumps([kept, digests]))
''')
    alone = {key: start(DIGEST + f"assert sift._pyramid_cache() == (0, 0)\nprint(json.dumps(digest(*{key!r})))")
             for key in set(SEQUENCE)}
    kept, digests = output(sequence)
    assert kept[0] == 0 and all(k > 0 for k in kept[1:])
    for key, found in zip(SEQUENCE, digests):
        assert found == output(alone[key]), key
    assert min(n for n, _ in digests) > 10


# A child's setup: noise images, and what a call took that the cache may keep.
CACHE_CHILD = '''
import json, threading
import numpy as np
from ordano.image import sift

def image(rows, cols, seed):
    return np.random.default_rng(seed).uniform(0, 255, (rows, cols)).astype(np.float32)

def large_bytes(detector):
    """What one call took that the cache may keep: its pyramids (the enlarged image is written into the
    first stack)."""
    sizes = [a.nbytes for a in detector.gaussian_images + detector.dog_images]
    return sum(n for n in sizes if n >= 1 << 20)
'''
BOUNDS = CACHE_CHILD + '''
found = {"start": sift._pyramid_cache()}
detector = sift.SIFT()
detector.detect(image(400, 500, 0))
one_call = large_bytes(detector)
found["one call, held"] = sift._pyramid_cache()
for seed in range(6):
    detector = sift.SIFT()  # the previous object is freed first
    detector.detect(image(400, 500, seed))
    found[f"new object {seed}"] = sift._pyramid_cache()
del detector
found["freed"] = sift._pyramid_cache()
held = [sift.SIFT() for _ in range(4)]
for seed, d in enumerate(held):
    d.detect(image(400, 500, seed))
del held, d
found["four freed"] = sift._pyramid_cache()
small = sift.SIFT()
small.detect(image(100, 120, 0))
small_call = large_bytes(small)
found["smaller image"] = sift._pyramid_cache()

errors = []
def work(seed):
    try:
        d = sift.SIFT()
        for i in range(3):
            d.detect(image(400, 500, seed + i))
    except Exception as e:
        errors.append(repr(e))
threads = [threading.Thread(target=work, args=(10 * t,)) for t in range(4)]
for t in threads:
    t.start()
during = []
while any(t.is_alive() for t in threads):
    during.append(sift._pyramid_cache())
for t in threads:
    t.join()
found["threads ended"] = sift._pyramid_cache()
print(json.dumps({"found": found, "during": during, "one_call": one_call, "small_call": small_call,
                  "errors": errors}))
'''


def test_the_cache_is_bounded_by_the_calls():
    result = run_python(BOUNDS, timeout=300)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    found, one_call, small_call = report["found"], report["one_call"], report["small_call"]
    assert report["errors"] == []
    assert found["start"] == [0, 0]
    for name, (kept, bound) in found.items():
        assert kept <= bound, name
    assert all(kept <= bound for kept, bound in report["during"])
    # Idle, the cache may keep one call's pyramids, no more.
    assert found["one call, held"][1] == one_call
    for seed in range(6):
        assert found[f"new object {seed}"][1] == one_call
    # A freed SIFT gives its arrays back to the cache; several freed at once do not grow it.
    assert found["freed"] == [one_call, one_call]
    assert found["four freed"][1] == one_call and found["four freed"][0] > one_call / 2
    # A much smaller image gives back what only the larger ones needed.
    assert small_call <= found["smaller image"][1] < one_call / 10
    # Calls in flight on several threads may keep what they take together (four calls, each block
    # at most a quarter larger than its array), then the last call's.
    assert max(bound for _, bound in report["during"]) <= 4 * one_call * 5 / 4
    assert one_call <= found["threads ended"][1] <= one_call * 5 / 4


AFTER_A_LARGE_CALL = CACHE_CHILD + '''
large = sift.SIFT()
large.detect(image(400, 500, 0))
blocks = sorted(a.nbytes for a in large.gaussian_images + large.dog_images if a.nbytes >= 1 << 20)
del large  # its blocks wait in the cache
small = sift.SIFT()
small.detect(image(*SMALL, 1))
arrays = [a.nbytes for a in small.gaussian_images + small.dog_images if a.nbytes >= 1 << 20]
print(json.dumps({"blocks": blocks, "arrays": arrays, "own": large_bytes(small), "cache": sift._pyramid_cache()}))
'''


@pytest.mark.parametrize("rows, cols", [(64, 64), (100, 100), (125, 200)],
                         ids=["arrays all under the floor", "just under the floor", "between the kept sizes"])
def test_a_small_call_after_a_large_one_keeps_only_its_own(rows, cols):
    result = run_python(f"SMALL = {rows}, {cols}\n" + AFTER_A_LARGE_CALL)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    kept, bound = report["cache"]
    # No kept block is within a quarter of the small call's arrays, but larger ones are there to take.
    assert not [(a, b) for a in report["arrays"] for b in report["blocks"] if a <= b <= a * 5 / 4]
    assert max(report["blocks"]) > 4 * max(report["arrays"], default=0)
    assert bound == report["own"] and kept <= bound


# Objects alive together and objects freed between calls, with sizes that shrink and grow, so that
# calls take blocks that earlier calls (and the same call's earlier arrays) gave back. A block handed
# out twice, or freed while an array holds it, shows at the step where it happens: as two live arrays
# that overlap, a held array whose bytes changed or, when the memory went back to the system, a crash
# of this child.
HANDED_OUT_ONCE = CACHE_CHILD + inspect.getsource(span) + inspect.getsource(pyramids) + '''
held, copies = [], {}  # each held object's pyramids as its last call left them
sizes = [(240, 320), (120, 160), (240, 320), (300, 400), (120, 160), (240, 320), (300, 400)]
for step, (rows, cols) in enumerate(sizes):
    if step % 3 == 2:
        held.pop(0)
    detector = held[-1] if step % 4 == 3 else sift.SIFT()  # now and then, an object's own next call
    detector.detect(image(rows, cols, step))
    if detector not in held:
        held.append(detector)
    live = [a for d in held for a in pyramids(d)]
    overlaps = [(a.shape, b.shape) for i, a in enumerate(live) for b in live[i + 1:]
                if span(a)[0] < span(b)[1] and span(b)[0] < span(a)[1]]
    assert overlaps == [], (step, overlaps)
    for d in held:
        if d is detector:
            copies[id(d)] = [a.tobytes() for a in pyramids(d)]
        else:
            assert [a.tobytes() for a in pyramids(d)] == copies[id(d)], step
    print("step", step, "ok", flush=True)
'''


def test_no_block_is_handed_out_twice():
    result = run_python(HANDED_OUT_ONCE)
    assert result.returncode == 0, result.stdout + result.stderr


# A child forked while a call is in flight: on another thread, which does not live on in the child, or
# on the forking thread itself, whose call ends in the child. Only the forking thread's call may hold
# the child's bound up, and only until it ends. Objects freed during the other thread's call leave
# blocks kept under that call's bound, more than the child's: the child gives them back at once.
FORKED_DURING_A_CALL = CACHE_CHILD + '''
import os, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
inside, release = threading.Event(), threading.Event()

def fork_and_report(detector):
    """In the child: the cache just before and after the fork, and after a small call with `detector`
    freed."""
    before = sift._pyramid_cache()
    child = os.fork()
    if child:
        os.waitpid(child, 0)
        return
    just_forked = before, sift._pyramid_cache()
    if detector is not None:  # the child finishes the forking thread's call first
        return just_forked
    report(just_forked, None)

def report(just_forked, own_call):
    global held
    held_bytes = large_bytes(held)
    del held
    sift.SIFT().detect(image(64, 64, 1))
    print(json.dumps({"before": just_forked[0], "forked": just_forked[1], "held": held_bytes,
                      "own call": own_call, "after": sift._pyramid_cache()}), flush=True)
    os._exit(0)

class Forking(sift.SIFT):
    just_forked = None
    def extreme(self, layer_index):
        if layer_index == 0 and WHERE == "the forking thread":
            type(self).just_forked = fork_and_report(self)
        elif layer_index == 0 and threading.current_thread() is not threading.main_thread():
            inside.set()
            release.wait()
        return sift.SIFT.extreme(self, layer_index)

held = sift.SIFT()
held.detect(image(400, 500, 0))  # freed in the child: with the bound at 0 its blocks are not kept
if WHERE == "another thread":
    freed = [sift.SIFT(), sift.SIFT()]
    for seed, detector in enumerate(freed):
        detector.detect(image(400, 500, 3 + seed))
    other = threading.Thread(target=Forking().detect, args=(image(900, 1000, 2),))  # takes more than both
    other.start()
    inside.wait()
    del freed, detector
    fork_and_report(None)
    release.set()
    other.join()
else:
    detector = Forking()
    detector.detect(image(400, 500, 2))
    if Forking.just_forked is not None:
        report(Forking.just_forked, [sift._pyramid_cache(), large_bytes(detector)])
'''


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
@pytest.mark.parametrize("where", ["another thread", "the forking thread"])
def test_a_forked_child_counts_only_its_own_calls_in_flight(where):
    result = run_python(f"WHERE = {where!r}\n" + FORKED_DURING_A_CALL)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    if where == "another thread":  # the bound the last call to end left, as without the other thread
        assert report["forked"][1] == report["held"]
        assert report["forked"][0] <= report["forked"][1] < report["before"][0]
    else:
        (kept, bound), own = report["own call"]
        assert report["forked"][1] > 0 and bound == own and kept <= bound
    assert report["after"] == [0, 0]
