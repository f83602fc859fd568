"""SIFT detection: is_extreme, the candidate scan, refinement, orientation and the detect driver.

The functions prefixed `reference_` transcribe the whole-array NumPy formulation of each stage; the
native stages must agree with them to float rounding.
"""
import types

import numpy as np
import pytest
from scipy import ndimage

from conftest import grey_photo

from ordano.image import sift

def reference_is_extreme(image, ref_image=None, radius=1):
    if ref_image is None:
        ref_image = image
    result = np.ones_like(image).astype(bool)
    for i in range(-radius, radius + 1):
        for j in range(-radius, radius + 1):
            result = result & (image >= np.roll(ref_image, (i, j), axis=(-2, -1)))
    return result

def reference_extreme(s, layer_index):
    dog_image = s.dog_images[layer_index]
    extremes = []
    for image_index, (_dog, dog, dog_) in enumerate(zip(dog_image, dog_image[1:], dog_image[2:])):
        cut = np.floor(0.5 * s.threshold * 255)
        extreme = ((dog > cut) & reference_is_extreme(dog) & reference_is_extreme(dog, _dog) & reference_is_extreme(dog, dog_)) | (
            (-dog > cut) & reference_is_extreme(-dog) & reference_is_extreme(-dog, -_dog) & reference_is_extreme(-dog, -dog_))
        b = s.border_width
        if b:
            extreme[:b] = False
            extreme[-b:] = False
            extreme[:, :b] = False
            extreme[:, -b:] = False
        extremes += [(image_index + 1, row, col) for row, col in zip(*np.where(extreme))]
    return extremes

_TABLES = {
    "down": [(-1, 0, 0), (0, -1, 0), (0, 0, -1)], "up": [(1, 0, 0), (0, 1, 0), (0, 0, 1)],
    "mm": [(-1, -1, 0), (-1, 0, -1), (0, -1, -1)], "pp": [(1, 1, 0), (1, 0, 1), (0, 1, 1)],
    "mp": [(-1, 1, 0), (-1, 0, 1), (0, -1, 1)], "pm": [(1, -1, 0), (1, 0, -1), (0, 1, -1)],
}

def _probe(dog_image, index, table):
    coords = index + np.array(_TABLES[table], dtype=np.int16).T
    return dog_image[tuple(coords.transpose((1, 0, 2)))]

def reference_fit(dog_image, index):
    _d, d_ = _probe(dog_image, index, "down"), _probe(dog_image, index, "up")
    partial = 0.25 * (_probe(dog_image, index, "mm") + _probe(dog_image, index, "pp")
                      - _probe(dog_image, index, "mp") - _probe(dog_image, index, "pm"))
    second = d_ + _d - 2 * dog_image[tuple(index.transpose((1, 0, 2)))]
    hessian = np.array([[[a, sr, sc], [sr, r, rc], [sc, rc, c]] for (a, r, c), (sr, sc, rc) in zip(second, partial)])
    gradient = 0.5 * (d_ - _d)[:, :, np.newaxis]
    X = -np.linalg.pinv(hessian @ hessian) @ hessian @ gradient
    return hessian, gradient, X

def _histogram_peaks(hist, s, n_bin, axis_max):
    hist = (0.0625 * np.roll(hist, 2, axis=-1) + 0.25 * np.roll(hist, 1, axis=-1) + 0.375 * hist
            + 0.25 * np.roll(hist, -1, axis=-1) + 0.0625 * np.roll(hist, -2, axis=-1))
    peaks = np.where((hist > np.roll(hist, 1, axis=-1)) & (hist > np.roll(hist, -1, axis=-1))
                     & (hist >= s.peak_rate * axis_max(hist)))
    peak, left, right = hist[peaks], np.roll(hist, 1, axis=-1)[peaks], np.roll(hist, -1, axis=-1)[peaks]
    adj = (peaks[-1].astype(np.int16) + 0.5 * (left - right) / (left + right - 2 * peak)) % n_bin
    return peaks, 360.0 - np.rad2deg(adj * s.angle_bin_size)

