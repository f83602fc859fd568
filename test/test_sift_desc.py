"""SIFT.desc: descriptor rows of keypoint records, and the matching demonstration."""
import importlib.util
import itertools
import json
import math
import os
import pathlib
import shutil
import warnings

import numpy
import pytest
from scipy import ndimage

import ordano
from ordano.algorithm import similar
from ordano.image.sift import SIFT

from conftest import grey_photo, run_python

DATA = pathlib.Path(__file__).resolve().parent / "data"


def reference_desc(sift, keypoints):
    """The descriptor computation written out in NumPy, step by step, to check the native one."""
    n_bin = round(2 * numpy.pi / sift.desc_bin_size)
    descs = []
    for kp in keypoints:
        image = sift.gaussian_images[kp["layer_index"]][0]
        scale = 1 / 2 ** kp["layer_index"]
        if sift.upsample:
            scale *= 2
        row, col = round(kp["point"][1] * scale), round(kp["point"][0] * scale)
        size, angle = kp["size"] * scale, 360.0 - kp["angle"]
        ws, width = sift.window_size, sift.sigma_multiple * size
        radius = round(min(width * numpy.sqrt(2) * (ws + 1) * 0.5, numpy.sqrt(numpy.square(image.shape).sum())))
        r0, r1 = max(-radius, 1 - row), min(radius + 1, image.shape[0] - row - 1)
        c0, c1 = max(-radius, 1 - col), min(radius + 1, image.shape[1] - col - 1)
        rows, cols = slice(row + r0, row + r1), slice(col + c0, col + c1)
        d_col = image[rows, col + c0 + 1:col + c1 + 1] - image[rows, col + c0 - 1:col + c1 - 1]
        d_row = image[row + r0 - 1:row + r1 - 1, cols] - image[row + r0 + 1:row + r1 + 1, cols]
        sine, cosine = numpy.sin(numpy.deg2rad(angle)), numpy.cos(numpy.deg2rad(angle))
        rot = (numpy.arange(r0, r1, dtype=numpy.int16)[:, None, None] * numpy.array([cosine, -sine], dtype=numpy.float32)
               + numpy.arange(c0, c1, dtype=numpy.int16)[None, :, None] * numpy.array([sine, cosine], dtype=numpy.float32))
        cell = rot / width + 0.5 * ws - 0.5
        keep = ((cell > -1) & (cell < ws)).all(axis=-1)
        rot, cell, d_col, d_row = rot[keep], cell[keep], d_col[keep], d_row[keep]
        value = numpy.sqrt(d_col ** 2 + d_row ** 2) * numpy.exp(-0.5 / (0.5 * ws) ** 2 * ((rot / width) ** 2).sum(axis=1))
        orient = (numpy.rad2deg(numpy.arctan2(d_row, d_col)) % 360 - angle) * n_bin / 360.0
        position = numpy.c_[cell, orient]
        base = numpy.floor(position).astype(numpy.int16)
        b = position - base
        b0, b1, b2 = b.T
        weight = numpy.c_[b.prod(axis=1), (1 - b0) * (b1 * b2), (b0 * (1 - b1)) * b2, (b0 * b1) * (1 - b2),
                          ((1 - b0) * (1 - b1)) * b2, ((1 - b0) * b1) * (1 - b2), b0 * ((1 - b1) * (1 - b2)),
                          (1 - b).prod(axis=1)]
        base[:, 2][base[:, 2] < 0] += n_bin
        base[:, 2][base[:, 2] >= n_bin] -= n_bin
        pairs = sorted(zip(base.tolist(), value[:, numpy.newaxis] * weight), key=lambda x: x[0])
        index, total = [], []
        for k, group in itertools.groupby(pairs, key=lambda x: x[0]):
            index.append(k)
            total.append(sum([v for _, v in group]))
        index, total = numpy.array(index, dtype=numpy.int16), numpy.array(total)
        r, c, o = index.T
        o1 = (o + 1) % n_bin
        hist = numpy.zeros((ws + 1, ws + 1, n_bin), dtype=numpy.float32)
        targets = [(r + 1, c + 1, o1), (r, c + 1, o1), (r + 1, c, o1), (r + 1, c + 1, o),
                   (r, c, o1), (r, c + 1, o), (r + 1, c, o), (r, c, o)]
        for j, target in enumerate(targets):
            hist[target] += total[:, j]
        hist = hist[:-1, :-1].flatten()
        hist /= max(numpy.linalg.norm(hist), sift.eps)
        hist[hist > sift.max_value] = sift.max_value
        hist /= max(numpy.linalg.norm(hist), sift.eps)
        descs.append(hist)
    return numpy.array(descs)


