"""Fuzz loop over every public entry point of the five modules, meant for the sanitizer build.

Each case calls one entry point with hostile arguments: wrong types; empty, 0-d, huge (zero-stride),
strided, unaligned, read-only, big-endian and non-finite arrays; objects whose __eq__, __float__,
__index__, __bool__ or __len__ raise; sequences that an element's __eq__ empties mid-comparison;
mutated SIFT pyramids and records; rebound defaults; warnings and floating-point errors turned
into exceptions. Python exceptions are expected. The assertion is that the interpreter survives
without a crash or a sanitizer report; the sanitizer run turns any report into a failure.

Case i draws everything from the seed and i alone, so a failing case replays by itself:

    python test/fuzz_entry_points.py --seed 7 --seconds 60 --trace last-case.txt
    python test/fuzz_entry_points.py --seed 7 --case 1234 --verbose
"""

import argparse
import collections
import copy
import os
import random
import sys
import time
import types
import warnings

os.environ.setdefault("TQDM_DISABLE", "1")
os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np
import torch
from PIL import Image

from ordano.cluster import quenset
from ordano.image import sift
from ordano.language import fasmel
from ordano.neuralnet import tovrin
from ordano.regression import linear

torch.set_num_threads(1)


class Boom(Exception):
    pass


def boom(*args, **kwargs):
    raise Boom()


class Hostile:
    """Every protocol raises."""

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = boom
    __hash__ = __float__ = __int__ = __index__ = __bool__ = __len__ = __iter__ = __getitem__ = boom
    __array__ = __add__ = __radd__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = boom


class RaisingEq:
    """Hashable, but comparing raises."""

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = boom
    __hash__ = object.__hash__


class Emptier:
    """Empties `victim` the first time it is compared, then compares unequal."""

    def __init__(self, victim=None):
        self.victim = victim

    def __eq__(self, other):
        if self.victim is not None:
            self.victim.clear()
            self.victim = None
        return False

    __hash__ = object.__hash__


class Number:
    """Converts to `value` by __float__, __index__ and __int__ (which may be wrongly typed)."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __index__(self):
        return self.value

    __int__ = __index__


class Lying:
    """A sequence whose __len__ disagrees with what indexing yields."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


class Int(int):
    __eq__ = __lt__ = __le__ = __gt__ = __ge__ = boom
    __hash__ = int.__hash__


class Str(str):
    __eq__ = boom
    __hash__ = str.__hash__


# Broadcast views: enormous shapes over one element, so a copy cannot be made.
HUGE_SHAPES = [(2**40,), (2**21, 2**21), (2**14, 2**14, 2**14), (1, 2**59), (0, 2**59), (2**31, 3)]
DTYPES = ["f8", "f4", "f2", ">f8", ">f4", "<f4", "i1", "i8", "u1", ">i4", "?", "c16", "O", "U3", "M8[s]", "V8",
          [("a", "f4"), ("b", "i2")]]
SPECIALS = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e308, -1e308, 5e-324, 1e-38, 255.0, -1.0, 2.0**31, 2.0**63]
BIG = [2**31, 2**63, 2**64, 2**200, Number(2**70)]


def scalar(r, big=True):
    """Any object at all; big=False leaves out the large ints, for counts that size a loop."""
    if big and r.random() < 0.1:
        return r.choice(BIG)
    return r.choice([None, True, False, 0, 1, -1, 2, 7, -(2**63), -(2**64), 0.5, np.nan, np.inf,
                     -np.inf, 1e308, -0.0, "x", "", b"\x00", [], (), {}, set(), object(), Hostile(), RaisingEq(),
                     Number(1.0), Number(2), Number("x"), Int(3), Str("ab"), np.float32(np.nan),
                     np.int64(-1), np.bool_(True), np.array(1.5), np.array([]), 1j, slice(None), Ellipsis, abs])


