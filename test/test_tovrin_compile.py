"""torch.compile, torch.export and torch.jit.trace on the networks of ordano.neuralnet.tovrin."""
import copy

import pytest

pytest.importorskip("torch", reason="tovrin needs PyTorch, which is not installed")
import torch
from torch import nn

import ordano.neuralnet.tovrin as tovrin
from ordano.neuralnet.tovrin import Bottleneck, LayerFeature, Tovrin

PRESETS = ["Tovrin18", "Tovrin34", "Tovrin50", "Tovrin101", "Tovrin152"]


@pytest.fixture(autouse=True, scope="module")
def one_thread():
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch._dynamo.reset()
    torch.set_num_threads(threads)


class BlockNet(nn.Module):
    """A user's own network around a block: Dynamo compiles its Python and calls the block."""

    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 64, 3, padding=1)
        self.block = Bottleneck(64, 16)
        self.head = nn.Linear(64, 5)

    def forward(self, x):
        x = self.block(torch.relu(self.stem(x)))
        return self.head(x.mean((2, 3)))


def small_layer_feature():
    # Stage outputs of a 32 x 32 input: 8, 4, 2 and 1 pixels square.
    return LayerFeature(Tovrin([1, 1, 1, 1]), layer_shapes=[(8, 8), (4, 4), (2, 2), (1, 1)], kernel_size=1)


def seeded(make):
    torch.manual_seed(0)
    return make().eval()


INPUT = torch.randn(2, 3, 32, 32, generator=torch.Generator().manual_seed(1))
SMALL = INPUT[:1, :, :16, :16]  # down to 1 x 1 from the third stage on


@pytest.mark.parametrize("name", PRESETS)
def test_compile_presets(name):
    model = seeded(lambda: getattr(tovrin, name)(n_class=4))
    compiled = torch.compile(model)
    with torch.no_grad():
        torch.testing.assert_close(compiled(SMALL), model(SMALL))
        got, expected = compiled(SMALL, return_layer=True), model(SMALL, return_layer=True)
    torch.testing.assert_close(got, expected)


def test_compile_trains_as_eager():
    model = Tovrin([1, 1, 1, 1], n_class=3, n_unit=2)
    twin = copy.deepcopy(model)
    torch.compile(model)(INPUT).square().sum().backward()
    twin(INPUT).square().sum().backward()
    torch.testing.assert_close(model.conv1.weight.grad, twin.conv1.weight.grad)
    torch.testing.assert_close(model.bn1.running_mean, twin.bn1.running_mean)


@pytest.mark.parametrize("return_layer", [False, True])
def test_compile_layer_feature(return_layer):
    heads = seeded(small_layer_feature)
    with torch.no_grad():
        got = torch.compile(heads)(INPUT, return_layer=return_layer)
        expected = heads(INPUT, return_layer=return_layer)
    torch.testing.assert_close(got, expected)


def test_compile_model_using_bottleneck():
    net = seeded(BlockNet)
    with torch.no_grad():
        torch.testing.assert_close(torch.compile(net)(INPUT), net(INPUT))


EXPORTED = {
    "Tovrin18": lambda: tovrin.Tovrin18(n_class=4),
    "LayerFeature": small_layer_feature,
    "Bottleneck": lambda: Bottleneck(3, 8, stride=2, downsample=nn.Conv2d(3, 32, 1, stride=2)),
}


@pytest.mark.parametrize("name", sorted(EXPORTED))
def test_export(name):
    model = seeded(EXPORTED[name])
    program = torch.export.export(model, (INPUT,))
    with torch.no_grad():
        torch.testing.assert_close(program.module()(INPUT), model(INPUT))


@pytest.mark.filterwarnings("ignore:`torch.jit.trace")
@pytest.mark.parametrize("name", sorted(EXPORTED))
def test_jit_trace(name):
    model = seeded(EXPORTED[name])
    with torch.no_grad():
        traced = torch.jit.trace(model, INPUT)
        torch.testing.assert_close(traced(INPUT), model(INPUT))
