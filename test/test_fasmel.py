"""Behaviour of ordano.language.fasmel, checked against a plain-Python statement of its tables."""
import collections
import math
import random
import sys

import numpy as np
import pytest

from conftest import interrupted
from ordano.language import fasmel
from reference import interpreter_prefix


# --- reference: the dynamic programs written out over full tables ------------------------------

def reference_subseq(s1, s2):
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
    s = []
    p1, p2 = len(s1), len(s2)
    while m[p1][p2]:
        c = d[p1][p2]
        if c == "ok":
            s.append(s1[p1 - 1])
            p1 -= 1
            p2 -= 1
        if c == "left":
            p2 -= 1
        if c == "up":
            p1 -= 1
    s.reverse()
    return s


def reference_substr(s1, s2):
    m = [[0] * (len(s2) + 1) for _ in range(len(s1) + 1)]
    mmax = p = 0
    for i in range(len(s1)):
        for j in range(len(s2)):
            if s1[i] == s2[j]:
                m[i + 1][j + 1] = m[i][j] + 1
                if m[i + 1][j + 1] > mmax:
                    mmax = m[i + 1][j + 1]
                    p = i + 1
    return s1[p - mmax:p], p - mmax, mmax


def reference_substrs(s1, s2, min_span=1):
    work, res = [s1], []
    while work:
        ss = work.pop()
        if len(ss) == 0:
            continue
        s, start, length = reference_substr(ss, s2)
        if length < min_span:
            continue
        work.append(ss[:start])
        work.append(ss[start + length:])
        res.append(s)
    return res


def codes(s):
    """The elements as numbers that are equal exactly when the elements are (strs and ints)."""
    if isinstance(s, str):
        return np.frombuffer(s.encode("utf-32-le"), dtype=np.uint32).astype(np.int64)
    return np.array(s, dtype=np.int64)


def reference_subseq_long(s1, s2):
    """reference_subseq with the length table filled a row at a time: a cell is the greatest of the
    diagonal cell plus the equality, the cell above, and the cells to its left."""
    c1, c2 = codes(s1), codes(s2)
    m = np.zeros((len(s1) + 1, len(s2) + 1), dtype=np.int32)
    for i in range(len(s1)):
        m[i + 1, 1:] = np.maximum.accumulate(np.maximum(m[i, 1:], m[i, :-1] + (c2 == c1[i])))
    s = []
    p1, p2 = len(s1), len(s2)
    while m[p1, p2]:
        if s1[p1 - 1] == s2[p2 - 1]:
            s.append(s1[p1 - 1])
            p1 -= 1
            p2 -= 1
        elif m[p1, p2 - 1] > m[p1 - 1, p2]:
            p2 -= 1
        else:
            p1 -= 1
    s.reverse()
    return s


def reference_substr_long(s1, s2):
    """reference_substr with the run table filled a row at a time."""
    c1, c2 = codes(s1), codes(s2)
    row = np.zeros(len(s2) + 1, dtype=np.int32)
    mmax = p = 0
    for i in range(len(s1)):
        row[1:] = (row[:-1] + 1) * (c2 == c1[i])
        if row.max() > mmax:
            mmax = int(row.max())
            p = i + 1
    return s1[p - mmax:p], p - mmax, mmax


# --- documented examples -----------------------------------------------------------------------

@pytest.mark.parametrize("call, expected", [
    (lambda: fasmel.subseq("", "abc"), []),
    (lambda: fasmel.subseq("abc", ""), []),
    (lambda: fasmel.subseq("abc", "xyz"), []),
    (lambda: fasmel.subseq("ab", "ba"), ["a"]),
    (lambda: fasmel.subseq("ABCBDAB", "BDCABA"), ["B", "C", "B", "A"]),
    (lambda: fasmel.subseq([1, 2, 3, 4], [2.0, 4.0]), [2, 4]),
    (lambda: fasmel.subseq("abc", "abc"), ["a", "b", "c"]),
    (lambda: fasmel.substr("xabcyabcz", "abc"), ("abc", 1, 3)),
    (lambda: fasmel.substr("abXcd", "cdab"), ("ab", 0, 2)),
    (lambda: fasmel.substr("abcde", "xyz"), ("", 0, 0)),
    (lambda: fasmel.substr("", "xyz"), ("", 0, 0)),
    (lambda: fasmel.substr([1, 2], []), ([], 0, 0)),
    (lambda: fasmel.substr([1, 2, 3], [2, 3]), ([2, 3], 1, 2)),
    (lambda: fasmel.substr((1, 2, 3), [2, 3]), ((2, 3), 1, 2)),
    (lambda: fasmel.substrs("ab+cde+fg", "fgcdeab"), ["cde", "fg", "ab"]),
    (lambda: fasmel.substrs("abcXdeYabc", "abcde", 2), ["abc", "abc", "de"]),
    (lambda: fasmel.substrs("abc-abc", "abc"), ["abc", "abc"]),
    (lambda: fasmel.substrs("", "abc"), []),
    (lambda: fasmel.substrs("abc", ""), []),
    (lambda: fasmel.substrs("abcXab", "abcab", 4), []),
    (lambda: fasmel.prefix("abcd", "abxd"), "ab"),
    (lambda: fasmel.prefix("x", "y"), ""),
    (lambda: fasmel.prefix("", "abc"), ""),
    (lambda: fasmel.prefix("abc", ""), ""),
    (lambda: fasmel.prefix(["ab", "c", "d"], ["ab", "c", "e"]), "abc"),
    (lambda: fasmel.prefix([1, 2], [3, 2]), ""),
    (lambda: fasmel.prefix(iter("abc"), "abd"), "ab"),
])
def test_documented_examples(call, expected):
    result = call()
    assert result == expected
    assert type(result) is type(expected)


