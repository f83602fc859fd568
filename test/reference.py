"""Plain statements of what the extension modules compute: the references the tests check against
and the benchmarks time beside the modules.

Benchmarks import this module by putting this folder on sys.path.
"""
import numpy as np
import scipy.stats


# --- ordano.language.fasmel --------------------------------------------------------------------

def interpreter_prefix(s1, s2):
    """prefix as a loop of the interpreter's own +=."""
    res = ""
    for x, y in zip(s1, s2):
        if x == y:
            res += x
        else:
            break
    return res


# --- ordano.regression.linear: a direct NumPy transcription of the fit and the selection ----------

def numpy_ols(X, y, bias=False, eps=1e-6):
    if len(y.shape) == 1:
        y = y[:, np.newaxis]
    if len(X.shape) == 1:
        X = X[:, np.newaxis]
    n, k = X.shape[-2:]
    if bias:
        X = np.c_[np.expand_dims(np.ones(X.shape[:-1]), axis=-1), X]
    XTX_inv = np.linalg.inv(X.swapaxes(-2, -1) @ X + np.eye(X.shape[-1]) * eps)
    coef = (XTX_inv @ X.swapaxes(-1, -2)) @ y
    y_hat = X @ coef
    y_mean = y.mean()
    SSE = ((y_hat - y) ** 2).sum(axis=-2)
    SSR = ((y_hat - y_mean) ** 2).sum(axis=-2)
    SST = ((y - y_mean) ** 2).sum()
    R2 = 1 - SSE / SST
    R2_adj = 1 - (SSE / (n - k - 1)) / (SST / (n - 1))
    F = (SSR / k) / (SSE / (n - k - 1))
    F_prob = scipy.stats.f.sf(F, k, n - k - 1)
    coef = coef.reshape(coef.shape[:-1])
    std_err = (XTX_inv.diagonal(axis1=-2, axis2=-1) * SSE / (n - k - 1)) ** 0.5
    t_stat = coef / std_err
    p_value = scipy.stats.t.sf(abs(t_stat), n - 1) * 2
    return {"R2": R2, "R2_adj": R2_adj, "F": F, "F_prob": F_prob, "SSE": SSE, "SSR": SSR, "SST": SST,
            "coef": coef, "std_err": std_err, "t_stat": t_stat, "p_value": p_value}


def numpy_stepwise(X_wise, y, X_fix=None, bias=True, method="forward", optby="R2", t_prob_upper=0.01,
                   coef_bounds=None, eps=1e-6, ols=numpy_ols):
    if coef_bounds is not None:
        coef_bounds = np.array(coef_bounds)
    n, n_wise = X_wise.shape
    if method == "forward":
        X, index = np.empty((n, 0)), np.array([], dtype="int32")
    elif method == "backward":
        X, index = X_wise, np.arange(n_wise)
    else:
        raise ValueError("method error, must be forward or backward")
    if X_fix is not None:
        X = np.c_[X_fix, X]
    result = ols(X, y, bias=bias, eps=eps)
    result["index"] = index
    detail = [result]
    while True:
        index = detail[-1]["index"]
        if method == "forward":
            if len(index) >= n_wise:
                break
            current = X_wise[:, index]
            Xs = [np.c_[current, X_wise[:, i]] for i in range(n_wise) if i not in index]
            indices = [np.append(index, i) for i in range(n_wise) if i not in index]
        else:
            if len(index) <= 0:
                break
            indices = [[j for j in index if j != i] for i in index]
            Xs = [X_wise[:, cols] for cols in indices]
        if X_fix is not None:
            Xs = [np.c_[X_fix, x] for x in Xs]
        Xs, indices = np.array(Xs), np.array(indices)
        result = ols(Xs, y, bias=bias, eps=eps)
        result["index"] = indices
        m = len(Xs)
        if method == "forward":
            filt = np.ones(m).astype(bool)
            filt = filt & (result["p_value"][:, -1] <= t_prob_upper)
            if coef_bounds is not None:
                filt = filt & (result["coef"][:, -1] >= coef_bounds[indices[:, -1], 0])
                filt = filt & (result["coef"][:, -1] <= coef_bounds[indices[:, -1], 1])
        else:
            P, C = detail[-1]["p_value"][-len(index):], detail[-1]["coef"][-len(index):]
            filt = np.zeros(m).astype(bool)
            filt = filt | (P > t_prob_upper)
            if coef_bounds is not None:
                filt = filt | (C < coef_bounds[index, 0])
                filt = filt | (C > coef_bounds[index, 1])
            if not filt.any():
                filt = np.ones(m).astype(bool)
        if not filt.any():
            break
        R2, F = result["R2_adj"][filt], result["F"][filt]
        if optby == "R2":
            idx = R2.argmax()
        elif optby == "F":
            idx = F.argmax()
        elif optby == "both":
            idx = ((R2 - R2.mean()) / (R2.std() + 1) + (F - F.mean()) / (F.std() + 1)).argmax()
        else:
            raise ValueError("optby error, must be R2, F or both")
        for key, value in result.items():
            if isinstance(value, np.ndarray):
                result[key] = value[filt][idx]
        detail.append(result)
    return detail
