"""Timings of fasmel's subseq and substr beside a pure-Python DP, difflib and rapidfuzz.

    python bench/fasmel.py
"""
import difflib
import random
import subprocess
import sys

from ordano.language import fasmel
from timing import best_of

try:
    from rapidfuzz.distance import LCSseq
except ImportError:
    LCSseq = None


def python_subseq(s1, s2):
    m = [[0] * (len(s2) + 1) for _ in range(len(s1) + 1)]
    d = [[None] * (len(s2) + 1) for _ in range(len(s1) + 1)]
    for p1 in range(len(s1)):
        for p2 in range(len(s2)):
            if s1[p1] == s2[p2]:
                m[p1 + 1][p2 + 1] = m[p1][p2] + 1
                d[p1 + 1][p2 + 1] = "ok"
            elif m[p1 + 1][p2] > m[p1][p2 + 1]:
                m[p1 + 1][p2 + 1] = m[p1 + 1][p2]
                d[p1 + 1][p2 + 1] = "left"
            else:
                m[p1 + 1][p2 + 1] = m[p1][p2 + 1]
                d[p1 + 1][p2 + 1] = "up"
    return m[len(s1)][len(s2)]


def peak_memory_mb(n):
    """Peak resident memory of a fresh process running subseq on two n-character strings."""
    # VmHWM, unlike ru_maxrss, is not inherited from this process across exec.
    code = (
        "import random\n"
        "from ordano.language import fasmel\n"
        "def hwm():\n"
        "    return next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM'))\n"
        f"r = random.Random(1); a = ''.join(r.choices('acgt', k={n})); b = ''.join(r.choices('acgt', k={n}))\n"
        "base = hwm()\n"
        "fasmel.subseq(a, b)\n"
        "print(hwm(), base)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]) / 1024, (int(out[0]) - int(out[1])) / 1024


def main():
    rng = random.Random(0)
    rows = []
    for n in (1000, 2000, 5000, 20000):
        a = "".join(rng.choices("acgt", k=n))
        b = "".join(rng.choices("acgt", k=n))
        ints_a, ints_b = [ord(c) for c in a], [ord(c) for c in b]
        repeat = 3 if n <= 5000 else 1
        row = {"n": n,
               "subseq str": best_of(lambda: fasmel.subseq(a, b), repeat),
               "subseq ints": best_of(lambda: fasmel.subseq(ints_a, ints_b), repeat),
               "substr str": best_of(lambda: fasmel.substr(a, b), repeat),
               "substr ints": best_of(lambda: fasmel.substr(ints_a, ints_b), repeat),
               "python DP": best_of(lambda: python_subseq(a, b), 1) if n <= 2000 else None,
               "difflib match": best_of(lambda: difflib.SequenceMatcher(None, a, b, autojunk=False)
                                        .find_longest_match(0, n, 0, n), 1),
               "rapidfuzz LCS": best_of(lambda: LCSseq.similarity(a, b), repeat) if LCSseq else None}
        rows.append(row)
    columns = list(rows[0])
    print(" | ".join(f"{c:>13}" for c in columns))
    for row in rows:
        cells = [f"{row['n']:>13}"] + [f"{'-':>13}" if row[c] is None else f"{row[c] * 1e3:>10.1f} ms"
                                       for c in columns[1:]]
        print(" | ".join(cells))
    at_2k = next(r for r in rows if r["n"] == 2000)
    print(f"\nsubseq speed-up over the pure-Python DP at 2k: {at_2k['python DP'] / at_2k['subseq str']:.0f}x")
    peak, added = peak_memory_mb(20000)
    print(f"subseq on two 20,000-character strings: peak RSS {peak:.0f} MB ({added:.0f} MB above the start)")


if __name__ == "__main__":
    main()
