"""fasmel beside its peers, in one run: subseq vs rapidfuzz, substr vs difflib, prefix vs a += loop.

    python bench/fasmel.py
"""
import difflib
import os
import random
import subprocess
import sys

from rapidfuzz.distance import LCSseq

from ordano.language import fasmel
from timing import best_of

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test"))
from reference import interpreter_prefix  # noqa: E402


def inputs(kind, n, rng):
    if kind == "ints":
        return rng.choices(range(1000), k=n), rng.choices(range(1000), k=n)
    alphabet = "acgt" if kind == "4-letter" else "abcdefghijklmnopqrstuvwxyz"
    return "".join(rng.choices(alphabet, k=n)), "".join(rng.choices(alphabet, k=n))


def fresh_process(call, n):
    """Peak resident memory (MB above the start) and time of one call on two n-character 4-letter
    strs, made first thing in a fresh process, as a one-off job meets it (pages not yet touched)."""
    # VmHWM, unlike ru_maxrss, is not inherited from this process across exec.
    code = (
        "import random, time\n"
        "from ordano.language import fasmel\n"
        "from rapidfuzz.distance import LCSseq\n"
        "def hwm():\n"
        "    return next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM'))\n"
        f"r = random.Random(1); a = ''.join(r.choices('acgt', k={n})); b = ''.join(r.choices('acgt', k={n}))\n"
        "base = hwm()\n"
        "start = time.perf_counter()\n"
        f"{call}\n"
        "print(time.perf_counter() - start, hwm() - base)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), int(out[1]) / 1024


def table(header, rows):
    widths = [max(len(str(c)) for c in column) for column in zip(header, *rows)]
    for row in [header] + rows:
        print(" | ".join(str(c).rjust(w) for c, w in zip(row, widths)))
    print()


def ms(seconds):
    return f"{seconds * 1e3:.2f} ms" if seconds < 0.1 else f"{seconds * 1e3:.0f} ms"


def main():
    rng = random.Random(0)
    subseq_rows, substr_rows = [], []
    for n in (5000, 20000):
        for kind in ("4-letter", "26-letter", "ints"):
            a, b = inputs(kind, n, rng)
            ours = best_of(lambda: fasmel.subseq(a, b), 7)
            peer = best_of(lambda: LCSseq.editops(a, b), 7)
            subseq_rows.append([n, kind, ms(ours), ms(peer), f"{ours / peer:.2f}"])
            ours = best_of(lambda: fasmel.substr(a, b), 7)
            peer = best_of(lambda: difflib.SequenceMatcher(None, a, b, autojunk=False)
                           .find_longest_match(0, n, 0, n), 1)
            substr_rows.append([n, kind, ms(ours), ms(peer), f"{peer / ours:.0f}" if peer > 10 * ours
                                else f"{peer / ours:.2f}"])
    table(["n", "input", "subseq", "rapidfuzz LCSseq.editops", "time ratio"], subseq_rows)
    table(["n", "input", "substr", "difflib find_longest_match", "speed-up"], substr_rows)

    s1, s2 = ["ab"] * 1_000_000, ["ab"] * 1_000_000
    ours = best_of(lambda: fasmel.prefix(s1, s2), 5)
    peer = best_of(lambda: interpreter_prefix(s1, s2), 5)
    table(["input", "prefix", "interpreter's += loop", "time ratio"],
          [["['ab'] * 1,000,000", ms(ours), ms(peer), f"{ours / peer:.2f}"]])

    rows = []
    for name, call in [("fasmel.subseq", "fasmel.subseq(a, b)"), ("rapidfuzz LCSseq.editops", "LCSseq.editops(a, b)")]:
        seconds, megabytes = fresh_process(call, 20000)
        rows.append([name, ms(seconds), f"{megabytes:.1f} MB"])
    table(["first call in a fresh process, 20,000 × 20,000 4-letter", "time", "peak memory above the start"], rows)


if __name__ == "__main__":
    main()
