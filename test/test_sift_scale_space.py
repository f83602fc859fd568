"""The native scale space against SciPy: the pyramids built while the module's `ndimage` is SciPy's own
must equal, bit for bit, those built through it call by call (forced by rebinding the global)."""
import math
import os
import re
import sys
import types
import warnings

import numpy as np
import pytest
from scipy import ndimage

from conftest import grey_photo

from ordano.image import sift


def spoiled(rows, cols):
    image = grey_photo(rows, cols).astype(np.float32)
    image[9:13, 20:23] = np.nan
    image[30, 5] = np.inf
    image[4, 40] = -np.inf
    return image


def noise(rows, cols, seed=0):
    return np.random.default_rng(seed).normal(100, 40, (rows, cols)).astype(np.float32)


def mixed_non_finite(seed, rows=40, cols=44, each=6):
    """Noise with NaNs and infinities of both signs scattered, so that blurs meet NaN + NaN, NaN + inf
    and inf - inf in every order."""
    rng = np.random.default_rng(seed)
    image = noise(rows, cols, seed)
    spots = rng.choice(image.size, 4 * each, replace=False)
    image.flat[spots] = np.repeat(np.float32([np.inf, -np.inf, np.nan, -np.nan]), each)
    return image


def cancelling_row():
    """A row of zeros with three neighbours of about 1e7, the middle one chosen so that the first blur
    of a one-group octave nearly cancels at the first of them: only summing in SciPy's order (centre,
    then the pairs from the outermost inward) leaves SciPy's residue."""
    s = sift.SIFT(n_group=1)
    sigma = ((s.k * s.sigma) ** 2 - s.sigma ** 2) ** 0.5
    x = np.arange(-4, 5)
    w = np.exp(-0.5 / sigma ** 2 * x ** 2)
    w = w / w.sum()
    a, c = 1e7, 3e6
    image = np.zeros((16, 16), np.float32)
    image[8, 6:9] = [a, -(a * w[4] + c * w[6]) / w[5], c]
    return image


def through_scipy(monkeypatch):
    """Rebinds the module's ndimage to a stand-in holding SciPy's own functions."""
    monkeypatch.setattr(sift, "ndimage", types.SimpleNamespace(gaussian_filter=ndimage.gaussian_filter,
                                                                zoom=ndimage.zoom))


def detect_outcome(s, image):
    """s.detect's records, or the LinAlgError of a refinement NumPy cannot solve (raised after the
    pyramids are stored), and the warnings it gave."""
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        try:
            records = s.detect(image, return_desc=False)
        except np.linalg.LinAlgError as error:
            records = repr(error)
    return records, [(w.category, str(w.message)) for w in warned]


def detect_both_ways(monkeypatch, image, **settings):
    native = sift.SIFT(**settings)
    native_outcome = detect_outcome(native, image)
    with monkeypatch.context() as m:
        through_scipy(m)
        reference = sift.SIFT(**settings)
        reference_outcome = detect_outcome(reference, image)
    return native, native_outcome, reference, reference_outcome


def assert_same_bits(got, expected):
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        assert type(a) is np.ndarray and a.dtype == b.dtype == np.float32 and a.shape == b.shape
        assert np.array_equal(a.view(np.uint32), b.view(np.uint32))


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")
@pytest.mark.parametrize("image, settings", [
    (np.full((1, 1), 7, np.uint8), {}),
    (np.full((1, 1), 7, np.uint8), {"upsample": False}),
    (noise(1, 40), {}),
    (noise(1, 40), {"upsample": False}),
    (noise(3, 3), {"upsample": False}),
    (noise(5, 9), {}),
    (noise(37, 53), {}),
    (noise(64, 48), {"upsample": False}),
    (noise(45, 46), {"n_group": 1}),
    (noise(23, 91).T, {"n_group": 2}),  # a Fortran-ordered input
    (grey_photo(120, 100), {}),
    (grey_photo(97, 130), {"upsample": False}),
    (np.full((40, 30), 9.0), {}),
    (spoiled(48, 44), {}),
    (spoiled(48, 44), {"upsample": False}),
    (grey_photo(50, 60), {"n_group": 4, "sigma": 0.1}),
    (grey_photo(50, 60), {"n_group": 5, "sigma": 1e-16}),  # below SciPy's cut: copies, not blurs
    (grey_photo(50, 60), {"n_group": 3, "sigma": 0.0}),
    (grey_photo(40, 44), {"n_group": 2, "sigma": 9.0}),  # kernels wider than the octaves
    (grey_photo(33, 35), {"n_group": 5, "sigma": 25.0, "upsample": False}),
    (cancelling_row(), {"n_group": 1, "upsample": False}),
])
def test_native_pyramids_equal_scipys(monkeypatch, image, settings):
    native, native_records, reference, reference_records = detect_both_ways(monkeypatch, image, **settings)
    assert_same_bits(native.gaussian_images, reference.gaussian_images)
    assert_same_bits(native.dog_images, reference.dog_images)
    assert repr(native_records) == repr(reference_records)


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")
@pytest.mark.parametrize("seed, each", [(0, 6), (1, 6), (2, 6), (3, 6), (4, 300), (5, 300)])
@pytest.mark.parametrize("upsample", [True, False])
def test_native_pyramids_carry_scipys_nans(monkeypatch, seed, each, upsample):
    # Which NaN a sum carries (x86 keeps the first operand's; inf - inf gives the negative default)
    # follows the operand order of every addition. Dense spots put NaNs side by side in the enlargement.
    native, native_outcome, reference, reference_outcome = detect_both_ways(
        monkeypatch, mixed_non_finite(seed, each=each), upsample=upsample)
    assert_same_bits(native.gaussian_images, reference.gaussian_images)
    assert_same_bits(native.dog_images, reference.dog_images)
    assert native_outcome == reference_outcome


