// ols evaluated as its NumPy expressions, through the module's numpy and scipy.
#include "formulation.h"

#include <cmath>

#include "array_expressions.h"
#include "ordano/runtime/numpy.h"
#include "ordano/runtime/runtime.h"
#include "result_dict.h"
#include "significance.h"

namespace ordano::linear {

using rt::Ref;

namespace {

// a[:, numpy.newaxis] for a one-dimensional ndarray a, a itself otherwise.
PyObject* as_column(PyObject* numpy, PyObject* a) {
    if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(a)) != 1) return Py_NewRef(a);
    Ref all(PySlice_New(nullptr, nullptr, nullptr));
    Ref newaxis(all ? rt::attr(numpy, "newaxis") : nullptr);
    return newaxis ? item_pair(a, all.get(), newaxis.get()) : nullptr;
}

// obj.shape[start:stop]: read as the expression reads it, since a rebound numpy may make other objects.
PyObject* shape_slice(PyObject* obj, Py_ssize_t start, Py_ssize_t stop) {
    Ref shape(rt::attr(obj, "shape"));
    return shape ? PySequence_GetSlice(shape.get(), start, stop) : nullptr;
}

// numpy.c_[numpy.expand_dims(numpy.ones(X.shape[:-1]), axis=-1), X]: the ones column in front.
PyObject* with_ones_column(PyObject* numpy, PyObject* X) {
    Ref shape(shape_slice(X, 0, -1));
    Ref ones(shape ? rt::call_method(numpy, "ones", {shape}) : nullptr);
    Ref column(ones ? rt::call_method(numpy, "expand_dims", {ones}, {{"axis", -1}}) : nullptr);
    return column ? joined_columns(numpy, column.get(), X) : nullptr;
}

// ((a - b) ** 2).sum(axis=-2) per model, or ((a - b) ** 2).sum() over everything.
PyObject* sum_of_squares(PyObject* a, PyObject* b, bool per_model) {
    Ref difference(PyNumber_Subtract(a, b));
    Ref two(difference ? PyLong_FromLong(2) : nullptr);
    Ref squares(two ? PyNumber_Power(difference.get(), two.get(), Py_None) : nullptr);
    if (!squares) return nullptr;
    return per_model ? rt::call_method(squares.get(), "sum", {}, {{"axis", -2}}) : rt::call_method(squares.get(), "sum", {});
}

// 1 - a / b.
PyObject* one_minus_ratio(PyObject* a, PyObject* b) {
    Ref ratio(PyNumber_TrueDivide(a, b));
    Ref one(ratio ? PyLong_FromLong(1) : nullptr);
    return one ? PyNumber_Subtract(one.get(), ratio.get()) : nullptr;
}

}  // namespace

bool holds_infinity(const double* y, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (std::isinf(y[i])) return true;
    return false;
}

