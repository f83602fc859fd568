"""The narrower kernel variants, run on this processor too: ORDANO_ISA, read when a module loads, caps
the variant every kernel takes, so the tests that hold the kernels to their references (SciPy's
pyramids bit for bit, the descriptors within their bound, the LCS and least-squares references) also
run, in a subprocess, on the portable code that other processors run and on AVX2 beside AVX-512."""
import os
import pathlib
import subprocess
import sys

import pytest

# Between them these reach every kernel with variants: the blur, the zoom and the orientation
# histogram, the extrema scan, the descriptor samples, the bit-parallel LCS rows, and the sums,
# inversion and QR of the least squares. The matching demonstration adds none and needs OpenCV.
KERNEL_TESTS = ["test_sift_scale_space.py", "test_sift_detect.py", "test_sift_desc.py", "test_fasmel.py",
                "test_linear.py"]


@pytest.mark.parametrize("isa", ["portable", "avx2"])
def test_kernel_tests_pass_on_the_narrower_variants(isa):
    env = dict(os.environ, ORDANO_ISA=isa, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
                          "-k", "not demonstration", *KERNEL_TESTS],
                         cwd=pathlib.Path(__file__).parent, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]
