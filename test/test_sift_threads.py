"""SIFT.detect on several threads: the same bits for every thread count, the count itself, fork and
concurrent Python threads."""
import os
import shutil
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from ordano.image import sift

try:
    import resource
except ImportError:  # not on Windows
    resource = None

# Builds the table of images and turns everything a detection leaves behind into comparable bytes;
# run in this process and in children started with a given OMP_NUM_THREADS.
IMAGES = '''
import warnings
import numpy as np

def photo(rows, cols):
    from matplotlib import cbook
    from PIL import Image
    with Image.open(cbook.get_sample_data("grace_hopper.jpg")) as picture:
        return np.array(picture.convert("L").resize((cols, rows)))

def spoiled(image, seed):
    image = image.astype(np.float32)
    rng = np.random.default_rng(seed)
    for value in (np.nan, np.inf, -np.inf):
        image[rng.integers(0, image.shape[0], 6), rng.integers(0, image.shape[1], 6)] = value
    return image

def images():
    noise = np.random.default_rng(1).uniform(0, 255, (120, 136)).astype(np.float32)
    return {
        "photo": photo(384, 512),
        "noise": noise,
        "constant": np.full((64, 80), 77, np.uint8),
        "non-finite": spoiled(photo(150, 130), 2),
        "odd sizes": photo(97, 131),
        "tall strip": photo(600, 24),
        "wide strip": photo(22, 600),
    }

def canonical(value):
    """Bytes that differ whenever two results differ in a bit, a type or an order."""
    if isinstance(value, dict):
        return [(key, canonical(v)) for key, v in value.items()]
    if isinstance(value, (list, tuple)):
        return [type(value).__name__, [canonical(v) for v in value]]
    array = np.asarray(value)
    return [type(value).__name__, array.dtype.str, array.shape, array.tobytes()]

def outcome(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = canonical(call())
        except Exception as error:
            result = repr(error)
    return result, [(w.category.__name__, str(w.message)) for w in caught]

def everything(image, **settings):
    from ordano.image import sift
    s = sift.SIFT(**settings)
    found = {"detect": outcome(lambda: s.detect(image))}
    found["pyramids"] = canonical([s.gaussian_images, s.dog_images])
    extremes = [s.extreme(layer) for layer in range(len(s.dog_images))]
    found["extreme"] = canonical(extremes)
    found["keypoint"] = outcome(lambda: [s.keypoint(layer, e) for layer, e in enumerate(extremes) if e])
    try:
        records = s.detect(image, return_desc=False)
    except np.linalg.LinAlgError:
        # Its refinement fails, as NumPy's does: the records of the image made finite stand in, read
        # against the pyramids of the image itself.
        records = sift.SIFT(**settings).detect(np.nan_to_num(image, posinf=255, neginf=0), return_desc=False)
    found["desc"] = outcome(lambda: s.desc(records))
    # A record that cannot be read ends the descriptors with its error, after the rows before it.
    found["desc, bad record"] = outcome(lambda: s.desc(records[:len(records) // 2] + [{}] + records))
    return found

def table():
    return {name: everything(image) for name, image in images().items()}
'''
namespace = {}
exec(IMAGES, namespace)

CHILD = IMAGES + '''
import pickle, sys
sys.stdout.buffer.write(pickle.dumps(table()))
'''


