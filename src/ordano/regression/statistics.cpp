// The statistics of a fit, one NumPy operation at a time, with their floating-point reports.
#include "statistics.h"

#include <cfenv>
#include <cmath>

#include "ordano/runtime/float_errors.h"
#include "significance.h"

namespace ordano::linear {

using rt::Ref;

namespace {

// v as a NumPy scalar of the given type (the rounding NumPy's own reduction would end with).
PyObject* numpy_scalar(double v, int type) {
    Ref value(PyFloat_FromDouble(v));
    if (!value) return nullptr;
    // A Python float is forced into a 0-d array of `type`, so the value takes that type's
    // rounding; PyArray_Return then turns the 0-d array into a NumPy scalar.
    PyObject* array = PyArray_FromAny(value.get(), PyArray_DescrFromType(type), 0, 0, NPY_ARRAY_FORCECAST, nullptr);
    return array ? PyArray_Return(reinterpret_cast<PyArrayObject*>(array)) : nullptr;
}

PyArrayObject* new_result(const FitShape& shape, npy_intp last) {
    // The result's shape is the fit's leading dimensions followed by `last`: 1 for per-model
    // statistics and p for per-coefficient ones.
    std::vector<npy_intp> dims(shape.leading);
    dims.push_back(last);
    return reinterpret_cast<PyArrayObject*>(
        PyArray_SimpleNew(static_cast<int>(dims.size()), dims.data(), NPY_DOUBLE));
}

// Runs operation `op` on every model the native route fitted, then reports it (with the formulated
// models' conditions). The flags read are the calling thread's, raised by this loop alone.
template <class Body>
int run(Op op, const std::vector<unsigned char>& formulated, OpReports& reports, const Body& body) {
    // Clearing the flags first means that the flags tested below were raised by this loop's bodies
    // alone.
    std::feclearexcept(FE_ALL_EXCEPT);
    for (Py_ssize_t j = 0; j < std::ssize(formulated); ++j)
        if (!formulated[j]) body(j);
    reports.note(op, rt::float_errors_of(std::fetestexcept(FE_ALL_EXCEPT)));
    // Reaching op + 1 reports `op` itself, and any unreported operations before it, right after it
    // runs, which keeps the statements' order.
    return reports.reach(Op(op + 1));
}

}  // namespace

int ResponseTotals::load(const Response& y) {
    const Py_ssize_t n = y.n;
    double sum = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) sum += y.data[i];
    // The mean is rounded to the statistics type before SST is summed from it. With n == 0, the
    // 0/0 division makes it NaN.
    Ref rounded(numpy_scalar(sum / static_cast<double>(n), y.stat_type));
    if (!rounded) return -1;
    mean = PyFloat_AsDouble(rounded.get());
    double total = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        total += (y.data[i] - mean) * (y.data[i] - mean);
        // yty is added into the member without being reset here, so it relies on the member's
        // starting value.
        yty += y.data[i] * y.data[i];
    }
    // SST is kept both as a NumPy scalar, for the scalar division in derive_statistics, and as a
    // double for the per-model loops.
    sst_scalar.reset(numpy_scalar(total, y.stat_type));
    if (!sst_scalar) return -1;
    sst = PyFloat_AsDouble(sst_scalar.get());
    return 0;
}

int ResultArrays::allocate(const FitShape& shape) {
    // A failed allocation leaves a null Ref with its exception set; all nine are checked together
    // afterwards.
    for (Ref* a : {&r2, &r2_adj, &f, &sse, &ssr}) a->reset(reinterpret_cast<PyObject*>(new_result(shape, 1)));
    for (Ref* a : {&coef, &std_err, &t_stat, &abs_t}) a->reset(reinterpret_cast<PyObject*>(new_result(shape, shape.p)));
    for (Ref* a : {&r2, &r2_adj, &f, &sse, &ssr, &coef, &std_err, &t_stat, &abs_t})
        if (!*a) return -1;
    return 0;
}

