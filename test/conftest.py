"""Helpers the test files share: a grey photograph, a fresh interpreter to run code in and a Ctrl-C
during a call."""
import signal
import subprocess
import sys
import textwrap
import time
import traceback

import numpy as np
import pytest


def grey_photo(rows=None, cols=None, path=None):
    """The photograph at `path` (by default Matplotlib's sample portrait) as 8-bit grey values,
    resized to rows x cols when they are given: a natural image with texture at every scale."""
    from PIL import Image
    if path is None:
        from matplotlib import cbook
        path = cbook.get_sample_data("grace_hopper.jpg")
    with Image.open(path) as photo:
        grey = photo.convert("L")
        return np.array(grey if rows is None else grey.resize((cols, rows)))


def run_python(code, *args, cwd=None, env=None, timeout=120):
    """Runs `code` (or, when it is None, the interpreter with `args` alone) in a fresh interpreter,
    since a module loads once per process; returns the finished process."""
    command = [sys.executable, *args] + (["-c", textwrap.dedent(code)] if code is not None else [])
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd, env=env, timeout=timeout)


def interrupted(call, after=0.05):
    """Calls call() with a Ctrl-C coming `after` seconds in (None: the call sets the timer below
    itself, where a stage of its own begins); returns the names of the traceback entries of the
    KeyboardInterrupt, innermost last: only those of this function when the interrupt came after the
    call had returned. The system's timer signal stands in for SIGINT, with SIGINT's handler: unlike a
    thread, it needs no GIL to arrive while a call holds that."""
    if not hasattr(signal, "setitimer"):
        pytest.skip("needs signal.setitimer")
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        if after is not None:
            signal.setitimer(signal.ITIMER_REAL, after)
        call()
        time.sleep((after or 0) + 1)  # an interrupt that the call left pending is raised here
    except KeyboardInterrupt as interrupt:
        return [frame.name for frame in traceback.extract_tb(interrupt.__traceback__)]
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    raise AssertionError("no KeyboardInterrupt")