def reference_keypoint(s, layer_index, extreme_index):
    dog_image = s.dog_images[layer_index] / 255.0
    image_shape = np.array(dog_image.shape[1:])
    index = np.array(extreme_index, dtype=np.int16)[:, :, np.newaxis]
    stable, n_attempt = [], 0
    while len(index) > 0 and n_attempt < s.n_attempt:
        hessian, gradient, X = reference_fit(dog_image, index)
        X_filt = (abs(X) < 0.5).all(axis=(1, 2))
        if X_filt.any():
            index_, X_, g, h = index[X_filt], X[X_filt], gradient[X_filt], hessian[X_filt]
            fv = abs(dog_image[tuple(index_.transpose((1, 0, 2)))] + 0.5 * (g * X_).sum(axis=1)).squeeze(axis=-1)
            det = h[:, 1, 1] * h[:, 2, 2] - h[:, 1, 2] ** 2
            tr = h[:, 1, 1] + h[:, 2, 2]
            ok = (fv >= s.threshold) & (det > 0) & (s.eigenvalue_rate * tr ** 2 < (s.eigenvalue_rate + 1) ** 2 * det)
            if ok.any():
                stable.append((index_[ok].squeeze(axis=-1), X_[ok].squeeze(axis=-1), fv[ok]))
        index = index[~X_filt] + X[~X_filt].round().astype(np.int16)
        index = index[((index[:, 0] >= 1) & (index[:, 0] <= s.n_group)
                       & (index[:, 1:] >= s.border_width).all(axis=1)
                       & (index[:, 1:] < image_shape[:, np.newaxis] - s.border_width).all(axis=1)).all(axis=-1)]
        n_attempt += 1
    if not stable:
        return []
    index, bias, func_values = [np.concatenate(i) for i in zip(*stable)]
    G = s.gaussian_images[layer_index]
    gradient_col = np.roll(G, -1, axis=-1) - np.roll(G, 1, axis=-1)
    gradient_row = np.roll(G, 1, axis=-2) - np.roll(G, -1, axis=-2)
    sizes = s.sigma * s.k ** (index[:, 0] + bias[:, 0])
    radius = (s.sigma_multiple * sizes * s.scale_rate).round().astype(np.int16)
    n_bin = round(2 * np.pi / s.angle_bin_size)
    keypoints = []
    for rad in np.unique(radius):
        f = radius == rad
        index_, bias_, fv_, sizes_ = index[f], bias[f], func_values[f], sizes[f]
        inside = (index_[:, 1:] - rad > 0).all(axis=-1) & (index_[:, 1:] + rad + 1 < image_shape).all(axis=-1)
        if inside.any():
            i1, b1, f1, s1 = index_[inside], bias_[inside], fv_[inside], sizes_[inside]
            square = np.arange(-rad, rad + 1, dtype=np.int16) ** 2
            Drow = np.array([gradient_row[a, r - rad:r + rad + 1, c - rad:c + rad + 1] for a, r, c in i1])
            Dcol = np.array([gradient_col[a, r - rad:r + rad + 1, c - rad:c + rad + 1] for a, r, c in i1])
            value = np.sqrt(Drow ** 2 + Dcol ** 2) * np.exp(
                -0.5 / (s1 * s.scale_rate)[:, np.newaxis, np.newaxis] ** 2 * (square[:, np.newaxis] + square[np.newaxis, :]))
            orient = (np.arctan2(Drow, Dcol) / s.angle_bin_size).round() % n_bin
            hist = np.array([(value * (orient == i)).sum(axis=(1, 2)) for i in range(n_bin)]).T
            peaks, angles = _histogram_peaks(hist, s, n_bin, lambda h: h.max(axis=1, keepdims=True))
            for (a, r, c), (_, rb, cb), size, angle, fv in zip(i1[peaks[0]], b1[peaks[0]], s1[peaks[0]], angles, f1[peaks[0]]):
                keypoints.append({"point": (c + cb, r + rb), "size": size, "angle": angle, "func_value": fv, "image_index": a})
        if (~inside).any():
            for (a, r, c), (_, rb, cb), size, fv in zip(index_[~inside], bias_[~inside], sizes_[~inside], fv_[~inside]):
                rr = (max(-rad, 1 - r), min(rad + 1, image_shape[0] - r - 1))
                cr = (max(-rad, 1 - c), min(rad + 1, image_shape[1] - c - 1))
                Drow = gradient_row[a, r + rr[0]:r + rr[1], c + cr[0]:c + cr[1]]
                Dcol = gradient_col[a, r + rr[0]:r + rr[1], c + cr[0]:c + cr[1]]
                value = np.sqrt(Drow ** 2 + Dcol ** 2) * np.exp(-0.5 / (size * s.scale_rate) ** 2 * (
                    (np.arange(*rr, dtype=np.int16) ** 2)[:, np.newaxis] + (np.arange(*cr, dtype=np.int16) ** 2)[np.newaxis, :]))
                orient = (np.arctan2(Drow, Dcol) / s.angle_bin_size).round() % n_bin
                hist = np.array([value[orient == i].sum() for i in range(n_bin)])
                peaks, angles = _histogram_peaks(hist, s, n_bin, lambda h: h.max())
                for angle in angles:
                    keypoints.append({"point": (c + cb, r + rb), "size": size, "angle": angle, "func_value": fv, "image_index": a})
    return keypoints


# ---------------------------------------------------------------------------------------------
# Fixtures

@pytest.fixture(scope="module")
def photo_detector():
    """A detector that has run on a small grey photograph."""
    s = sift.SIFT()
    s.detect(grey_photo(200, 176), return_desc=False)
    return s


def smooth_stack(seed, depth=5, rows=40, cols=48, scale=30.0):
    rng = np.random.default_rng(seed)
    return ndimage.gaussian_filter(rng.normal(0, scale, (depth, rows, cols)), (0, 1.5, 1.5)).astype(np.float32)


def octave(dog, gaussian=None, **settings):
    """A detector holding one octave: `dog` and a Gaussian stack one image deeper."""
    s = sift.SIFT(**settings)
    s.dog_images = [np.asarray(dog, dtype=np.float32)]
    if gaussian is None:
        gaussian = np.zeros((len(dog) + 1,) + dog.shape[1:], np.float32)
    s.gaussian_images = [np.asarray(gaussian, dtype=np.float32)]
    return s


def assert_records_close(native, reference):
    assert len(native) == len(reference)
    for a, b in zip(native, reference):
        assert list(a) == list(b)
        for key in a:
            x, y = np.asarray(a[key]), np.asarray(b[key])
            assert x.dtype == y.dtype, key
            np.testing.assert_allclose(x, y, rtol=1e-4, atol=2e-4, err_msg=key)


# ---------------------------------------------------------------------------------------------
# is_extreme

@pytest.mark.parametrize("dtype, ref_dtype, shape, radius", [
    (np.float32, None, (9, 11), 1),
    (np.float64, np.float64, (2, 7, 6), 1),
    (np.float32, np.float64, (8, 8), 2),
    (np.int16, np.uint8, (6, 9), 1),
    (np.uint8, None, (5, 4), 3),
    (np.int64, np.uint64, (6, 6), 1),
    (np.float16, None, (6, 5), 1),
    (np.int32, np.float32, (3, 2, 4, 5), 0),
    (bool, None, (5, 5), 1),
])
def test_is_extreme_agrees_with_rolls(dtype, ref_dtype, shape, radius):
    rng = np.random.default_rng(len(shape) * 31 + radius)
    image = rng.integers(0, 6, shape).astype(dtype)
    ref = None if ref_dtype is None else rng.integers(0, 6, shape).astype(ref_dtype)
    got = sift.is_extreme(image, ref, radius)
    assert got.dtype == bool and got.shape == image.shape
    np.testing.assert_array_equal(got, reference_is_extreme(image, ref, radius))


def test_is_extreme_windows_are_cyclic():
    image = np.zeros((5, 6), np.float32)
    image[0, 0] = 2.0
    image[4, 5] = 3.0  # diagonal neighbour of (0, 0) across both edges
    assert not sift.is_extreme(image)[0, 0]
    image[4, 5] = 1.0
    assert sift.is_extreme(image)[0, 0]


def test_is_extreme_nan_spoils_its_windows():
    image = np.arange(49, dtype=np.float32).reshape(7, 7)
    image[3, 3] = np.nan
    got = sift.is_extreme(image)
    assert not got[2:5, 2:5].any()
    np.testing.assert_array_equal(got, reference_is_extreme(image))
    np.testing.assert_array_equal(sift.is_extreme(image, radius=0), ~np.isnan(image))


@pytest.mark.parametrize("radius", [-1, -5])
def test_is_extreme_negative_radius_is_all_true(radius):
    image = np.array([[np.nan, 1.0], [2.0, 3.0]])
    got = sift.is_extreme(image, radius=radius)
    assert got.all() and got.shape == (2, 2)