double* data_of(const Ref& array) {
    return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

int derive_statistics(const FitShape& shape, const ResponseTotals& y, const ResultArrays& out,
                      const std::vector<unsigned char>& formulated, OpReports& reports, Ref* f_prob, Ref* p_value) {
    const Py_ssize_t p = shape.p;
    // dfr = n - k - 1; for example, n = 20 and k = 3 gives 16.
    const double dfr = static_cast<double>(shape.n - shape.k - 1), k = static_cast<double>(shape.k);
    double *R2 = data_of(out.r2), *R2_adj = data_of(out.r2_adj), *F = data_of(out.f), *SSE = data_of(out.sse),
           *SSR = data_of(out.ssr), *COEF = data_of(out.coef), *SE = data_of(out.std_err), *T = data_of(out.t_stat),
           *ABS_T = data_of(out.abs_t);
    // Holds each model's F denominator separately, because R2_adj already holds the other SSE /
    // dfr.
    std::vector<double> unexplained(formulated.size());
    // This turns a per-entry operation into a per-model body. For model j it visits entries j·p
    // through (j+1)·p - 1 and passes j along for per-model values such as SSE[j].
    auto per_coefficient = [p](auto op) {
        return [p, op](Py_ssize_t j) {
            for (Py_ssize_t a = j * p; a < (j + 1) * p; ++a) op(a, j);
        };
    };
    // R2 = 1 - SSE / SST
    if (reports.reach(kR2Ratio) < 0 ||
        run(kR2Ratio, formulated, reports, [&](Py_ssize_t j) { R2[j] = SSE[j] / y.sst; }) < 0 ||
        run(kR2, formulated, reports, [&](Py_ssize_t j) { R2[j] = 1.0 - R2[j]; }) < 0)
        return -1;
    // R2_adj = 1 - (SSE / (n - k - 1)) / (SST / (n - 1)), the divisor a NumPy scalar division that
    // rounds to SST's type and reports its own conditions.
    if (run(kResidualVariance, formulated, reports, [&](Py_ssize_t j) { R2_adj[j] = SSE[j] / dfr; }) < 0)
        return -1;
    Ref n_minus_1(PyLong_FromSsize_t(shape.n - 1));
    // The division runs once, outside run(), so its conditions are not noted against any Op.
    Ref total_variance(n_minus_1 ? PyNumber_TrueDivide(y.sst_scalar.get(), n_minus_1.get()) : nullptr);
    const double sst_per_df = total_variance ? PyFloat_AsDouble(total_variance.get()) : -1.0;
    // -1.0 also stands for failure here; PyErr_Occurred separates a real -1.0 from an error.
    if (!total_variance || (sst_per_df == -1.0 && PyErr_Occurred())) return -1;
    if (run(kVarianceRatio, formulated, reports, [&](Py_ssize_t j) { R2_adj[j] = R2_adj[j] / sst_per_df; }) < 0 ||
        run(kR2Adj, formulated, reports, [&](Py_ssize_t j) { R2_adj[j] = 1.0 - R2_adj[j]; }) < 0)
        return -1;
    // F = (SSR / k) / (SSE / (n - k - 1))
    if (run(kExplainedVariance, formulated, reports, [&](Py_ssize_t j) { F[j] = SSR[j] / k; }) < 0 ||
        run(kUnexplainedVariance, formulated, reports, [&](Py_ssize_t j) { unexplained[j] = SSE[j] / dfr; }) < 0 ||
        run(kF, formulated, reports, [&](Py_ssize_t j) { F[j] = F[j] / unexplained[j]; }) < 0)
        return -1;
    // F_prob is computed over the whole F array, after kF is reported and before the std_err
    // operations, as the statements order it.
    f_prob->reset(f_survival(shape.k, shape.n, out.f.get()));
    if (!*f_prob) return -1;
    // std_err = (diagonal * SSE / (n - k - 1)) ** 0.5; t_stat = coef / std_err
    const auto scaled = per_coefficient([&](Py_ssize_t a, Py_ssize_t j) { SE[a] = SE[a] * SSE[j]; });
    const auto variance = per_coefficient([&](Py_ssize_t a, Py_ssize_t) { SE[a] = SE[a] / dfr; });
    const auto root = per_coefficient([&](Py_ssize_t a, Py_ssize_t) { SE[a] = std::sqrt(SE[a]); });
    const auto t = per_coefficient([&](Py_ssize_t a, Py_ssize_t) { T[a] = COEF[a] / SE[a]; });
    if (run(kScaledDiagonal, formulated, reports, scaled) < 0 ||
        run(kCoefVariance, formulated, reports, variance) < 0 || run(kStdErr, formulated, reports, root) < 0 ||
        run(kT, formulated, reports, t) < 0)
        return -1;
    // |t| is filled for every model's p entries, formulated models included, and reports no
    // conditions.
    for (Py_ssize_t a = 0; a < std::ssize(formulated) * p; ++a) ABS_T[a] = std::fabs(T[a]);
    p_value->reset(two_sided_t(shape.n, out.abs_t.get()));
    // A failed p-value leaves nullptr in *p_value with its exception set, and the function returns
    // -1.
    return *p_value ? 0 : -1;
}

}  // namespace ordano::linear
