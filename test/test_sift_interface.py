"""The sift module's loading, function objects, settings and argument checks."""
import inspect
import math

import numpy
import pytest

from ordano.image import sift

from conftest import run_python


def frame_names(exc_info):
    names, tb = [], exc_info.tb
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def test_module_globals():
    import importlib
    assert importlib.import_module("ordano.image.sift") is sift
    own = [k for k in vars(sift) if not (k.startswith("__") and k.endswith("__"))]
    assert own == ["numpy", "ndimage", "itertools", "is_extreme", "SIFT", "_kernel_isa", "_pyramid_cache"]
    assert sift.__test__ == {}
    assert "scipy" not in vars(sift)
    from scipy import ndimage
    assert sift.ndimage is ndimage and sift.numpy is numpy


def test_class_shape():
    assert sift.SIFT.__mro__ == (sift.SIFT, object)
    assert type(sift.SIFT) is type
    assert sift.SIFT.__doc__ is None
    # __slotnames__ is pickle's cache, written on the class by the first pickling of an instance.
    members = [k for k in vars(sift.SIFT) if k not in ("__dict__", "__weakref__", "__doc__", "__slotnames__")]
    assert members == ["__module__", "__init__", "detect", "extreme", "keypoint", "desc"]
    assert sift.SIFT.__qualname__ == "SIFT"
    assert sift.SIFT.__module__ == "ordano.image.sift"


@pytest.mark.parametrize("func, qualname, params, defaults, annotations", [
    (sift.is_extreme, "is_extreme", ["image", "ref_image", "radius"], (None, 1),
     {"image": "numpy.ndarray", "ref_image": "numpy.ndarray", "radius": "int", "return": "numpy.ndarray"}),
    (sift.SIFT.detect, "SIFT.detect", ["self", "image", "return_desc"], (True,),
     {"image": "numpy.ndarray", "return_desc": "bool"}),
    (sift.SIFT.extreme, "SIFT.extreme", ["self", "layer_index"], None, {"layer_index": "int"}),
    (sift.SIFT.keypoint, "SIFT.keypoint", ["self", "layer_index", "extreme_index"], None, {"layer_index": "int"}),
    (sift.SIFT.desc, "SIFT.desc", ["self", "keypoints"], None, {"keypoints": "list"}),
])
def test_function_objects(func, qualname, params, defaults, annotations):
    assert func.__name__ == qualname.split(".")[-1]
    assert func.__qualname__ == qualname
    assert func.__module__ == "ordano.image.sift"
    assert func.__doc__ is None
    assert func.__defaults__ == defaults and func.__kwdefaults__ is None
    assert list(func.__annotations__.items()) == list(annotations.items())
    assert list(inspect.signature(func).parameters) == params


def test_init_function_object():
    init = sift.SIFT.__init__
    assert init.__qualname__ == "SIFT.__init__"
    assert init.__doc__ == "\n        \n        "
    assert init.__defaults__ is init.__defaults__
    assert init.__defaults__ == (1.6, 3.0, 3, True, 0.04, 5, 5, numpy.pi / 18, 10.0, 1.5, 0.8, numpy.pi / 4, 4,
                                 0.2, 1e-07)
    annotations = init.__annotations__
    assert len(annotations) == 14 and "max_value" not in annotations and "return" not in annotations
    assert all(isinstance(v, str) for v in annotations.values())
    assert list(inspect.signature(init).parameters)[:4] == ["self", "sigma", "sigma_multiple", "n_group"]


def test_default_settings():
    s = sift.SIFT()
    assert list(vars(s).items()) == [
        ("sigma", 1.6), ("sigma_multiple", 3.0), ("n_group", 3), ("upsample", True), ("k", 1.2599210498948732),
        ("threshold", 0.013333333333333334), ("border_width", 5), ("n_attempt", 5),
        ("angle_bin_size", 0.17453292519943295), ("eigenvalue_rate", 10.0), ("scale_rate", 1.5),
        ("peak_rate", 0.8), ("desc_bin_size", 0.7853981633974483), ("window_size", 4), ("max_value", 0.2),
        ("eps", 1e-07)]
    assert not hasattr(s, "contrast")


@pytest.mark.parametrize("kwargs, attribute, expected", [
    ({"n_group": 1}, "k", 2.0),
    ({"n_group": 1}, "threshold", 0.04),
    ({"n_group": 2}, "k", 1.4142135623730951),
    ({"n_group": 2}, "threshold", 0.02),
    ({"n_group": -2}, "threshold", -0.02),
    ({"sigma": 2}, "sigma", 2.0),
    ({"sigma": True}, "sigma", 1.0),
    ({"eps": numpy.float32(0.5)}, "eps", 0.5),
    ({"upsample": 0}, "upsample", 0),
    ({"upsample": "no"}, "upsample", "no"),
    ({"max_value": None}, "max_value", None),
])
def test_settings_conversion(kwargs, attribute, expected):
    value = getattr(sift.SIFT(**kwargs), attribute)
    assert value == expected and type(value) is type(expected)


class Index:
    def __index__(self):
        return 7