def test_is_extreme_wide_radius_covers_the_plane():
    image = np.random.default_rng(3).normal(size=(4, 5)).astype(np.float32)
    np.testing.assert_array_equal(sift.is_extreme(image, radius=10 ** 30), image >= image.max())
    np.testing.assert_array_equal(sift.is_extreme(image, image[::-1].copy(), radius=0), image >= image[::-1])


def test_is_extreme_shape_mismatch_is_an_assertion():
    with pytest.raises(AssertionError) as info:
        sift.is_extreme(np.ones((3, 3)), np.ones((3, 4)))
    assert str(info.value) == ""


def test_is_extreme_accepts_nested_lists():
    got = sift.is_extreme([[0, 1, 0], [1, 5, 1], [0, 1, 0]])
    assert got.tolist() == [[False] * 3, [False, True, False], [False] * 3]


# ---------------------------------------------------------------------------------------------
# SIFT.extreme

def single_centre(value, *, lower=0.0, upper=0.0, rows=12, cols=12, at=(6, 6), **settings):
    dog = np.zeros((3, rows, cols), np.float32)
    dog[1][at] = value
    dog[0][at] = lower
    dog[2][at] = upper
    return octave(dog, **settings)


@pytest.mark.parametrize("value, lower, upper, found", [
    (1.0, 0.0, 0.0, False),    # equal to the cut of 1 grey level
    (1.5, 0.0, 0.0, True),
    (-1.0, 0.0, 0.0, False),
    (-1.5, 0.0, 0.0, True),
    (1.5, 1.5, 0.0, True),     # equal to a neighbour in the image below
    (1.5, 0.0, 1.6, False),
    (-1.5, 0.0, -1.6, False),
    (np.nan, 0.0, 0.0, False),
])
def test_extreme_cut_and_neighbours(value, lower, upper, found):
    got = single_centre(value, lower=lower, upper=upper).extreme(0)
    assert got == ([(1, 6, 6)] if found else [])


@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_extreme_plateau_is_all_candidates(sign):
    dog = np.zeros((3, 14, 14), np.float32)
    dog[:, 6:8, 6:8] = 2.0 * sign
    assert octave(dog).extreme(0) == [(1, 6, 6), (1, 6, 7), (1, 7, 6), (1, 7, 7)]


def test_extreme_order_and_types():
    dog = np.zeros((4, 16, 16), np.float32)
    dog[1, 7, 3] = 4.0
    dog[1, 7, 9] = -4.0
    dog[1, 8, 2] = -3.0
    dog[2, 5, 5] = 5.0
    got = octave(dog, n_group=2, border_width=1).extreme(0)
    assert got == [(1, 7, 3), (1, 7, 9), (1, 8, 2), (2, 5, 5)]
    for image_index, row, col in got:
        assert type(image_index) is int and type(row) is np.intp and type(col) is np.intp


def test_extreme_border_zero_uses_cyclic_windows():
    s = single_centre(3.0, at=(0, 5), border_width=0)
    assert s.extreme(0) == [(1, 0, 5)]
    s.dog_images[0][1, -1, 6] = 4.0   # below-right of (0, 5) across the edge
    assert s.extreme(0) == [(1, 11, 6)]
    assert single_centre(3.0, at=(0, 5), border_width=1).extreme(0) == []


@pytest.mark.parametrize("border_width", [-13, -9, -4, 0, 1, 3, 6, 13])
def test_extreme_agrees_with_rolls(border_width):
    s = octave(smooth_stack(border_width + 20, rows=12, cols=14, scale=60.0), border_width=border_width)
    got = s.extreme(0)
    assert got == reference_extreme(s, 0)
    if border_width >= 6:
        assert got == []


def test_extreme_of_a_real_octave_agrees_with_rolls(photo_detector):
    for layer in range(len(photo_detector.dog_images)):
        assert photo_detector.extreme(layer) == reference_extreme(photo_detector, layer)
    assert photo_detector.extreme(-1) == reference_extreme(photo_detector, -1)


@pytest.mark.parametrize("cols", [1, 2, 8, 9, 10, 16, 17, 25])
def test_extreme_of_any_width_agrees_with_rolls(cols):
    # Noise has extrema everywhere, the edge columns included, whose windows wrap.
    dog = np.random.default_rng(cols).normal(0, 20, (4, 300, cols)).astype(np.float32)
    s = octave(dog, border_width=0, n_group=2)
    got = s.extreme(0)
    assert got == reference_extreme(s, 0)
    assert any(c == cols - 1 for _, _, c in got)