def values(rng, shape, dtype):
    dtype = np.dtype(dtype)
    n = int(np.prod(shape, dtype=np.int64))
    if dtype.kind == "f" or dtype.kind == "c":
        data = rng.normal(0, 100, n)
        mask = rng.random(n) < rng.choice([0, 0.05, 0.5, 1])
        data[mask] = rng.choice(SPECIALS, mask.sum())
        return data.astype(dtype).reshape(shape)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        native = rng.integers(info.min, info.max, n, dtype=dtype.newbyteorder("="), endpoint=True)
        return native.astype(dtype).reshape(shape)
    if dtype.kind == "b":
        return (rng.random(n) < 0.5).reshape(shape)
    if dtype.kind == "O":
        objects = np.empty(n, object)
        for j, x in enumerate(rng.integers(0, 2**31, n)):
            objects[j] = scalar(random.Random(int(x)))
        return objects.reshape(shape)
    return np.zeros(shape, dtype)


def layout(r, rng, a):
    """The same values in another memory layout, or another container."""
    how = r.choice(["as is", "fortran", "strided", "reversed", "unaligned", "read-only", "swapped", "list", "matrix",
                    "subclass"])
    if how == "fortran":
        return np.asfortranarray(a)
    if how == "strided" and a.ndim:
        wide = np.repeat(a, 3, axis=-1)
        return wide[..., ::3]
    if how == "reversed" and a.ndim:
        return a[..., ::-1]
    if how == "unaligned" and a.dtype.kind in "fiuc" and a.size:
        b = np.frombuffer(bytearray(a.nbytes + 1), a.dtype, a.size, offset=1).reshape(a.shape)
        b[...] = a
        return b
    if how == "read-only":
        b = a.copy()
        b.flags.writeable = False
        return b
    if how == "swapped" and a.dtype.kind in "fiuc":
        return a.astype(a.dtype.newbyteorder())
    if how == "list" and a.dtype.kind != "V":
        return a.tolist()
    if how == "matrix" and a.ndim == 2:
        return np.asmatrix(a)
    if how == "subclass":
        return a.view(np.ma.MaskedArray)
    return a


def array(r, rng, shape=None, dtype=None, huge=False):
    """A hostile array near `shape` and `dtype`; huge=True for callers that copy their input before any loop."""
    roll = r.random()
    if huge and roll < 0.05:
        return np.broadcast_to(np.array(r.choice(SPECIALS), r.choice(["f8", "f4", ">f8"])), r.choice(HUGE_SHAPES))
    if roll < 0.1:
        return scalar(r)
    if shape is None or roll < 0.3:
        shape = r.choice([(), (0,), (1,), (5,), (0, 0), (0, 3), (3, 0), (1, 1), (4, 3), (2, 3, 4), (1,) * 6])
    if dtype is None or r.random() < 0.25:
        dtype = r.choice(DTYPES)
    return layout(r, rng, values(rng, shape, dtype))


def mutate(r, value, big=True):
    """The value itself or, now and then, something else entirely."""
    return scalar(r, big) if r.random() < 0.15 else value


# --- fasmel ---------------------------------------------------------------------------------------

def sequence(r, rng):
    n = r.choice([0, 1, 2, 5, 63, 64, 65, 127, 128, 129, 300, 2000])
    kind = r.choice(["ascii", "wide", "astral", "list", "tuple", "bytes", "array", "mixed", "range", "other"])
    letters = {"ascii": "abx", "wide": "aé中\u0100", "astral": "a\U0001f600\U00010000x"}
    if kind in letters:
        return "".join(r.choice(letters[kind]) for _ in range(n))
    if kind == "list":
        return [r.randrange(3) for _ in range(n)]
    if kind == "tuple":
        return tuple(r.choice("ab") for _ in range(n))
    if kind == "bytes":
        return bytes(r.randrange(3) for _ in range(n))
    if kind == "array":
        return array(r, rng, (min(n, 130),), r.choice(["i1", "f8", ">f4", "O", "U1"]))  # compared item by item
    if kind == "mixed":
        return [r.choice([1, 1.0, "1", None, RaisingEq(), Int(1), Str("1"), np.float64(1), Number(1)])
                for _ in range(min(n, 70))]
    if kind == "range":
        return range(-n, n, r.choice([1, 2, 7]))
    return r.choice([None, 3, Hostile(), iter("abc"), {"a": 1}, {1, 2}, Lying("ab", 5), Lying([1], -1),
                     bytearray(b"ab"), memoryview(b"aab"), np.float64(2.0), "a" * 64 + "\udc80"])