def run_child(code, env_changes, affinity=None):
    env = dict(os.environ, PYTHONHASHSEED="0")
    env.pop("OMP_NUM_THREADS", None)
    env.update(env_changes)
    setup = f"import os; os.sched_setaffinity(0, {sorted(affinity)!r})\n" if affinity else ""
    return subprocess.Popen([sys.executable, "-c", setup + textwrap.dedent(code)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finished(child, timeout=300):
    out, err = child.communicate(timeout=timeout)
    assert child.returncode == 0, err.decode()
    return out


@pytest.fixture(scope="module")
def by_thread_count():
    """The table's results per OMP_NUM_THREADS setting (None: the default count), each in a child."""
    import pickle
    counts = ["1", "2", "3", None]
    children = {count: run_child(CHILD, {"OMP_NUM_THREADS": count} if count else {}) for count in counts}
    return {count: pickle.loads(finished(child)) for count, child in children.items()}


@pytest.mark.parametrize("count", ["2", "3", None])
@pytest.mark.parametrize("image", ["photo", "noise", "constant", "non-finite", "odd sizes", "tall strip", "wide strip"])
@pytest.mark.parametrize("stage", ["detect", "pyramids", "extreme", "keypoint", "desc", "desc, bad record"])
def test_threads_give_one_threads_bits(by_thread_count, count, image, stage):
    assert by_thread_count[count][image][stage] == by_thread_count["1"][image][stage]


def test_the_table_has_work_to_share(by_thread_count):
    # Enough records to share among threads must be there to compare: an empty table proves nothing.
    records, _ = by_thread_count["1"]["photo"]["detect"]
    assert len(records[1]) > 300


# How many threads a detection adds to the process: the pool's workers, one fewer than the count.
WORKERS = '''
import os
import numpy as np
from ordano.image import sift
image = np.random.default_rng(0).uniform(0, 255, (512, 512)).astype(np.float32)
before = len(os.listdir("/proc/self/task"))
sift.SIFT().detect(image)
print(len(os.listdir("/proc/self/task")) - before)
'''


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs CPU affinity and two processors")
@pytest.mark.parametrize("processors, omp_num_threads, workers", [
    (1, None, 0),
    (2, None, 1),
    (1, "3", 2),        # the variable rules over the affinity
    (1, "3,1", 2),      # a list of counts, one per nesting level: the first one, as OpenMP reads it
    (2, "1", 0),
    (2, "many", 1),     # not a count: the affinity decides
])
def test_thread_count_follows_affinity_and_omp_num_threads(processors, omp_num_threads, workers):
    affinity = sorted(os.sched_getaffinity(0))[:processors]
    env = {"OMP_NUM_THREADS": omp_num_threads} if omp_num_threads else {}
    assert int(finished(run_child(WORKERS, env, affinity))) == workers


# A detection while new thread stacks (8 MiB at the usual stack limit) cannot be mapped, then another
# after the limit is lifted: the pool must come back to its full size, three workers for four threads.
REGROWTH = '''
import os, resource, time
import numpy as np
from ordano.image import sift
image = np.random.default_rng(0).uniform(0, 255, (96, 96)).astype(np.float32)  # needs about 2.5 MiB

def threads():
    return len(os.listdir("/proc/self/task"))

with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
before = threads()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + (5 << 20), hard))
try:
    sift.SIFT().detect(image)
except MemoryError:
    pass
limited = threads() - before
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
time.sleep(1.5)  # past the interval between attempts to create the missing workers
sift.SIFT().detect(image)
print(limited, threads() - before)
'''


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's shadow memory does not fit under an address space limit")
@pytest.mark.skipif(not os.path.isdir("/proc/self/task") or not hasattr(resource, "RLIMIT_AS"),
                    reason="needs /proc/self/task and RLIMIT_AS")
def test_the_pool_regrows_once_threads_can_be_created_again():
    limited, workers = map(int, finished(run_child(REGROWTH, {"OMP_NUM_THREADS": "4",
                                                              "OPENBLAS_NUM_THREADS": "1"})).split())
    assert limited < 3 and workers == 3



# Orientation histograms of a bin size this small cannot be allocated: every range of the keypoint
# loop throws, and the loop must raise that error whichever thread's range threw it.
RANGE_ERROR = IMAGES + '''
from ordano.image import sift
s = sift.SIFT()
s.detect(photo(256, 256), return_desc=False)
candidates = s.extreme(0)
s.angle_bin_size = 1e-12
outcomes = set()
for _ in range(50):  # which thread's error comes first varies from call to call
    try:
        outcomes.add(repr(s.keypoint(0, candidates)))
    except MemoryError:
        outcomes.add("MemoryError")
print(len(candidates), *sorted(outcomes))
'''


@pytest.mark.parametrize("count", ["1", "4"])
def test_an_error_thrown_in_a_workers_range_is_raised(count):
    candidates, *outcomes = finished(run_child(RANGE_ERROR, {"OMP_NUM_THREADS": count})).decode().split()
    assert int(candidates) > 100 and outcomes == ["MemoryError"]  # many ranges, most of them on the workers


# Preloaded into a child: while the switch is on, operator new fails on every thread but the process's
# main one, which is the one that calls into the module there. Only the workers' ranges then throw.
# The library's other forms of new (arrays, nothrow) call this one, and its deletes free what it gives.
FAILING_OFF_MAIN = r'''
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

static std::atomic<bool> failing{false};

extern "C" void fail_off_main_thread(int on) { failing = on != 0; }

void* operator new(std::size_t size) {
    if (failing && syscall(SYS_gettid) != getpid()) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
'''

WORKER_ERROR = IMAGES + '''
import ctypes
from ordano.image import sift
s = sift.SIFT()
s.detect(photo(512, 512), return_desc=False)
candidates = s.extreme(0)
expected = canonical(s.keypoint(0, candidates))
switch = ctypes.CDLL(None).fail_off_main_thread
raised = wrong = 0
switch(1)
for _ in range(50):  # the caller may now and then take every range before a worker wakes
    try:
        wrong += canonical(s.keypoint(0, candidates)) != expected
    except MemoryError:
        raised += 1
switch(0)
print(raised, wrong)
'''


@pytest.mark.skipif(sys.platform != "linux", reason="needs LD_PRELOAD and gettid")
def test_an_error_thrown_only_in_workers_ranges_is_raised(tmp_path):
    compiler = shutil.which("c++") or shutil.which("g++")
    if not compiler:
        pytest.skip("needs a C++ compiler")
    (tmp_path / "failing.cpp").write_text(FAILING_OFF_MAIN)
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", "failing.cpp", "-o", "libfailing.so"], cwd=tmp_path,
                   check=True)
    # Ahead of any preload already there, such as the sanitizer job's own operator new.
    preload = " ".join(filter(None, [str(tmp_path / "libfailing.so"), os.environ.get("LD_PRELOAD")]))
    raised, wrong = map(int, finished(run_child(WORKER_ERROR, {"OMP_NUM_THREADS": "4",
                                                               "LD_PRELOAD": preload})).split())
    assert wrong == 0 and raised > 0

FORK = IMAGES + '''
import multiprocessing, os, sys
from concurrent.futures import ProcessPoolExecutor
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
from ordano.image import sift
pictures = list(images().values())

def detect(image):
    return outcome(lambda: sift.SIFT().detect(image))

here = [detect(image) for image in pictures]   # the pool's workers run in this process now
with ProcessPoolExecutor(4, mp_context=multiprocessing.get_context("fork")) as pool:
    there = list(pool.map(detect, pictures * 2))
assert there == here * 2
here_again = [detect(image) for image in pictures]
assert here_again == here
# A child that ends as any program does, finalising its interpreter, with a pool of its own.
child = os.fork()
if child == 0:
    assert [detect(image) for image in pictures] == here
    sys.exit(0)
assert os.waitpid(child, 0)[1] == 0
print("done")
'''


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_forked_children_detect_after_threaded_parent():
    assert finished(run_child(FORK, {"OMP_NUM_THREADS": "4"}), timeout=120) == b"done\n"


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")
def test_python_threads_detect_at_once_as_one_by_one():
    canonical, pictures = namespace["canonical"], list(namespace["images"]().values())[:5]

    def records_or_error(image):
        try:
            return canonical(sift.SIFT().detect(image))
        except np.linalg.LinAlgError as error:  # the non-finite image's refinement fails, as NumPy's does
            return repr(error)

    expected = [records_or_error(image) for image in pictures]
    start = threading.Barrier(len(pictures))
    results = [[] for _ in pictures]

    def detect(i):
        start.wait()
        for _ in range(3):
            results[i].append(records_or_error(pictures[i]))

    threads = [threading.Thread(target=detect, args=(i,)) for i in range(len(pictures))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [[e] * 3 for e in expected]


# Processor time the process takes while it sleeps after a threaded detection.
IDLE = '''
import os, time
import numpy as np
from ordano.image import sift
image = np.random.default_rng(0).uniform(0, 255, (512, 512)).astype(np.float32)
sift.SIFT().detect(image)
before = os.times()
time.sleep(0.5)
after = os.times()
print(after.user + after.system - before.user - before.system)
'''


def test_an_idle_pool_takes_no_processor_time():
    # The workers watch for the next loop a moment (1 ms) after each, then sleep: a worker left
    # watching would take the whole half second, three of them 1.5 s.
    out = finished(run_child(IDLE, {"OMP_NUM_THREADS": "4"}))
    assert float(out) < 0.1
