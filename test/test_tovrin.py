"""Residual blocks, networks, depth presets and stage feature heads of ordano.neuralnet.tovrin."""
import copy
import importlib.util
import io
import os
import pickle
import traceback

import numpy as np
import pytest

pytest.importorskip("torch", reason="tovrin needs PyTorch, which is not installed")
import torch
from torch import nn

import ordano.neuralnet.tovrin as tovrin
from ordano.neuralnet import utils
from ordano.neuralnet.tovrin import Bottleneck, LayerFeature, Tovrin

from conftest import run_python

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(tovrin.__file__))))
CHILD_ENV = dict(os.environ, PYTHONPATH=SRC, OMP_NUM_THREADS="1")
PRESETS = {
    "Tovrin18": ([2, 2, 2, 2], 2),
    "Tovrin34": ([3, 4, 6, 3], 2),
    "Tovrin50": ([3, 4, 6, 3], 3),
    "Tovrin101": ([3, 4, 23, 3], 3),
    "Tovrin152": ([3, 8, 36, 3], 3),
}


# An independent plain-PyTorch formulation of the same networks: with the same seed it must give
# the same children, parameter names, weights and outputs.
class RefBlock(nn.Module):
    def __init__(self, cin, c, stride=1, n_unit=3, downsample=None, groups=1, base_width=64, dilation=1,
                 norm=nn.BatchNorm2d):
        super().__init__()
        self.downsample = downsample
        self.n_unit = n_unit
        if n_unit == 2:
            self.conv1 = nn.Conv2d(cin, c, 3, stride, 1, bias=False)
            self.bn1 = norm(c)
            self.conv2 = nn.Conv2d(c, c, 3, 1, 1, bias=False)
            self.bn2 = norm(c)
        else:
            width = int(c * base_width / 64) * groups
            self.conv1 = nn.Conv2d(cin, width, 1, bias=False)
            self.bn1 = norm(width)
            self.conv2 = nn.Conv2d(width, width, 3, stride, dilation, dilation, groups, bias=False)
            self.bn2 = norm(width)
            self.conv3 = nn.Conv2d(width, 4 * c, 1, bias=False)
            self.bn3 = norm(4 * c)
        self.relu = nn.ReLU(inplace=True)

    def forward(self, x):
        y = self.bn2(self.conv2(self.relu(self.bn1(self.conv1(x)))))
        if self.n_unit == 3:
            y = self.bn3(self.conv3(self.relu(y)))
        return self.relu(y + (x if self.downsample is None else self.downsample(x)))


class RefNet(nn.Module):
    def __init__(self, blocks, n_class=1000, n_unit=3, init_bn_0=False, groups=1, base_width=64, dilate=None,
                 norm=nn.BatchNorm2d):
        super().__init__()
        grow = {2: 1, 3: 4}[n_unit]
        cin, dilation = 64, 1
        self.conv1 = nn.Conv2d(3, 64, 7, 2, 3, bias=False)
        self.bn1 = norm(64)
        self.relu = nn.ReLU(inplace=True)
        self.maxpool = nn.MaxPool2d(3, 2, 1)
        for k, (c, n) in enumerate(zip([64, 128, 256, 512], blocks)):
            stride, first_dilation = (1 if k == 0 else 2), dilation
            if k > 0 and (dilate or [False] * 3)[k - 1]:
                dilation, stride = dilation * stride, 1
            down = None
            if stride != 1 or cin != c * grow:
                down = nn.Sequential(nn.Conv2d(cin, c * grow, 1, stride, bias=False), norm(c * grow))
            layers = [RefBlock(cin, c, stride, n_unit, down, groups, base_width, first_dilation, norm)]
            cin = c * grow
            layers += [RefBlock(cin, c, 1, n_unit, None, groups, base_width, dilation, norm) for _ in range(1, n)]
            setattr(self, f"layer{k + 1}", nn.Sequential(*layers))
        self.avgpool = nn.AdaptiveAvgPool2d((1, 1))
        self.fc = nn.Linear(512 * grow, n_class)
        for m in self.modules():
            if isinstance(m, nn.Conv2d):
                nn.init.kaiming_normal_(m.weight, mode="fan_out", nonlinearity="relu")
            elif isinstance(m, (nn.BatchNorm2d, nn.GroupNorm)):
                nn.init.ones_(m.weight)
                nn.init.zeros_(m.bias)
        if init_bn_0:
            for m in self.modules():
                if isinstance(m, RefBlock):
                    last = m.bn3 if n_unit == 3 else m.bn2
                    if last.weight is not None:  # a norm without affine parameters has none to zero
                        nn.init.zeros_(last.weight)

    def forward(self, x):
        x = self.maxpool(self.relu(self.bn1(self.conv1(x))))
        x = self.layer4(self.layer3(self.layer2(self.layer1(x))))
        return self.fc(torch.flatten(self.avgpool(x), 1))