@pytest.mark.parametrize("n_group", [1, 2, 3, 4, 5])
@pytest.mark.parametrize("upsample", [True, False])
def test_native_pyramids_equal_scipys_for_every_n_group(monkeypatch, n_group, upsample):
    native, native_records, reference, reference_records = detect_both_ways(
        monkeypatch, grey_photo(91, 77), n_group=n_group, upsample=upsample)
    assert_same_bits(native.gaussian_images, reference.gaussian_images)
    assert_same_bits(native.dog_images, reference.dog_images)
    assert native_records == reference_records and native_records[0]


@pytest.mark.filterwarnings("ignore:invalid value encountered in subtract")  # inf - inf
def test_enlargement_and_halving_equal_scipys_at_many_sizes(monkeypatch):
    # Odd and even sides, sides whose last zoom coordinate rounds past the edge (28, 30, 32), long
    # rows and columns, and infinite pixels.
    rng = np.random.default_rng(3)
    for rows, cols in [(2, 2), (3, 4), (6, 7), (13, 12), (28, 30), (32, 29), (47, 64), (5, 301), (300, 7)]:
        image = rng.normal(0, 1e3, (rows, cols)).astype(np.float32)
        image.flat[::41] = np.resize(np.float32([np.inf, -np.inf, -0.0]), image.flat[::41].shape)
        native, _, reference, _ = detect_both_ways(monkeypatch, image, n_group=1, sigma=0.1)
        assert_same_bits(native.gaussian_images, reference.gaussian_images)


# float32 outputs hide the order of the double operations behind them (a last-bit difference in double
# rarely survives the rounding to float32), so the formulation the native kernel follows is pinned on
# float64 inputs, which SciPy filters and zooms with the same operations and stores unrounded.

def reflected(index, n):
    index = np.mod(index, 2 * n)
    return np.where(index < n, index, 2 * n - 1 - index)


@pytest.mark.parametrize("n, sigma", [(1, 0.7), (2, 3.0), (7, 2.2), (40, 0.4), (64, 1.6), (33, 9.5)])
def test_scipy_blurs_centre_first_then_pairs_from_the_outermost(n, sigma):
    line = np.random.default_rng(n).normal(0, 100, n)
    radius = int(4.0 * sigma + 0.5)
    x = np.arange(-radius, radius + 1)
    weights = np.exp(-0.5 / (sigma * sigma) * x ** 2)
    weights = weights / weights.sum()
    at = np.arange(n)
    out = line * weights[radius]
    for j in range(radius, 0, -1):
        out = out + (line[reflected(at - j, n)] + line[reflected(at + j, n)]) * weights[radius + j]
    assert np.array_equal(ndimage.gaussian_filter1d(line, sigma), out)


@pytest.mark.parametrize("shape", [(1, 1), (1, 5), (4, 4), (9, 14), (28, 31)])
def test_scipy_enlarges_with_complementary_weights_row_weight_first(shape):
    image = np.random.default_rng(shape[1]).normal(0, 1e3, shape)

    def taps(n):
        x = np.arange(2 * n) * ((n - 1) / (2 * n - 1))
        first = np.floor(x).astype(int)
        w_first = 1.0 - (x - first)
        second = np.where(first + 1 < n, first + 1, np.maximum(2 * n - 3 - first, 0))
        return x <= n - 1, first, second, w_first, 1.0 - w_first

    inside_r, r0, r1, wr0, wr1 = taps(shape[0])
    inside_c, c0, c1, wc0, wc1 = taps(shape[1])
    out = np.zeros((2 * shape[0], 2 * shape[1]))
    for rows, wr in ((r0, wr0), (r1, wr1)):
        for cols, wc in ((c0, wc0), (c1, wc1)):
            out = out + (image[rows][:, cols] * wr[:, None]) * wc[None, :]
    out[~inside_r] = 0.0
    out[:, ~inside_c] = 0.0
    assert np.array_equal(ndimage.zoom(image, 2, order=1), out)