def test_subseq_takes_elements_from_the_first_sequence():
    a, b = [1000, 2000], [1000.0, 2000.0]
    result = fasmel.subseq(a, b)
    assert all(x is y for x, y in zip(result, a))


# --- agreement with the reference on random inputs ---------------------------------------------

class Loose:
    """An element with its own ==, which forces the pairwise comparison path."""

    def __init__(self, v):
        self.v = v

    def __eq__(self, other):
        return self.v % 3 == getattr(other, "v", other) % 3

    __hash__ = None


def random_sequences(rng):
    n1, n2 = rng.randint(0, 30), rng.randint(0, 30)
    kind = rng.choice(["str", "ints", "mixed", "tuples", "objects"])
    if kind == "str":
        alphabet = rng.choice(["ab", "abcd", "aé中😀"])
        return "".join(rng.choices(alphabet, k=n1)), "".join(rng.choices(alphabet, k=n2))
    if kind == "ints":
        return rng.choices(range(4), k=n1), rng.choices(range(4), k=n2)
    if kind == "mixed":
        pool = [0, 1, 1.0, True, False, 0.0, -0.0, "1", b"1", None, 2**70, float(2**70)]
        return rng.choices(pool, k=n1), rng.choices(pool, k=n2)
    if kind == "tuples":
        pool = [(1, "a"), (1.0, "a"), (2,), (), ((1,), None)]
        return tuple(rng.choices(pool, k=n1)), rng.choices(pool, k=n2)
    return [Loose(rng.randrange(6)) for _ in range(n1)], rng.choices(range(6), k=n2)


@pytest.mark.parametrize("seed", range(300))
def test_agrees_with_reference(seed):
    rng = random.Random(seed)
    s1, s2 = random_sequences(rng)
    assert fasmel.subseq(s1, s2) == reference_subseq(s1, s2)
    assert fasmel.substr(s1, s2) == reference_substr(s1, s2)
    span = rng.randint(1, 3)
    assert fasmel.substrs(s1, s2, span) == reference_substrs(s1, s2, span)


def random_pair(rng, alphabet, n1, n2):
    """Two random sequences over the alphabet: strs for a str alphabet, lists otherwise."""
    if isinstance(alphabet, str):
        return "".join(rng.choices(alphabet, k=n1)), "".join(rng.choices(alphabet, k=n2))
    return rng.choices(alphabet, k=n1), rng.choices(alphabet, k=n2)


@pytest.mark.parametrize("alphabet, n1, n2", [
    ("acgt", 300, 257),   # several words per row, carries and borrows across words
    ("ab", 64, 129),      # row lengths at word boundaries
    ("ab", 129, 64),
    (range(50), 200, 190),  # many distinct symbols, through ids
])
def test_long_inputs_agree_with_reference(alphabet, n1, n2):
    s1, s2 = random_pair(random.Random(n1 * 1000 + n2), alphabet, n1, n2)
    assert fasmel.subseq(s1, s2) == reference_subseq(s1, s2)
    assert fasmel.substr(s1, s2) == reference_substr(s1, s2)


def test_long_references_restate_the_plain_ones():
    rng = random.Random(7)
    for _ in range(40):
        s1 = "".join(rng.choices("ab😀", k=rng.randint(0, 40)))
        s2 = "".join(rng.choices("ab😀", k=rng.randint(0, 40)))
        assert reference_subseq_long(s1, s2) == reference_subseq(s1, s2)
        assert reference_substr_long(s1, s2) == reference_substr(s1, s2)


