#include "least_squares.h"

#include <cfenv>
#include <cmath>
#include <cstring>

namespace ordano::linear {

using rt::Ref;

namespace {

// Reads ols' own designs: a (possibly strided) stack, with the ones column put in front on the fly.
class StackedDesigns final : public DesignSource {
public:
    StackedDesigns(const Designs& X, const Response& y, bool bias, double* row)
        : X_(X), y_(y), bias_(bias), row_(row), p_(X.k + bias) {
        if (bias_) row_[0] = 1.0;
    }

    void normal_equations(Py_ssize_t j, double* gram, double* xty) override {
        const char* model = X_.model(j);
        for (Py_ssize_t i = 0; i < X_.n; ++i) {
            X_.load_row(model, i, row_ + bias_);
            accumulate_row(row_, p_, y_.data[i], gram, xty);
        }
    }

    void residual_sums(Py_ssize_t j, const double* coef, double y_mean, double* sse, double* ssr) override {
        const char* model = X_.model(j);
        double e2 = 0.0, d2 = 0.0;
        for (Py_ssize_t i = 0; i < X_.n; ++i) {
            X_.load_row(model, i, row_ + bias_);
            double fitted = 0.0;
            for (Py_ssize_t a = 0; a < p_; ++a) fitted += row_[a] * coef[a];
            const double e = fitted - y_.data[i], d = fitted - y_mean;
            e2 += e * e;
            d2 += d * d;
        }
        *sse = e2;
        *ssr = d2;
    }

private:
    const Designs& X_;
    const Response& y_;
    const bool bias_;
    double* row_;
    const Py_ssize_t p_;
};

// Gauss-Jordan inversion with partial pivoting; `a` (p × p, full) is destroyed. False when a pivot
// is exactly zero, the condition on which LAPACK reports a singular matrix.
bool invert(double* a, double* inv, Py_ssize_t p) {
    std::fill(inv, inv + p * p, 0.0);
    for (Py_ssize_t i = 0; i < p; ++i) inv[i * p + i] = 1.0;
    for (Py_ssize_t c = 0; c < p; ++c) {
        Py_ssize_t pivot = c;
        double best = std::fabs(a[c * p + c]);
        for (Py_ssize_t r = c + 1; r < p; ++r) {
            const double v = std::fabs(a[r * p + c]);
            if (v > best) {
                best = v;
                pivot = r;
            }
        }
        if (a[pivot * p + c] == 0.0) return false;
        if (pivot != c) {
            std::swap_ranges(a + pivot * p, a + pivot * p + p, a + c * p);
            std::swap_ranges(inv + pivot * p, inv + pivot * p + p, inv + c * p);
        }
        const double d = a[c * p + c];
        for (Py_ssize_t b = 0; b < p; ++b) {
            a[c * p + b] /= d;
            inv[c * p + b] /= d;
        }
        for (Py_ssize_t r = 0; r < p; ++r) {
            const double f = a[r * p + c];
            if (r == c || f == 0.0) continue;
            for (Py_ssize_t b = 0; b < p; ++b) {
                a[r * p + b] -= f * a[c * p + b];
                inv[r * p + b] -= f * inv[c * p + b];
            }
        }
    }
    return true;
}

// v as a NumPy scalar of the given type (the rounding NumPy's own reduction would end with).
PyObject* numpy_scalar(double v, int type) {
    Ref value(PyFloat_FromDouble(v));
    if (!value) return nullptr;
    PyObject* array = PyArray_FromAny(value.get(), PyArray_DescrFromType(type), 0, 0, NPY_ARRAY_FORCECAST, nullptr);
    return array ? PyArray_Return(reinterpret_cast<PyArrayObject*>(array)) : nullptr;
}

PyArrayObject* new_result(const FitShape& shape, npy_intp last) {
    std::vector<npy_intp> dims(shape.leading);
    dims.push_back(last);
    return reinterpret_cast<PyArrayObject*>(
        PyArray_SimpleNew(static_cast<int>(dims.size()), dims.data(), NPY_DOUBLE));
}

double* data_of(const Ref& array) {
    return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// The RuntimeWarnings NumPy's element-wise operations give for the floating-point exceptions
// raised since the flags were last cleared.
struct FloatingWarnings {
    bool divide_by_zero = false, invalid_divide = false, invalid_sqrt = false;

    void collect_divide() {
        divide_by_zero |= std::fetestexcept(FE_DIVBYZERO) != 0;
        invalid_divide |= std::fetestexcept(FE_INVALID) != 0;
        std::feclearexcept(FE_ALL_EXCEPT);
    }
    void collect_sqrt() {
        invalid_sqrt |= std::fetestexcept(FE_INVALID) != 0;
        std::feclearexcept(FE_ALL_EXCEPT);
    }
    int emit() const {
        if (divide_by_zero && PyErr_WarnEx(PyExc_RuntimeWarning, "divide by zero encountered in divide", 1) < 0)
            return -1;
        if (invalid_divide && PyErr_WarnEx(PyExc_RuntimeWarning, "invalid value encountered in divide", 1) < 0)
            return -1;
        if (invalid_sqrt && PyErr_WarnEx(PyExc_RuntimeWarning, "invalid value encountered in sqrt", 1) < 0)
            return -1;
        return 0;
    }
};

PyObject* call_sf(const char* distribution, PyObject* x, PyObject* df1, PyObject* df2) {
    Ref scipy(rt::global("scipy"));
    if (!scipy) return nullptr;
    Ref stats(PyObject_GetAttrString(scipy.get(), "stats"));
    if (!stats) return nullptr;
    Ref dist(PyObject_GetAttrString(stats.get(), distribution));
    if (!dist) return nullptr;
    Ref sf(PyObject_GetAttrString(dist.get(), "sf"));
    if (!sf) return nullptr;
    return df2 ? PyObject_CallFunctionObjArgs(sf.get(), x, df1, df2, nullptr)
               : PyObject_CallFunctionObjArgs(sf.get(), x, df1, nullptr);
}

int raise_singular() {
    Ref numpy(rt::global("numpy"));
    Ref linalg(numpy ? PyObject_GetAttrString(numpy.get(), "linalg") : nullptr);
    Ref error(linalg ? PyObject_GetAttrString(linalg.get(), "LinAlgError") : nullptr);
    if (error) PyErr_SetString(error.get(), "Singular matrix");
    return -1;
}

}  // namespace

PyObject* fit(DesignSource& source, const FitShape& shape, const Response& y, double eps) {
    const Py_ssize_t n = shape.n, k = shape.k, p = shape.p, models = shape.models;

    // The response's mean and total sum of squares, rounded to its own float type as NumPy's are.
    double y_mean = std::nan("");
    if (n == 0) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, "Mean of empty slice.", 1) < 0) return nullptr;
    } else {
        double sum = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) sum += y.data[i];
        Ref mean(numpy_scalar(sum / static_cast<double>(n), y.stat_type));
        if (!mean) return nullptr;
        y_mean = PyFloat_AsDouble(mean.get());
    }
    double total = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) total += (y.data[i] - y_mean) * (y.data[i] - y_mean);
    Ref sst(numpy_scalar(total, y.stat_type));
    Ref n_minus_1(PyLong_FromSsize_t(n - 1)), k_obj(PyLong_FromSsize_t(k)), dfr_obj(PyLong_FromSsize_t(n - k - 1));
    if (!sst || !n_minus_1 || !k_obj || !dfr_obj) return nullptr;
    Ref sst_per_df(PyNumber_TrueDivide(sst.get(), n_minus_1.get()));
    if (!sst_per_df) return nullptr;
    const double sst_value = PyFloat_AsDouble(sst.get());
    const double sst_per_df_value = PyFloat_AsDouble(sst_per_df.get());

    Ref r2(reinterpret_cast<PyObject*>(new_result(shape, 1)));
    Ref r2_adj(reinterpret_cast<PyObject*>(new_result(shape, 1)));
    Ref f_stat(reinterpret_cast<PyObject*>(new_result(shape, 1)));
    Ref sse(reinterpret_cast<PyObject*>(new_result(shape, 1)));
    Ref ssr(reinterpret_cast<PyObject*>(new_result(shape, 1)));
    Ref coef(reinterpret_cast<PyObject*>(new_result(shape, p)));
    Ref std_err(reinterpret_cast<PyObject*>(new_result(shape, p)));
    Ref t_stat(reinterpret_cast<PyObject*>(new_result(shape, p)));
    Ref abs_t(reinterpret_cast<PyObject*>(new_result(shape, p)));
    if (!r2 || !r2_adj || !f_stat || !sse || !ssr || !coef || !std_err || !t_stat || !abs_t) return nullptr;
    double *R2 = data_of(r2), *R2_adj = data_of(r2_adj), *F = data_of(f_stat), *SSE = data_of(sse),
           *SSR = data_of(ssr), *COEF = data_of(coef), *SE = data_of(std_err), *T = data_of(t_stat),
           *ABS_T = data_of(abs_t);
    std::vector<double> gram(p * p), inverse(p * p), xty(p);

    bool singular = false;
    FloatingWarnings warnings;
    Py_BEGIN_ALLOW_THREADS
    for (Py_ssize_t j = 0; j < models && !singular; ++j) {
        std::fill(gram.begin(), gram.end(), 0.0);
        std::fill(xty.begin(), xty.end(), 0.0);
        source.normal_equations(j, gram.data(), xty.data());
        for (Py_ssize_t a = 0; a < p; ++a) {
            gram[a * p + a] += eps;
            for (Py_ssize_t b = a + 1; b < p; ++b) gram[b * p + a] = gram[a * p + b];
        }
        if (!invert(gram.data(), inverse.data(), p)) {
            singular = true;
            break;
        }
        double* c = COEF + j * p;
        for (Py_ssize_t a = 0; a < p; ++a) {
            double s = 0.0;
            for (Py_ssize_t b = 0; b < p; ++b) s += inverse[a * p + b] * xty[b];
            c[a] = s;
            SE[j * p + a] = inverse[a * p + a];  // the diagonal, scaled below
        }
        source.residual_sums(j, c, y_mean, SSE + j, SSR + j);
    }
    if (!singular) {
        const double dfr = static_cast<double>(n - k - 1), kd = static_cast<double>(k);
        std::feclearexcept(FE_ALL_EXCEPT);
        for (Py_ssize_t j = 0; j < models; ++j) {
            R2[j] = 1.0 - SSE[j] / sst_value;
            R2_adj[j] = 1.0 - (SSE[j] / dfr) / sst_per_df_value;
            F[j] = (SSR[j] / kd) / (SSE[j] / dfr);
            for (Py_ssize_t a = 0; a < p; ++a) SE[j * p + a] = SE[j * p + a] * SSE[j] / dfr;
        }
        warnings.collect_divide();
        for (Py_ssize_t i = 0; i < models * p; ++i) SE[i] = std::sqrt(SE[i]);
        warnings.collect_sqrt();
        for (Py_ssize_t i = 0; i < models * p; ++i) T[i] = COEF[i] / SE[i];
        warnings.collect_divide();
        for (Py_ssize_t i = 0; i < models * p; ++i) ABS_T[i] = std::fabs(T[i]);
    }
    Py_END_ALLOW_THREADS
    if (singular) return raise_singular(), nullptr;
    if (warnings.emit() < 0) return nullptr;

    Ref f_prob(call_sf("f", f_stat.get(), k_obj.get(), dfr_obj.get()));
    if (!f_prob) return nullptr;
    Ref t_sf(call_sf("t", abs_t.get(), n_minus_1.get(), nullptr));
    if (!t_sf) return nullptr;
    Ref two(PyLong_FromLong(2));
    Ref p_value(two ? PyNumber_Multiply(t_sf.get(), two.get()) : nullptr);
    if (!p_value) return nullptr;

    Ref result(PyDict_New());
    if (!result) return nullptr;
    const std::pair<const char*, PyObject*> items[] = {
        {"R2", r2.get()},   {"R2_adj", r2_adj.get()}, {"F", f_stat.get()},       {"F_prob", f_prob.get()},
        {"SSE", sse.get()}, {"SSR", ssr.get()},       {"SST", sst.get()},        {"coef", coef.get()},
        {"std_err", std_err.get()}, {"t_stat", t_stat.get()}, {"p_value", p_value.get()},
    };
    for (const auto& [key, value] : items)
        if (PyDict_SetItemString(result.get(), key, value) < 0) return nullptr;
    return result.release();
}

PyObject* ols(PyObject* X, PyObject* y, PyObject* bias, double eps) {
    Response response;
    if (load_response(y, &response) < 0) return nullptr;
    Designs designs;
    if (load_designs(X, &designs) < 0) return nullptr;
    const int with_bias = PyObject_IsTrue(bias);
    if (with_bias < 0) return nullptr;
    if (designs.n != response.n) {
        PyErr_Format(PyExc_ValueError, "X has %zd observations (rows) but y has %zd", designs.n, response.n);
        return nullptr;
    }
    FitShape shape;
    shape.leading = designs.leading;
    shape.models = designs.models;
    shape.n = designs.n;
    shape.k = designs.k;
    shape.p = designs.k + with_bias;
    std::vector<double> row(shape.p);
    StackedDesigns source(designs, response, with_bias != 0, row.data());
    return fit(source, shape, response, eps);
}

}  // namespace ordano::linear
