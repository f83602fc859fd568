#include "least_squares.h"

#include <algorithm>
#include <cfenv>
#include <cmath>

#include "kernels.h"
#include "orthogonal.h"

namespace ordano::linear {

using rt::Ref;

namespace {

// Reads ols' own designs, a (possibly strided) stack, block by block: in place where rows of a
// C-contiguous float64 array can be read in whole vectors, otherwise through a padded copy.
class StackedDesigns final : public DesignSource {
public:
    StackedDesigns(const Designs& X, const Response& y, bool bias)
        : X_(X), y_(y), bias_(bias), K_(padded(X.k)), rows_(kBlockRows * K_, 0.0), gram_(gram_size(X.k)),
          fitted_(kBlockRows) {}

    void normal_equations(Py_ssize_t j, double* gram, double* xty, double* sums) override {
        const char* model = X_.model(j);
        std::fill(gram_.begin(), gram_.end(), 0.0);
        double y_sum = 0.0;
        for (Py_ssize_t i = 0; i < X_.n; i += kBlockRows) {
            const Py_ssize_t count = std::min(kBlockRows, X_.n - i);
            Py_ssize_t stride;
            const double* rows = block(model, i, count, &stride);
            // In place, the rows that follow in memory are the next block or the next model's.
            const bool in_place = rows != rows_.data();
            const Py_ssize_t block_bytes = count * stride * static_cast<Py_ssize_t>(sizeof(double));
            const double* ahead = in_place && X_.end - reinterpret_cast<const char*>(rows) >= 2 * block_bytes
                                      ? rows + count * stride
                                      : nullptr;
            accumulate_rows(rows, stride, count, X_.k, y_.data + i, gram_.data(), &y_sum, ahead);
        }
        // Design column a is the ones column (a = 0 with the intercept) or variable a - bias.
        const Py_ssize_t p = X_.k + bias_;
        const double* ones_row = gram_.data() + K_ * K_;
        const double* response_row = ones_row + K_;
        for (Py_ssize_t a = 0; a < p; ++a) {
            const Py_ssize_t va = a - bias_;
            for (Py_ssize_t b = a; b < p; ++b) {
                const Py_ssize_t vb = b - bias_;
                gram[a * p + b] = va < 0 ? (vb < 0 ? static_cast<double>(X_.n) : ones_row[vb]) : gram_[va * K_ + vb];
            }
            xty[a] = va < 0 ? y_sum : response_row[va];
            sums[a] = va < 0 ? static_cast<double>(X_.n) : ones_row[va];
        }
    }

    void residual_sums(Py_ssize_t j, const double* coef, double y_mean, double* sse, double* ssr) override {
        const char* model = X_.model(j);
        *sse = *ssr = 0.0;
        for (Py_ssize_t i = 0; i < X_.n; i += kBlockRows) {
            const Py_ssize_t count = std::min(kBlockRows, X_.n - i);
            Py_ssize_t stride;
            const double* rows = block(model, i, count, &stride);
            fitted_values(rows, count, X_.k, stride, bias_ ? coef[0] : 0.0, coef + bias_, fitted_.data());
            linear::residual_sums(fitted_.data(), y_.data + i, count, y_mean, sse, ssr);
        }
    }

    void design_columns(Py_ssize_t j, double* columns, Py_ssize_t stride) override {
        const char* model = X_.model(j);
        double* row = rows_.data();
        for (Py_ssize_t i = 0; i < X_.n; ++i) {
            X_.load_row(model, i, row);
            if (bias_) columns[i] = 1.0;
            for (Py_ssize_t c = 0; c < X_.k; ++c) columns[(bias_ + c) * stride + i] = row[c];
        }
    }

private:
    const double* block(const char* model, Py_ssize_t first, Py_ssize_t count, Py_ssize_t* stride) {
        const char* start = model + first * X_.row_stride;
        const char* last_read = start + (count - 1) * X_.row_stride + K_ * sizeof(double);
        if (X_.contiguous && last_read <= X_.end) {
            // What a vector reads past a row is the next row, inside the array: scratch to the kernels.
            *stride = X_.k;
            return reinterpret_cast<const double*>(start);
        }
        for (Py_ssize_t r = 0; r < count; ++r) X_.load_row(model, first + r, rows_.data() + r * K_);
        *stride = K_;
        return rows_.data();
    }

