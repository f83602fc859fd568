from typing import Any, List, Literal

import numpy

__test__: dict[str, Any]

# Keys "R2", "R2_adj", "F", "F_prob", "SSE", "SSR", "SST", "coef", "std_err", "t_stat", "p_value".
def ols(X: numpy.ndarray, y: numpy.ndarray, bias: bool = False, eps: float = 1e-06) -> dict: ...

# One dict per step: the keys of ols and "index", the selected columns of X_wise.
def stepwise(
    X_wise: numpy.ndarray,
    y: numpy.ndarray,
    X_fix: numpy.ndarray | None = None,
    bias: bool = True,
    method: Literal["forward", "backward"] = "forward",
    optby: Literal["R2", "F", "both"] = "R2",
    t_prob_upper: float = 0.01,
    coef_bounds: List[tuple] | None = None,
    eps: float = 1e-06,
) -> List[dict]: ...
