// ols evaluated as its NumPy expressions, through the module's numpy and scipy.
#include "formulation.h"

#include "array_expressions.h"
#include "least_squares.h"
#include "ordano/runtime/numpy.h"
#include "ordano/runtime/runtime.h"
#include "result_dict.h"
#include "significance.h"

namespace ordano::linear {

using rt::Ref;

namespace {

// What an evaluation does with the conditions NumPy meets: nothing (NumPy has reported them as they
// arose), or record them under their operation. An operation is passed the operand it needs from the
// one before, so that the first failure stops every later one and names where it happened.
class Evaluation {
public:
    Evaluation(ErrorRecorder* recorder, OpErrors* errors) : recorder_(recorder), errors_(errors) {}

    bool recording() const { return recorder_ != nullptr; }
    Op failed_at() const { return failed_at_; }

    // The result of operation `op`; null when it, or what it needed, failed.
    PyObject* done(Op op, PyObject* result) {
        if (recorder_) errors_->bits[op] |= recorder_->take();
        if (!result && failed_at_ == kOpCount) failed_at_ = op;
        return result;
    }
    // The result of an operation on y alone, the same for every model: the fit reports its conditions.
    PyObject* shared(PyObject* result) {
        if (recorder_) recorder_->take();
        return result;
    }

private:
    ErrorRecorder* recorder_;
    OpErrors* errors_;
    Op failed_at_ = kOpCount;
};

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

PyObject* square(PyObject* a) {
    Ref two(PyLong_FromLong(2));
    return two ? PyNumber_Power(a, two.get(), Py_None) : nullptr;
}

// ((a - b) ** 2).sum(axis=-2): its three operations from `first` on.
PyObject* per_model_sum_of_squares(Evaluation& ev, Op first, PyObject* a, PyObject* b) {
    Ref difference(ev.done(first, a && b ? PyNumber_Subtract(a, b) : nullptr));
    Ref squares(ev.done(Op(first + 1), difference ? square(difference.get()) : nullptr));
    return ev.done(Op(first + 2), squares ? rt::call_method(squares.get(), "sum", {}, {{"axis", -2}}) : nullptr);
}

// 1 - ratio.
PyObject* one_minus(PyObject* ratio) {
    Ref one(PyLong_FromLong(1));
    return one ? PyNumber_Subtract(one.get(), ratio) : nullptr;
}

PyObject* divided(PyObject* a, PyObject* b) { return a && b ? PyNumber_TrueDivide(a, b) : nullptr; }

struct Values {
    Ref R2, R2_adj, F, F_prob, SSE, SSR, SST, coef, std_err, t_stat, p_value;
};

// The statements in their order. Evaluated directly, SciPy's tests run in their places too; recording,
// the fit runs them once over its whole stack. 0, or -1 with an exception set.
int evaluate(const GivenInputs& given, double eps, Evaluation& ev, Values* v) {
    Ref dfr(PyLong_FromSsize_t(given.n - given.k - 1)), n_minus_1(PyLong_FromSsize_t(given.n - 1)),
        k_count(PyLong_FromSsize_t(given.k)), eps_value(PyFloat_FromDouble(eps));
    Ref numpy(dfr && n_minus_1 && k_count && eps_value ? rt::global("numpy") : nullptr);
    Ref y(numpy ? as_column(numpy.get(), given.y) : nullptr);
    Ref X(y ? as_column(numpy.get(), given.X) : nullptr);
    if (X && given.bias) X.reset(with_ones_column(numpy.get(), X.get()));

    // XTX_inv = numpy.linalg.inv(X.swapaxes(-2, -1) @ X + numpy.eye(X.shape[-1]) * eps)
    Ref linalg(X ? rt::attr(numpy.get(), "linalg") : nullptr);
    Ref inv(linalg ? rt::attr(linalg.get(), "inv") : nullptr);
    Ref Xt(inv ? rt::call_method(X.get(), "swapaxes", {-2, -1}) : nullptr);
    Ref gram(ev.done(kGram, Xt ? PyNumber_MatrixMultiply(Xt.get(), X.get()) : nullptr));
    Ref X_shape(gram ? rt::attr(X.get(), "shape") : nullptr);
    Ref columns(X_shape ? PySequence_GetItem(X_shape.get(), -1) : nullptr);
    Ref eye(columns ? rt::call_method(numpy.get(), "eye", {columns}) : nullptr);
    Ref ridge(ev.done(kRidge, eye ? PyNumber_Multiply(eye.get(), eps_value.get()) : nullptr));
    Ref system(ev.done(kSystem, ridge ? PyNumber_Add(gram.get(), ridge.get()) : nullptr));
    Ref XTX_inv(ev.done(kInverse, system ? rt::call(inv.get(), {system}) : nullptr));

    // coef = (XTX_inv @ X.swapaxes(-1, -2)) @ y; y_hat = X @ coef; y_mean = y.mean()
    Ref XT(XTX_inv ? rt::call_method(X.get(), "swapaxes", {-1, -2}) : nullptr);
    Ref weights(ev.done(kWeights, XT ? PyNumber_MatrixMultiply(XTX_inv.get(), XT.get()) : nullptr));
    v->coef.reset(ev.done(kCoef, weights ? PyNumber_MatrixMultiply(weights.get(), y.get()) : nullptr));
    Ref y_hat(ev.done(kFitted, v->coef ? PyNumber_MatrixMultiply(X.get(), v->coef.get()) : nullptr));
    Ref y_mean(ev.shared(y_hat ? rt::call_method(y.get(), "mean", {}) : nullptr));

    v->SSE.reset(per_model_sum_of_squares(ev, kResidual, y_hat.get(), y_mean ? y.get() : nullptr));
    v->SSR.reset(per_model_sum_of_squares(ev, kExplained, y_hat.get(), v->SSE ? y_mean.get() : nullptr));
    // SST = ((y - y_mean) ** 2).sum()
    Ref centred(ev.shared(v->SSR ? PyNumber_Subtract(y.get(), y_mean.get()) : nullptr));
    Ref centred_squares(ev.shared(centred ? square(centred.get()) : nullptr));
    v->SST.reset(ev.shared(centred_squares ? rt::call_method(centred_squares.get(), "sum", {}) : nullptr));
    Ref R2_ratio(ev.done(kR2Ratio, divided(v->SSE.get(), v->SST.get())));
    v->R2.reset(ev.done(kR2, R2_ratio ? one_minus(R2_ratio.get()) : nullptr));
    // R2_adj = 1 - (SSE / (n - k - 1)) / (SST / (n - 1))
    Ref residual_variance(ev.done(kResidualVariance, divided(v->R2 ? v->SSE.get() : nullptr, dfr.get())));
    Ref total_variance(ev.shared(divided(residual_variance ? v->SST.get() : nullptr, n_minus_1.get())));
    Ref variance_ratio(ev.done(kVarianceRatio, divided(residual_variance.get(), total_variance.get())));
    v->R2_adj.reset(ev.done(kR2Adj, variance_ratio ? one_minus(variance_ratio.get()) : nullptr));
    // F = (SSR / k) / (SSE / (n - k - 1))
    Ref explained(ev.done(kExplainedVariance, divided(v->R2_adj ? v->SSR.get() : nullptr, k_count.get())));
    Ref unexplained(ev.done(kUnexplainedVariance, divided(explained ? v->SSE.get() : nullptr, dfr.get())));
    v->F.reset(ev.done(kF, divided(explained.get(), unexplained.get())));
    if (v->F && !ev.recording()) v->F_prob.reset(f_survival(given.k, given.n, v->F.get()));
    const bool tested = ev.recording() || v->F_prob;

    // coef = coef.reshape(coef.shape[:-1])
    Ref coef_shape(v->F && tested ? shape_slice(v->coef.get(), 0, -1) : nullptr);
    v->coef.reset(coef_shape ? rt::call_method(v->coef.get(), "reshape", {coef_shape}) : nullptr);
    // std_err = (XTX_inv.diagonal(axis1=-2, axis2=-1) * SSE / (n - k - 1)) ** 0.5
    Ref diagonal(v->coef ? rt::call_method(XTX_inv.get(), "diagonal", {}, {{"axis1", -2}, {"axis2", -1}}) : nullptr);
    Ref scaled(ev.done(kScaledDiagonal, diagonal ? PyNumber_Multiply(diagonal.get(), v->SSE.get()) : nullptr));
    Ref variance(ev.done(kCoefVariance, divided(scaled.get(), dfr.get())));
    Ref half(variance ? PyFloat_FromDouble(0.5) : nullptr);
    v->std_err.reset(ev.done(kStdErr, half ? PyNumber_Power(variance.get(), half.get(), Py_None) : nullptr));
    v->t_stat.reset(ev.done(kT, divided(v->coef.get(), v->std_err.get())));
    if (!v->t_stat) return -1;
    if (ev.recording()) return 0;
    Ref abs_t(PyNumber_Absolute(v->t_stat.get()));
    v->p_value.reset(abs_t ? two_sided_t(given.n, abs_t.get()) : nullptr);
    return v->p_value ? 0 : -1;
}

}  // namespace

PyObject* formulated_ols(const GivenInputs& given, double eps) {
    Evaluation direct(nullptr, nullptr);
    Values v;
    if (evaluate(given, eps, direct, &v) < 0) return nullptr;
    return result_dict({.R2 = v.R2.get(),
                        .R2_adj = v.R2_adj.get(),
                        .F = v.F.get(),
                        .F_prob = v.F_prob.get(),
                        .SSE = v.SSE.get(),
                        .SSR = v.SSR.get(),
                        .SST = v.SST.get(),
                        .coef = v.coef.get(),
                        .std_err = v.std_err.get(),
                        .t_stat = v.t_stat.get(),
                        .p_value = v.p_value.get()});
}

int formulated_rows(const GivenInputs& given, double eps, FormulatedRows* rows) {
    ErrorRecorder recorder;
    if (recorder.enter() < 0) return -1;
    Evaluation recording(&recorder, &rows->errors);
    Values v;
    if (evaluate(given, eps, recording, &v) < 0) {
        // The statements stopped: an exception before any operation counts as stopping the first.
        rows->failed_at = recording.failed_at() == kOpCount ? kGram : recording.failed_at();
        return 0;
    }
    rows->R2 = std::move(v.R2);
    rows->R2_adj = std::move(v.R2_adj);
    rows->F = std::move(v.F);
    rows->SSE = std::move(v.SSE);
    rows->SSR = std::move(v.SSR);
    rows->coef = std::move(v.coef);
    rows->std_err = std::move(v.std_err);
    rows->t_stat = std::move(v.t_stat);
    return 0;
}

}  // namespace ordano::linear