    const Designs& X_;
    const Response& y_;
    const Py_ssize_t bias_, K_;
    std::vector<double> rows_, gram_, fitted_;
};

// Gauss-Jordan inversion with partial pivoting of the p × p matrix `a`, stored in rows of
// P = padded(p) values whose padding is zero; `a` is destroyed and `inv` receives the inverse in
// the same layout. Whole padded rows keep the row operations in full vectors. False when a pivot
// is exactly zero, the condition on which LAPACK reports a singular matrix.
ORDANO_CLONED bool invert_of(double* a, double* inv, Py_ssize_t p) {
    const Py_ssize_t P = padded(p);
    std::fill(inv, inv + p * P, 0.0);
    for (Py_ssize_t i = 0; i < p; ++i) inv[i * P + i] = 1.0;
    for (Py_ssize_t c = 0; c < p; ++c) {
        Py_ssize_t pivot = c;
        double best = std::fabs(a[c * P + c]);
        for (Py_ssize_t r = c + 1; r < p; ++r) {
            const double v = std::fabs(a[r * P + c]);
            if (v > best) {
                best = v;
                pivot = r;
            }
        }
        if (a[pivot * P + c] == 0.0) return false;
        if (pivot != c) {
            std::swap_ranges(a + pivot * P, a + pivot * P + P, a + c * P);
            std::swap_ranges(inv + pivot * P, inv + pivot * P + P, inv + c * P);
        }
        double* const row_c = a + c * P;
        double* const inv_c = inv + c * P;
        const double d = row_c[c];
        for (Py_ssize_t b = 0; b < P; ++b) {
            row_c[b] /= d;
            inv_c[b] /= d;
        }
        for (Py_ssize_t r = 0; r < p; ++r) {
            double* const row_r = a + r * P;
            const double f = row_r[c];
            if (r == c || f == 0.0) continue;
            double* const inv_r = inv + r * P;
            for (Py_ssize_t b = 0; b < P; ++b) {
                row_r[b] -= f * row_c[b];
                inv_r[b] -= f * inv_c[b];
            }
        }
    }
    return true;
}

const auto invert = rt::Clones<invert_of, rt::Isa::avx2>::pick();

// Normal equations lose about log10 of the condition of XᵀX + eps·I in digits, and QR about half
// that. Measured on the system scaled to a unit diagonal, since scaling the columns changes neither
// route's relative accuracy (but would change the plain condition number at will).
constexpr double kMaxGramCondition = 1e5;  // about 5 of the 16 digits

// Whether the system `gram` + eps·I (upper triangle, p × p) with the computed inverse `inverse`
// (padded rows) is conditioned past kMaxGramCondition: its 1-norm condition after scaling to a unit
// diagonal, D^-½·S·D^-½ and D^½·S⁻¹·D^½. An inverse that overflowed counts as past it; a system
// that is not finite does not. `root` and `inverse_root` receive p values each.
bool loses_digits(const double* gram, double eps, const double* inverse, Py_ssize_t p, double* root,
                  double* inverse_root) {
    const Py_ssize_t P = padded(p);
    for (Py_ssize_t a = 0; a < p; ++a) {
        const double d = gram[a * p + a] + eps;
        if (!(d > 0.0)) return false;
        root[a] = std::sqrt(d);
        inverse_root[a] = 1.0 / root[a];
    }
    double system_norm = 0.0, inverse_norm = 0.0;
    for (Py_ssize_t b = 0; b < p; ++b) {
        double off_diagonal = 0.0, inverse_column = 0.0;  // the scaled system's diagonal is 1
        for (Py_ssize_t a = 0; a < b; ++a) off_diagonal += std::fabs(gram[a * p + b]) * inverse_root[a];
        for (Py_ssize_t a = b + 1; a < p; ++a) off_diagonal += std::fabs(gram[b * p + a]) * inverse_root[a];
        for (Py_ssize_t a = 0; a < p; ++a) inverse_column += std::fabs(inverse[a * P + b]) * root[a];
        system_norm = std::max(system_norm, 1.0 + off_diagonal * inverse_root[b]);
        inverse_norm = std::max(inverse_norm, inverse_column * root[b]);
    }
    return std::isfinite(system_norm) && !(system_norm * inverse_norm <= kMaxGramCondition);
}

// SSE = yᵀy - 2cᵀXᵀy + cᵀXᵀXc and SSR = cᵀXᵀXc - 2ȳcᵀXᵀ1 + nȳ², without another pass over the
// observations. Each is the difference of terms bounded by T = (√yᵀy + u)² and (u + |ȳ|√n)²
// with u = Σ|c_a|·√(XᵀX)_aa, so its rounding error is a few hundred ulps of T. When a sum falls
// below T / 4096 (a near-perfect fit, a response far from zero with little explained) the digits
// left would not match a sum over the residuals: false, and the caller sums the residuals.
bool sums_from_normal_equations(const double* gram, const double* xty, const double* sums, const double* c,
                                Py_ssize_t p, double yty, double y_mean, Py_ssize_t n, double* sse, double* ssr) {
    double quad = 0.0, lin = 0.0, along_ones = 0.0, u = 0.0;
    for (Py_ssize_t a = 0; a < p; ++a) {
        double row = gram[a * p + a] * c[a];
        for (Py_ssize_t b = a + 1; b < p; ++b) row += 2.0 * gram[a * p + b] * c[b];
        quad += c[a] * row;
        lin += c[a] * xty[a];
        along_ones += c[a] * sums[a];
        u += std::fabs(c[a]) * std::sqrt(gram[a * p + a]);
    }
    const double nd = static_cast<double>(n);
    const double e = yty - 2.0 * lin + quad, d = quad - 2.0 * y_mean * along_ones + nd * y_mean * y_mean;
    const double te = (std::sqrt(yty) + u) * (std::sqrt(yty) + u);
    const double td = (u + std::fabs(y_mean) * std::sqrt(nd)) * (u + std::fabs(y_mean) * std::sqrt(nd));
    constexpr double kDigitsKept = 1.0 / 4096;
    if (!(e >= te * kDigitsKept && d >= td * kDigitsKept)) return false;  // NaN included
    *sse = e;
    *ssr = d;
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

// The response's side of the statistics, the same for every model of a fit.
struct ResponseTotals {
    double mean = 0.0, yty = 0.0, sst = 0.0, sst_per_df = 0.0;
    Ref sst_scalar;  // "SST": a NumPy scalar of the response's float type

    // The mean and SST are rounded to the response's float type, as NumPy's reductions are.
    int load(const Response& y) {
        const Py_ssize_t n = y.n;
        mean = std::nan("");
        if (n == 0) {
            if (PyErr_WarnEx(PyExc_RuntimeWarning, "Mean of empty slice.", 1) < 0) return -1;
        } else {
            double sum = 0.0;
            for (Py_ssize_t i = 0; i < n; ++i) sum += y.data[i];
            Ref rounded(numpy_scalar(sum / static_cast<double>(n), y.stat_type));
            if (!rounded) return -1;
            mean = PyFloat_AsDouble(rounded.get());
        }
        double total = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            total += (y.data[i] - mean) * (y.data[i] - mean);
            yty += y.data[i] * y.data[i];
        }
        sst_scalar.reset(numpy_scalar(total, y.stat_type));
        Ref n_minus_1(PyLong_FromSsize_t(n - 1));
        if (!sst_scalar || !n_minus_1) return -1;
        // SST / (n - 1) is a NumPy scalar division: its rounding and warnings are NumPy's.
        Ref per_df(PyNumber_TrueDivide(sst_scalar.get(), n_minus_1.get()));
        if (!per_df) return -1;
        sst = PyFloat_AsDouble(sst_scalar.get());
        sst_per_df = PyFloat_AsDouble(per_df.get());
        return 0;
    }
};

// The float64 result arrays: (…, 1) per model statistics and (…, p) per coefficient ones.
struct ResultArrays {
    Ref r2, r2_adj, f, sse, ssr, coef, std_err, t_stat, abs_t;