@pytest.mark.parametrize("s1, s2", [
    # A carry that must pass a whole word of columns holding no symbol of s1.
    pytest.param("a", "a" + "x" * 127 + "a", id="a-word-between"),
    pytest.param("ab", "a" + "x" * 127 + "b", id="ab-word-between"),
    pytest.param("aa", "a" + "x" * 200 + "a" + "x" * 60, id="aa-words-between"),
    # The same across vectors and groups of 64 words.
    pytest.param("a", "a" + "x" * 2000 + "a", id="a-vectors-between"),
    pytest.param("ab", "a" + "x" * 4200 + "b", id="ab-group-between"),
    pytest.param("ba" * 40, "a" + "x" * 4094 + "b" + "y" * 300 + "a", id="ba-group-between"),
])
@pytest.mark.parametrize("swap", [False, True])
def test_subseq_carries_across_words_without_matches(s1, s2, swap):
    if swap:
        s1, s2 = s2, s1
    assert fasmel.subseq(s1, s2) == reference_subseq_long(s1, s2)


@pytest.mark.parametrize("alphabet, n1, n2", [
    ("acgt", 700, 5000),        # many blocks of kept rows, vectors over two groups of 64 words
    ("acgt", 5000, 700),
    ("abcdefghijklmnopqrstuvwxyz", 300, 4100),
    ("a😀", 130, 1100),         # non-BMP code points, rows just past the vector threshold
    (range(3000), 400, 4096),   # many symbols, many absent from the other sequence
])
def test_long_subsequences_agree_with_reference(alphabet, n1, n2):
    s1, s2 = random_pair(random.Random(n1 * 7 + n2), alphabet, n1, n2)
    assert fasmel.subseq(s1, s2) == reference_subseq_long(s1, s2)


def is_subsequence(part, whole):
    rest = iter(whole)
    return all(any(x == y for y in rest) for x in part)


@pytest.mark.parametrize("alphabet, n1, n2", [
    ("acgt", 20000, 19000),
    ("abcdefghijklmnopqrstuvwxyz", 20000, 19000),
    ("acgt", 60000, 50000),  # rows in several pieces, between which the search looks for Ctrl-C
])
def test_subseq_at_scale_has_rapidfuzz_length(alphabet, n1, n2):
    LCSseq = pytest.importorskip("rapidfuzz.distance").LCSseq
    rng = random.Random(len(alphabet))
    s1, s2 = "".join(rng.choices(alphabet, k=n1)), "".join(rng.choices(alphabet, k=n2))
    result = fasmel.subseq(s1, s2)
    assert len(result) == LCSseq.similarity(s1, s2)
    assert is_subsequence(result, s1) and is_subsequence(result, s2)


def run_inputs(rng):
    """Two sequences for substr: alphabets of 1 to 26 letters, non-BMP strs or ints, lengths on both
    sides of where the search changes method, and common runs planted at the very start and end."""
    kind = rng.choice(["a", "ab", "acgt", "abcdefghijklmnopqrstuvwxyz", "a😀😁𝔸", "ints", "wide ints"])
    sizes = [rng.choice([0, 1, rng.randint(2, 63), rng.randint(64, 400)]) for _ in range(2)]
    if kind == "ints":
        s1, s2 = (rng.choices(range(-3, 5), k=n) for n in sizes)
    elif kind == "wide ints":  # farther apart than 2^32
        s1, s2 = (rng.choices([-2**40, 0, 1, 2**32, 2**40], k=n) for n in sizes)
    else:
        s1, s2 = ("".join(rng.choices(kind, k=n)) for n in sizes)
    if s1 and s2 and rng.random() < 0.5:
        length = rng.randint(1, min(len(s1), len(s2)))
        start = rng.randrange(len(s2) - length + 1)
        run = s2[start:start + length]
        s1 = run + s1[length:] if rng.random() < 0.5 else s1[:len(s1) - length] + run
    if s1 and s2 and rng.random() < 0.3:
        length = rng.randint(1, min(len(s1), len(s2)))
        s2 = s2[:len(s2) - length] + s1[:length] if rng.random() < 0.5 else s1[-length:] + s2[length:]
    return s1, s2


@pytest.mark.parametrize("seed", range(150))
def test_substr_agrees_with_reference_in_both_orders(seed):
    s1, s2 = run_inputs(random.Random(seed))
    assert fasmel.substr(s1, s2) == reference_substr_long(s1, s2)
    assert fasmel.substr(s2, s1) == reference_substr_long(s2, s1)


