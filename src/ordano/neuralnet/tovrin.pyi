from typing import Any, Callable, List, Literal, Optional, Tuple, TypeAlias, overload

import torch

__test__: dict[str, Any]

# The outputs of layer1 to layer4; the features of the four heads of LayerFeature.
_StageOutputs: TypeAlias = tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]
_HeadFeatures: TypeAlias = tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]

class Bottleneck(torch.nn.Module):
    expand: int
    n_unit: Literal[2, 3]
    downsample: Optional[torch.nn.Module]
    conv1: torch.nn.Conv2d
    bn1: torch.nn.Module
    conv2: torch.nn.Conv2d
    bn2: torch.nn.Module
    conv3: torch.nn.Conv2d  # bottleneck blocks (n_unit 3) only
    bn3: torch.nn.Module  # bottleneck blocks (n_unit 3) only
    relu: torch.nn.ReLU
    def __init__(
        self,
        in_channels: int,
        out_channels: int,
        stride: int = 1,
        n_unit: Literal[2, 3] = 3,
        downsample: Optional[torch.nn.Module] = None,
        groups: int = 1,
        base_width: int = 64,
        dilation: int = 1,
        norm_layer: Optional[Callable[..., torch.nn.Module]] = None,
    ) -> None: ...
    def forward(self, x: torch.Tensor) -> torch.Tensor: ...

class Tovrin(torch.nn.Module):
    init_channels: int
    dilation: int
    expand: dict[int, int]
    n_unit: Literal[2, 3]
    groups: int
    base_width: int
    norm_layer: Callable[..., torch.nn.Module]
    conv1: torch.nn.Conv2d
    bn1: torch.nn.Module
    relu: torch.nn.ReLU
    maxpool: torch.nn.MaxPool2d
    layer1: torch.nn.Sequential
    layer2: torch.nn.Sequential
    layer3: torch.nn.Sequential
    layer4: torch.nn.Sequential
    avgpool: torch.nn.AdaptiveAvgPool2d
    fc: torch.nn.Linear
    def __init__(
        self,
        n_layers,
        n_class=1000,
        n_unit: Literal[2, 3] = 3,
        init_bn_0: bool = False,
        groups: int = 1,
        base_width: int = 64,
        dilate_conv: Optional[List[bool]] = None,
        norm_layer: Optional[Callable[..., torch.nn.Module]] = None,
    ) -> None: ...
    def make_layer(self, channels: int, n_layer: int, stride: int = 1, dilate_conv: bool = False) -> torch.nn.Sequential: ...
    # The class scores, with the four stage outputs beside them when return_layer is true.
    @overload
    def forward(self, x: torch.Tensor, return_layer: Literal[False] = False) -> torch.Tensor: ...
    @overload
    def forward(self, x: torch.Tensor, return_layer: Literal[True]) -> tuple[torch.Tensor, _StageOutputs]: ...
    @overload
    def forward(self, x: torch.Tensor, return_layer: bool = False) -> torch.Tensor | tuple[torch.Tensor, _StageOutputs]: ...

class LayerFeature(torch.nn.Module):
    res: torch.nn.Module
    lf1: torch.nn.Sequential
    lf2: torch.nn.Sequential
    lf3: torch.nn.Sequential
    lf4: torch.nn.Sequential
    # model defaults to one 50-layer Tovrin built at import and shared by every LayerFeature.
    def __init__(
        self,
        model: torch.nn.Module = ...,
        feature_size: List[int] = ...,
        layer_channels: List[int] = ...,
        layer_shapes: List[Tuple[int, int]] = ...,
        kernel_size: int = 7,
    ) -> None: ...
    # One feature vector per sample from each head, with the stage outputs when return_layer is true.
    @overload
    def forward(self, x: torch.Tensor, return_layer: Literal[False] = False) -> _HeadFeatures: ...
    @overload
    def forward(self, x: torch.Tensor, return_layer: Literal[True]) -> tuple[_HeadFeatures, _StageOutputs]: ...
    @overload
    def forward(self, x: torch.Tensor, return_layer: bool = False) -> _HeadFeatures | tuple[_HeadFeatures, _StageOutputs]: ...

def Tovrin18(n_class: int = 1000) -> Tovrin: ...
def Tovrin34(n_class: int = 1000) -> Tovrin: ...
def Tovrin50(n_class: int = 1000) -> Tovrin: ...
def Tovrin101(n_class: int = 1000) -> Tovrin: ...
def Tovrin152(n_class: int = 1000) -> Tovrin: ...