def fasmel_case(r, rng):
    name = r.choice(["subseq", "substr", "substrs", "prefix"])
    s1, s2 = sequence(r, rng), sequence(r, rng)
    if r.random() < 0.15:  # an element that empties one of the lists mid-comparison
        s1 = [Emptier(), "a", "b"] * r.choice([1, 30])
        s2 = [r.choice("ab") for _ in range(r.choice([3, 70, 200]))]
        s1[0].victim = r.choice([s1, s2])
        if r.random() < 0.5:
            s1, s2 = s2, s1
    args = [s1, s2]
    if name == "substrs" and r.random() < 0.8:
        args.append(mutate(r, r.choice([1, 0, -1, 2, 3, 64, 2**63, -(2**63), 2**70, True, 1.0, Number(2)])))
    return f"fasmel.{name}", getattr(fasmel, name), args, {}


# --- linear ---------------------------------------------------------------------------------------

def design(r, rng, n, k):
    stack = r.choice([(), (), (1,), (3,)])
    return array(r, rng, stack + (n, k), "f8", huge=True)


def linear_case(r, rng):
    n, k = r.choice([0, 1, 2, 3, 4, 6, 20]), r.choice([0, 1, 2, 3, 5])
    y = array(r, rng, (r.choice([n, n, n + 1, 0]),), "f8", huge=True)
    if r.random() < 0.5:
        kwargs = {"bias": mutate(r, r.choice([True, False])),
                  "eps": mutate(r, r.choice([1e-6, 0.0, -1.0, np.nan, 1e300]))}
        return "linear.ols", linear.ols, [design(r, rng, n, k), y], kwargs
    kwargs = {
        "X_fix": r.choice([None, None, design(r, rng, n, r.choice([0, 1, 2]))]),
        "bias": mutate(r, r.choice([True, False])),
        "method": mutate(r, r.choice(["forward", "backward", "sideways"])),
        "optby": mutate(r, r.choice(["R2", "F", "both", "none"])),
        "t_prob_upper": mutate(r, r.choice([0.01, 1.0, 0.0, -1.0, np.nan, 2.0])),
        "coef_bounds": r.choice([None, [], [(-1, 1)] * k, [(np.nan, np.inf)] * (k + 2), [(1,)] * k, [Hostile()] * k,
                                 [(Number("x"), 1)] * k, array(r, rng, (k, 2)), mutate(r, [(0, 0)] * k)]),
        "eps": mutate(r, r.choice([1e-6, 0.0, np.nan])),
    }
    return "linear.stepwise", linear.stepwise, [array(r, rng, (n, k), "f8", huge=True), y], kwargs


# --- sift -----------------------------------------------------------------------------------------