@pytest.mark.parametrize("s1, s2, expected", [
    pytest.param("a" * 200, "a" * 150, ("a" * 150, 0, 150), id="one-letter"),
    pytest.param("x" * 100 + "abc" * 30, "abc" * 30, ("abc" * 30, 100, 90), id="run-at-the-end"),
    pytest.param("abc" * 30 + "x" * 100, "y" * 80 + "abc" * 30, ("abc" * 30, 0, 90), id="run-at-the-start"),
    pytest.param("ab" * 50 + "ba" * 50, "ba" * 50 + "ab" * 50, ("ab" * 50, 0, 100), id="tie-first-in-s1"),
    # "ab" follows "x" first, then "y": the first of its two places in s1 is the one reported.
    pytest.param("xab" + "-" * 70 + "yab", "ab" + "q" * 200, ("ab", 1, 2), id="first-of-two-contexts"),
    pytest.param("q" * 70, "r" * 70, ("", 0, 0), id="nothing-common"),
    pytest.param("", "a" * 100, ("", 0, 0), id="empty"),
    pytest.param("😀" * 70 + "a", "a" + "😀" * 65, ("😀" * 65, 0, 65), id="non-BMP"),
    pytest.param([0, 2**32] * 40, [2**32] * 70, ([2**32], 1, 1), id="ints-equal-modulo-2^32"),
    pytest.param([-1, 2**32 - 2] * 40, [2**32 - 2] * 70, ([2**32 - 2], 1, 1), id="ints-2^32-1-apart"),
    # The automaton reads 2^17 elements between looks for Ctrl-C: a run across that boundary, read from
    # either sequence.
    pytest.param("a" * (2**17 - 50) + "b" * 100 + "a" * 50, "c" * 70 + "b" * 100, ("b" * 100, 2**17 - 50, 100),
                 id="run-across-pieces-of-s1"),
    pytest.param("c" * 70 + "b" * 100, "a" * (2**17 - 50) + "b" * 100 + "a" * 50, ("b" * 100, 70, 100),
                 id="run-across-pieces-of-s2"),
])
def test_substr_long_runs(s1, s2, expected):
    assert fasmel.substr(s1, s2) == expected


def test_substrs_over_long_pieces_agrees_with_reference():
    rng = random.Random(11)
    s2 = "".join(rng.choices("acgt", k=600))
    s1 = "".join(s2[i:i + 80] + "x" * rng.randint(0, 3) for i in range(0, 600, 70))
    assert fasmel.substrs(s1, s2, 5) == reference_substrs(s1, s2, 5)


def test_nan_equals_nothing_not_even_itself():
    nan = float("nan")
    assert fasmel.subseq([nan, 1], [nan, 1]) == [1]
    assert fasmel.substr([nan], [nan]) == ([], 0, 0)
    # A tuple compares its items by identity first, so the same NaN inside a tuple matches.
    t = (nan,)
    assert fasmel.subseq([t], [(nan,)]) == [t]
    assert fasmel.subseq([(float("nan"),)], [(float("nan"),)]) == []


def test_sequences_without_slicing_or_with_plain_subscripts():
    class Indexed:
        def __init__(self, data):
            self.data = data

        def __len__(self):
            return len(self.data)

        def __getitem__(self, i):
            return self.data[i]

    assert fasmel.subseq(Indexed("abcd"), "xbd") == ["b", "d"]
    assert fasmel.substr(Indexed("abcd"), "bc") == ("bc", 1, 2)


class UnreadableItems:
    """Has a length and slices, but no element can be read."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if isinstance(i, int):
            raise KeyError(i)
        return []


def outcome(call):
    try:
        return call()
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("function, reference, args", [
    (fasmel.subseq, reference_subseq, (UnreadableItems(), [])),
    (fasmel.subseq, reference_subseq, ([], UnreadableItems())),
    (fasmel.substr, reference_substr, ([], UnreadableItems())),
    (fasmel.substr, reference_substr, (UnreadableItems(), "")),
    (fasmel.substrs, reference_substrs, (UnreadableItems(), [])),
    (fasmel.subseq, reference_subseq, (UnreadableItems(), 3.5)),
    (fasmel.substr, reference_substr, (UnreadableItems(), 3.5)),
], ids=["subseq-s2-empty", "subseq-s1-empty", "substr-s1-empty", "substr-s2-empty", "substrs-s2-empty",
        "subseq-s2-without-len", "substr-s2-without-len"])
def test_both_lengths_are_taken_before_any_element(function, reference, args):
    # Where either side is empty no element is read; a side without a length fails before any is.
    expected = outcome(lambda: reference(*args))
    assert expected != (KeyError, "0")
    assert outcome(lambda: function(*args)) == expected


class Backwards(list):
    """A list whose iterator gives its items last first: iterating it and indexing it disagree."""

    def __iter__(self):
        return reversed(self)


class BackwardsTuple(tuple):
    def __iter__(self):
        return reversed(self)


class Shouting(list):
    """A list whose integer subscripts give its items upper-cased; its slices are the base's."""

    def __getitem__(self, i):
        item = list.__getitem__(self, i)
        return item if isinstance(i, slice) else item.upper()