PyObject* formulated_ols(const GivenInputs& given, double eps, Py_ssize_t n, Py_ssize_t k) {
    Ref numpy(rt::global("numpy"));
    if (!numpy) return nullptr;
    Ref y(as_column(numpy.get(), given.y));
    Ref X(y ? as_column(numpy.get(), given.X) : nullptr);
    if (!X) return nullptr;
    if (given.bias) X.reset(with_ones_column(numpy.get(), X.get()));
    if (!X) return nullptr;
    Ref dfr(PyLong_FromSsize_t(n - k - 1)), n_minus_1(PyLong_FromSsize_t(n - 1)),
        k_count(PyLong_FromSsize_t(k)), eps_value(PyFloat_FromDouble(eps));
    if (!dfr || !n_minus_1 || !k_count || !eps_value) return nullptr;

    // XTX_inv = numpy.linalg.inv(X.swapaxes(-2, -1) @ X + numpy.eye(X.shape[-1]) * eps)
    Ref linalg(rt::attr(numpy.get(), "linalg"));
    Ref inv(linalg ? rt::attr(linalg.get(), "inv") : nullptr);
    Ref Xt(inv ? rt::call_method(X.get(), "swapaxes", {-2, -1}) : nullptr);
    Ref gram(Xt ? PyNumber_MatrixMultiply(Xt.get(), X.get()) : nullptr);
    Ref X_shape(gram ? rt::attr(X.get(), "shape") : nullptr);
    Ref columns(X_shape ? PySequence_GetItem(X_shape.get(), -1) : nullptr);
    Ref eye(columns ? rt::call_method(numpy.get(), "eye", {columns}) : nullptr);
    Ref ridge(eye ? PyNumber_Multiply(eye.get(), eps_value.get()) : nullptr);
    Ref system(ridge ? PyNumber_Add(gram.get(), ridge.get()) : nullptr);
    Ref XTX_inv(system ? rt::call(inv.get(), {system}) : nullptr);
    if (!XTX_inv) return nullptr;

    // coef = (XTX_inv @ X.swapaxes(-1, -2)) @ y; y_hat = X @ coef; y_mean = y.mean()
    Ref XT(rt::call_method(X.get(), "swapaxes", {-1, -2}));
    Ref weights(XT ? PyNumber_MatrixMultiply(XTX_inv.get(), XT.get()) : nullptr);
    Ref coef(weights ? PyNumber_MatrixMultiply(weights.get(), y.get()) : nullptr);
    Ref y_hat(coef ? PyNumber_MatrixMultiply(X.get(), coef.get()) : nullptr);
    Ref y_mean(y_hat ? rt::call_method(y.get(), "mean", {}) : nullptr);
    if (!y_mean) return nullptr;

    Ref SSE(sum_of_squares(y_hat.get(), y.get(), true));
    Ref SSR(SSE ? sum_of_squares(y_hat.get(), y_mean.get(), true) : nullptr);
    Ref SST(SSR ? sum_of_squares(y.get(), y_mean.get(), false) : nullptr);
    Ref R2(SST ? one_minus_ratio(SSE.get(), SST.get()) : nullptr);
    // R2_adj = 1 - (SSE / (n - k - 1)) / (SST / (n - 1))
    Ref residual_variance(R2 ? PyNumber_TrueDivide(SSE.get(), dfr.get()) : nullptr);
    Ref total_variance(residual_variance ? PyNumber_TrueDivide(SST.get(), n_minus_1.get()) : nullptr);
    Ref R2_adj(total_variance ? one_minus_ratio(residual_variance.get(), total_variance.get()) : nullptr);
    // F = (SSR / k) / (SSE / (n - k - 1))
    Ref explained_variance(R2_adj ? PyNumber_TrueDivide(SSR.get(), k_count.get()) : nullptr);
    Ref unexplained(explained_variance ? PyNumber_TrueDivide(SSE.get(), dfr.get()) : nullptr);
    Ref F(unexplained ? PyNumber_TrueDivide(explained_variance.get(), unexplained.get()) : nullptr);
    if (!F) return nullptr;

    // coef = coef.reshape(coef.shape[:-1])
    Ref coef_shape(shape_slice(coef.get(), 0, -1));
    if (!coef_shape) return nullptr;
    coef.reset(rt::call_method(coef.get(), "reshape", {coef_shape}));
    // std_err = (XTX_inv.diagonal(axis1=-2, axis2=-1) * SSE / (n - k - 1)) ** 0.5
    Ref diagonal(coef ? rt::call_method(XTX_inv.get(), "diagonal", {}, {{"axis1", -2}, {"axis2", -1}}) : nullptr);
    Ref scaled(diagonal ? PyNumber_Multiply(diagonal.get(), SSE.get()) : nullptr);
    Ref variance(scaled ? PyNumber_TrueDivide(scaled.get(), dfr.get()) : nullptr);
    Ref half(variance ? PyFloat_FromDouble(0.5) : nullptr);
    Ref std_err(half ? PyNumber_Power(variance.get(), half.get(), Py_None) : nullptr);
    Ref t_stat(std_err ? PyNumber_TrueDivide(coef.get(), std_err.get()) : nullptr);
    Ref abs_t(t_stat ? PyNumber_Absolute(t_stat.get()) : nullptr);
    if (!abs_t) return nullptr;

    FitShape shape;
    shape.n = n;
    shape.k = k;
    Ref f_prob, p_value;
    if (significance(shape, F.get(), abs_t.get(), &f_prob, &p_value) < 0) return nullptr;
    return result_dict({.R2 = R2.get(),
                        .R2_adj = R2_adj.get(),
                        .F = F.get(),
                        .F_prob = f_prob.get(),
                        .SSE = SSE.get(),
                        .SSR = SSR.get(),
                        .SST = SST.get(),
                        .coef = coef.get(),
                        .std_err = std_err.get(),
                        .t_stat = t_stat.get(),
                        .p_value = p_value.get()});
}

}  // namespace ordano::linear