@pytest.fixture(autouse=True, scope="module")
def one_thread():
    # Small tensors: one thread is fastest and keeps the run steady on a busy machine.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def group_norm(channels):
    return nn.GroupNorm(32, channels)


def same_state(a, b):
    sa, sb = a.state_dict(), b.state_dict()
    assert list(sa) == list(sb)
    for key in sa:
        assert sa[key].shape == sb[key].shape, key
        assert torch.equal(sa[key], sb[key]), key


def seeded(make, seed=0):
    torch.manual_seed(seed)
    return make()


NETWORK_CASES = [
    (dict(n_layers=[2, 2, 2, 2], n_unit=2), dict(blocks=[2, 2, 2, 2], n_unit=2)),
    (dict(n_layers=[1, 2, 1, 1], n_class=7, init_bn_0=True), dict(blocks=[1, 2, 1, 1], n_class=7, init_bn_0=True)),
    (dict(n_layers=[1, 1, 1, 1], n_unit=2, init_bn_0=True), dict(blocks=[1, 1, 1, 1], n_unit=2, init_bn_0=True)),
    (dict(n_layers=[1, 2, 2, 2], dilate_conv=[False, True, True]), dict(blocks=[1, 2, 2, 2], dilate=[False, True, True])),
    (dict(n_layers=[1, 1, 2, 1], groups=32, base_width=4), dict(blocks=[1, 1, 2, 1], groups=32, base_width=4)),
    (dict(n_layers=[1, 1, 1, 2], norm_layer=group_norm), dict(blocks=[1, 1, 1, 2], norm=group_norm)),
    (dict(n_layers=[1, 1, 1, 1], init_bn_0=True, norm_layer=nn.InstanceNorm2d),
     dict(blocks=[1, 1, 1, 1], init_bn_0=True, norm=nn.InstanceNorm2d)),
]