@pytest.mark.parametrize("function, reference", [
    (fasmel.subseq, reference_subseq),
    (fasmel.substr, reference_substr),
    (fasmel.substrs, reference_substrs),
], ids=["subseq", "substr", "substrs"])
@pytest.mark.parametrize("subclass", [Backwards, BackwardsTuple, Shouting])
@pytest.mark.parametrize("side", [0, 1], ids=["s1", "s2"])
def test_subclasses_of_list_and_tuple_are_read_by_index(function, reference, subclass, side):
    args = [list("bBaaaA"), list("BaA")]
    args[side] = subclass(args[side])
    expected = reference(*args)
    # The fixture tells the two readings apart: the elements as iteration gives them differ.
    assert expected != reference(*[list(a) for a in args])
    assert function(*args) == expected


# --- failures ------------------------------------------------------------------------------------

class Boom(Exception):
    pass


class RaisingEq:
    def __eq__(self, other):
        raise Boom

    __hash__ = None


class RaisingTruth:
    def __bool__(self):
        raise Boom


class FalsyResult:
    def __eq__(self, other):
        return RaisingTruth()

    __hash__ = None


def entries(excinfo):
    return [entry.frame.code.name for entry in excinfo.traceback]


@pytest.mark.parametrize("name", ["subseq", "substr", "substrs", "prefix"])
@pytest.mark.parametrize("element", [RaisingEq, FalsyResult])
def test_errors_of_element_comparison_propagate_with_an_entry(name, element):
    with pytest.raises(Boom) as excinfo:
        getattr(fasmel, name)([element()], [1])
    assert f"ordano.language.fasmel.{name}" in entries(excinfo)
    if name == "substrs":
        assert "ordano.language.fasmel.substr" in entries(excinfo)


def test_unsliceable_first_sequence():
    with pytest.raises(TypeError, match=r"^'collections.deque' object is unsliceable$"):
        fasmel.substr(collections.deque("abc"), "bc")


def test_prefix_adds_elements_to_a_str():
    with pytest.raises(TypeError, match="can only concatenate str"):
        fasmel.prefix([1, 2], [1, 3])


class Plain(str):
    pass


class Appending(str):
    """A str whose right-hand + has its own result, an int for "q"."""

    def __radd__(self, other):
        return 7 if self == "q" else str.__add__(other, self) + "!"


EQ_CALLS = []


class Watched(str):
    """A str whose == is recorded in EQ_CALLS, after running its action (on the sequences walked)."""

    def __new__(cls, value, action=lambda: None):
        self = super().__new__(cls, value)
        self.action = action
        return self

    def __eq__(self, other):
        EQ_CALLS.append(str(self))
        self.action()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def copied(elements):
    """Equal strs, each its own object (one-character ones aside, which the interpreter shares)."""
    return [e.encode().decode() if type(e) is str else e for e in elements]


# The bytes just before a short word's text are its header's last: those of its own, not the result's.
@pytest.mark.parametrize("words", [
    ["", "ab", "c" * 20],  # the 16 before '': its state (interned), and from CPython 3.12 on its hash
    ["ab", "c" * 20],      # the 14 before 'ab': from 3.12 on its state and most of its hash
])
def test_prefix_result_is_hashed_and_interned_as_a_fresh_str(words):
    # Interned and hashed words, whose headers say so; checked before the result is freed.
    words = [sys.intern(w) for w in words]
    for w in words:
        hash(w)
    canonical = sys.intern("".join(words))
    result = fasmel.prefix(words, copied(words))
    assert result == canonical and result is not canonical
    assert hash(result) == hash("".join(words))
    assert sys.intern(result) is canonical


# Words of lengths on both sides of 16 bytes, in every kind of str.
WORDS = [w * k for w, k in zip(random.Random(4).choices(["ab", "c", "é", "xyz", "中", "😀", "q"], k=200),
                                  random.Random(5).choices([1, 2, 3, 5, 8, 16, 17, 40], k=200))]
ASCII_WORDS = [w for w in WORDS if w.isascii()]


def same(elements):
    return elements, list(elements)


