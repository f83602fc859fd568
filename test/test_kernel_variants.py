"""The narrower kernel variants, run on this processor too: ORDANO_ISA, read when a module loads, caps
the variant every kernel takes, so the tests that hold the kernels to their references (SciPy's
pyramids bit for bit, the descriptors within their bound, the LCS and least-squares references) also
run, in a subprocess, on the portable code that other processors run and on AVX2 beside AVX-512."""
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import run_python

# Between them these reach every kernel with variants: the blur, the zoom and the orientation
# histogram, the extrema scan, the descriptor samples, the bit-parallel LCS rows, and the sums,
# inversion and QR of the least squares. The matching demonstration adds none and needs OpenCV.
KERNEL_TESTS = ["test_sift_scale_space.py", "test_sift_detect.py", "test_sift_non_finite.py", "test_sift_desc.py",
                "test_fasmel.py", "test_linear.py"]
VARIANTS = ["portable", "avx2", "avx512"]  # each runs on the processors of those after it
# The modules that name their variant, `_kernel_isa`, checked in the process that runs their tests.
NAMING = ["ordano.image.sift", "ordano.language.fasmel", "ordano.regression.linear"]

# Asserts that every naming module took `expected`, then runs pytest with the remaining arguments.
CHECKED_RUN = f'''
import importlib, sys
import pytest
expected = sys.argv[1]
for name in {NAMING!r}:
    chosen = importlib.import_module(name)._kernel_isa
    assert chosen == expected, f"{{name}} runs the {{chosen}} kernels, not the {{expected}} ones"
sys.exit(pytest.main(sys.argv[2:]))
'''


def kernel_env(**changes):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("ORDANO_ISA", None)
    env.update(changes)
    return env


def widest_variant():
    """The variant the naming modules take uncapped: the widest this build and processor have."""
    run = run_python(f"import importlib; print(*(importlib.import_module(n)._kernel_isa for n in {NAMING!r}))",
                     env=kernel_env())
    assert run.returncode == 0, run.stderr
    chosen = set(run.stdout.split())
    assert len(chosen) == 1 and chosen <= set(VARIANTS), run.stdout
    return chosen.pop()


@pytest.mark.parametrize("isa", ["portable", "avx2"])
def test_kernel_tests_pass_on_the_narrower_variants(isa):
    expected = VARIANTS[min(VARIANTS.index(isa), VARIANTS.index(widest_variant()))]
    run = subprocess.run([sys.executable, "-c", CHECKED_RUN, expected, "-q", "-x", "-p", "no:cacheprovider",
                          "-k", "not demonstration", *KERNEL_TESTS],
                         cwd=pathlib.Path(__file__).parent, env=kernel_env(ORDANO_ISA=isa), capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]
