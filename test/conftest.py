"""Helpers the test files share: a grey photograph and a fresh interpreter to run code in."""
import subprocess
import sys
import textwrap

import numpy as np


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