def shrunk_by_eq(shrink):
    """A Watched element in s1 whose == shrinks s1 or s2 (given both) before it answers."""
    s1, s2 = ASCII_WORDS[:9] + ["c", "d", "e"], ASCII_WORDS[:9] + ["c", "d", "e"]
    s1[9] = Watched("c", lambda: shrink(s1, s2))
    return s1, s2


@pytest.mark.parametrize("pair", [
    lambda: same(["ab", "c", "é", "中", "😀", "", "d"]),     # every kind of str, widening as it goes
    lambda: same(["😀", "a", "é"]),
    lambda: same(["x" * 1000] * 50 + ["y"]),
    lambda: same([Plain("s"), "ab", Plain("t"), "c"]),
    lambda: same(["ab", Appending("r"), "c", Appending("r")]),
    lambda: same(["ab", Appending("q"), "c"]),               # an int += "c": the interpreter's TypeError
    lambda: same(["ab", 1]),
    lambda: same(WORDS),
    lambda: same(ASCII_WORDS),
    lambda: (WORDS, copied(WORDS)),
    lambda: (tuple(WORDS), tuple(copied(WORDS))),
    lambda: (WORDS, tuple(copied(WORDS))),
    lambda: (tuple(ASCII_WORDS), copied(ASCII_WORDS)),
    lambda: (ASCII_WORDS + ["é"] + ASCII_WORDS, copied(ASCII_WORDS + ["é"] + ASCII_WORDS)),  # one wider
    lambda: (["", "ab", "", "", "c" * 20, ""], copied(["", "ab", "", "", "c" * 20, ""])),
    lambda: (["", ""], ["", "", ""]),
    lambda: (["x"] + WORDS, ["y"] + WORDS),                  # unequal first
    lambda: (WORDS[:99] + ["xyz"] + WORDS, WORDS[:99] + ["xyw"] + WORDS),
    lambda: (WORDS + ["a" * 40 + "b"], copied(WORDS) + ["a" * 40 + "c"]),  # unequal in the last character
    lambda: (WORDS + ["abc"], WORDS + ["abĀ"]),              # equal lengths, other kinds
    lambda: (WORDS + ["abĀ"], WORDS + ["abc"]),
    lambda: (WORDS + ["abc"], WORDS + ["ab😀"]),
    lambda: (WORDS + ["ab😀"], WORDS + ["abĀ"]),
    lambda: (WORDS + ["é\x00"], WORDS + ["éĀ"]),            # the same first two bytes
    lambda: (WORDS[:50], WORDS),                             # one shorter
    lambda: (WORDS, WORDS[:50]),
    lambda: (WORDS + [1, "x"], WORDS + [1, "x"]),            # the TypeError of str + int
    lambda: (WORDS + [1], WORDS + [1.0]),
    lambda: (WORDS + ["c"], WORDS + [1]),
    lambda: (WORDS + [b"c"], WORDS + ["c"]),
    lambda: same(ASCII_WORDS[:9] + [Watched("c"), "d", Watched("e"), "f"]),
    lambda: (ASCII_WORDS[:9] + ["c", "d"], ASCII_WORDS[:9] + [Watched("c"), "d"]),
    lambda: (ASCII_WORDS[:9] + [Watched("c"), "d"], ASCII_WORDS[:9] + [Watched("x"), "d"]),
    lambda: shrunk_by_eq(lambda s1, s2: s1.clear()),
    lambda: shrunk_by_eq(lambda s1, s2: s2.__delitem__(slice(10, None))),
    lambda: shrunk_by_eq(lambda s1, s2: s1.__delitem__(slice(5, None))),
    lambda: shrunk_by_eq(lambda s1, s2: (s1.extend("zz"), s2.append("z"))),
    lambda: (Backwards(["a", "b", "c"]), ["c", "b", "x"]),  # subclasses of list and tuple: by their iterators
    lambda: (("c", "b", "x"), BackwardsTuple(("a", "b", "c"))),
    lambda: (Backwards(WORDS), WORDS[::-1] + ["x"]),
    lambda: (BackwardsTuple(copied(WORDS)), BackwardsTuple(WORDS)),
])
def test_prefix_grows_as_the_interpreter_adds(pair):
    def outcome(f):
        EQ_CALLS.clear()
        try:
            result = f(*pair())
        except TypeError as e:
            result = TypeError, str(e)
        return result, list(EQ_CALLS)

    (result, calls), (expected, expected_calls) = outcome(fasmel.prefix), outcome(interpreter_prefix)
    assert result == expected and type(result) is type(expected)
    assert calls == expected_calls
    if isinstance(expected, str):
        assert sys.getsizeof(result) == sys.getsizeof(expected)  # the same compact kind


