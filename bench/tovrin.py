"""Tovrin50 beside the same network written as plain Python nn.Module classes.

    python bench/tovrin.py [rounds]

Forward: eval mode, no gradients, a batch of 8 x 3 x 224 x 224, the two networks timed in rounds
that alternate which one goes first (best of the rounds, the figure least disturbed by other
load). Import: a fresh interpreter with torch already loaded times `import ordano.neuralnet.tovrin`
(which builds the shared 50-layer default model) and then the construction of one plain-Python
50-layer network (best of three interpreters). OMP_NUM_THREADS sets torch's thread count.
"""
import subprocess
import sys
import time

import torch
from torch import nn


class PyBottleneck(nn.Module):
    expand = 4

    def __init__(self, in_channels, out_channels, stride=1, n_unit=3, downsample=None, groups=1, base_width=64,
                 dilation=1, norm_layer=None):
        super().__init__()
        norm_layer = norm_layer or nn.BatchNorm2d
        self.n_unit = n_unit
        self.downsample = downsample
        if n_unit == 2:
            self.conv1 = nn.Conv2d(in_channels=in_channels, out_channels=out_channels, kernel_size=3, stride=stride,
                                   padding=1, bias=False)
            self.bn1 = norm_layer(out_channels)
            self.conv2 = nn.Conv2d(in_channels=out_channels, out_channels=out_channels, kernel_size=3, padding=1,
                                   bias=False)
            self.bn2 = norm_layer(out_channels)
        else:
            width = int(out_channels * (base_width / 64.0)) * groups
            self.conv1 = nn.Conv2d(in_channels=in_channels, out_channels=width, kernel_size=1, bias=False)
            self.bn1 = norm_layer(width)
            self.conv2 = nn.Conv2d(in_channels=width, out_channels=width, kernel_size=3, stride=stride,
                                   padding=dilation, groups=groups, dilation=dilation, bias=False)
            self.bn2 = norm_layer(width)
            self.conv3 = nn.Conv2d(in_channels=width, out_channels=out_channels * self.expand, kernel_size=1,
                                   bias=False)
            self.bn3 = norm_layer(out_channels * self.expand)
        self.relu = nn.ReLU(inplace=True)

    def forward(self, x):
        residual = x
        x = self.conv1(x)
        x = self.bn1(x)
        x = self.relu(x)
        x = self.conv2(x)
        x = self.bn2(x)
        if self.n_unit == 3:
            x = self.relu(x)
            x = self.conv3(x)
            x = self.bn3(x)
        if self.downsample is not None:
            residual = self.downsample(residual)
        x = x + residual
        return self.relu(x)


class PyTovrin(nn.Module):
    init_channels = 64
    dilation = 1
    expand = {2: 1, 3: 4}

    def __init__(self, n_layers, n_class=1000, n_unit=3, groups=1, base_width=64, norm_layer=None):
        super().__init__()
        self.n_unit = n_unit
        self.groups = groups
        self.base_width = base_width
        self.norm_layer = norm_layer or nn.BatchNorm2d
        self.conv1 = nn.Conv2d(in_channels=3, out_channels=self.init_channels, kernel_size=7, stride=2, padding=3,
                               bias=False)
        self.bn1 = self.norm_layer(self.init_channels)
        self.relu = nn.ReLU(inplace=True)
        self.maxpool = nn.MaxPool2d(kernel_size=3, stride=2, padding=1)
        self.layer1 = self.make_layer(64, n_layers[0])
        self.layer2 = self.make_layer(128, n_layers[1], stride=2)
        self.layer3 = self.make_layer(256, n_layers[2], stride=2)
        self.layer4 = self.make_layer(512, n_layers[3], stride=2)
        self.avgpool = nn.AdaptiveAvgPool2d((1, 1))
        self.fc = nn.Linear(512 * self.expand[self.n_unit], n_class)
        for m in self.modules():
            if isinstance(m, nn.Conv2d):
                nn.init.kaiming_normal_(m.weight, mode="fan_out", nonlinearity="relu")
            elif isinstance(m, (nn.BatchNorm2d, nn.GroupNorm)):
                nn.init.constant_(m.weight, 1)
                nn.init.constant_(m.bias, 0)

    def make_layer(self, channels, n_layer, stride=1):
        out = channels * self.expand[self.n_unit]
        downsample = None
        if stride != 1 or self.init_channels != out:
            downsample = nn.Sequential(
                nn.Conv2d(in_channels=self.init_channels, out_channels=out, kernel_size=1, stride=stride, bias=False),
                self.norm_layer(out))
        layers = [PyBottleneck(self.init_channels, channels, stride, self.n_unit, downsample, self.groups,
                               self.base_width, self.dilation, self.norm_layer)]
        self.init_channels = out
        for _ in range(1, n_layer):
            layers.append(PyBottleneck(self.init_channels, channels, n_unit=self.n_unit, groups=self.groups,
                                       base_width=self.base_width, dilation=self.dilation,
                                       norm_layer=self.norm_layer))
        return nn.Sequential(*layers)

    def forward(self, x, return_layer=False):
        x = self.maxpool(self.relu(self.bn1(self.conv1(x))))
        x1 = self.layer1(x)
        x2 = self.layer2(x1)
        x3 = self.layer3(x2)
        x4 = self.layer4(x3)
        x = self.avgpool(x4)
        x = x.view(x.size(0), -1)
        x = self.fc(x)
        return (x, (x1, x2, x3, x4)) if return_layer else x


def import_probe():
    """Child process: prints the import time of tovrin and the build time of one Python network."""
    t = time.perf_counter()
    import ordano.neuralnet.tovrin  # noqa: F401
    imported = time.perf_counter() - t
    t = time.perf_counter()
    PyTovrin([3, 4, 6, 3])
    print(imported, time.perf_counter() - t)


def import_times(runs=3):
    pairs = []
    for _ in range(runs):
        out = subprocess.run([sys.executable, __file__, "--import-probe"], capture_output=True, text=True, check=True)
        pairs.append([float(v) for v in out.stdout.split()])
    return min(p[0] for p in pairs), min(p[1] for p in pairs)


def forward_times(rounds):
    from ordano.neuralnet import tovrin

    ours = tovrin.Tovrin50().eval()
    plain = PyTovrin([3, 4, 6, 3]).eval()
    plain.load_state_dict(ours.state_dict())
    x = torch.randn(8, 3, 224, 224)
    times = {"ours": [], "plain": []}
    with torch.no_grad():
        assert torch.allclose(ours(x), plain(x), atol=1e-4)  # same network, same weights: also a warm-up
        for r in range(rounds):
            order = [("ours", ours), ("plain", plain)]
            for name, model in order[::-1] if r % 2 else order:
                t = time.perf_counter()
                model(x)
                times[name].append(time.perf_counter() - t)
    return min(times["ours"]), min(times["plain"])


def main(argv):
    rounds = int(argv[1]) if len(argv) > 1 else 7
    forward = forward_times(rounds)
    imports = import_times()
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, best of {rounds} rounds / 3 interpreters")
    print(f"{'measurement':<44}{'ordano':>10}{'plain Python':>14}{'ratio':>8}{'bound':>7}")
    rows = [("Tovrin50 forward, eval, 8x3x224x224 (s)", *forward, 1.05),
            ("import tovrin vs build one 50-layer net (s)", *imports, 1.2)]
    for label, ours, plain, bound in rows:
        print(f"{label:<44}{ours:>10.3f}{plain:>14.3f}{ours / plain:>8.3f}{bound:>7.2f}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--import-probe"]:
        import_probe()
    else:
        main(sys.argv)