@pytest.mark.parametrize("ours, ref", NETWORK_CASES)
def test_network_matches_plain_pytorch_formulation(ours, ref):
    a = seeded(lambda: Tovrin(**ours))
    b = seeded(lambda: RefNet(**ref))
    same_state(a, b)
    assert [n for n, _ in a.named_modules()] == [n for n, _ in b.named_modules()]
    x = torch.randn(2, 3, 64, 64)
    a.eval(), b.eval()
    with torch.no_grad():
        assert torch.allclose(a(x), b(x), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("name", ["Tovrin18", "Tovrin34", "Tovrin50"])
def test_presets_match_their_architecture(name):
    blocks, n_unit = PRESETS[name]
    a = seeded(lambda: getattr(tovrin, name)(10))
    b = seeded(lambda: RefNet(blocks, 10, n_unit))
    same_state(a, b)


def parameter_count(blocks, n_unit, n_class=1000):
    """Parameters implied by the layer tables: convolutions without bias, two per norm channel."""
    grow = 4 if n_unit == 3 else 1
    total = 3 * 64 * 7 * 7 + 2 * 64
    cin = 64
    for k, (c, n) in enumerate(zip([64, 128, 256, 512], blocks)):
        for i in range(max(n, 1)):
            if n_unit == 3:
                total += cin * c + 2 * c + c * c * 9 + 2 * c + c * 4 * c + 2 * 4 * c
            else:
                total += cin * c * 9 + 2 * c + c * c * 9 + 2 * c
            if i == 0 and (k > 0 or cin != c * grow):
                total += cin * c * grow + 2 * c * grow
            cin = c * grow
    return total + cin * n_class + n_class


@pytest.mark.parametrize("name", sorted(PRESETS))
def test_preset_parameter_counts(name):
    blocks, n_unit = PRESETS[name]
    model = getattr(tovrin, name)()
    assert sum(p.numel() for p in model.parameters()) == parameter_count(blocks, n_unit)
    assert [len(getattr(model, f"layer{k}")) for k in range(1, 5)] == blocks
    assert model.fc.out_features == 1000
    kind = "conv3" if n_unit == 3 else "conv2"
    assert all(hasattr(b, "conv3") == (n_unit == 3) for b in model.layer3)
    assert getattr(model.layer4[-1], kind).out_channels == (2048 if n_unit == 3 else 512)


BLOCK_CASES = [
    # args, kwargs, children, input shape, output shape
    ((256, 64), {}, ["conv1", "bn1", "conv2", "bn2", "conv3", "bn3", "relu"], (2, 256, 16, 16), (2, 256, 16, 16)),
    ((64, 64), {"n_unit": 2}, ["conv1", "bn1", "conv2", "bn2", "relu"], (2, 64, 16, 16), (2, 64, 16, 16)),
    ((64, 64), {"n_unit": 2.0}, ["conv1", "bn1", "conv2", "bn2", "relu"], (1, 64, 8, 8), (1, 64, 8, 8)),
    ((64, 128, 2, 2), {"downsample": "shortcut"}, ["downsample", "conv1", "bn1", "conv2", "bn2", "relu"],
     (2, 64, 16, 16), (2, 128, 8, 8)),
    ((64, 64), {"groups": 32, "base_width": 4}, ["conv1", "bn1", "conv2", "bn2", "conv3", "bn3", "relu"], None, None),
    ((64, 64), {"n_unit": 4}, ["relu"], None, None),
]


@pytest.mark.parametrize("args, kwargs, children, shape_in, shape_out", BLOCK_CASES)
def test_block_children_and_shapes(args, kwargs, children, shape_in, shape_out):
    if kwargs.get("downsample") == "shortcut":
        kwargs = dict(kwargs, downsample=nn.Sequential(nn.Conv2d(64, 128, 1, 2, bias=False), nn.BatchNorm2d(128)))
    block = Bottleneck(*args, **kwargs)
    assert [name for name, _ in block.named_children()] == children
    assert not hasattr(block, "norm_layer")
    if shape_in:
        x = torch.randn(shape_in)
        before = x.clone()
        assert block(x).shape == shape_out
        assert torch.equal(x, before)
    if "downsample" in children:
        assert next(iter(block.state_dict())) == "downsample.0.weight"


@pytest.mark.parametrize("n_unit, order", [
    (3, ["conv1", "bn1", "relu", "conv2", "bn2", "relu", "conv3", "bn3", "downsample", "relu"]),
    (2, ["conv1", "bn1", "relu", "conv2", "bn2", "downsample", "relu"]),
])
def test_block_forward_order(n_unit, order):
    out = 256 if n_unit == 3 else 64
    block = Bottleneck(32, 64, n_unit=n_unit, downsample=nn.Conv2d(32, out, 1))
    calls = []
    for name, child in block.named_children():
        child.register_forward_hook(lambda m, i, o, name=name: calls.append(name))
    block(torch.randn(1, 32, 4, 4))
    assert calls == order  # the shortcut runs after the main path


def test_block_layers():
    block = Bottleneck(256, 64)
    convs = [(c.in_channels, c.out_channels, c.kernel_size, c.padding, c.bias) for c in
             (block.conv1, block.conv2, block.conv3)]
    assert convs == [(256, 64, (1, 1), (0, 0), None), (64, 64, (3, 3), (1, 1), None), (64, 256, (1, 1), (0, 0), None)]
    assert all(type(n) is nn.BatchNorm2d for n in (block.bn1, block.bn2, block.bn3))
    assert block.bn3.num_features == 256
    assert block.relu.inplace
    wide = Bottleneck(64, 64, groups=32, base_width=4)
    assert (wide.conv2.in_channels, wide.conv2.groups, wide.conv3.out_channels) == (128, 32, 256)
    odd = Bottleneck(64, 100, base_width=20)  # int(100 * 20 / 64.0) = 31
    assert odd.conv1.out_channels == 31
    dilated = Bottleneck(64, 64, stride=2, dilation=3)
    assert (dilated.conv2.stride, dilated.conv2.padding, dilated.conv2.dilation) == ((2, 2), (3, 3), (3, 3))
    assert dilated.conv2(torch.randn(1, 64, 9, 9)).shape == (1, 64, 5, 5)


def test_block_norm_factory_and_failures():
    block = Bottleneck(64, 64, norm_layer=lambda c: nn.GroupNorm(32, c))
    assert [(type(n), n.num_channels) for n in (block.bn1, block.bn2, block.bn3)] == [(nn.GroupNorm, 64),
                                                                                     (nn.GroupNorm, 64),
                                                                                     (nn.GroupNorm, 256)]
    with pytest.raises(RuntimeError):  # main path 256 channels, shortcut 64
        Bottleneck(64, 64)(torch.randn(1, 64, 8, 8))
    with pytest.raises(AttributeError, match="conv1"):
        Bottleneck(64, 64, n_unit=4)(torch.randn(1, 64, 8, 8))


def entry_names(excinfo):
    return [frame.name for frame in traceback.extract_tb(excinfo.tb)]


@pytest.mark.parametrize("kwargs", [{"groups": 2}, {"base_width": 32}, {"dilation": 2}])
def test_basic_block_asserts_defaults(kwargs):
    with pytest.raises(AssertionError) as excinfo:
        Bottleneck(64, 64, n_unit=2, **kwargs)
    assert str(excinfo.value) == ""
    assert "ordano.neuralnet.tovrin.Bottleneck.__init__" in entry_names(excinfo)


REFUSALS = [
    (lambda: Bottleneck(64.0, 64), "in_channels", "int", "float"),
    (lambda: Bottleneck(True, 64), "in_channels", "int", "bool"),
    (lambda: Bottleneck(64, np.int64(64)), "out_channels", "int", "numpy.int64"),
    (lambda: Bottleneck(64, 64, stride=None), "stride", "int", "NoneType"),
    (lambda: Bottleneck(64, 64, groups=1.0, dilation=None), "groups", "int", "float"),
    (lambda: Bottleneck(64, 64, dilation=False), "dilation", "int", "bool"),
    (lambda: Tovrin([3, 4, 6, 3], groups=True), "groups", "int", "bool"),
    (lambda: Tovrin([3, 4, 6, 3], base_width=64.0), "base_width", "int", "float"),
    (lambda: Tovrin([3, 4, 6, 3], dilate_conv=(False, False, False)), "dilate_conv", "list", "tuple"),
    (lambda: LayerFeature(feature_size=(16, 16, 16, 176)), "feature_size", "list", "tuple"),
    (lambda: LayerFeature(layer_channels=None), "layer_channels", "list", "NoneType"),
    (lambda: LayerFeature(layer_shapes=type("L", (list,), {})([(56, 56)] * 4)), "layer_shapes", "list", "L"),
    (lambda: LayerFeature(kernel_size=True), "kernel_size", "int", "bool"),
    (lambda: LayerFeature(kernel_size=7.0), "kernel_size", "int", "float"),
    (lambda: tovrin.Tovrin50(True), "n_class", "int", "bool"),
    (lambda: tovrin.Tovrin50(None), "n_class", "int", "NoneType"),
    (lambda: tovrin.Tovrin18(n_class=10.0), "n_class", "int", "float"),
]


@pytest.mark.parametrize("make, name, expected, got", REFUSALS)
def test_entry_type_refusals(make, name, expected, got):
    with pytest.raises(TypeError) as excinfo:
        make()
    assert str(excinfo.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    assert not any(n.startswith("ordano.") for n in entry_names(excinfo))


def test_stage_item_refusal_passes_through_network_constructor():
    with pytest.raises(TypeError, match="Argument 'n_layer' has incorrect type \\(expected int, got float\\)") as e:
        Tovrin([3, 4, 6, 3.0])
    names = entry_names(e)
    assert "ordano.neuralnet.tovrin.Tovrin.__init__" in names
    assert "ordano.neuralnet.tovrin.Tovrin.make_layer" not in names


def test_network_construction_failures():
    seen = []
    tracked = lambda c: seen.append(c) or nn.BatchNorm2d(c)  # noqa: E731
    with pytest.raises(IndexError):
        Tovrin([1, 1, 1], norm_layer=tracked)
    assert seen[-1] == 1024  # layer3 was built before the missing item was read
    with pytest.raises(KeyError) as excinfo:
        Tovrin([3, 4, 6, 3], n_unit=4)
    assert excinfo.value.args == (4,)
    with pytest.raises(AssertionError) as excinfo:
        Tovrin([2, 2, 2, 2], n_unit=2, dilate_conv=[True, False, False])
    assert entry_names(excinfo)[-3:] == ["ordano.neuralnet.tovrin.Tovrin.__init__",
                                         "ordano.neuralnet.tovrin.Tovrin.make_layer",
                                         "ordano.neuralnet.tovrin.Bottleneck.__init__"]
    # Only layer4 dilated with a single block never reaches a dilated basic block.
    assert Tovrin([1, 1, 1, 1], n_unit=2, dilate_conv=[False, False, True]).dilation == 2


@pytest.mark.parametrize("n_layers, dilate_conv, message", [
    ((1, 1, 1), [False, False], "tuple index out of range"),  # n_layers[3] is read before dilate_conv[2]
    ((1, 1, 1, 1), [False, False], "list index out of range"),
    ((1, 1), [False], "tuple index out of range"),
])
def test_stage_items_read_in_order(n_layers, dilate_conv, message):
    with pytest.raises(IndexError, match=message):
        Tovrin(n_layers, dilate_conv=dilate_conv)


def test_network_children_and_stage_outputs():
    model = Tovrin([1, 1, 1, 1], n_class=10)
    assert [n for n, _ in model.named_children()] == ["conv1", "bn1", "relu", "maxpool", "layer1", "layer2", "layer3",
                                                      "layer4", "avgpool", "fc"]
    assert model.init_channels == 2048 and "dilation" not in vars(model) and model.dilation == 1
    assert model.norm_layer is nn.BatchNorm2d and "norm_layer" not in model._modules
    assert not any(hasattr(model, a) for a in ("n_layers", "n_class", "init_bn_0", "dilate_conv"))
    x = torch.randn(1, 3, 64, 64)
    scores, stages = model(x, return_layer=True)
    assert scores.shape == (1, 10)
    assert [s.shape for s in stages] == [(1, 256, 16, 16), (1, 512, 8, 8), (1, 1024, 4, 4), (1, 2048, 2, 2)]
    assert type(model(x, 0)) is torch.Tensor


@pytest.mark.parametrize("n_unit, dilate, shapes, dilation, conv2_dilations", [
    (2, None, [(64, 16), (128, 8), (256, 4), (512, 2)], 1, None),
    (3, [False, True, True], [(256, 16), (512, 8), (1024, 8), (2048, 8)], 4, [(2, 2), (4, 4), (4, 4)]),
    (3, [True, False, False], [(256, 16), (512, 16), (1024, 8), (2048, 4)], 2, [(2, 2), (2, 2), (2, 2)]),
])
def test_stage_shapes_and_dilation(n_unit, dilate, shapes, dilation, conv2_dilations):
    model = Tovrin([2, 1, 1, 3] if n_unit == 3 else [2, 2, 2, 2], n_unit=n_unit, dilate_conv=dilate).eval()
    with torch.no_grad():
        _, stages = model(torch.randn(1, 3, 64, 64), return_layer=True)
    assert [(s.shape[1], s.shape[2]) for s in stages] == shapes
    assert all(s.shape[2] == s.shape[3] for s in stages)
    assert model.dilation == dilation
    if conv2_dilations:
        assert [b.conv2.dilation for b in model.layer4] == conv2_dilations
    if n_unit == 2:
        assert model.layer1[0].downsample is None and "downsample" not in model.layer1[0]._modules
        down = model.layer2[0].downsample
        assert (down[0].in_channels, down[0].out_channels, down[0].stride, down[0].bias) == (64, 128, (2, 2), None)
        assert type(down[1]) is nn.BatchNorm2d and down[1].num_features == 128


@pytest.mark.parametrize("n_unit, init_bn_0", [(3, False), (3, True), (2, True)])
def test_norm_initialisation(n_unit, init_bn_0):
    model = Tovrin([1, 2, 1, 1], n_unit=n_unit, init_bn_0=init_bn_0)
    last = "bn3" if n_unit == 3 else "bn2"
    for name, m in model.named_modules():
        if isinstance(m, nn.BatchNorm2d):
            zero = init_bn_0 and name.endswith(last)
            assert torch.all(m.weight == (0 if zero else 1)), name
            assert torch.all(m.bias == 0), name


def test_make_layer_continues_from_finished_network():
    model = Tovrin([1, 1, 1, 1])
    stage = model.make_layer(channels=64, n_layer=1)
    assert type(stage) is nn.Sequential and len(stage) == 1
    assert stage[0].conv1.in_channels == 2048
    down = stage[0].downsample[0]
    assert (down.in_channels, down.out_channels, down.stride) == (2048, 256, (1, 1))
    assert model.init_channels == 256
    assert len(model.make_layer(64, 0)) == 1
    assert Tovrin((1, 1, 1, 1)).fc.in_features == 2048  # any indexable n_layers


def test_class_and_function_attributes():
    assert Bottleneck.expand == 4 and Bottleneck.__annotations__ == {"expand": "int"}
    assert (Tovrin.init_channels, Tovrin.dilation, Tovrin.expand) == (64, 1, {2: 1, 3: 4})
    for cls in (Bottleneck, Tovrin, LayerFeature):
        assert cls.__bases__ == (nn.Module,) and cls.__doc__ is None
        assert cls.__module__ == "ordano.neuralnet.tovrin"
    assert list(vars(Bottleneck)) == ["__module__", "__annotations__", "expand", "__init__", "forward", "__doc__"]
    assert list(vars(Tovrin)) == ["__module__", "init_channels", "dilation", "expand", "__init__", "make_layer",
                                  "forward", "__doc__"]
    assert list(vars(LayerFeature)) == ["__module__", "__init__", "forward", "__doc__"]
    assert Bottleneck.__init__.__defaults__ == (1, 3, None, 1, 64, 1, None)
    assert Bottleneck.forward.__defaults__ is None
    assert Tovrin.__init__.__defaults__ == (1000, 3, False, 1, 64, None, None)
    assert Tovrin.make_layer.__defaults__ == (1, False)
    assert Tovrin.forward.__defaults__ == LayerFeature.forward.__defaults__ == (False,)
    assert list(Tovrin.__init__.__annotations__) == ["n_unit", "init_bn_0", "groups", "base_width", "dilate_conv",
                                                     "norm_layer", "return"]
    assert Tovrin.forward.__annotations__ == {"x": "torch.Tensor", "return_layer": "bool"}
    assert "n_unit" in Bottleneck.__init__.__doc__ and "layer_shapes" in LayerFeature.__init__.__doc__
    for name in PRESETS:
        f = getattr(tovrin, name)
        assert f.__defaults__ == (1000,) and f.__annotations__ == {"n_class": "int"} and f.__kwdefaults__ is None
    names = [k for k in vars(tovrin) if not k.startswith("__")]
    assert names == ["torch", "Callable", "List", "Optional", "Literal", "Tuple", "utils", "Bottleneck", "Tovrin",
                     "LayerFeature", "Tovrin18", "Tovrin34", "Tovrin50", "Tovrin101", "Tovrin152"]
    assert tovrin.__test__ == {}


@pytest.mark.parametrize("call, message", [
    (lambda: tovrin.Tovrin50(10, 20), "Tovrin50() takes at most 1 positional argument (2 given)"),
    (lambda: tovrin.Tovrin101(10, n_class=20), "Tovrin101() got multiple values for keyword argument 'n_class'"),
    (lambda: tovrin.Tovrin18(classes=10), "Tovrin18() got an unexpected keyword argument 'classes'"),
    (lambda: Bottleneck(None, 1, 1, 3, None, 1, 64, 1, None, 0), "__init__() takes at most 10 positional arguments "
                                                                  "(11 given)"),
])
def test_preset_argument_rules(call, message):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == message


def test_presets_build_new_networks_through_module_name():
    a, b = tovrin.Tovrin18(10), tovrin.Tovrin18(n_class=10)
    assert a.fc.out_features == b.fc.out_features == 10
    assert a.conv1.weight is not b.conv1.weight and not torch.equal(a.conv1.weight, b.conv1.weight)
    assert type(a.layer1[0]) is Bottleneck and not hasattr(a.layer1[0], "conv3")
    calls = []
    saved = tovrin.Tovrin
    try:
        tovrin.Tovrin = lambda **kw: calls.append(kw) or "built"
        assert tovrin.Tovrin34(5) == "built"
        assert tovrin.Tovrin152() == "built"
        assert calls == [{"n_layers": [3, 4, 6, 3], "n_class": 5, "n_unit": 2},
                         {"n_layers": [3, 8, 36, 3], "n_class": 1000}]
        assert list(calls[0]) == ["n_layers", "n_class", "n_unit"]
        del tovrin.Tovrin
        with pytest.raises(NameError, match="name 'Tovrin' is not defined") as excinfo:
            tovrin.Tovrin50()
        assert entry_names(excinfo)[-1] == "ordano.neuralnet.tovrin.Tovrin50"
    finally:
        tovrin.Tovrin = saved
    assert LayerFeature.__init__.__defaults__[0].__class__ is Tovrin


def load_state_dict_table():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "make_tovrin_state_dicts.py")
    spec = importlib.util.spec_from_file_location("make_tovrin_state_dicts", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


STATE_DICTS = load_state_dict_table()
STATE_DICT_TABLE = STATE_DICTS.read_table()


@pytest.mark.parametrize("network", sorted(STATE_DICTS.NETWORKS))
def test_state_dict_names_and_shapes_stay_torchvisions(network):
    # Users load torchvision's ResNet weights into these networks by name.
    constructor, kwargs = STATE_DICTS.NETWORKS[network]
    model = getattr(tovrin, constructor)(**kwargs)
    assert STATE_DICTS.entries(model.state_dict()) == STATE_DICT_TABLE[network]


def test_layer_feature_defaults_and_heads():
    a, b = LayerFeature(), LayerFeature()
    shared = LayerFeature.__init__.__defaults__[0]
    assert a.res is b.res is shared and a.lf1 is not b.lf1
    assert [n for n, _ in a.named_children()] == ["res", "lf1", "lf2", "lf3", "lf4"]
    assert [len(h) for h in (a.lf1, a.lf2, a.lf3, a.lf4)] == [4, 4, 4, 3]
    assert [(h[0].in_channels, h[0].out_channels, h[0].bias) for h in (a.lf1, a.lf2, a.lf3)] == [
        (256, 16, None), (512, 32, None), (1024, 64, None)]
    assert [(h[-1].in_features, h[-1].out_features) for h in (a.lf1, a.lf2, a.lf3, a.lf4)] == [
        (1024, 16), (512, 16), (256, 16), (2048, 176)]
    assert all(type(h[-2]) is utils.Reshape for h in (a.lf1, a.lf2, a.lf3, a.lf4))
    assert LayerFeature.__init__.__defaults__[1:] == ([16, 16, 16, 176], [16, 32, 64],
                                                      [(56, 56), (28, 28), (14, 14), (7, 7)], 7)
    m = Tovrin([1, 1, 1, 1])
    assert LayerFeature(model=m).res is m


@pytest.mark.parametrize("kwargs, widths", [
    ({"layer_shapes": [(30, 30), (28, 28), (14, 14), (7, 7)]}, [16 * 16, 512, 256, 2048]),
    ({"layer_shapes": [(56, 56), (28, 28), (14, 14), (14, 14), (1, 1)]}, [1024, 512, 256, 8192]),
    ({"layer_channels": [8, 8, 8, 99], "feature_size": [1, 2, 3, 4, 5], "kernel_size": 4},
     [8 * 14 * 14, 8 * 7 * 7, 8 * 3 * 3, 2048]),
])
def test_head_widths(kwargs, widths):
    model = Tovrin([1, 1, 1, 1])
    heads = LayerFeature(model, **kwargs)
    assert [h[-1].in_features for h in (heads.lf1, heads.lf2, heads.lf3, heads.lf4)] == widths
    assert [h[-2].shape for h in (heads.lf1, heads.lf2, heads.lf3, heads.lf4)] == [(-1, w) for w in widths]


# Heads of one width too, where only the values tell one head's output from another's.
@pytest.mark.parametrize("sizes", [[4, 5, 6, 7], [16, 16, 16, 16]])
def test_layer_feature_matches_plain_pytorch_formulation(sizes):
    model = Tovrin([1, 1, 1, 1])
    ours = seeded(lambda: LayerFeature(model, sizes, [8, 8, 8], [(16, 16), (8, 8), (4, 4), (2, 2)], 2), 3)

    def reference():
        heads = []
        for c, lc, (h, w), f in zip([256, 512, 1024], [8, 8, 8], [(16, 16), (8, 8), (4, 4)], sizes[:3]):
            width = lc * (h // 2) * (w // 2)
            heads.append(nn.Sequential(nn.Conv2d(c, lc, 1, bias=False), nn.AvgPool2d(2, 2),
                                       utils.Reshape((-1, width)), nn.Linear(width, f)))
        heads.append(nn.Sequential(nn.AvgPool2d(2, 2), utils.Reshape((-1, 2048)), nn.Linear(2048, sizes[3])))
        for layer in [h[0] for h in heads[:3]] + [h[3] for h in heads[:3]] + [heads[3][2]]:
            nn.init.kaiming_normal_(layer.weight.data)
        return heads

    ref = seeded(reference, 3)
    for head, expected in zip((ours.lf1, ours.lf2, ours.lf3, ours.lf4), ref):
        same_state(head, expected)
    ours.eval()
    x = torch.randn(2, 3, 64, 64)
    with torch.no_grad():
        features, stages = ours(x, return_layer=True)
        _, expected_stages = model(x, return_layer=True)
        assert [f.shape for f in features] == [(2, size) for size in sizes]
        plain = ours(x)
        assert type(plain) is tuple and len(plain) == 4
        for f, p, s, head in zip(features, plain, expected_stages, ref):
            expected = head(s)
            assert torch.allclose(f, expected, atol=1e-5) and torch.allclose(p, expected, atol=1e-5)
            assert torch.equal(p, f)
        assert all(torch.equal(a, b) for a, b in zip(stages, expected_stages))
        calls = []
        for name in ("lf4", "lf3", "lf2", "lf1"):
            getattr(ours, name).register_forward_hook(lambda m, i, o, name=name: calls.append(name))
        ours(x)
        assert calls == ["lf1", "lf2", "lf3", "lf4"]
        assert len(ours(x, [])) == 4 and len(ours(x, 1)) == 2


def test_layer_feature_default_network_shapes():
    heads, x = LayerFeature().eval(), torch.randn(1, 3, 224, 224)
    with torch.no_grad():
        features, stages = heads(x, return_layer=True)
        plain = heads(x)
        by_hand = [head(stage) for head, stage in zip((heads.lf1, heads.lf2, heads.lf3, heads.lf4), stages)]
    assert [f.shape for f in features] == [(1, 16), (1, 16), (1, 16), (1, 176)]
    for p, f, h in zip(plain, features, by_hand, strict=True):
        assert torch.equal(p, f) and torch.equal(f, h)
    assert [s.shape for s in stages] == [(1, 256, 56, 56), (1, 512, 28, 28), (1, 1024, 14, 14), (1, 2048, 7, 7)]


class FakeNetwork(nn.Module):
    """Stands in for a network: stage attributes for the heads, a chosen forward result."""

    def __init__(self, result):
        super().__init__()
        for k, c in enumerate([256, 512, 1024, 2048], 1):
            setattr(self, f"layer{k}", nn.Sequential(Bottleneck(c, c // 4)))
        self.result = result

    def forward(self, x, return_layer=False):
        assert return_layer is True
        return self.result


STAGES = [torch.zeros(1, 256, 7, 7), torch.zeros(1, 512, 7, 7), torch.zeros(1, 1024, 7, 7), torch.zeros(1, 2048, 7, 7)]


@pytest.mark.parametrize("result, error, message", [
    ((None, tuple(STAGES), None), ValueError, "too many values to unpack (expected 2)"),
    ([None], ValueError, "need more than 1 value to unpack"),
    ((None, STAGES[:3]), ValueError, "need more than 3 values to unpack"),
    ((None, iter(STAGES + STAGES)), ValueError, "too many values to unpack (expected 4)"),
    ((None, 5), TypeError, "cannot unpack non-iterable int object|not iterable"),
])
def test_layer_feature_forward_unpacking(result, error, message):
    heads = LayerFeature(FakeNetwork(result), layer_shapes=[(7, 7)] * 4)
    with pytest.raises(error, match=message.replace("(", "\\(").replace(")", "\\)")) as excinfo:
        heads(torch.zeros(1))
    assert entry_names(excinfo)[-1] == "ordano.neuralnet.tovrin.LayerFeature.forward"


def test_layer_feature_accepts_any_iterable_result():
    heads = LayerFeature(FakeNetwork(iter([None, iter(STAGES)])), layer_shapes=[(7, 7)] * 4)
    assert [f.shape for f in heads(torch.zeros(1))] == [(1, 16), (1, 16), (1, 16), (1, 176)]


@pytest.mark.parametrize("model, kwargs, error", [
    (tovrin.Tovrin18, {}, AttributeError),
    (lambda: object(), {}, AttributeError),
    (lambda: Tovrin([1, 1, 1, 1]), {"layer_channels": [16, 32]}, IndexError),
    (lambda: Tovrin([1, 1, 1, 1]), {"layer_shapes": [(56, 56), (28,), (14, 14), (7, 7)]}, IndexError),
    (lambda: Tovrin([1, 1, 1, 1]), {"kernel_size": 0}, ZeroDivisionError),
])
def test_layer_feature_construction_failures(model, kwargs, error):
    with pytest.raises(error) as excinfo:
        LayerFeature(model(), **kwargs)
    assert "ordano.neuralnet.tovrin.LayerFeature.__init__" in entry_names(excinfo)


def test_reshape_keeps_the_batch():
    r = utils.Reshape((-1, 12))
    x = torch.arange(24.0).reshape(2, 3, 2, 2)
    assert torch.equal(r(x), x.reshape(2, 12))
    with pytest.raises(RuntimeError):
        r(torch.zeros(2, 3, 4, 4))  # 48 values per sample: refused rather than spread over rows
    assert list(r.parameters()) == []


@pytest.mark.filterwarnings("ignore:`torch.jit.trace")
def test_pytorch_citizenship():
    model = Tovrin([1, 1, 1, 1], n_class=5, n_unit=2).eval()
    x = torch.randn(2, 3, 32, 32)
    with torch.no_grad():
        y = model(x)
    assert not y.requires_grad and model(x).requires_grad
    other = Tovrin([1, 1, 1, 1], n_class=5, n_unit=2).eval()
    assert str(other.load_state_dict(model.state_dict())) == "<All keys matched successfully>"
    for clone in (other, copy.deepcopy(model), pickle.loads(pickle.dumps(model))):
        assert type(clone) is Tovrin and torch.equal(clone(x), y)
    buffer = io.BytesIO()
    torch.save(model, buffer)
    buffer.seek(0)
    assert torch.equal(torch.load(buffer, weights_only=False)(x), y)
    double = copy.deepcopy(model).to(torch.float64)
    assert double.conv1.weight.dtype == torch.float64 and double(x.double()).dtype == torch.float64
    assert model.train().training and all(m.training for m in model.modules())
    assert not model.eval().training
    traced = torch.jit.trace(model, x)
    assert torch.allclose(traced(x), y, atol=1e-6)
    assert repr(model).startswith("Tovrin(\n  (conv1): Conv2d(3, 64, kernel_size=(7, 7)")
    loss = model.train()(x).sum()
    loss.backward()
    assert model.conv1.weight.grad is not None


def test_assertions_skipped_under_optimisation():
    done = run_python("""
        import ordano.neuralnet.tovrin as t
        b = t.Bottleneck(64, 64, n_unit=2, groups=2, base_width=32, dilation=3)
        print(b.conv1.groups, b.conv2.dilation)
        m = t.Tovrin([1, 2, 1, 1], n_unit=2, dilate_conv=[True, False, False])
        print(m.dilation, m.layer2[1].conv2.dilation)
        print(hasattr(t, "model"), hasattr(t, "input"), hasattr(t, "out"))
    """, "-O", env=CHILD_ENV)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:3] == ["1 (1, 1)", "2 (1, 1)", "False False False"]


def test_demonstration():
    done = run_python(None, "-m", "ordano", "neuralnet.tovrin", env=CHILD_ENV)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "Tovrin(" and "(fc): Linear(in_features=2048, out_features=1000, bias=True)" in done.stdout
    assert lines[-1] == "torch.Size([1, 1000])"


def test_load_fails_without_utils(tmp_path):
    package = tmp_path / "pkg" / "nets"
    package.mkdir(parents=True)
    (tmp_path / "pkg" / "__init__.py").write_text("")
    (package / "__init__.py").write_text("")
    os.symlink(tovrin.__file__, package / os.path.basename(tovrin.__file__))
    done = run_python("""
        import sys
        try:
            import pkg.nets.tovrin
        except ImportError as e:
            print(type(e).__name__, e)
        print("pkg.nets.tovrin" in sys.modules, hasattr(sys.modules.get("ordano.neuralnet.tovrin"), "Bottleneck"))
    """, cwd=tmp_path, env=CHILD_ENV)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["ImportError cannot import name utils", "False False"]