    int allocate(const FitShape& shape) {
        for (Ref* a : {&r2, &r2_adj, &f, &sse, &ssr}) a->reset(reinterpret_cast<PyObject*>(new_result(shape, 1)));
        for (Ref* a : {&coef, &std_err, &t_stat, &abs_t})
            a->reset(reinterpret_cast<PyObject*>(new_result(shape, shape.p)));
        for (Ref* a : {&r2, &r2_adj, &f, &sse, &ssr, &coef, &std_err, &t_stat, &abs_t})
            if (!*a) return -1;
        return 0;
    }
};

// Coefficients, SSE, SSR and the diagonal of the inverse (in std_err) of every model from its
// normal equations, except for the models listed in `refactor`, which the normal equations would
// leave inaccurate; false when a system is singular. Runs without the GIL: it touches only buffers
// allocated beforehand.
bool solve_models(DesignSource& source, const FitShape& shape, const ResponseTotals& y, double eps,
                  const ResultArrays& out, std::vector<double>* scratch, std::vector<Py_ssize_t>* refactor) {
    const Py_ssize_t p = shape.p, P = padded(p);
    double* gram = scratch->data();
    double* system = gram + p * p;
    double* inverse = system + p * P;
    double* xty = inverse + p * P;
    double* sums = xty + p;
    double* root = sums + p;
    double* inverse_root = root + p;
    double *COEF = data_of(out.coef), *DIAG = data_of(out.std_err), *SSE = data_of(out.sse), *SSR = data_of(out.ssr);
    // The orthogonal route needs √eps and at least as many rows as coefficients.
    const bool orthogonal = eps >= 0.0 && std::isfinite(eps) && (shape.n >= p || eps > 0.0);
    for (Py_ssize_t j = 0; j < shape.models; ++j) {
        source.normal_equations(j, gram, xty, sums);
        for (Py_ssize_t a = 0; a < p; ++a) {
            for (Py_ssize_t b = a; b < p; ++b) system[a * P + b] = system[b * P + a] = gram[a * p + b];
            system[a * P + a] += eps;
        }
        if (!invert(system, inverse, p)) return false;
        if (orthogonal && loses_digits(gram, eps, inverse, p, root, inverse_root)) {
            refactor->push_back(j);
            continue;
        }
        double* c = COEF + j * p;
        for (Py_ssize_t a = 0; a < p; ++a) {
            double s = 0.0;
            for (Py_ssize_t b = 0; b < p; ++b) s += inverse[a * P + b] * xty[b];
            c[a] = s;
            DIAG[j * p + a] = inverse[a * P + a];
        }
        if (!sums_from_normal_equations(gram, xty, sums, c, p, y.yty, y.mean, shape.n, SSE + j, SSR + j))
            source.residual_sums(j, c, y.mean, SSE + j, SSR + j);
    }
    return true;
}

// Rows of the orthogonal route's stacked design: √eps·I adds p rows unless eps is 0.
Py_ssize_t stacked_rows(const FitShape& shape, double eps) { return shape.n + (eps > 0.0 ? shape.p : 0); }

// Values of the orthogonal route's buffer: the stacked design, its right-hand side and residuals,
// and the solver's.
Py_ssize_t refactor_work_size(const FitShape& shape, double eps) {
    const Py_ssize_t rows = stacked_rows(shape, eps);
    return rows * shape.p + 2 * rows + orthogonal_work_size(rows, shape.p);
}

// The orthogonal route for the listed models: the design stacked on √eps·I against y stacked on
// zeros, with SSE and SSR summed over the solver's residuals (whose first n rows are y - X·coef).
// `work` holds refactor_work_size values; false when a factor is singular. Runs without the GIL.
bool refactor_models(DesignSource& source, const FitShape& shape, const Response& response, const ResponseTotals& y,
                     double eps, const ResultArrays& out, const std::vector<Py_ssize_t>& refactor, double* work) {
    const Py_ssize_t n = shape.n, p = shape.p, rows = stacked_rows(shape, eps);
    double* a = work;
    double* b = a + rows * p;
    double* residuals = b + rows;
    double* solver = residuals + rows;
    double *COEF = data_of(out.coef), *DIAG = data_of(out.std_err), *SSE = data_of(out.sse), *SSR = data_of(out.ssr);
    const double root_eps = std::sqrt(eps);
    std::copy(response.data, response.data + n, b);
    std::fill(b + n, b + rows, 0.0);
    for (Py_ssize_t j : refactor) {
        source.design_columns(j, a, rows);
        for (Py_ssize_t c = 0; c < p; ++c)
            for (Py_ssize_t r = n; r < rows; ++r) a[c * rows + r] = r - n == c ? root_eps : 0.0;
        if (!orthogonal_solve(a, b, rows, p, COEF + j * p, residuals, DIAG + j * p, solver)) return false;
        double sse = 0.0, ssr = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const double explained = (b[i] - y.mean) - residuals[i];
            sse += residuals[i] * residuals[i];
            ssr += explained * explained;
        }
        SSE[j] = sse;
        SSR[j] = ssr;
    }
    return true;
}

// R2, adjusted R2, F, standard errors and t statistics in the order of operations of their
// NumPy expressions, noting the floating-point exceptions that NumPy would warn about.
void derive_statistics(const FitShape& shape, const ResponseTotals& y, const ResultArrays& out,
                       FloatingWarnings* warnings) {
    const Py_ssize_t models = shape.models, p = shape.p;
    const double dfr = static_cast<double>(shape.n - shape.k - 1), k = static_cast<double>(shape.k);
    double *R2 = data_of(out.r2), *R2_adj = data_of(out.r2_adj), *F = data_of(out.f), *SSE = data_of(out.sse),
           *SSR = data_of(out.ssr), *COEF = data_of(out.coef), *SE = data_of(out.std_err), *T = data_of(out.t_stat),
           *ABS_T = data_of(out.abs_t);
    std::feclearexcept(FE_ALL_EXCEPT);
    for (Py_ssize_t j = 0; j < models; ++j) {
        R2[j] = 1.0 - SSE[j] / y.sst;
        R2_adj[j] = 1.0 - (SSE[j] / dfr) / y.sst_per_df;
        F[j] = (SSR[j] / k) / (SSE[j] / dfr);
        for (Py_ssize_t a = 0; a < p; ++a) SE[j * p + a] = SE[j * p + a] * SSE[j] / dfr;
    }
    warnings->collect_divide();
    for (Py_ssize_t i = 0; i < models * p; ++i) SE[i] = std::sqrt(SE[i]);
    warnings->collect_sqrt();
    for (Py_ssize_t i = 0; i < models * p; ++i) T[i] = COEF[i] / SE[i];
    warnings->collect_divide();
    for (Py_ssize_t i = 0; i < models * p; ++i) ABS_T[i] = std::fabs(T[i]);
}

}  // namespace

