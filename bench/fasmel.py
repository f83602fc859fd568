"""fasmel beside its peers: subseq vs rapidfuzz, substr vs difflib, prefix vs a += loop (in one run,
and each peer of prefix also in a process of its own).

    python bench/fasmel.py           # every table
    python bench/fasmel.py prefix    # prefix's alone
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


def word(rng):
    """A word of 2 to 12 letters, short ones most often, as in running text."""
    return "".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=min(2 + int(rng.expovariate(0.3)), 12)))


def vocabulary(rng):
    """Some 2,700 different words (3,000 drawn), drawn again and again for the tokens of a text."""
    return sorted({word(rng) for _ in range(3000)})


def made_one_by_one(n, rng):
    """n words each made on its own, as a tokeniser splitting a text makes them: as many str
    objects, spread over the heap, instead of a few thousand read again and again."""
    return [word(rng) for _ in range(n)]


class Word(str):
    pass


def copies(words):
    """Equal words, each a new object: the same text tokenised a second time."""
    return [w.encode().decode() for w in words]


PREFIX_INPUTS = [
    "lists, same objects",
    "lists, distinct equal objects",
    "lists, distinct, some words beyond ASCII",
    "lists, words made one by one, same objects",
    "lists, words made one by one, distinct equal objects",
    "tuples, same objects",
    "tuples, distinct equal objects",
    "iterators over lists",
    "lists, a str subclass's word midway",
    # Each += of a str subclass copies all of res, in the loop as in prefix: quadratic, so fewer tokens.
    "lists of a str subclass, 20,000 tokens",
]


def prefix_inputs(name):
    """A thunk giving the two arguments of one call on the named input."""
    n = 20_000 if name.endswith("20,000 tokens") else 1_000_000
    if "one by one" in name:
        tokens = made_one_by_one(n, random.Random(3))
    else:
        tokens = random.Random(3).choices(vocabulary(random.Random(2)), k=n)
    if name in ("lists, same objects", "lists, words made one by one, same objects"):
        s1, s2 = tokens, list(tokens)
    elif name in ("lists, distinct equal objects", "lists, words made one by one, distinct equal objects"):
        s1, s2 = tokens, copies(tokens)
    elif name == "lists, distinct, some words beyond ASCII":
        s1 = [w if len(w) % 5 else w + "é" for w in tokens]
        s2 = copies(s1)
    elif name == "tuples, same objects":
        s1, s2 = tuple(tokens), tuple(tokens)
    elif name == "tuples, distinct equal objects":
        s1, s2 = tuple(tokens), tuple(copies(tokens))
    elif name == "iterators over lists":
        return lambda: (iter(tokens), iter(tokens))
    elif name == "lists, a str subclass's word midway":
        s1 = tokens[:n // 2] + [Word("midway")] + tokens[n // 2:]
        s2 = list(s1)
    else:
        s1 = [Word(w) for w in tokens]
        s2 = list(s1)
    if "distinct" in name:
        assert not any(x is y for x, y in zip(s1, s2))
    return lambda: (s1, s2)


def prefix_alone(name, peer):
    """The best time of prefix or the loop on the named input, in a process of its own."""
    out = subprocess.run([sys.executable, __file__, "--alone", name, peer],
                         capture_output=True, text=True, check=True).stdout
    return float(out)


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

    prefix_table()

    rows = []
    for name, call in [("fasmel.subseq", "fasmel.subseq(a, b)"), ("rapidfuzz LCSseq.editops", "LCSseq.editops(a, b)")]:
        seconds, megabytes = fresh_process(call, 20000)
        rows.append([name, ms(seconds), f"{megabytes:.1f} MB"])
    table(["first call in a fresh process, 20,000 × 20,000 4-letter", "time", "peak memory above the start"], rows)


def prefix_table():
    rows = []
    for name in PREFIX_INPUTS:
        make = prefix_inputs(name)
        ours = best_of(lambda: fasmel.prefix(*make()), 5)
        peer = best_of(lambda: interpreter_prefix(*make()), 5)
        ours_alone, peer_alone = prefix_alone(name, "prefix"), prefix_alone(name, "loop")
        rows.append([name, ms(ours), ms(peer), f"{peer / ours:.2f}",
                     ms(ours_alone), ms(peer_alone), f"{peer_alone / ours_alone:.2f}"])
    table(["prefix of two sequences of 1,000,000 equal tokens", "prefix", "+= loop", "speed-up",
           "prefix, own process", "+= loop, own process", "speed-up"], rows)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--alone"]:
        make = prefix_inputs(sys.argv[2])
        f = fasmel.prefix if sys.argv[3] == "prefix" else interpreter_prefix
        print(best_of(lambda: f(*make()), 5))
    elif sys.argv[1:2] == ["prefix"]:
        prefix_table()
    else:
        main()