@pytest.mark.parametrize("pair", [
    lambda e: ([e], [e]),
    lambda e: (["", e, ""], ["", e, ""]),
    lambda e: (("", e), ["", e.encode().decode(), "x"]),
    lambda e: ([e, "", "q"], ("".join(e), "", "r")),
    lambda e: ([e, 1], (e, 2)),
])
def test_prefix_of_one_nonempty_str_is_that_str(pair):
    element = "".join(["a", "b"])
    assert fasmel.prefix(*pair(element)) is element


@pytest.mark.parametrize("swap", [False, True])
@pytest.mark.parametrize("s1, s2", [
    ("abcd", "abcĀx"),
    ("abcd", "abc😀x"),
    ("abcĀd", "abcĀ😀"),
    ("abcé", "abcĀ"),
    ("abc", "abc😀"),
])
def test_prefix_of_strs_of_different_widths(s1, s2, swap):
    if swap:
        s1, s2 = s2, s1
    assert fasmel.prefix(s1, s2) == interpreter_prefix(s1, s2)


ITERATED = [
    ("abcd", "abxd"),   # unequal midway
    ("abc", "abcd"),    # s1 ends first
    ("abcd", "abc"),    # s2 ends first: s1 has given one element more
]


@pytest.mark.parametrize("s1, s2", ITERATED)
@pytest.mark.parametrize("iterated", [(True, False), (False, True), (True, True)])
def test_prefix_advances_iterators_as_the_loop_does(s1, s2, iterated):
    def rests(f):
        args = [iter(list(s)) if it else list(s) for s, it in zip((s1, s2), iterated)]
        result = f(*args)
        return result, [list(a) if it else None for a, it in zip(args, iterated)]

    assert rests(fasmel.prefix) == rests(interpreter_prefix)


@pytest.mark.parametrize("min_span", [0, -1, 0.0, math.nan])
def test_substrs_refuses_a_bound_that_accepts_empty_runs(min_span):
    with pytest.raises(ValueError, match="min_span must be greater than 0"):
        fasmel.substrs("abc", "xyz", min_span)


def test_substrs_calls_substr_through_the_module_namespace(monkeypatch):
    calls = []

    def spy(s1, s2):
        calls.append(s1)
        return fasmel.__dict__["_original"](s1, s2)

    monkeypatch.setitem(fasmel.__dict__, "_original", fasmel.substr)
    monkeypatch.setattr(fasmel, "substr", spy)
    assert fasmel.substrs("ab+cd", "abcd") == ["ab", "cd"]
    assert calls == ["ab+cd", "+cd", "+"]


@pytest.mark.parametrize("result, message", [
    (("ab", 0), "need more than 2 values to unpack"),
    (("a",), "need more than 1 value to unpack"),
    (("ab", 0, 2, 9), r"too many values to unpack \(expected 3\)"),
    (iter(["ab", 0, 2, 9]), r"too many values to unpack \(expected 3\)"),
])
def test_substrs_unpacks_exactly_three_values(monkeypatch, result, message):
    monkeypatch.setattr(fasmel, "substr", lambda s1, s2: result)
    with pytest.raises(ValueError, match=message):
        fasmel.substrs("abc", "abc")


def test_substrs_without_substr_raises_name_error(monkeypatch):
    monkeypatch.delattr(fasmel, "substr")
    with pytest.raises(NameError, match="name 'substr' is not defined"):
        fasmel.substrs("abc", "abc")


# --- Ctrl-C ---------------------------------------------------------------------------------------

def strs(n1, n2, seed=0):
    rng = random.Random(seed)
    return "".join(rng.choices("acgt", k=n1)), "".join(rng.choices("acgt", k=n2))


def complexes(n, seed=0):
    # Complex numbers are compared by their own == (C code, which runs no bytecode), pair by pair.
    rng = random.Random(seed)
    return [complex(rng.randrange(4)) for _ in range(n)], [complex(rng.randrange(4)) for _ in range(n)]


# Calls of a large fraction of a second or more, on each path of the searches; the documented example.
LONG_CALLS = {
    "subseq, bit-parallel": (fasmel.subseq, lambda: strs(150_000, 150_000), ("ABCBDAB", "BDCABA"), list("BCBA")),
    "subseq, elements' ==": (fasmel.subseq, lambda: complexes(6000), ("ABCBDAB", "BDCABA"), list("BCBA")),
    "substr, automaton": (fasmel.substr, lambda: strs(600_000, 600_000), ("xabcyabcz", "abc"), ("abc", 1, 3)),
    "substr, elements' ==": (fasmel.substr, lambda: complexes(6000), ("xabcyabcz", "abc"), ("abc", 1, 3)),
    # Thousands of pieces, each a short search of its own.
    "substrs": (fasmel.substrs, lambda: strs(60_000, 20_000), ("ab+cde+fg", "fgcdeab"), ["cde", "fg", "ab"]),
}


