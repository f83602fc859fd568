"""Layers shared by ordano's neural network modules."""
import torch


class Reshape(torch.nn.Module):
    """Reshapes each sample of a batch: (N, ...) to (N, *shape[1:]).

    The first entry of ``shape`` stands for the batch dimension (usually -1), which is kept as it
    is, so a sample whose size differs from the declared one raises instead of silently spilling
    into other rows of the batch.
    """

    def __init__(self, shape):
        super().__init__()
        self.shape = tuple(shape)

    def forward(self, x):
        return x.reshape(x.size(0), *self.shape[1:])

    def extra_repr(self):
        return f"shape={self.shape}"
