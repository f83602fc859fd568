"""Timing and sample inputs shared by the benchmark scripts."""
import time


def best_of(f, repeat):
    """The shortest of `repeat` wall-clock runs of f(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return best


def grey_photo(width, height):
    """Matplotlib's sample photograph in grey values 0..255, resized to width x height."""
    import numpy as np
    from matplotlib import cbook
    from PIL import Image

    with Image.open(cbook.get_sample_data("grace_hopper.jpg")) as photo:
        return np.array(photo.convert("L").resize((width, height), Image.BICUBIC))