SIFT_SETTINGS = {
    "sigma": [1.6, 0.0, -1.0, np.nan, np.inf, 1e-9, 20.0, Number(1.0), "x"],
    "sigma_multiple": [3.0, 0.0, -3.0, np.nan, np.inf, 1e3, 1e-9],
    "n_group": [3, 1, 2, 4, 0, -1, -2, -3, -4, True, 3.0, -(2**63)],
    "upsample": [True, False, 0, "no", None, Hostile()],
    "contrast": [0.04, 0.0, -1.0, np.nan, np.inf, 1e30],
    "border_width": [5, 0, 1, -1, -100, 30, 2**40, 2**63, -(2**63)],
    "n_attempt": [5, 0, 1, -1, 50, 2**63, -(2**63)],
    "angle_bin_size": [np.pi / 18, 0.0, -1.0, np.nan, np.inf, 1e-3, 7.0, 13.0, 1e300],
    "eigenvalue_rate": [10.0, 0.0, -1.0, 1.0, np.nan, np.inf, 1e300],
    "scale_rate": [1.5, 0.0, -1.5, np.nan, np.inf, 1e3],
    "peak_rate": [0.8, 0.0, 1.0, 2.0, -1.0, np.nan],
    "desc_bin_size": [np.pi / 4, 0.0, -1.0, np.nan, np.inf, 1e-3, 7.0, 13.0, 1e300],
    "window_size": [4, 0, 1, 2, 7, -1, -4, 2**31, 2**63],
    "max_value": [0.2, 0.0, -1.0, np.nan, np.inf, None, "x", np.array([0.1, 0.2])],
    "eps": [1e-7, 0.0, -1.0, np.nan, np.inf],
}


def sift_settings(r):
    chosen = r.sample(sorted(SIFT_SETTINGS), r.choice([0, 1, 1, 2, 3]))
    return {key: mutate(r, r.choice(SIFT_SETTINGS[key]), big=False) for key in chosen}


def grey_image(r, rng):
    shape = r.choice([(0, 0), (1, 1), (2, 2), (3, 3), (5, 4), (8, 8), (16, 16), (17, 33), (40, 40), (24, 24, 3),
                      (12,), ()])
    plane = shape[:2] if len(shape) >= 2 else (4, 4)
    roll = r.random()
    if roll < 0.1:
        return Image.fromarray(rng.integers(0, 256, plane, dtype=np.uint8)).convert(
            r.choice(["L", "RGB", "F", "I;16", "1", "P", "RGBA"]))
    if roll < 0.5:
        blobs = np.zeros(plane)
        if blobs.size:
            blobs[rng.integers(0, blobs.shape[0], 9), rng.integers(0, blobs.shape[1], 9)] = 255
        return layout(r, rng, blobs.astype(r.choice(["u1", "f4", "f8", ">f4"])))
    return array(r, rng, shape, r.choice(["u1", "f4", "f8", ">f8", "i8"]), huge=True)


def detected():
    """A SIFT object after a detection that finds keypoints, its records, and one octave's candidates."""
    if detected.cache is None:
        image = np.zeros((48, 48), np.float32)
        image[10:20, 12:30], image[30:40, 25:35] = 255, 120
        image += np.random.default_rng(0).normal(0, 3, image.shape).astype(np.float32)
        task = sift.SIFT()
        records = task.detect(image)
        candidates = max((task.extreme(layer) for layer in range(len(task.dog_images))), key=len)
        assert records and candidates
        detected.cache = task, records, candidates
    return detected.cache


detected.cache = None


def mutated_sift(r, rng):
    task, records, candidates = detected()
    clone = copy.copy(task)
    for name in ("gaussian_images", "dog_images"):
        setattr(clone, name, list(getattr(task, name)))
    for _ in range(r.choice([0, 0, 1, 2])):
        name = r.choice(["gaussian_images", "dog_images"])
        stacks, shapes = getattr(clone, name), [a.shape for a in getattr(task, name)]
        roll = r.random()
        if not isinstance(stacks, list):
            continue
        if roll < 0.3 and stacks:
            i = r.randrange(len(stacks))
            shape = r.choice([shapes[i], shapes[i][1:], (1, 3, 3), (0, 4, 4)])
            stacks[i] = array(r, rng, shape, "f4", huge=True)
        elif roll < 0.4:
            stacks.clear()
        elif roll < 0.5:
            setattr(clone, name, mutate(r, tuple(stacks)))
        else:
            key = r.choice(sorted(SIFT_SETTINGS))
            setattr(clone, key, mutate(r, r.choice(SIFT_SETTINGS[key]), big=False))
    return clone, records, candidates


