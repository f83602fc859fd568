"""What the kernel variants buy: the same jobs on the portable code, on AVX2 and on the widest variant
this processor runs, each in children of its own (ORDANO_ISA is read when a module loads), one thread.

    python bench/variants.py
"""
import json
import os
import subprocess
import sys

JOBS = r"""
import json, random, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from timing import best_of, grey_photo
from ordano.image.sift import SIFT
from ordano.language import fasmel
from ordano.regression import linear

r = random.Random(0)
a, b = "".join(r.choices("acgt", k=20000)), "".join(r.choices("acgt", k=20000))
photo = grey_photo(1024, 768)
rng = np.random.default_rng(0)
X = rng.normal(size=(100_000, 20))
y = X @ rng.normal(size=20) + rng.normal(size=100_000)
print(json.dumps({
    "sift `detect`, 1024x768": best_of(lambda: SIFT().detect(photo), 3),
    "fasmel `subseq`, 20,000 x 20,000": best_of(lambda: fasmel.subseq(a, b), 7),
    "linear `ols`, n = 100,000, k = 20": best_of(lambda: linear.ols(X, y), 7),
    "linear `ols`, the same with columns of mean 1000": best_of(lambda: linear.ols(X + 1000.0, y, eps=0.0), 3),
}))
"""


def timings(isa):
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    env.pop("ORDANO_ISA", None)
    if isa:
        env["ORDANO_ISA"] = isa
    here = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-c", JOBS, here], env=env, capture_output=True, text=True, check=True)
    return json.loads(run.stdout)


def main():
    # The children take turns, three rounds, so that a busy spell of the machine hits every column.
    caps = {"portable": "portable", "AVX2": "avx2", "widest": None}
    columns = {name: {} for name in caps}
    for _ in range(3):
        for name, isa in caps.items():
            for job, seconds in timings(isa).items():
                columns[name][job] = min(seconds, columns[name].get(job, seconds))
    print("| job | " + " | ".join(columns) + " |")
    print("|---" * (len(columns) + 1) + "|")
    for job in columns["portable"]:
        print(f"| {job} | " + " | ".join(f"{c[job] * 1e3:.1f} ms" for c in columns.values()) + " |")


if __name__ == "__main__":
    main()