def texture(rows, cols, seed):
    """A smooth random grey image on the 0..255 scale."""
    noise = numpy.random.default_rng(seed).normal(size=(rows, cols))
    smooth = ndimage.gaussian_filter(noise, 2.0)
    return (255 * (smooth - smooth.min()) / (smooth.max() - smooth.min())).astype(numpy.float32)


def sift_on(*images, **settings):
    """A SIFT object whose pyramid holds the given images as the first image of each octave."""
    sift = SIFT(**settings)
    sift.gaussian_images = [numpy.stack([image, image]) for image in images]
    return sift


def record(x, y, size, angle, layer=0, kind=numpy.float32):
    return {"point": (kind(x), kind(y)), "size": kind(size), "angle": kind(angle), "layer_index": layer}


OCTAVES = (texture(70, 90, 1), texture(35, 45, 2))
RECORDS = [
    record(20.3, 15.6, 1.9, 0.0), record(30.0, 25.5, 2.6, 45.3), record(10.7, 30.2, 1.2, 200.0),
    record(40.1, 8.4, 3.3, 359.9), record(33.2, 12.9, 1.5, 360.0), record(26.0, 30.0, 2.4, 123.4, layer=1),
    record(1.0, 0.5, 1.7, 10.0), record(44.0, 34.0, 30.0, 300.0),  # at the image edge; wider than the image
    record(21.2, 17.7, 2.2, 75.0, kind=float), record(7.25, 12.25, 2.0, 250.0),  # halves round to even
]
SETTINGS = [
    {},
    {"upsample": False, "window_size": 3, "desc_bin_size": numpy.pi / 6, "max_value": 0.3},
    {"window_size": 2, "sigma_multiple": 2.0, "eps": 1e-3},
    {"desc_bin_size": 2 * numpy.pi, "max_value": 1.0},
]


@pytest.mark.parametrize("settings", SETTINGS)
def test_desc_agrees_with_numpy_transcription(settings):
    sift = sift_on(*OCTAVES, **settings)
    records = RECORDS if settings.get("upsample", True) else [dict(r, layer_index=0) for r in RECORDS[:5]]
    got = sift.desc(records)
    want = reference_desc(sift, records)
    assert got.dtype == numpy.float32 and got.shape == want.shape
    numpy.testing.assert_allclose(got, want, rtol=0, atol=1e-6)


@pytest.mark.parametrize("angle", [360.0, 0.0, 90.0, 225.0])
def test_directions_on_orientation_bin_boundaries_agree_with_numpy_transcription(angle):
    # Every edge of a diamond runs at 45 degrees, a boundary of the 8 orientation bins for these angles,
    # where NumPy's arctan2 and atan2f may pick neighbouring base bins; the shares make up for it.
    rows, cols = numpy.mgrid[0:48, 0:48]
    diamond = numpy.where(abs(rows - 24) + abs(cols - 24) <= 10, 200.0, 40.0).astype(numpy.float32)
    sift = sift_on(diamond, upsample=False)
    records = [record(24.0, 24.0, 2.0, angle), record(24.0, 14.0, 1.5, angle), record(17.0, 21.0, 1.0, angle)]
    numpy.testing.assert_allclose(sift.desc(records), reference_desc(sift, records), rtol=0, atol=1e-6)


@pytest.mark.parametrize("settings", [{}, {"upsample": False, "window_size": 3, "desc_bin_size": numpy.pi / 5}])
def test_desc_of_a_photo_agrees_with_numpy_transcription(settings):
    # Windows of every width, so every lane position and row tail of the vectorised samples.
    sift = SIFT(**settings)
    records = sift.detect(grey_photo(200, 256), return_desc=False)
    assert len(records) >= 50
    numpy.testing.assert_allclose(sift.desc(records), reference_desc(sift, records), rtol=0, atol=1e-6)