def record(r, rec):
    rec = dict(rec)
    for _ in range(r.choice([0, 1, 2])):
        key = r.choice(["point", "size", "angle", "layer_index", "func_value", "image_index"])
        if r.random() < 0.1:
            rec.pop(key, None)
            continue
        rec[key] = r.choice([
            np.nan, np.inf, -np.inf, -1.0, 0.0, 1e6, 1e30, -5, 2**31, 2**63, -(2**63), np.int16(-1), 0.5,
            (np.nan, 1.0), (1e30, -1e30), (-3.0, 5.0), (2**62, 0), [1.0], (1.0, 2.0, 3.0), np.array([np.inf, 2.0]),
            "x", None, Hostile(), Number(1.0), True,
        ])
    return r.choice([rec] * 9 + [Hostile(), None, [1, 2], collections.UserDict(rec)])


def big_endian(index):
    try:
        return np.array(index, ">i8")
    except (TypeError, ValueError):
        return index


def sift_case(r, rng):
    roll = r.random()
    if roll < 0.25:
        task = sift.SIFT(**sift_settings(r)) if r.random() < 0.9 else sift.SIFT()
        return "SIFT.detect", task.detect, [grey_image(r, rng)], {"return_desc": mutate(r, r.choice([True, False]))}
    if roll < 0.35:
        return "sift.SIFT", sift.SIFT, [], sift_settings(r)
    if roll < 0.5:
        shape = r.choice([(6, 6), (3, 4, 5), (1, 1), (0, 3), (7,)])
        image = array(r, rng, shape, r.choice(["f4", "f8", "u1"]), huge=True)
        ref_shape = np.shape(image) if np.size(image) < 100 else (6, 6)
        ref = r.choice([None, image, array(r, rng, ref_shape, "f4", huge=True)])
        radius = mutate(r, r.choice([0, 1, 2, 3, -1, -5, 7, -(2**63), -(2**62), -(2**64)]), big=False)
        return "sift.is_extreme", sift.is_extreme, [image, ref, radius], {}
    task, records, candidates = mutated_sift(r, rng)
    task = r.choice([task] * 8 + [types.SimpleNamespace(**vars(task)), object()])  # self is not type-checked
    n = len(detected()[0].dog_images)
    layer = mutate(r, r.choice([0, 1, 2, -1, n, -n - 1, 2**63, -(2**63)]))
    if roll < 0.65:
        return "SIFT.extreme", sift.SIFT.extreme, [task, layer], {}
    if roll < 0.85:
        index = [list(t) for t in (candidates if r.random() < 0.8 else [(1, 8, 8)])]
        for _ in range(r.choice([0, 1, 2, 3])):
            if index:
                index[r.randrange(len(index))][r.randrange(3)] = r.choice(
                    [0, -1, 4, 5, 1000, -1000, 32767, 32768, 40000, -32769, 2**31, np.nan, 1.5, "x", None])
        extreme_index = r.choice([index] * 6 + [[], [(1, 2)], [(1, 2, 3, 4)], big_endian(index), Hostile(),
                                                [index[:1], index[:2]], [[Number(1), 8, 8]]])
        return "SIFT.keypoint", sift.SIFT.keypoint, [task, layer, extreme_index], {}
    keypoints = [record(r, rec) for rec in r.sample(records, min(len(records), r.choice([0, 1, 3, 10])))]
    return "SIFT.desc", sift.SIFT.desc, [task, mutate(r, keypoints)], {}


# --- tovrin ---------------------------------------------------------------------------------------

def small_network():
    if small_network.cache is None:
        small_network.cache = tovrin.Tovrin([1, 1, 1, 1], n_class=3, n_unit=3).eval()
    return small_network.cache