PyObject* fit(DesignSource& source, const FitShape& shape, const Response& response, double eps) {
    ResponseTotals y;
    ResultArrays out;
    if (y.load(response) < 0 || out.allocate(shape) < 0) return nullptr;
    // XᵀX, then XᵀX + eps·I and its inverse in padded rows (zero padding), Xᵀy, Xᵀ1 and the
    // diagonal scalings of the condition estimate.
    std::vector<double> scratch(shape.p * shape.p + 2 * shape.p * padded(shape.p) + 4 * shape.p, 0.0);
    std::vector<Py_ssize_t> refactor;
    refactor.reserve(shape.models);  // no allocation, and so no exception, without the GIL

    bool solved;
    Py_BEGIN_ALLOW_THREADS
    solved = solve_models(source, shape, y, eps, out, &scratch, &refactor);
    Py_END_ALLOW_THREADS
    if (!solved) return raise_singular(), nullptr;
    if (!refactor.empty()) {
        // One design at a time, stacked on √eps·I, with its response: a NumPy buffer, so that
        // memory tracing sees it.
        npy_intp size = refactor_work_size(shape, eps);
        Ref work(PyArray_SimpleNew(1, &size, NPY_DOUBLE));
        if (!work) return nullptr;
        Py_BEGIN_ALLOW_THREADS
        solved = refactor_models(source, shape, response, y, eps, out, refactor, data_of(work));
        Py_END_ALLOW_THREADS
        if (!solved) return raise_singular(), nullptr;
    }
    FloatingWarnings warnings;
    Py_BEGIN_ALLOW_THREADS
    derive_statistics(shape, y, out, &warnings);
    Py_END_ALLOW_THREADS
    if (warnings.emit() < 0) return nullptr;

    Ref k(PyLong_FromSsize_t(shape.k)), dfr(PyLong_FromSsize_t(shape.n - shape.k - 1)),
        n_minus_1(PyLong_FromSsize_t(shape.n - 1)), two(PyLong_FromLong(2));
    if (!k || !dfr || !n_minus_1 || !two) return nullptr;
    Ref f_prob(call_sf("f", out.f.get(), k.get(), dfr.get()));
    if (!f_prob) return nullptr;
    Ref t_sf(call_sf("t", out.abs_t.get(), n_minus_1.get(), nullptr));
    if (!t_sf) return nullptr;
    Ref p_value(PyNumber_Multiply(t_sf.get(), two.get()));
    if (!p_value) return nullptr;

    Ref result(PyDict_New());
    if (!result) return nullptr;
    const std::pair<const char*, PyObject*> items[] = {
        {"R2", out.r2.get()},         {"R2_adj", out.r2_adj.get()}, {"F", out.f.get()},
        {"F_prob", f_prob.get()},     {"SSE", out.sse.get()},       {"SSR", out.ssr.get()},
        {"SST", y.sst_scalar.get()},  {"coef", out.coef.get()},     {"std_err", out.std_err.get()},
        {"t_stat", out.t_stat.get()}, {"p_value", p_value.get()},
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
    StackedDesigns source(designs, response, with_bias != 0);
    return fit(source, shape, response, eps);
}

}  // namespace ordano::linear