def test_non_finite_pixels_spoil_only_the_windows_that_hold_them():
    image = texture(70, 90, 1)
    image[30, 40], image[20, 21], image[35, 60] = numpy.inf, numpy.nan, -numpy.inf
    records = [record(40.2, 30.1, 1.5, 30.0), record(21.0, 20.4, 1.0, 100.0), record(58.0, 36.0, 0.8, 200.0),
               record(10.0, 50.0, 1.0, 0.0)]
    sift = sift_on(image, upsample=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got, want = sift.desc(records), reference_desc(sift, records)
    assert numpy.isnan(got[:3]).all() and numpy.isfinite(got[3]).all()
    numpy.testing.assert_allclose(got, want, rtol=0, atol=1e-6)


@pytest.mark.parametrize("settings, length", [({}, 128), ({"window_size": 2}, 32), ({"desc_bin_size": numpy.pi / 6}, 192)])
def test_rows_have_unit_norm_and_the_clip_is_taken_after_the_first_normalisation(settings, length):
    unclipped = sift_on(*OCTAVES, **settings, max_value=1.0).desc(RECORDS)
    descs = sift_on(*OCTAVES, **settings).desc(RECORDS)
    assert descs.shape == (len(RECORDS), length)
    numpy.testing.assert_allclose(numpy.linalg.norm(descs, axis=1), 1.0, atol=1e-6)
    assert (descs >= 0).all()
    # with max_value 1 nothing is clipped: these are the first normalisation's rows
    numpy.testing.assert_allclose(numpy.linalg.norm(unclipped, axis=1), 1.0, atol=1e-6)
    assert (unclipped > 0.2).any()
    clipped = numpy.minimum(unclipped, numpy.float32(0.2))
    numpy.testing.assert_allclose(descs, clipped / numpy.linalg.norm(clipped, axis=1, keepdims=True), atol=2e-6)


def ramp(rows=20, cols=20):
    """Grey values rising to the right: every gradient points along +x."""
    return numpy.tile(numpy.arange(cols, dtype=numpy.float32), (rows, 1))


@pytest.mark.parametrize("window_size, element", [(3, (1 * 3 + 1) * 8), (1, 0)])
@pytest.mark.parametrize("angle", [0.0, 360.0])
def test_a_single_histogram_cell_gives_a_one_hot_row(window_size, element, angle):
    # A keypoint so small that its window is its own pixel, at a cell centre and on a bin edge.
    sift = sift_on(ramp(), window_size=window_size)
    row = sift.desc([record(5.0, 5.0, 0.01, angle)])[0]
    expected = numpy.zeros(window_size * window_size * 8, numpy.float32)
    expected[element] = 1.0
    numpy.testing.assert_allclose(row, expected, atol=1e-6)


def test_flat_images_and_windows_without_samples_give_zero_rows():
    flat = sift_on(numpy.full((20, 20), 7.0, numpy.float32)).desc([record(5.0, 5.0, 2.0, 0.0), record(3.0, 4.0, 0.5, 90.0)])
    assert flat.shape == (2, 128) and not flat.any()
    # Rows 0 and H - 1 have a neighbour on one side only, so a one-pixel window there keeps no
    # sample; neither does any window of a keypoint far outside the image.
    points = [(5.0, 0.0, 0.01), (6.0, 19.0, 0.01), (0.0, 7.0, 0.01), (-40.0, 3.0, 2.0), (5.0, 300.0, 2.0)]
    edge = sift_on(ramp(), upsample=False).desc([record(x, y, size, 0.0) for x, y, size in points])
    assert edge.shape == (len(points), 128) and not edge.any()


@pytest.mark.parametrize("pixel, eps, nan", [
    (7.0, 1e-7, False), (7.0, 0.0, True), (7.0, -1.0, True),
    (numpy.inf, 1e-7, True),  # infinite bins over an infinite norm
])
def test_zero_or_infinite_histogram_over_its_norm_is_nan_with_numpys_warning(pixel, eps, nan):
    image = numpy.full((20, 20), 7.0, numpy.float32)
    image[10, 13] = pixel
    sift = sift_on(image, eps=eps)
    # At 30 degrees no share of an infinite sample is exactly zero: inf * 0 would make the norm NaN.
    keypoint = record(5.0, 5.0, 2.0, 30.0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        row = sift.desc([keypoint])[0]
    expected = [(RuntimeWarning, "invalid value encountered in divide")] if nan else []
    assert [(w.category, str(w.message)) for w in caught] == expected
    assert numpy.isnan(row).all() if nan else not row.any()
    if nan:
        with numpy.errstate(invalid="raise"), pytest.raises(FloatingPointError):
            sift.desc([keypoint])


@pytest.mark.parametrize("invalid, raised", [("warn", KeyError), ("raise", FloatingPointError)])
def test_rows_before_an_unreadable_record_report_their_invalid_division_first(invalid, raised):
    sift = sift_on(numpy.full((20, 20), 7.0, numpy.float32), eps=0.0)
    keypoints = [record(5.0, 5.0, 2.0, 0.0), record(6.0, 5.0, 2.0, 0.0), {"point": (5.0, 5.0)}]
    with warnings.catch_warnings(record=True) as caught, numpy.errstate(invalid=invalid):
        warnings.simplefilter("always")
        with pytest.raises(raised):
            sift.desc(keypoints)
    assert [str(w.message) for w in caught] == ["invalid value encountered in divide"] * (2 if invalid == "warn" else 0)


def grey_with(image, pixels):
    """A copy of `image` with the given pixels set."""
    image = image.copy()
    for (row, col), value in pixels.items():
        image[row, col] = value
    return image


FLAT_3x3 = numpy.full((3, 3), 7.0, numpy.float32)
AT_ITS_CENTRE = [record(1.0, 1.0, 1.0, angle) for angle in (0.0, 30.0, 45.0, 90.0, 135.0, 180.0, 270.0, 300.0)]
BESIDE = ["multiply", "divide", "multiply", "multiply", "multiply", "multiply", "multiply", "divide"]

# Windows holding NaN or an infinity: the image, its records, the settings, and the NumPy operation
# of each report they give in turn. A 3x3 image samples its centre pixel alone, whose right
# neighbour is set: an infinite gradient times a trilinear share of exactly 0 is NaN ("multiply"),
# except at 30 and 300 degrees, where every share is positive and the norm divides inf by inf
# ("divide"); a NaN gradient gives a NaN orientation bin ("cast").
NON_FINITE_WINDOWS = [
    pytest.param(grey_with(FLAT_3x3, {(1, 2): numpy.inf}), AT_ITS_CENTRE, {}, BESIDE, id="inf beside"),
    pytest.param(grey_with(FLAT_3x3, {(1, 2): -numpy.inf}), AT_ITS_CENTRE, {}, BESIDE, id="-inf beside"),
    pytest.param(grey_with(FLAT_3x3, {(1, 2): numpy.nan}), AT_ITS_CENTRE, {}, ["cast"] * 8, id="nan beside"),
    # Both differences subtract an infinity from itself, then their NaN gradient is cast.
    pytest.param(grey_with(FLAT_3x3, {(1, 0): numpy.inf, (1, 2): numpy.inf, (0, 1): -numpy.inf, (2, 1): -numpy.inf}),
                 AT_ITS_CENTRE[:2], {}, ["subtract", "subtract", "cast"] * 2, id="the same infinity on both sides"),
    # The differences run over the whole window: inf - inf below a corner pixel that the filter drops
    # leaves the samples, and the row, finite.
    pytest.param(grey_with(texture(20, 20, 3), {(14, 15): numpy.inf, (16, 15): numpy.inf}),
                 [record(10.0, 10.0, 0.5, 360.0)], {}, ["subtract"], id="inf - inf beside a dropped sample"),
    # A NaN gradient (cast) and an infinite one on an orientation bin's edge (multiply) in one window.
    pytest.param(grey_with(numpy.full((5, 5), 7.0, numpy.float32), {(0, 1): numpy.nan, (4, 3): numpy.inf}),
                 [record(2.0, 2.0, 0.5, 360.0)], {}, ["cast", "multiply"], id="nan and inf in one window"),
    # One sample at cell (3, 3) exactly, its gradient at orientation bin 2.5: inf * 0 only in the extra
    # row and column, which are dropped, and inf in the kept cells, over an infinite norm.
    pytest.param(grey_with(numpy.full((11, 11), 7.0, numpy.float32), {(8, 9): -numpy.inf}), [record(5.0, 5.0, 1.0, 360.0)],
                 {"sigma_multiple": 2.0, "desc_bin_size": 2 * numpy.pi / 5}, ["multiply", "divide"], id="inf * 0 dropped"),
]


def outcome(run, invalid):
    """run()'s rows or FloatingPointError, its warnings and its errstate handler's calls, under
    numpy.errstate(invalid=invalid)."""
    calls = []
    with warnings.catch_warnings(record=True) as caught, \
            numpy.errstate(invalid=invalid, call=lambda kind, flag: calls.append((kind, flag))):
        warnings.simplefilter("always")
        try:
            result = run()
        except FloatingPointError as error:
            result = error
    return result, [(w.category, str(w.message)) for w in caught], calls


@pytest.mark.parametrize("invalid", ["warn", "raise", "ignore", "call"])
@pytest.mark.parametrize("image, keypoints, settings, operations", NON_FINITE_WINDOWS)
def test_windows_holding_nan_or_inf_give_numpys_rows_and_reports(image, keypoints, settings, operations, invalid):
    sift = sift_on(image, upsample=False, **settings)
    got, got_warnings, got_calls = outcome(lambda: sift.desc(keypoints), invalid)
    want, want_warnings, want_calls = outcome(lambda: reference_desc(sift, keypoints), invalid)
    if invalid == "warn":
        assert want_warnings == [(RuntimeWarning, f"invalid value encountered in {op}") for op in operations]
    assert got_warnings == want_warnings and got_calls == want_calls
    if isinstance(want, FloatingPointError):
        assert type(got) is FloatingPointError and str(got) == str(want)
    else:
        numpy.testing.assert_allclose(got, want, rtol=0, atol=1e-6)  # NaN where NumPy has NaN


def test_empty_list_gives_an_empty_float64_array_without_a_pyramid():
    result = SIFT().desc([])
    assert result.shape == (0,) and result.dtype == numpy.float64


@pytest.mark.parametrize("keypoints, type_name", [({}, "dict"), ((), "tuple"), (None, "NoneType")])
def test_keypoints_must_be_exactly_a_list(keypoints, type_name):
    with pytest.raises(TypeError, match=rf"^Argument 'keypoints' has incorrect type \(expected list, got {type_name}\)$"):
        sift_on(ramp()).desc(keypoints)


@pytest.mark.parametrize("settings, keypoints", [
    ({"window_size": 0}, [record(5.0, 5.0, 2.0, 0.0)]),
    ({"desc_bin_size": 0.0}, []),
    ({"desc_bin_size": 0.0}, [record(5.0, 5.0, 2.0, 0.0)]),
])
def test_zero_window_or_bin_size_divides_by_zero(settings, keypoints):
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        sift_on(ramp(), **settings).desc(keypoints)


@pytest.mark.parametrize("settings, message", [
    ({"window_size": -1}, "window_size must not be negative"),
    ({"desc_bin_size": -1.0}, "at least one orientation bin"),
    ({"desc_bin_size": 13.0}, "at least one orientation bin"),
])
def test_settings_without_a_descriptor_are_refused(settings, message):
    with pytest.raises(ValueError, match=message):
        sift_on(ramp(), **settings).desc([record(5.0, 5.0, 2.0, 0.0)])


# Bins whose cell alone takes half the machine's memory: the smallest window's 2 x 2 cells cannot fit.
HALF_MEMORY_A_CELL = 2 * math.pi / (os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2 // 32)


@pytest.mark.parametrize("settings, message", [
    ({"window_size": 2 ** 20}, "^window_size is too large"),
    ({"window_size": 2 ** 62}, "^window_size is too large"),
    ({"window_size": 2 ** 100}, "^window_size is too large"),
    ({"desc_bin_size": 1e-12}, "^desc_bin_size is too small"),  # 6e12 bins: too many at any window size
    ({"desc_bin_size": HALF_MEMORY_A_CELL, "window_size": 1}, "^desc_bin_size is too small"),
])
def test_a_histogram_too_large_for_memory_names_its_setting(settings, message):
    sift = sift_on(ramp())
    for setting, value in settings.items():
        setattr(sift, setting, value)
    with pytest.raises(MemoryError, match=message):
        sift.desc([record(5.0, 5.0, 2.0, 0.0)])


# desc under an address-space limit a few hundred MB above what the interpreter has mapped, with the
# module's threads started beforehand.
SHORT_OF_MEMORY = """
import math, os, resource
import numpy
from ordano.image.sift import SIFT
sift, warm = SIFT(desc_bin_size=2 * math.pi / n_bin), SIFT()
sift.gaussian_images = warm.gaussian_images = [numpy.zeros((2, 20, 20), numpy.float32)]
records = [{"point": (5.0, 5.0), "size": 2.0, "angle": 0.0, "layer_index": 0}] * copies
warm.desc(records[:1] * 200)
mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + 300 * 2 ** 20, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    bytearray(400 * 2 ** 20)
    print("not held")  # an emulator maps the memory of the program it runs in its own way
    raise SystemExit
except MemoryError:
    pass
try:
    sift.desc(records)
except MemoryError as error:
    print(f"MemoryError: {error}")
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="not under AddressSanitizer")
@pytest.mark.parametrize("n_bin, copies, told", [
    (360, 50_000, "(50000, 5760)"),  # 1.15 GB of rows of 23 kB each: NumPy names the array
    (1_500_000, 1, ""),              # a 1.2 GB histogram, within this machine's memory
])
def test_memory_short_for_the_records_does_not_blame_window_size(n_bin, copies, told):
    done = run_python(f"n_bin, copies = {n_bin}, {copies}" + SHORT_OF_MEMORY)
    assert done.returncode == 0, done.stderr
    if done.stdout == "not held\n":
        pytest.skip("an address-space limit does not hold here")
    assert done.stdout.startswith("MemoryError: ") and told in done.stdout, done.stdout
    assert "window_size" not in done.stdout


def without(key):
    bad = record(5.0, 5.0, 2.0, 0.0)
    del bad[key]
    return bad


@pytest.mark.parametrize("pyramid, keypoint, error", [
    (True, without("angle"), KeyError),
    (True, without("layer_index"), KeyError),
    (True, record(5.0, 5.0, 2.0, 0.0, layer=3), IndexError),
    (False, record(5.0, 5.0, 2.0, 0.0), AttributeError),
    (True, record(float("nan"), 5.0, 2.0, 0.0), ValueError),
    (True, record(5.0, float("inf"), 2.0, 0.0), OverflowError),
])
def test_bad_records_and_missing_pyramids_raise(pyramid, keypoint, error):
    sift = sift_on(ramp()) if pyramid else SIFT()
    with pytest.raises(error):
        sift.desc([record(6.0, 6.0, 2.0, 0.0), keypoint])


@pytest.mark.parametrize("turns", [-1, 1, 2])
def test_angles_a_whole_turn_away_give_the_same_row(turns):
    # Orientation bases beyond one wrap are reduced modulo the bin count.
    sift = sift_on(*OCTAVES)
    base = sift.desc([record(30.0, 25.5, 2.6, 45.3)])
    turned = sift.desc([record(30.0, 25.5, 2.6, 45.3 + 360.0 * turns)])
    numpy.testing.assert_allclose(turned, base, atol=1e-4)


def test_descriptors_turn_with_the_image():
    # np.rot90 turns the content a quarter counter-clockwise: pixel (r, c) moves to (W - 1 - c, r)
    # and every keypoint angle (measured clockwise from 360) drops by 90 degrees.
    image = texture(80, 100, 4)
    turned = numpy.ascontiguousarray(numpy.rot90(image))
    rng = numpy.random.default_rng(5)
    points = rng.uniform(25, 55, (40, 2))
    angles = rng.uniform(90, 360, 40)
    records = [record(x, y, 1.8, a) for (x, y), a in zip(points, angles)]
    moved = [record(y, image.shape[1] - 1 - x, 1.8, a - 90.0) for (x, y), a in zip(points, angles)]
    sim = similar.cosine(sift_on(image, upsample=False).desc(records), sift_on(turned, upsample=False).desc(moved))
    assert numpy.mean(numpy.diag(sim) >= 0.95) >= 0.9


def test_detected_descriptors_of_a_quarter_turned_photo_match():
    photo = grey_photo(path=DATA / "box.png")
    turned = numpy.rot90(photo).copy()
    found, found_turned = SIFT().detect(photo), SIFT().detect(turned)
    assert all(kp["desc"].shape == (128,) and kp["desc"].dtype == numpy.float32 for kp in found)
    points = numpy.array([kp["point"] for kp in found_turned])
    sizes = numpy.array([kp["size"] for kp in found_turned])
    scores = []
    for kp in found:
        x, y = kp["point"]
        distance = numpy.linalg.norm(points - (y, photo.shape[1] - 1 - x), axis=1)
        k = numpy.argmin(distance)
        if distance[k] < 1.0 and abs(sizes[k] / kp["size"] - 1) < 0.05:
            scores.append(similar.cosine(kp["desc"], found_turned[k]["desc"])[0, 0])
    assert len(scores) >= 30
    assert numpy.mean(numpy.array(scores) >= 0.95) >= 0.8


def known_homography():
    spec = importlib.util.spec_from_file_location("make_box_images", DATA / "make_box_images.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.HOMOGRAPHY


REPORT = """
import json
from ordano.__main__ import run
m = run("image.sift")
print(json.dumps({"M": m.M.tolist(), "pts": m.pts.tolist(), "pairs": len(m.sim_index[0]), "shapes": [m.img1.shape, m.newimg.shape],
                  "hdif": m.hdif, "last": [m.pt1, m.pt2], "matches": int((m.sim >= 0.95).sum()), "descs": list(m.des1.shape)}))
"""


def run_demonstration(tmp_path, object_file, scene_file):
    """Runs `python -m ordano image.sift` from a folder where ../test/data holds the two images."""
    (tmp_path / "test" / "data").mkdir(parents=True)
    (tmp_path / "run").mkdir()
    shutil.copy(DATA / object_file, tmp_path / "test" / "data" / "box.png")
    shutil.copy(DATA / scene_file, tmp_path / "test" / "data" / "box_in_scene.png")
    package_root = pathlib.Path(ordano.__file__).parents[1]
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=str(package_root))
    done = run_python(REPORT, cwd=tmp_path / "run", env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 4
    for line in lines[:2]:
        label, seconds = line.split(" ")
        assert label == "--" and float(seconds) >= 0
    report = json.loads(lines[3])
    assert lines[2] == f"匹配关键点数量: {report['pairs']}" and report["pairs"] == report["matches"] >= 4
    assert report["descs"][1] == 128
    return report


def test_demonstration_finds_the_object_in_the_scene(tmp_path):
    report = run_demonstration(tmp_path, "box.png", "box_in_scene.png")
    (h1, w1, _), (canvas_rows, canvas_cols, _) = report["shapes"]
    assert [canvas_rows, canvas_cols] == [240, w1 + 300] and report["hdif"] == (240 - h1) // 2
    corners = numpy.array(report["pts"], numpy.float32)
    assert corners.tolist() == [[[0, 0], [0, h1 - 1], [w1 - 1, h1 - 1], [w1 - 1, 0]]]
    estimated = apply_homography(corners, numpy.array(report["M"]))
    known = apply_homography(corners, known_homography())
    assert numpy.abs(estimated - known).max() < 3.0


def test_demonstration_places_an_object_taller_than_the_scene_at_the_top(tmp_path):
    report = run_demonstration(tmp_path, "box_in_scene.png", "box.png")
    assert report["hdif"] == 0 and report["shapes"][1] == [240, 300 + 120, 3]


def test_demonstration_without_its_images_fails_before_printing(tmp_path):
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=str(pathlib.Path(ordano.__file__).parents[1]))
    done = run_python(None, "-m", "ordano", "image.sift", cwd=tmp_path, env=env, timeout=300)
    assert done.returncode != 0 and done.stdout == ""
    assert "init ordano.image.sift" in done.stderr and "FileNotFoundError" in done.stderr
    assert "../test/data/box.png" in done.stderr


def apply_homography(points, homography):
    mapped = numpy.c_[points.reshape(-1, 2), numpy.ones(len(points.reshape(-1, 2)))] @ homography.T
    return mapped[:, :2] / mapped[:, 2:]