small_network.cache = None


def small_heads():
    if small_heads.cache is None:
        shapes = [(8, 8), (4, 4), (2, 2), (1, 1)]
        small_heads.cache = tovrin.LayerFeature(small_network(), [4, 4, 4, 8], [4, 4, 4], shapes, 1).eval()
    return small_heads.cache


small_heads.cache = None


def tensor(r, rng):
    shape = r.choice([(2, 3, 32, 32), (1, 3, 32, 32), (0, 3, 32, 32), (2, 3, 1, 1), (2, 4, 16, 16), (3, 32, 32),
                      (2, 3, 8, 8, 8), (2, 64, 8, 8), (2, 8, 8, 8), ()])
    x = torch.from_numpy(np.ascontiguousarray(values(rng, shape, "f4")))
    how = r.choice(["as is", "as is", "double", "int", "half", "channels last", "transposed", "grad", "numpy", "list"])
    if how == "double":
        return x.double()
    if how == "int":
        return x.nan_to_num().to(torch.int32)
    if how == "half":
        return x.half()
    if how == "channels last" and x.dim() == 4:
        return x.contiguous(memory_format=torch.channels_last)
    if how == "transposed" and x.dim() >= 2:
        return x.transpose(-1, -2)
    if how == "grad":
        return x.requires_grad_()
    if how == "numpy":
        return x.numpy()
    if how == "list":
        return x.tolist()
    return x


def norm_layer(r):
    return r.choice([None, None, torch.nn.BatchNorm2d, lambda c: torch.nn.GroupNorm(1, c), boom, lambda c: None,
                     lambda c: torch.zeros(c), Hostile(), lambda: None])