def scipy_frames_entered(run):
    entered = set()

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name in ("gaussian_filter", "zoom"):
            entered.add(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        run()
    finally:
        sys.setprofile(None)
    return entered


def test_native_path_calls_no_scipy():
    assert scipy_frames_entered(lambda: sift.SIFT().detect(grey_photo(40, 40), return_desc=False)) == set()


# SciPy's own functions, kept for the stand-ins that replace them.
ndimage_gaussian_filter, ndimage_zoom = ndimage.gaussian_filter, ndimage.zoom


@pytest.mark.parametrize("rebind", [
    lambda m: m.setattr(ndimage, "gaussian_filter", lambda *a, **k: ndimage_gaussian_filter(*a, **k)),
    lambda m: m.setattr(ndimage, "zoom", lambda *a, **k: ndimage_zoom(*a, **k)),
    lambda m: m.setattr(sift, "numpy", types.SimpleNamespace(**vars(np))),
])
def test_a_replaced_function_is_called(monkeypatch, rebind):
    rebind(monkeypatch)
    assert scipy_frames_entered(lambda: sift.SIFT().detect(grey_photo(40, 40), return_desc=False)) == {
        "gaussian_filter", "zoom"}


def test_kernels_wider_than_the_native_scratch_go_through_scipy():
    run = lambda: sift.SIFT(sigma=1100.0, upsample=False).detect(grey_photo(12, 12), return_desc=False)
    assert scipy_frames_entered(run) == {"gaussian_filter", "zoom"}


def test_colour_arrays_go_through_scipy():
    image = grey_photo(24, 24)[:, :, None] * np.ones(3)
    assert scipy_frames_entered(lambda: pytest.raises(ValueError, sift.SIFT().detect, image)) == {
        "gaussian_filter", "zoom"}


@pytest.mark.parametrize("n_group, tampered", [(2 ** 63, False), (2 ** 40, False), (10 ** 400, True),
                                               (np.int64(2 ** 62), True)])
@pytest.mark.parametrize("shape", [(1, 1), (64, 64)])
def test_an_n_group_beyond_memory_is_refused_at_once(n_group, tampered, shape):
    s = sift.SIFT(n_group=1 if tampered else n_group)
    s.n_group = n_group
    with pytest.raises(MemoryError, match=f"n_group={n_group} cannot be served") as refused:
        s.detect(np.zeros(shape, np.float32))
    assert not hasattr(s, "gaussian_images")
    needed, memory = re.fullmatch(r"n_group=\d+ cannot be served: the scale space would take (\S+) GB, "
                                  r"more than the (\S+) GB of memory of this machine", str(refused.value)).groups()
    assert memory == f"{os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE') / 1e9:.3g}"
    assert float(needed) > float(memory)



def test_an_image_too_large_for_any_n_group_is_named_instead():
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    # Enlarged, one group's stacks (seven planes of four bytes a pixel) would not fit; np.zeros leaves
    # the pages untouched until detect's float32 copy.
    side = math.isqrt(memory // (4 * 7 * 4)) + 1
    s = sift.SIFT(n_group=1)
    with pytest.raises(MemoryError, match="^the image cannot be served: its scale space would take ") as refused:
        s.detect(np.zeros((side, side), np.float32))
    assert not hasattr(s, "gaussian_images")
    assert str(refused.value).endswith(f"more than the {memory / 1e9:.3g} GB of memory of this machine")

class FixedRecords(sift.SIFT):
    """Stands in a fixed record for octave `layer` and no candidates elsewhere."""

    def __init__(self, layer, record, **settings):
        super().__init__(**settings)
        self.layer, self.record = layer, record

    def extreme(self, layer_index):
        return [(1, 5, 5)] if layer_index == self.layer else []

    def keypoint(self, layer_index, extreme_index):
        return [dict(self.record)]


def fixed_record(size):
    return {"point": (np.float32(3.0), np.float32(0.5)), "size": size, "angle": np.float32(0),
            "func_value": np.float32(0.1), "image_index": np.int16(1)}


@pytest.mark.parametrize("upsample, layer, size", [
    (True, 0, np.float32(1e-45)),  # the smallest subnormal, halved: rounds to even
    (True, 3, np.float32(4e37)),  # multiplied up to just below the largest float32
    (False, 3, np.float32(np.nan)),
    (True, 2, np.float32(-np.inf)),
    (False, 2, np.float64(1.25)),  # not float32: NumPy's arithmetic as it is
])
def test_rescaling_follows_numpy_scalars(upsample, layer, size):
    (got,) = FixedRecords(layer, fixed_record(size), upsample=upsample).detect(np.zeros((64, 64)), return_desc=False)
    expected = (size * 2 ** layer) / 2 if upsample else size * 2 ** layer
    assert type(got["size"]) is type(expected) and repr(got["size"]) == repr(expected)
    assert got["point"] == tuple(np.float32(v * 2 ** layer / (2 if upsample else 1)) for v in (3.0, 0.5))


def test_rescaling_overflow_is_numpys():
    s = FixedRecords(2, fixed_record(np.float32(3e38)), upsample=False)
    with np.errstate(over="raise"), pytest.raises(FloatingPointError, match="overflow"):
        s.detect(np.zeros((64, 64)), return_desc=False)