def test_float_settings_accept_index_objects():
    assert sift.SIFT(scale_rate=Index()).scale_rate == 7.0


@pytest.mark.parametrize("kwargs, message", [
    ({"n_group": True}, "Argument 'n_group' has incorrect type (expected int, got bool)"),
    ({"n_group": 3.0}, "Argument 'n_group' has incorrect type (expected int, got float)"),
    ({"window_size": None}, "Argument 'window_size' has incorrect type (expected int, got NoneType)"),
    ({"border_width": 2.5, "window_size": 4.0}, "Argument 'border_width' has incorrect type (expected int, got float)"),
    ({"n_attempt": numpy.int64(5)}, "Argument 'n_attempt' has incorrect type (expected int, got numpy.int64)"),
    ({"n_group": 3.0, "eps": "x"}, "must be real number, not str"),
])
def test_init_refusals(kwargs, message):
    with pytest.raises(TypeError) as info:
        sift.SIFT(**kwargs)
    assert str(info.value) == message
    # The exact-int refusal comes before the body; a conversion failure is the body's own.
    has_entry = "ordano.image.sift.SIFT.__init__" in frame_names(info)
    assert has_entry == message.startswith("must")


def test_zero_n_group_leaves_partial_state():
    s = sift.SIFT.__new__(sift.SIFT)
    with pytest.raises(ZeroDivisionError, match="^float division by zero$") as info:
        s.__init__(n_group=0)
    assert list(vars(s)) == ["sigma", "sigma_multiple", "n_group", "upsample"]
    assert "ordano.image.sift.SIFT.__init__" in frame_names(info)


@pytest.mark.parametrize("call, message", [
    (lambda: sift.SIFT(*range(16)), "__init__() takes at most 16 positional arguments (17 given)"),
    (lambda: sift.SIFT().keypoint(0), "keypoint() takes exactly 3 positional arguments (2 given)"),
    (lambda: sift.SIFT().keypoint(layer_index=0), "keypoint() takes exactly 3 positional arguments (2 given)"),
    (lambda: sift.SIFT().extreme(), "extreme() takes exactly 2 positional arguments (1 given)"),
    (lambda: sift.SIFT().desc(), "desc() takes exactly 2 positional arguments (1 given)"),
    (lambda: sift.SIFT().detect(), "detect() takes at least 2 positional arguments (1 given)"),
    (lambda: sift.SIFT().detect(1, 2, 3), "detect() takes at most 3 positional arguments (4 given)"),
    (lambda: sift.is_extreme(), "is_extreme() takes at least 1 positional argument (0 given)"),
    (lambda: sift.is_extreme(1, 2, 3, 4), "is_extreme() takes at most 3 positional arguments (4 given)"),
    (lambda: sift.SIFT().detect(1, images=1), "detect() got an unexpected keyword argument 'images'"),
    (lambda: sift.SIFT().extreme(0, layer_index=0), "extreme() got multiple values for keyword argument 'layer_index'"),
    (lambda: sift.SIFT().extreme(True), "Argument 'layer_index' has incorrect type (expected int, got bool)"),
    (lambda: sift.SIFT().extreme(1.0), "Argument 'layer_index' has incorrect type (expected int, got float)"),
    (lambda: sift.SIFT().keypoint(True, []), "Argument 'layer_index' has incorrect type (expected int, got bool)"),
    (lambda: sift.is_extreme(numpy.ones((3, 3)), radius=True),
     "Argument 'radius' has incorrect type (expected int, got bool)"),
    (lambda: sift.is_extreme(numpy.ones((3, 3)), radius=None),
     "Argument 'radius' has incorrect type (expected int, got NoneType)"),
    (lambda: sift.SIFT().desc(()), "Argument 'keypoints' has incorrect type (expected list, got tuple)"),
])
def test_call_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_methods_need_the_pyramids():
    with pytest.raises(AttributeError, match="dog_images"):
        sift.SIFT().extreme(0)
    with pytest.raises(AttributeError, match="dog_images"):
        sift.SIFT().keypoint(0, [(1, 5, 5)])


def test_failure_carries_the_method_entry():
    with pytest.raises(IndexError) as info:
        s = sift.SIFT()
        s.dog_images = []
        s.extreme(0)
    assert "ordano.image.sift.SIFT.extreme" in frame_names(info)
    assert info.traceback[-1].frame.code.raw.co_filename == "image/sift"


def test_float_defaults_are_plain_doubles():
    defaults = sift.SIFT.__init__.__defaults__
    assert type(defaults[7]) is float and defaults[7] == math.pi / 18
    assert type(defaults[11]) is float and defaults[11] == math.pi / 4


def test_optimised_interpreter_skips_the_shape_assertion():
    import os
    import sys
    code = ("import numpy\nfrom ordano.image import sift\n"
            "try:\n    sift.is_extreme(numpy.ones((3, 3)), numpy.ones((3, 4)))\n"
            "except Exception as e:\n    print(type(e).__name__)\n"
            "print(sift.is_extreme(numpy.ones((2, 3)), numpy.ones((1, 3))).shape)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = run_python(code, "-O", env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["ValueError", "(2, 3)"]