def tovrin_case(r, rng):
    roll = r.random()
    channels = [1, 2, 4, 8, 16, 0, -1, 2**63, True, 4.0]
    if roll < 0.2:
        block = tovrin.Bottleneck(8, 2, n_unit=3, downsample=torch.nn.Identity()) if r.random() < 0.5 else \
            tovrin.Bottleneck(8, 8, n_unit=2)
        if r.random() < 0.5:
            return "Bottleneck.forward", tovrin.Bottleneck.forward, [block, tensor(r, rng)], {}
        args = [mutate(r, r.choice(channels)), mutate(r, r.choice(channels))]
        kwargs = {"stride": mutate(r, r.choice([1, 2, 0, -1])), "n_unit": mutate(r, r.choice([2, 3, 2.0, 4, None])),
                  "downsample": r.choice([None, torch.nn.Identity(), boom, Hostile()]),
                  "groups": mutate(r, r.choice([1, 2, 0, -1])), "base_width": mutate(r, r.choice([64, 0, -64, 1])),
                  "dilation": mutate(r, r.choice([1, 2, 0])), "norm_layer": norm_layer(r)}
        return "tovrin.Bottleneck", tovrin.Bottleneck, args, kwargs
    if roll < 0.35:
        n_layers = r.choice([[1, 1, 1, 1], [0, 0, 0, 0], [-1] * 4, [1, 1, 1], [], "abcd", (1, 1, 1, 1), [1, 1, 1, 1.0],
                             [Hostile()] * 4, [Number(1)] * 4, [-(2**63)] * 4, [True] * 4, None, Lying([1] * 4, 2)])
        kwargs = {"n_class": mutate(r, r.choice([3, 1, 0, -1])), "n_unit": mutate(r, r.choice([2, 3, 4])),
                  "init_bn_0": mutate(r, r.choice([True, False])), "groups": mutate(r, r.choice([1, 2, 0])),
                  "base_width": mutate(r, r.choice([64, 8, 0])), "norm_layer": norm_layer(r),
                  "dilate_conv": mutate(r, r.choice([None, [False] * 3, [True] * 3, [False], [], [Hostile()] * 3]))}
        return "tovrin.Tovrin", tovrin.Tovrin, [n_layers], kwargs
    if roll < 0.45:
        network = copy.copy(small_network())  # make_layer writes its counters on the instance
        args = [network, mutate(r, r.choice([8, 1, 0, -1, 64])), mutate(r, r.choice([0, 1, 2, -1]), big=False),
                mutate(r, r.choice([1, 2, 0, -1])), mutate(r, r.choice([False, True, None, Hostile()]))]
        return "Tovrin.make_layer", tovrin.Tovrin.make_layer, args, {}
    if roll < 0.6:
        network = r.choice([small_network()] * 8 + [types.SimpleNamespace(**vars(small_network())), object()])
        args = [network, tensor(r, rng), mutate(r, r.choice([True, False]))]
        return "Tovrin.forward", tovrin.Tovrin.forward, args, {}
    if roll < 0.7:
        name = r.choice(["Tovrin18", "Tovrin34", "Tovrin50", "Tovrin101", "Tovrin152"])
        n_class = mutate(r, r.choice([True, None, 10.0, "x", -1, 0] + [2] * (name == "Tovrin18")))
        return f"tovrin.{name}", getattr(tovrin, name), [n_class], {}
    model = r.choice([small_network(), small_network(), None, torch.nn.Identity(), Hostile()])
    lists = [[16, 16, 16, 176], [], [0, 0, 0, 0], [-1] * 4, [2**62] * 4, [1.5] * 4, [Hostile()] * 4, [16] * 9]
    kwargs = {"feature_size": mutate(r, r.choice(lists)), "layer_channels": mutate(r, r.choice(lists[:1] + lists)),
              "layer_shapes": mutate(r, r.choice([[(8, 8), (4, 4), (2, 2), (1, 1)], [], [(0, 0)] * 4, [(1,)] * 4,
                                                  [(-1, -1)] * 4, [Hostile()] * 4])),
              "kernel_size": mutate(r, r.choice([7, 1, 0, -1, 2**62]))}
    if model is None:
        model = tovrin.LayerFeature.__init__.__defaults__[0]
    if roll < 0.85:
        return "tovrin.LayerFeature", tovrin.LayerFeature, [model], kwargs
    return "LayerFeature.forward", tovrin.LayerFeature.forward, [small_heads(), tensor(r, rng),
                                                                 mutate(r, r.choice([True, False]))], {}


# --- quenset --------------------------------------------------------------------------------------

def quenset_case(r, rng):
    if r.random() < 0.15:
        kwargs = {r.choice(["n_clusters", "random_state", "x", "init"]): scalar(r) for _ in range(r.choice([0, 1, 2]))}
        return "quenset.Quenset", quenset.Quenset, [scalar(r)] * r.choice([0, 0, 1]), kwargs
    n = r.choice([0, 1, 3, 6, 12])
    X = array(r, rng, (n, r.choice([1, 2])), "f8") if r.random() < 0.7 else rng.normal(size=(12, 2))
    k_range = r.choice([
        (2, 10, 1), (2, 5), [0, 4], (1,), 3, 2, 2.0, 6.9, True, -3, np.float64(4.5), (2, 2**70, 2**69), (2.0, 4),
        [RaisingEq(), 4], [Int(1), 4], (Number(3), 5), [], None, "ab", np.nan, np.inf, 10**5, (5, 3), (3, 8, -1),
        iter([3, 6]), np.array([1, 4]), Hostile(), Lying([2, 5], 7), (2, 6, 0),
    ])
    kwargs = {"k_range": k_range, "method": mutate(r, r.choice(["max_silhouette-sse", "other"])),
              "metric": mutate(r, r.choice(["euclidean", "cityblock", "cosine", "precomputed", boom])),
              "diagram": mutate(r, r.choice([False] * 6 + [True, Hostile()]))}
    model = r.choice([quenset.Quenset()] * 5 + [object(), None])
    return "Quenset.best_k", quenset.Quenset.best_k, [model, X], kwargs