def spoiled(stack, seed):
    """`stack` with NaN, inf and -inf pixels scattered over it."""
    stack = stack.copy()
    flat = stack.reshape(-1)
    rng = np.random.default_rng(seed)
    for value in (np.nan, np.inf, -np.inf):
        flat[rng.integers(0, flat.size, max(1, flat.size // 300))] = value
    return stack


@pytest.mark.parametrize("cols, rows, settings", [
    (203, 157, {}),                                  # octave widths of every remainder modulo 8
    (131, 90, {"border_width": 0, "n_group": 2}),    # windows wrapping at the edges
    (131, 90, {"border_width": -70, "upsample": False}),
    (120, 97, {"contrast": -0.05}),                  # a negative cut: maxima and minima overlap
    (120, 97, {"contrast": 0.3, "n_group": 4}),
])
def test_extreme_of_photos_with_non_finite_pixels_agrees_with_rolls(cols, rows, settings):
    s = sift.SIFT(**settings)
    s.detect(grey_photo(cols, rows), return_desc=False)
    found = 0
    for dog_images in (s.dog_images, [spoiled(d, i) for i, d in enumerate(s.dog_images)]):
        s.dog_images = dog_images
        for layer in range(len(dog_images)):
            got = s.extreme(layer)
            assert got == reference_extreme(s, layer)
            found += len(got)
    assert found > 0


@pytest.mark.parametrize("cut", [33554435, 33554437])
def test_extreme_compares_with_a_cut_that_float32_cannot_hold(cut):
    # float32 holds 33554432 and 33554436 but neither cut: the comparison is made in double.
    dog = np.zeros((3, 12, 40), np.float32)
    dog[1, 6, 3:30:3] = np.float32(33554436)
    dog[1, 5, 3:30:3] = np.float32(-33554436)
    s = octave(dog, border_width=1)
    s.threshold = (cut + 0.5) * 2 / 255
    assert np.floor(0.5 * s.threshold * 255) == cut
    assert s.extreme(0) == reference_extreme(s, 0)
    assert len(s.extreme(0)) == (18 if cut < 33554436 else 0)


def test_extreme_honours_a_rebound_is_extreme(monkeypatch):
    calls = []

    def counting(image, ref_image=None, radius=1):
        calls.append(radius)
        return reference_is_extreme(image, ref_image, radius)

    s = octave(smooth_stack(5, rows=16, cols=16, scale=60.0), border_width=2)
    expected = s.extreme(0)
    monkeypatch.setattr(sift, "is_extreme", counting)
    assert s.extreme(0) == expected
    assert len(calls) == 6 * 3


def test_extreme_of_a_float64_stack():
    s = octave(np.zeros((3, 4, 4)))
    s.dog_images = [smooth_stack(9, rows=14, cols=15, scale=60.0).astype(np.float64)]
    assert s.extreme(0) == reference_extreme(s, 0)


def test_extreme_short_stack_is_empty():
    assert octave(np.ones((2, 8, 8), np.float32) * 9).extreme(0) == []


# ---------------------------------------------------------------------------------------------
# SIFT.keypoint: refinement

CENTRE = (1, 20, 20)


def quadratic_octave(hessian, gradient, q=0.5, centre=CENTRE, shape=(5, 41, 41), gaussian=None, **settings):
    """A difference stack whose values / 255 are q + g·d + dᵀHd / 2 around `centre`."""
    hessian, gradient = np.asarray(hessian, float), np.asarray(gradient, float)
    d = np.stack(np.meshgrid(*[np.arange(n) - c for n, c in zip(shape, centre)], indexing="ij"), axis=-1)
    values = q + d @ gradient + 0.5 * np.einsum("...i,ij,...j->...", d, hessian, d)
    if gaussian is None:
        gaussian = np.broadcast_to(np.arange(shape[2], dtype=np.float32), (shape[0] + 1,) + shape[1:])
    return octave((values * 255).astype(np.float32), gaussian, **settings)


QUADRATICS = [
    ([[-2, 0, 0], [0, -2, -1], [0, -1, -2]], [0.2, 0.8, 0.7]),
    ([[-3, 0.5, -0.4], [0.5, -2, 0.3], [-0.4, 0.3, -2.5]], [0.3, -0.4, 0.6]),
    ([[2.5, -0.3, 0.2], [-0.3, 2, 0.5], [0.2, 0.5, 3]], [-0.4, 0.3, -0.5]),
]


@pytest.mark.parametrize("hessian, gradient", QUADRATICS)
def test_fit_finds_the_vertex_of_a_quadratic(hessian, gradient):
    q = 0.5 if np.trace(hessian) < 0 else -0.5
    s = quadratic_octave(hessian, gradient, q=q)
    (record,) = s.keypoint(0, [CENTRE])
    offset = -np.linalg.solve(hessian, gradient)
    np.testing.assert_allclose(record["point"], (20 + offset[2], 20 + offset[1]), atol=1e-4)
    np.testing.assert_allclose(record["size"], 1.6 * s.k ** (1 + offset[0]), rtol=1e-5)
    np.testing.assert_allclose(record["func_value"], abs(q + 0.5 * np.dot(gradient, offset)), rtol=1e-4)
    assert record["image_index"] == 1 and type(record["image_index"]) is np.int16
    assert record["angle"] == np.float32(360.0)


def test_fit_of_the_documented_quadratic():
    hessian, gradient = QUADRATICS[0]
    s = quadratic_octave(hessian, gradient, centre=(1, 10, 20), shape=(5, 21, 41))
    (record,) = s.keypoint(0, [(1, 10, 20)])
    np.testing.assert_allclose(record["point"], (20.2, 10.3), atol=1e-4)
    np.testing.assert_allclose(reference_fit(s.dog_images[0] / 255.0, np.array([[[1], [10], [20]]], np.int16))[2]
                               .ravel(), (0.1, 0.3, 0.2), atol=1e-4)


@pytest.mark.parametrize("start, n_attempt, border_width, found", [
    ((1, 20, 21), 5, 5, True),     # one move by (0, 0, -1), then converged
    ((1, 21, 22), 2, 5, True),
    ((1, 20, 21), 1, 5, False),    # the rounds run out before the move pays off
    (CENTRE, 0, 5, False),
    ((1, 20, 21), 5, 20, True),    # moved onto column border_width: kept
    ((1, 20, 21), 5, 21, False),   # moved onto column border_width − 1: dropped
])
def test_refinement_rounds_and_moves(start, n_attempt, border_width, found):
    hessian, gradient = QUADRATICS[0]
    s = quadratic_octave(hessian, gradient, n_attempt=n_attempt, border_width=border_width)
    records = s.keypoint(0, [start])
    assert records == [] if not found else len(records) == 1
    if found:
        np.testing.assert_allclose(records[0]["point"], (20.2, 20.3), atol=1e-4)


def test_half_offset_never_converges_nor_hangs():
    # An offset of exactly 0.5 rounds to a step of 0: the candidate stays put round after round.
    s = quadratic_octave(np.diag([-2.0, -2.0, -2.0]), [0.0, 1.0, 0.0], n_attempt=10 ** 12)
    assert s.keypoint(0, [CENTRE]) == []


@pytest.mark.parametrize("hessian, gradient, q, accepted", [
    (np.diag([-2, -2, -1.5]), [0, 0, 0], 0.02, True),
    (np.diag([-2, -2, -1.5]), [0, 0, 0], 0.01, False),     # contrast below 0.04 / 3
    (np.diag([-2, -2, -0.05]), [0, 0, 0], 0.5, False),     # edge-like: curvatures far apart
    (np.diag([-2, -2, 2]), [0, 0, 0], 0.5, False),         # saddle: negative determinant
    (np.zeros((3, 3)), [0, 0, 0], 0.5, False),             # flat: converged, determinant 0
])
def test_contrast_and_edge_tests(hessian, gradient, q, accepted):
    records = quadratic_octave(hessian, gradient, q=q).keypoint(0, [CENTRE])
    assert len(records) == int(accepted)
    if accepted:
        assert records[0]["point"] == (20.0, 20.0)
        np.testing.assert_allclose(records[0]["func_value"], q, rtol=1e-5)


def test_accepted_records_come_round_by_round():
    hessian, gradient = QUADRATICS[0]
    s = quadratic_octave(hessian, gradient, border_width=1)
    first_round, second_round = (1, 20, 20), (1, 20, 21)
    records = s.keypoint(0, [second_round, first_round, second_round])
    assert len(records) == 3  # the refinement keeps duplicates; detect removes them
    assert all(r["point"] == records[0]["point"] for r in records)


@pytest.mark.parametrize("border_width, candidates", [
    (0, [(1, 0, 20), (1, 20, 40), (0, 20, 20), (4, 20, 20)]),
    (-3, [(1, 40, 3), (1, 3, 0)]),
    (5, [(9, 20, 20), (1, -5, 20), (1, 20, 400)]),
])
def test_candidates_at_the_edge_are_dropped(border_width, candidates):
    hessian, gradient = QUADRATICS[0]
    s = quadratic_octave(hessian, gradient, border_width=border_width)
    assert s.keypoint(0, candidates) == []
    assert len(s.keypoint(0, candidates + [CENTRE])) == 1


def test_octaves_beyond_int16_are_refused():
    s = octave(np.zeros((5, 3, 32768), np.float32))
    with pytest.raises(ValueError, match="32768"):
        s.keypoint(0, [(1, 1, 1)])


def test_empty_candidate_list_is_an_index_error():
    with pytest.raises(IndexError):
        octave(np.zeros((5, 9, 9), np.float32)).keypoint(0, [])


# ---------------------------------------------------------------------------------------------
# SIFT.keypoint: orientation

def ramp(a, b, shape=(6, 41, 41)):
    rows, cols = np.meshgrid(np.arange(shape[1]), np.arange(shape[2]), indexing="ij")
    return np.broadcast_to(a * rows + b * cols, shape).astype(np.float32)


@pytest.mark.parametrize("a, b, angle", [
    (0, 1, 360.0),
    (-1, 0, 270.0),
    (1, 0, 90.0),
    (0, -1, 180.0),
    (-np.tan(np.radians(30)), 1, 330.0),
    (np.tan(np.radians(70)), 1, 70.0),
])
@pytest.mark.parametrize("centre", [CENTRE, (1, 3, 20), (1, 37, 38)])
def test_uniform_gradient_gives_one_orientation(a, b, angle, centre):
    hessian = np.diag([-2.0, -2.0, -2.0])
    s = quadratic_octave(hessian, [0, 0, 0], centre=centre, gaussian=ramp(a, b), border_width=3)
    (record,) = s.keypoint(0, [centre])
    assert record["angle"] == pytest.approx(angle, abs=1e-3)
    assert type(record["angle"]) is np.float32


@pytest.mark.parametrize("half_bin", [-14, -3, 0, 4, 17])
@pytest.mark.parametrize("off", [-1e-4, -2e-5, -5e-6, 5e-6, 2e-5, 1e-4])
@pytest.mark.parametrize("bin_size", [2 * np.pi / 36, 0.3])
def test_directions_next_to_a_bin_boundary_fall_on_their_side(half_bin, off, bin_size):
    # Gradients a few millionths of a radian off the rounding boundary between two bins.
    theta = (half_bin + 0.5) * np.float32(bin_size) + off
    gaussian = ramp(50 * np.sin(theta), 50 * np.cos(theta))
    s = quadratic_octave(np.diag([-2.0, -2.0, -2.0]), [0, 0, 0], gaussian=gaussian, angle_bin_size=bin_size)
    assert_records_close(s.keypoint(0, [CENTRE]), reference_keypoint(s, 0, [CENTRE]))


@pytest.mark.parametrize("settings", [
    {"peak_rate": 1.01},
    {"angle_bin_size": 5.0},   # a single bin is its own neighbour: no peak
])
def test_no_orientation_qualifies(settings):
    s = quadratic_octave(np.diag([-2.0, -2.0, -2.0]), [0, 0, 0], gaussian=ramp(0, 1), **settings)
    assert s.keypoint(0, [CENTRE]) == []


def test_flat_window_has_no_orientation():
    s = quadratic_octave(np.diag([-2.0, -2.0, -2.0]), [0, 0, 0], gaussian=np.full((6, 41, 41), 7, np.float32))
    assert s.keypoint(0, [CENTRE]) == []


def test_zero_angle_bin_size():
    s = quadratic_octave(np.diag([-2.0, -2.0, -2.0]), [0, 0, 0], angle_bin_size=0.0)
    with pytest.raises(ZeroDivisionError):
        s.keypoint(0, [CENTRE])


@pytest.mark.parametrize("seed, settings", [
    (1, {}),
    (2, {"border_width": 1, "peak_rate": 0.3}),
    (3, {"sigma_multiple": 0.6, "n_attempt": 2}),
    (4, {"border_width": 2, "angle_bin_size": 0.3, "scale_rate": 0.8}),
    (5, {"peak_rate": 1.0}),  # only the highest peak, which equals the limit
])
def test_keypoint_agrees_with_whole_array_formulation(seed, settings):
    dog = smooth_stack(seed, rows=40, cols=48, scale=60.0)
    gaussian = smooth_stack(seed + 100, depth=6, rows=40, cols=48, scale=80.0)
    s = octave(dog, gaussian, **settings)
    candidates = s.extreme(0)
    assert candidates
    assert_records_close(s.keypoint(0, candidates), reference_keypoint(s, 0, candidates))


def test_keypoint_of_a_real_photo_agrees(photo_detector):
    total = 0
    for layer in range(len(photo_detector.dog_images)):
        candidates = photo_detector.extreme(layer)
        if candidates:
            records = photo_detector.keypoint(layer, candidates)
            assert_records_close(records, reference_keypoint(photo_detector, layer, candidates))
            total += len(records)
    assert total > 50


def test_keypoint_changes_nothing(photo_detector):
    candidates = photo_detector.extreme(0)
    kept = list(candidates)
    dog = photo_detector.dog_images[0].copy()
    photo_detector.keypoint(0, candidates)
    assert candidates == kept
    np.testing.assert_array_equal(photo_detector.dog_images[0], dog)


# Directions exactly on or a hair off a rounding boundary between two bins take the bin of the
# module's numpy.arctan2, whose last place differs between implementations (NumPy's SIMD arctan2
# gives 0.7853981 for atan2(2, 2) where a correctly rounded one gives 0.7853982, which is 4.5 bins
# of 10 degrees or a hair above).

def one_pixel_octave(d_row, d_col, **settings):
    """A keypoint at CENTRE whose orientation window is its own pixel, with the gradient (d_row, d_col)."""
    gaussian = np.zeros((6, 41, 41), np.float32)
    s, r, c = CENTRE
    gaussian[s, r - 1, c] = d_row  # the row above minus the row below
    gaussian[s, r, c + 1] = d_col  # the column right minus the column left
    return quadratic_octave(np.diag([-2.0, -2.0, -2.0]), [0, 0, 0], gaussian=gaussian, sigma_multiple=0.1, **settings)


@pytest.mark.parametrize("d_row, d_col", [(2, 2), (-2, 2), (3, -3), (-7, -7), (1e-3, 1e-3), (5e5, -5e5)])
def test_diagonal_gradient_takes_numpys_bin(d_row, d_col):
    s = one_pixel_octave(d_row, d_col)
    (record,) = s.keypoint(0, [CENTRE])
    (expected,) = reference_keypoint(s, 0, [CENTRE])
    assert record["angle"] == expected["angle"]


@pytest.mark.parametrize("half_bin", [-14, -5, 0, 4, 13, 17])
@pytest.mark.parametrize("off", [0.0, -1e-7, 1e-7, -3e-7, 3e-7, -1e-6, 1e-6])
def test_direction_next_to_a_bin_boundary_takes_numpys_bin(half_bin, off):
    # (half_bin + 0.5) bins of 10 degrees, then `off` radians, as closely as float32 gradients get.
    theta = (half_bin + 0.5) * np.pi / 18 + off
    s = one_pixel_octave(np.float32(1000 * np.sin(theta)), np.float32(1000 * np.cos(theta)))
    (record,) = s.keypoint(0, [CENTRE])
    (expected,) = reference_keypoint(s, 0, [CENTRE])
    assert record["angle"] == expected["angle"]


@pytest.mark.parametrize("turn, angle", [(1e-3, 310.0), (-1e-3, 320.0)])
def test_open_bins_are_measured_by_the_module_numpy(monkeypatch, turn, angle):
    # A rebound numpy.arctan2 decides the bin of a direction on a boundary (45 degrees: bins 4 and 5),
    # in one call for the octave.
    calls = []

    def arctan2(y, x):
        calls.append(len(y))
        return np.arctan2(y, x) + np.float32(turn)

    monkeypatch.setattr(sift, "numpy", types.SimpleNamespace(**{**vars(np), "arctan2": arctan2}))
    (record,) = one_pixel_octave(2, 2).keypoint(0, [CENTRE])
    assert record["angle"] == np.float32(angle) and calls == [1]
    # A direction well inside its bin needs no measurement.
    one_pixel_octave(0, 2).keypoint(0, [CENTRE])
    assert calls == [1]


def scribble_then_measure(s):
    """An arctan2 that first turns the Gaussian stack it measures for into a diagonal ramp, whose every
    direction lies on a bin boundary."""
    def arctan2(y, x):
        s.gaussian_images[0][...] = ramp(1, 1)
        return np.arctan2(y, x)
    return arctan2


@pytest.mark.parametrize("make_arctan2, error", [
    (lambda s: lambda y, x: np.arctan2(y, x)[:-1], ValueError),
    (lambda s: lambda y, x: 1 / 0, ZeroDivisionError),
    (lambda s: lambda y, x: np.arctan2(y, x).astype(np.float64).tolist(), None),
    (scribble_then_measure, None),
])
def test_odd_arctan2_is_survived(monkeypatch, make_arctan2, error):
    s = quadratic_octave(np.diag([-2.0, -2.0, -2.0]), [0, 0, 0], gaussian=wedge(14))
    monkeypatch.setattr(sift, "numpy", types.SimpleNamespace(**{**vars(np), "arctan2": make_arctan2(s)}))
    if error:
        with pytest.raises(error):
            s.keypoint(0, [CENTRE])
    else:
        assert isinstance(s.keypoint(0, [CENTRE]), list)


def reference_detect(image, **settings):
    """detect's records through the whole-array stages, on the same (SciPy-equal) pyramids."""
    s = sift.SIFT(**settings)
    s.detect(image, return_desc=False)
    return reference_records(s)


def reference_records(s):
    """The records of the whole-array stages from the pyramids stored on s, as detect returns them."""
    records = []
    for layer in range(len(s.dog_images)):
        candidates = reference_extreme(s, layer)
        for point in reference_keypoint(s, layer, candidates) if candidates else []:
            point["point"] = (point["point"][0] * 2 ** layer, point["point"][1] * 2 ** layer)
            point["size"] = point["size"] * 2 ** layer
            point["layer_index"] = layer
            if s.upsample:
                point["point"] = (point["point"][0] / 2, point["point"][1] / 2)
                point["size"] = point["size"] / 2
            records.append(point)
    return [dict(i) for i in set(tuple(i.items()) for i in records)]


def diamond(side, reach, ground, level, centre=None):
    rows, cols = np.mgrid[0:side, 0:side]
    cy, cx = centre or (side // 2, side // 2)
    return np.where(abs(rows - cy) + abs(cols - cx) <= reach, level, ground).astype(np.uint8)


_ROWS, _COLS = np.mgrid[0:64, 0:64]
SHAPES_AT_45_DEGREES = {
    "diamond": diamond(64, 12, 50, 200),
    "small diamond": diamond(64, 6, 20, 180, (30, 33)),
    "dark diamond": diamond(48, 9, 220, 30),
    "two diamonds": diamond(64, 7, 0, 120, (20, 20)) + diamond(64, 9, 0, 120, (42, 40)),
    "diagonal ramp in a diamond": np.where(abs(_ROWS - 32) + abs(_COLS - 32) <= 14, (_ROWS + _COLS) * 3.0, 40.0),
    "diagonal band": np.where(abs(_ROWS + _COLS - 64) <= 3, 10, 240).astype(np.uint8),
    "short diagonal band": np.where((abs(_ROWS - _COLS) <= 3) & (abs(_ROWS + _COLS - 64) <= 20), 230, 25).astype(np.uint8),
}


@pytest.mark.parametrize("name, upsample", [
    (name, upsample) for name in SHAPES_AT_45_DEGREES for upsample in (True, False)
    if (name, upsample) not in {("diagonal band", False), ("short diagonal band", False)}])
def test_shapes_with_45_degree_edges_give_the_whole_array_records(name, upsample):
    # Which keypoints and which orientations exist must agree exactly; sizes, angles and points may
    # differ in their last place (powf, expf and the fit's pseudo-inverse against NumPy's own).
    image = SHAPES_AT_45_DEGREES[name]
    order = lambda r: (r["layer_index"], r["image_index"], r["point"], r["angle"])
    native = sorted(sift.SIFT(upsample=upsample).detect(image, return_desc=False), key=order)
    assert native
    assert_records_agree(native, sorted(reference_detect(image, upsample=upsample), key=order))


def assert_records_agree(native, reference):
    """The same records; the float values to a few float32 ulps (powf, expf and the fit's
    pseudo-inverse against NumPy's own may differ in the last place), far below what one pixel put
    in another bin changes."""
    assert len(native) == len(reference)
    for got, expected in zip(native, reference):
        assert list(got) == list(expected)
        for key in got:
            assert np.asarray(got[key]).dtype == np.asarray(expected[key]).dtype, key
            np.testing.assert_allclose(got[key], expected[key], rtol=1e-6, atol=0, err_msg=key)


def wedge(apex_row, level=120.0):
    """Bright below two 45-degree edges that meet at (apex_row, 20)."""
    rows, cols = np.mgrid[0:41, 0:41]
    return np.tile(np.where(rows - apex_row >= abs(cols - 20), level, 0.0).astype(np.float32), (6, 1, 1))


@pytest.mark.parametrize("gaussian", [
    ramp(1, 1), ramp(-2, 2), ramp(3, -3), ramp(-0.5, -0.5),
    wedge(14), wedge(20), wedge(24, level=-80.0),
    np.broadcast_to(np.where(abs(np.subtract.outer(np.arange(41), np.arange(41))) <= 3, 90.0, 10.0), (6, 41, 41)),
], ids=["ramp", "ramp up", "ramp down", "ramp back", "wedge above", "wedge at", "dark wedge below", "band"])
def test_windows_of_45_degree_shapes_take_numpys_bins(gaussian):
    s = quadratic_octave(np.diag([-2.0, -2.0, -2.0]), [0, 0, 0], gaussian=gaussian)
    records = s.keypoint(0, [CENTRE])
    assert records
    assert_records_agree(records, reference_keypoint(s, 0, [CENTRE]))


# ---------------------------------------------------------------------------------------------
# SIFT.detect

@pytest.mark.parametrize("shape, upsample, n_layer", [
    ((1, 1), False, 0), ((1, 1), True, 0), ((2, 2), True, 1), ((3, 3), False, 1), ((5, 9), False, 1),
    ((6, 6), False, 2), ((11, 11), False, 2), ((12, 30), False, 3), ((22, 22), False, 3), ((23, 23), False, 4),
    ((8, 8, 3), True, 2), ((8, 8, 3), False, 1),
])
def test_octave_count(shape, upsample, n_layer):
    s = sift.SIFT(upsample=upsample)
    assert s.detect(np.full(shape, 9, np.uint8), return_desc=False) == []
    assert len(s.gaussian_images) == len(s.dog_images) == n_layer


def test_pyramids_follow_scipy():
    image = grey_photo(40, 36)
    s = sift.SIFT(n_group=2)
    s.detect(image, return_desc=False)
    base = ndimage.zoom(image.astype(np.float32), 2, order=1)
    sigmas = [((s.k ** (i + 1) * s.sigma) ** 2 - (s.k ** i * s.sigma) ** 2) ** 0.5 for i in range(4)]
    for gaussian, dog in zip(s.gaussian_images, s.dog_images):
        stack = [base]
        for sigma in sigmas:
            stack.append(ndimage.gaussian_filter(stack[-1], sigma=sigma))
        assert gaussian.dtype == dog.dtype == np.float32
        np.testing.assert_array_equal(gaussian, np.array(stack))
        np.testing.assert_array_equal(dog, gaussian[1:] - gaussian[:-1])
        base = ndimage.zoom(stack[-3], 0.5, order=0)
    assert s.gaussian_images[0].shape == (5, 80, 72) and len(s.gaussian_images) == 5


def test_colour_candidates_cannot_be_unpacked():
    image = grey_photo(24, 24)[:, :, None] * np.ones(3)
    with pytest.raises(ValueError, match="too many values to unpack"):
        sift.SIFT().detect(image, return_desc=False)


def test_small_stacks():
    s = sift.SIFT()
    s.detect([[1, 2], [3, 4]], return_desc=False)
    assert s.gaussian_images[0].shape == (6, 4, 4) and s.dog_images[0].shape == (5, 4, 4)


@pytest.mark.filterwarnings("ignore:divide by zero:RuntimeWarning")
@pytest.mark.parametrize("upsample", [False, True])
def test_empty_axis_fails_before_writing(upsample):
    s = sift.SIFT(upsample=upsample)
    with pytest.raises(Exception) as info:
        s.detect(np.zeros((0, 8), np.float32))
    if not upsample:
        assert info.type is OverflowError
    assert not hasattr(s, "gaussian_images") and not hasattr(s, "dog_images")


class Recorder(sift.SIFT):
    """Replaces the stages by fixed records and notes every call."""

    def __init__(self, records_by_layer, descs=None, **settings):
        super().__init__(**settings)
        self.records_by_layer, self.descs, self.calls = records_by_layer, descs, []

    def extreme(self, layer_index):
        self.calls.append(("extreme", layer_index))
        return [(1, 5, 5)] if layer_index in self.records_by_layer else []

    def keypoint(self, layer_index, extreme_index):
        self.calls.append(("keypoint", layer_index))
        return [dict(r) for r in self.records_by_layer[layer_index]]

    def desc(self, keypoints):
        self.calls.append(("desc", len(keypoints)))
        return self.descs if self.descs is not None else np.arange(len(keypoints) * 2.0).reshape(-1, 2)


def record(x, y, size=2.0, angle=10.0):
    return {"point": (np.float32(x), np.float32(y)), "size": np.float32(size), "angle": np.float32(angle),
            "func_value": np.float32(0.1), "image_index": np.int16(1)}


@pytest.mark.parametrize("upsample, layer, point, size", [
    (False, 0, (3.0, 4.0), 2.0),
    (False, 2, (12.0, 16.0), 8.0),
    (True, 0, (1.5, 2.0), 1.0),
    (True, 2, (6.0, 8.0), 4.0),
])
def test_records_are_rescaled_to_input_pixels(upsample, layer, point, size):
    s = Recorder({layer: [record(3, 4)]}, upsample=upsample)
    (got,) = s.detect(np.zeros((40, 40)), return_desc=False)
    assert list(got) == ["point", "size", "angle", "func_value", "image_index", "layer_index"]
    assert got["point"] == point and got["size"] == size and got["layer_index"] == layer
    assert type(got["point"]) is tuple and type(got["point"][0]) is np.float32 and type(got["size"]) is np.float32


def test_driver_order_duplicates_and_descriptors():
    records = {0: [record(3, 4), record(3, 4), record(3, 4, angle=20.0)], 2: [record(1, 1)]}
    s = Recorder(records, upsample=False)
    got = s.detect(np.zeros((48, 48)))
    assert len(s.gaussian_images) == 5
    assert s.calls == [("extreme", i) for i in range(5)] + [("keypoint", 0), ("keypoint", 2), ("desc", 3)]
    assert sorted((r["layer_index"], float(r["angle"])) for r in got) == [(0, 10.0), (0, 20.0), (2, 10.0)]
    for i, r in enumerate(got):
        assert list(r)[-1] == "desc"
        np.testing.assert_array_equal(r["desc"], [2 * i, 2 * i + 1])


def rescaled_as_detect_does(records_by_layer, upsample):
    records = []
    for layer, rows in sorted(records_by_layer.items()):
        for r in map(dict, rows):
            r["point"] = (r["point"][0] * 2 ** layer, r["point"][1] * 2 ** layer)
            r["size"] = r["size"] * 2 ** layer
            r["layer_index"] = layer
            if upsample:
                r["point"] = (r["point"][0] / 2, r["point"][1] / 2)
                r["size"] = r["size"] / 2
            records.append(r)
    return records


@pytest.mark.parametrize("upsample", [False, True])
def test_records_come_in_the_order_of_the_set_that_removed_duplicates(upsample):
    rng = np.random.default_rng(11)
    records = {layer: [record(*rng.integers(0, 40, 2), size=rng.integers(1, 5), angle=rng.integers(0, 36) * 10)
                       for _ in range(300)] for layer in (0, 2)}
    for rows in records.values():
        rows += rows[::7]
    tuples = [tuple(r.items()) for r in rescaled_as_detect_does(records, upsample)]
    expected = list(set(tuples))
    # Enough records that the set's slots collide: added in another order, they come out in another.
    assert expected != list(set(tuples[::-1]))
    got = Recorder(records, upsample=upsample).detect(np.zeros((48, 48)), return_desc=False)
    assert [tuple(r.items()) for r in got] == expected


@pytest.mark.parametrize("return_desc", [False, None, 0, (), []])
def test_descriptors_not_asked_for(return_desc):
    s = Recorder({0: [record(3, 4)]}, upsample=False)
    (got,) = s.detect(np.zeros((16, 16)), return_desc)
    assert "desc" not in got and ("desc", 1) not in s.calls


def test_tiny_image_still_calls_desc_once():
    s = Recorder({}, descs=np.array([]))
    assert s.detect(np.ones((1, 1))) == []
    assert s.calls == [("desc", 0)]
    assert s.gaussian_images == [] and s.dog_images == []


def test_detect_calls_scipy_through_the_module_global(monkeypatch):
    calls = []

    class Proxy:
        def __getattr__(self, name):
            function = getattr(ndimage, name)
            return lambda *args, **kwargs: calls.append((name, sorted(kwargs))) or function(*args, **kwargs)

    monkeypatch.setattr(sift, "ndimage", Proxy())
    s = sift.SIFT(n_group=2)
    s.detect(np.zeros((12, 12)), return_desc=False)
    assert calls.count(("gaussian_filter", ["sigma"])) == 4 * len(s.gaussian_images)
    assert calls[0] == ("zoom", ["order"]) and calls.count(("zoom", ["order"])) == 1 + len(s.gaussian_images)


def test_second_call_replaces_the_pyramids(photo_detector):
    s = sift.SIFT()
    first = s.detect(grey_photo(64, 64), return_desc=False)
    kept = [dict(r) for r in first]
    s.detect(np.zeros((8, 8)), return_desc=False)
    assert len(s.gaussian_images) == 3 and first == kept


def test_detect_on_a_photo(photo_detector):
    records = sift.SIFT().detect(grey_photo(200, 176), return_desc=False)
    assert len(records) > 50
    for r in records:
        assert list(r) == ["point", "size", "angle", "func_value", "image_index", "layer_index"]
        assert all(type(v) is np.float32 for v in (*r["point"], r["size"], r["angle"], r["func_value"]))
        assert type(r["image_index"]) is np.int16 and type(r["layer_index"]) is int
        assert 0 <= r["point"][0] < 176 and 0 <= r["point"][1] < 200 and 1 <= r["image_index"] <= 3
    assert len({tuple(r.items()) for r in records}) == len(records)


def test_rotated_photo_gives_rotated_keypoints():
    image = grey_photo(160, 160)
    detect = sift.SIFT().detect
    original = np.array([r["point"] for r in detect(image, return_desc=False)])
    turned = np.array([r["point"] for r in detect(np.rot90(image), return_desc=False)])
    # rot90 sends (x, y) to (y, width - 1 - x).
    expected = np.stack([original[:, 1], 159 - original[:, 0]], axis=1)
    distance = np.linalg.norm(turned[:, None, :] - expected[None, :, :], axis=-1).min(axis=1)
    assert len(turned) > 30 and (distance < 1.0).mean() > 0.75


@pytest.mark.parametrize("border_width, found", [(0, True), (-2, False)])
def test_detect_with_no_border(border_width, found):
    # A negative margin clears all but the rows and columns between its two slice bounds.
    records = sift.SIFT(border_width=border_width).detect(grey_photo(64, 64), return_desc=False)
    assert (len(records) > 0) == found


def test_descriptor_rows_are_attached_in_record_order():
    s = sift.SIFT()
    records = s.detect(grey_photo(120, 120))
    assert records and all(list(r)[-1] == "desc" for r in records)
    bare = [{k: v for k, v in r.items() if k != "desc"} for r in records]
    np.testing.assert_array_equal(np.array([r["desc"] for r in records]), s.desc(bare))


def test_pil_image_is_converted():
    from PIL import Image
    image = grey_photo(64, 72)
    by_array = sift.SIFT().detect(image, return_desc=False)
    by_pil = sift.SIFT().detect(Image.fromarray(image, mode="L"), return_desc=False)
    assert sorted(map(str, by_array)) == sorted(map(str, by_pil)) and by_array