@pytest.mark.parametrize("case", LONG_CALLS, ids=list(LONG_CALLS))
def test_ctrl_c_stops_a_long_search_from_inside(case):
    function, long_inputs, example, result = LONG_CALLS[case]
    inputs = long_inputs()
    names = interrupted(lambda: function(*inputs))
    # The innermost entry is the function's own (substrs may stop in a call of substr): the search
    # raised it, not the interpreter after the call.
    assert names[-1] in {f"ordano.language.fasmel.{function.__name__}", "ordano.language.fasmel.substr"}, names
    assert f"ordano.language.fasmel.{function.__name__}" in names, names
    assert function(*example) == result


def legacy_str(text, ready=False):
    """A str of the deprecated wide-character API (CPython 3.11): its characters only in its
    wide-character buffer, or, readied, in a buffer of their own away from its header."""
    import ctypes
    make, characters = ctypes.pythonapi.PyUnicode_FromUnicode, ctypes.pythonapi.PyUnicode_AsUnicode
    make.restype, make.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_ssize_t]
    characters.restype, characters.argtypes = ctypes.c_void_p, [ctypes.py_object]
    s = make(None, len(text))
    ctypes.memmove(characters(s), ctypes.create_unicode_buffer(text), len(text) * ctypes.sizeof(ctypes.c_wchar))
    if ready:
        assert ctypes.pythonapi._PyUnicode_Ready(ctypes.py_object(s)) == 0
    return s


class EqualToAll:
    """An element that decides its comparison with a str itself, so the str's == never runs."""

    def __eq__(self, other):
        return True

    __hash__ = None


class AddingUnreadyStr(EqualToAll):
    """res += it gives res + "yz" as a str not readied yet."""

    def __radd__(self, other):
        return legacy_str(other + "yz")


def wrong_call_message(function, args, kwnames):
    """The TypeError of a call made as C code makes it, with kwnames naming the last len(kwnames) args."""
    import ctypes
    vectorcall = ctypes.pythonapi.PyObject_Vectorcall
    vectorcall.restype = ctypes.py_object
    vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    values = (ctypes.py_object * len(args))(*args)
    with pytest.raises(TypeError) as excinfo:
        vectorcall(function, ctypes.cast(values, ctypes.c_void_p), len(args) - len(kwnames), kwnames)
    return str(excinfo.value)


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="only CPython 3.11 still makes strs of the wide-character API")
@pytest.mark.parametrize("call, expected", [
    pytest.param(lambda: fasmel.prefix(legacy_str("abcd"), legacy_str("abxd")), "ab", id="prefix"),
    pytest.param(lambda: fasmel.subseq(legacy_str("abcd"), legacy_str("abxd")), ["a", "b", "d"], id="subseq"),
    pytest.param(lambda: fasmel.substr(legacy_str("abcd"), legacy_str("abxd")), ("ab", 0, 2), id="substr"),
    # A short word of a list, ready but not compact: no bytes before its characters are its own.
    pytest.param(lambda: fasmel.prefix(*same(["x" * 20, legacy_str("yz", ready=True)])), "x" * 20 + "yz",
                 id="prefix-list"),
    # Elements that decide == themselves: prefix adds the str to res without a str comparison readying it.
    pytest.param(lambda: fasmel.prefix(["ab", legacy_str("yz")], ["ab", EqualToAll()]), "abyz", id="prefix-added"),
    pytest.param(lambda: fasmel.prefix([legacy_str("yz")], [EqualToAll()]), "yz", id="prefix-added-first"),
    pytest.param(lambda: fasmel.prefix([legacy_str("yz"), "q"], [EqualToAll(), "q"]), "yzq",
                 id="prefix-added-then-added-to"),
    pytest.param(lambda: fasmel.prefix(["ab", AddingUnreadyStr(), "q"], ["ab", EqualToAll(), "q"]), "abyzq",
                 id="prefix-result-of-radd"),
    # A keyword name, compared with the parameters' names by its length first.
    pytest.param(lambda: wrong_call_message(fasmel.prefix, ["a", "b", "c"], (legacy_str("s1"),)),
                 "prefix() got multiple values for keyword argument 's1'", id="keyword-name"),
])
def test_strs_made_by_the_deprecated_wide_character_api_are_read_as_their_text(call, expected):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert call() == expected