# --- the loop -------------------------------------------------------------------------------------

MODULES = {"fasmel": fasmel_case, "linear": linear_case, "sift": sift_case, "tovrin": tovrin_case,
           "quenset": quenset_case}


def hostile_call(r, function, args, kwargs):
    """The call shape itself goes wrong now and then: extra, missing or unknown arguments."""
    roll = r.random()
    if roll < 0.03:
        return function(*args, *args, **kwargs)
    if roll < 0.06:
        return function(*args[:-1], **kwargs)
    if roll < 0.08:
        return function(*args, **kwargs, **{"unknown": 1})
    if roll < 0.09:
        return function(*args, **{**kwargs, **{1: 2}})
    return function(*args, **kwargs)


def rebound_defaults(r, function):
    """A function object of ours whose __defaults__ a caller replaced, if any."""
    target = getattr(function, "__func__", function)
    if not hasattr(target, "__defaults__") or type(target).__name__ == "type" or r.random() > 0.05:
        return None
    old = target.__defaults__
    new = r.choice([None, (), (Hostile(),) * 12, tuple(scalar(r) for _ in range(r.choice([1, 3, 20]))), old])
    try:
        target.__defaults__ = new
    except (TypeError, AttributeError, ValueError):
        return None
    return target, old


def run_case(seed, i, modules, verbose):
    r = random.Random(f"{seed}/{i}")
    rng = np.random.default_rng([seed, i])
    module = modules[i % len(modules)]
    try:
        name, function, args, kwargs = MODULES[module](r, rng)
    except Exception as error:  # building the arguments may call an entry point already
        return f"{module} (arguments)", type(error).__name__
    if verbose:
        print(f"case {i}: {name}(*{args!r:.300}, **{kwargs!r:.300})", flush=True)
    restore = rebound_defaults(r, function)
    try:
        with warnings.catch_warnings(), np.errstate(all=r.choice(["ignore", "ignore", "raise"])):
            warnings.simplefilter(r.choice(["ignore", "ignore", "error"]))
            hostile_call(r, function, args, kwargs)
        outcome = "returned"
    except Exception as error:  # every exception is an acceptable answer to a hostile call
        outcome = type(error).__name__
    finally:
        if restore:
            restore[0].__defaults__ = restore[1]
    return name, outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=60.0, help="stop starting new cases after this long")
    parser.add_argument("--case", type=int, help="run this one case only")
    parser.add_argument("--modules", default=",".join(MODULES), help="comma-separated subset of " + ",".join(MODULES))
    parser.add_argument("--trace", help="file that holds the number of the case running, for a crash's replay")
    parser.add_argument("--verbose", action="store_true")
    options = parser.parse_args()
    modules = options.modules.split(",")
    warnings.simplefilter("ignore")
    plt_module = sys.modules.get("matplotlib.pyplot")
    if options.case is not None:
        print(run_case(options.seed, options.case, modules, True))
        return
    trace = open(options.trace, "w") if options.trace else None
    tally = collections.Counter()
    deadline = time.monotonic() + options.seconds
    i = 0
    while time.monotonic() < deadline:
        if trace:
            trace.seek(0)
            trace.write(f"--seed {options.seed} --modules {options.modules} --case {i}\n")
            trace.truncate()
            trace.flush()
        tally[run_case(options.seed, i, modules, options.verbose)] += 1
        if plt_module is not None and i % 50 == 0:
            plt_module.close("all")
        i += 1
    print(f"{'entry point':<22} {'outcome':<24} {'cases':>6}")
    for (name, outcome), count in sorted(tally.items()):
        print(f"{name:<22} {outcome:<24} {count:>6}")
    print(f"{i} cases, seed {options.seed}, {options.seconds:g} s: no crash")


if __name__ == "__main__":
    main()
