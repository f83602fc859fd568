"""SIFT.detect on images holding NaN or ±inf: the records, or the exception, of the whole-array
formulation, with NumPy's floating-point reports of its statements under every error state."""
import pathlib
import warnings

import numpy as np
import pytest
from scipy import ndimage

from conftest import grey_photo
from test_sift_detect import CENTRE, assert_records_close, quadratic_octave, ramp, reference_keypoint, reference_records

from ordano.image import sift


def reference_detect(image, **settings):
    """detect's records through the whole-array statements, pyramids included (SciPy's filters and
    NumPy's differences)."""
    s = sift.SIFT(**settings)
    image = np.array(image, dtype=np.float32)
    if s.upsample:
        image = ndimage.zoom(image, 2, order=1)
    n_layer = round(np.log2(min(image.shape)) - 1)
    sigmas = [((s.k ** (i + 1) * s.sigma) ** 2 - (s.k ** i * s.sigma) ** 2) ** 0.5 for i in range(s.n_group + 2)]
    s.gaussian_images = []
    for _ in range(n_layer):
        stack = [image]
        for sigma in sigmas:
            image = ndimage.gaussian_filter(image, sigma=sigma)
            stack.append(image)
        s.gaussian_images.append(np.array(stack))
        image = ndimage.zoom(stack[-3], 0.5, order=0)
    s.dog_images = [g[1:] - g[:-1] for g in s.gaussian_images]
    return reference_records(s)


def box_with(value, at):
    """A 120 x 120 crop of the box photograph with one pixel set to `value`."""
    image = grey_photo(path=pathlib.Path(__file__).parent / "data" / "box.png").astype(np.float32)[:120, :120]
    image[at] = value
    return image


def photo_spoilt(spoil):
    image = grey_photo(96, 96).astype(np.float32)
    if spoil in ("nan", "mixed"):
        image[40:48, 40:48] = np.nan
    if spoil in ("inf", "mixed"):
        image[10, 10] = np.inf
        image[70, 20] = -np.inf
    return image


IMAGES = {f"box, {value} at {at}": box_with(value, at)
          for value in (np.nan, np.inf, -np.inf) for at in ((60, 60), (10, 100), (5, 5))}
IMAGES.update({f"photo, {spoil}": photo_spoilt(spoil) for spoil in ("nan", "inf", "mixed")})


def outcome(detect, image, state):
    """What detect(image) gives under numpy.errstate(invalid=state): its records in a fixed order or
    its exception, and the floating-point reports, warnings and calls of the "call" handler alike."""
    reports = []
    with warnings.catch_warnings(record=True) as warned, np.errstate(invalid=state):
        warnings.simplefilter("always")
        previous = np.seterrcall(lambda condition, flag: reports.append(("call", condition)))
        try:
            key = lambda r: (r.get("layer_index"), r["image_index"], r["point"], r["angle"])
            result = sorted(detect(image), key=key)
        except Exception as error:
            result = (type(error), str(error))
        finally:
            np.seterrcall(previous)
    return result, reports + [(w.category, str(w.message)) for w in warned]


@pytest.mark.parametrize("state", ["warn", "raise", "ignore", "call"])
@pytest.mark.parametrize("name", IMAGES)
def test_non_finite_pixels_give_the_whole_array_outcome(name, state):
    native, native_reports = outcome(lambda image: sift.SIFT().detect(image, return_desc=False), IMAGES[name], state)
    reference, reference_reports = outcome(reference_detect, IMAGES[name], state)
    assert native_reports == reference_reports
    if isinstance(reference, tuple):
        assert native == reference
    else:
        assert_records_close(native, reference)


@pytest.mark.parametrize("pixels", [
    [((5, 0), np.inf), ((5, 39), np.inf)],      # across, only where the columns wrap round
    [((0, 5), -np.inf), ((39, 5), -np.inf)],    # down, only where the rows wrap round
    [((5, 5), np.inf), ((5, 7), np.inf)],       # across, inside the image
    [((5, 5), np.inf), ((5, 7), -np.inf)],      # inf - (-inf) is inf: nothing to report
    [((5, 5), np.nan), ((7, 5), np.nan)],
    # In the window: infinite magnitudes in four bins, every bin's product meets one times 0 ...
    [((20, 14), np.inf)],
    # ... or in bin 0 alone (the column before the infinite half), every other bin's does.
    [(np.s_[:, 25:], np.inf)],
])
@pytest.mark.parametrize("state", ["warn", "raise"])
def test_keypoint_reports_the_gradients_over_the_whole_stack(pixels, state):
    # The keypoint's window stays clear of the pixels, or takes them in its histogram, whose products
    # by each bin's mask meet inf · 0.
    gaussian = ramp(1, 2).copy()
    for at, value in pixels:
        gaussian[1][at] = value
    s = quadratic_octave(np.diag([-2.0, -2.0, -2.0]), [0, 0, 0], gaussian=gaussian)
    native, native_reports = outcome(lambda _: s.keypoint(0, [CENTRE]), None, state)
    reference, reference_reports = outcome(lambda _: reference_keypoint(s, 0, [CENTRE]), None, state)
    assert native_reports == reference_reports
    if isinstance(reference, tuple):
        assert native == reference
    else:
        assert_records_close(native, reference)
