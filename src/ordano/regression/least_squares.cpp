// The batched least-squares fit: each model on its normal equations or, where they would lose the
// digits, on the orthogonal route; the statistics of the result dict; and ols on the caller's designs.
#include "least_squares.h"

#include <algorithm>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <string>

#include "fit_messages.h"
#include "formulation.h"
#include "inversion.h"
#include "kernels.h"
#include "orthogonal.h"
#include "result_dict.h"
#include "ordano/runtime/gil.h"
#include "stacked_designs.h"
#include "statistics.h"
#include "workspaces.h"

namespace ordano::linear {

using rt::Ref;

namespace {

// Normal equations lose about log10 of the condition of XᵀX + eps·I in digits, and QR about half
// that. Measured on the system scaled to a unit diagonal, since scaling the columns changes neither
// route's relative accuracy (but would change the plain condition number at will).
constexpr double kMaxGramCondition = 1e5;  // about 5 of the 16 digits

// A route whose condition reaches this leaves no digit of the coefficients that the data fix: the
// columns are linearly dependent to working precision. Exactly dependent columns of floating-point
// data come out near 1/epsilon, a determined design (even Filip's degree-10 polynomial) far below.
constexpr double kUndetermined = 1.0 / (64 * DBL_EPSILON);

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

// What became of a model on the normal equations. kFormulated: its numbers are not all finite, and
// the NumPy statements fit it.
enum Route : unsigned char { kSolved, kRefactor, kSingular, kFormulated };

// Values of one thread's scratch for the normal equations: XᵀX, then XᵀX + eps·I and its inverse in
// padded rows, Xᵀy, Xᵀ1 and the diagonal scalings of the condition estimate.
Py_ssize_t solve_scratch_size(Py_ssize_t p) { return p * p + 2 * p * padded(p) + 4 * p; }

// Coefficients, SSE, SSR and the diagonal of the inverse (in std_err) of model j from its normal
// equations, unless they would leave it inaccurate (kRefactor), the system is singular or its diagonal
// is not finite (a NaN or ±inf in the design, or a product that overflowed: kFormulated); `condition`
// receives the condition that governs the route's loss of digits. Runs without the GIL, for many
// models at once: it writes only model j's entries and its own scratch.
Route solve_model(const DesignSource& source, Py_ssize_t j, const FitShape& shape, const ResponseTotals& y,
                  double eps, const ResultArrays& out, double* scratch, double* condition) {
    const Py_ssize_t p = shape.p, P = padded(p);
    double* gram = scratch;
    double* system = gram + p * p;
    double* inverse = system + p * P;
    double* xty = inverse + p * P;
    double* sums = xty + p;
    double* root = sums + p;
    double* inverse_root = root + p;
    double* source_scratch = inverse_root + p;
    source.normal_equations(j, gram, xty, sums, source_scratch);
    for (Py_ssize_t a = 0; a < p; ++a) {
        for (Py_ssize_t b = a; b < p; ++b) system[a * P + b] = system[b * P + a] = gram[a * p + b];
        system[a * P + a] += eps;
        if (!std::isfinite(system[a * P + a])) return kFormulated;
    }
    if (!invert(system, inverse, p)) return kSingular;
    *condition = scaled_condition(gram, eps, inverse, p, root, inverse_root);
    // The orthogonal route needs √eps and at least as many rows as coefficients.
    const bool orthogonal = eps >= 0.0 && std::isfinite(eps) && (shape.n >= p || eps > 0.0);
    if (orthogonal && *condition > kMaxGramCondition) return kRefactor;
    if (eps == 0.0 && shape.n < p) *condition = INFINITY;  // fewer observations than coefficients
    double* c = data_of(out.coef) + j * p;
    double* diagonal = data_of(out.std_err) + j * p;
    for (Py_ssize_t a = 0; a < p; ++a) {
        double s = 0.0;
        for (Py_ssize_t b = 0; b < p; ++b) s += inverse[a * P + b] * xty[b];
        c[a] = s;
        diagonal[a] = inverse[a * P + a];
    }
    double *sse = data_of(out.sse) + j, *ssr = data_of(out.ssr) + j;
    if (!sums_from_normal_equations(gram, xty, sums, c, p, y.yty, y.mean, shape.n, sse, ssr))
        source.residual_sums(j, c, y.mean, sse, ssr, source_scratch);
    return kSolved;
}

// Rows of the orthogonal route's stacked design: √eps·I adds p rows unless eps is 0.
Py_ssize_t stacked_rows(const FitShape& shape, double eps) { return shape.n + (eps > 0.0 ? shape.p : 0); }

// Values of one thread's scratch on the orthogonal route: the stacked design, its right-hand side
// and residuals, the solver's work and the source's scratch.
Py_ssize_t refactor_scratch_size(const DesignSource& source, const FitShape& shape, double eps) {
    const Py_ssize_t rows = stacked_rows(shape, eps);
    return rows * shape.p + 2 * rows + orthogonal_work_size(rows, shape.p) + source.scratch_size();
}

// The orthogonal route for model j: the design stacked on √eps·I against y stacked on zeros, with
// SSE and SSR summed over the solver's residuals (whose first n rows are y - X·coef). `condition`
// receives the scaled design's. False when the factor is singular. Runs without the GIL, for many
// models at once: it writes only model j's entries and its own scratch.
bool refactor_model(const DesignSource& source, Py_ssize_t j, const FitShape& shape, const Response& response,
                    const ResponseTotals& y, double eps, const ResultArrays& out, double* scratch,
                    double* condition) {
    const Py_ssize_t n = shape.n, p = shape.p, rows = stacked_rows(shape, eps);
    double* a = scratch;
    double* b = a + rows * p;
    double* residuals = b + rows;
    double* solver = residuals + rows;
    double* source_scratch = solver + orthogonal_work_size(rows, p);
    std::copy(response.data, response.data + n, b);
    std::fill(b + n, b + rows, 0.0);
    source.design_columns(j, a, rows, source_scratch);
    const double root_eps = std::sqrt(eps);
    for (Py_ssize_t c = 0; c < p; ++c)
        for (Py_ssize_t r = n; r < rows; ++r) a[c * rows + r] = r - n == c ? root_eps : 0.0;
    if (!orthogonal_solve(a, b, rows, p, data_of(out.coef) + j * p, residuals, data_of(out.std_err) + j * p,
                          condition, solver))
        return false;
    double sse = 0.0, ssr = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double explained = (b[i] - y.mean) - residuals[i];
        sse += residuals[i] * residuals[i];
        ssr += explained * explained;
    }
    data_of(out.sse)[j] = sse;
    data_of(out.ssr)[j] = ssr;
    return true;
}

// Models per range of a parallel loop whose models cost about `work` operations each: enough that a
// range outweighs handing it to a thread.
std::size_t models_per_range(double work) {
    constexpr double kLeastWork = 2e5;
    return static_cast<std::size_t>(std::clamp(kLeastWork / std::max(work, 1.0), 1.0, 1e9));
}

// What a model costs beside the operations counted for it (its scratch, its solve's set-up): about a
// microsecond, as many operations' time.
constexpr double kModelOverhead = 1e4;

// The orthogonal route's operations per rows·p², against the normal equations' vectorised sums per n·p²:
// the factor, its refinement in double-double sums and the solves take about ten times as long.
constexpr double kOrthogonalCost = 10;

// Runs body(j, scratch) for every model j in [0, count), split across threads, each range with a
// scratch buffer of `size` values of its own (a NumPy buffer, so that memory tracing sees it). The
// models go in batches of whole ranges, each about kWorkBetweenChecks for each thread (or one range,
// where that holds more), and the pending signal handlers run between batches: false, with their
// exception set (after Ctrl-C, KeyboardInterrupt), when one raised.
template <class Body>
bool for_each_model(Py_ssize_t count, double work_per_model, Py_ssize_t size, const Body& body) {
    const std::size_t models = static_cast<std::size_t>(count), grain = models_per_range(work_per_model);
    const std::size_t ranges = (models + grain - 1) / grain;
    // A batch ends when its slowest thread does: per thread, a long batch keeps that wait a small share.
    const double batch_work = kWorkBetweenChecks * static_cast<double>(rt::thread_count());
    const double range_work = static_cast<double>(grain) * (work_per_model + kModelOverhead);
    const std::size_t batch = grain * static_cast<std::size_t>(std::clamp(batch_work / range_work, 1.0, 1e9));
    const std::size_t buffers = Workspaces::count_for(ranges);
    npy_intp total;
    if (__builtin_mul_overflow(static_cast<npy_intp>(buffers), std::max<Py_ssize_t>(size, 1), &total)) {
        PyErr_NoMemory();
        return false;
    }
    Ref memory(PyArray_ZEROS(1, &total, NPY_DOUBLE, 0));
    if (!memory) return false;
    Workspaces workspaces(data_of(memory), size, buffers);
    rt::WithoutGil unlocked;  // the GIL is back before anything parallel_for throws reaches the caller
    for (std::size_t first = 0; first < models; first += batch) {
        if (first > 0 && !unlocked.proceed()) return false;
        rt::parallel_for(std::min(batch, models - first), grain, [&](std::size_t begin, std::size_t end) {
            Workspaces::Borrowed scratch(workspaces);
            for (std::size_t j = first + begin; j < first + end; ++j) body(static_cast<Py_ssize_t>(j), scratch.data());
        });
    }
    return true;
}

// The given inputs of the NumPy statements: the source's designs (or the stack of those of `models`).
// 0, or -1 with an exception set.
int given_inputs(const DesignSource& source, const FitShape& shape, const Response& response,
                 const std::vector<Py_ssize_t>* models, Ref* designs, GivenInputs* given) {
    designs->reset(source.given_designs());
    if (!*designs) return -1;
    if (models) {
        npy_intp dims[3] = {shape.models, shape.n, shape.k};
        PyArray_Dims stack_shape = {dims, 3};
        Ref stack(PyArray_Newshape(reinterpret_cast<PyArrayObject*>(designs->get()), &stack_shape, NPY_CORDER));
        npy_intp count = std::ssize(*models);
        Ref indices(stack ? PyArray_SimpleNew(1, &count, NPY_INTP) : nullptr);
        if (!indices) return -1;
        auto* index = static_cast<npy_intp*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(indices.get())));
        std::copy(models->begin(), models->end(), index);
        auto* all = reinterpret_cast<PyArrayObject*>(stack.get());
        designs->reset(PyArray_TakeFrom(all, indices.get(), 0, nullptr, NPY_RAISE));
        if (!*designs) return -1;
    }
    *given = {designs->get(), response.given.get(), shape.p > shape.k, shape.n, shape.k};
    return 0;
}

// The fit of every model by the NumPy statements.
PyObject* formulated_fit(const DesignSource& source, const FitShape& shape, const Response& response, double eps) {
    Ref designs;
    GivenInputs given;
    return given_inputs(source, shape, response, nullptr, &designs, &given) < 0 ? nullptr : formulated_ols(given, eps);
}

// Copies the rows of the formulated models into the result arrays. 0, or -1 with an exception set.
int take_rows(const FormulatedRows& rows, const std::vector<Py_ssize_t>& models, const FitShape& shape,
              const ResultArrays& out) {
    const std::pair<const Ref*, const Ref*> parts[] = {{&rows.R2, &out.r2},   {&rows.R2_adj, &out.r2_adj},
                                                       {&rows.F, &out.f},     {&rows.SSE, &out.sse},
                                                       {&rows.SSR, &out.ssr}, {&rows.coef, &out.coef},
                                                       {&rows.std_err, &out.std_err}, {&rows.t_stat, &out.t_stat}};
    for (const auto& [from, to] : parts) {
        const Py_ssize_t width = PyArray_DIM(reinterpret_cast<PyArrayObject*>(to->get()), shape.leading.size());
        Ref values(PyArray_FROM_OTF(from->get(), NPY_DOUBLE, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
        if (!values) return -1;
        if (PyArray_SIZE(reinterpret_cast<PyArrayObject*>(values.get())) != std::ssize(models) * width) {
            PyErr_SetString(PyExc_ValueError, "ols: the NumPy expressions gave values of another shape");
            return -1;
        }
        const double* source = data_of(values);
        for (Py_ssize_t i = 0; i < std::ssize(models); ++i)
            std::copy(source + i * width, source + (i + 1) * width, data_of(*to) + models[i] * width);
    }
    return 0;
}

// Whether the native route left every value of model j finite.
bool finite_fit(const ResultArrays& out, const FitShape& shape, Py_ssize_t j) {
    const double* coef = data_of(out.coef) + j * shape.p;
    const double* diagonal = data_of(out.std_err) + j * shape.p;
    bool finite = std::isfinite(data_of(out.sse)[j]) && std::isfinite(data_of(out.ssr)[j]);
    for (Py_ssize_t a = 0; a < shape.p; ++a) finite = finite && std::isfinite(coef[a]) && std::isfinite(diagonal[a]);
    return finite;
}

}  // namespace

PyObject* fit(const DesignSource& source, const FitShape& shape, const Response& response, double eps,
              Undetermined* undetermined) {
    *undetermined = Undetermined{};
    // A number every model shares that is not finite, or no observation: every model is the statements'.
    if (!std::isfinite(eps) || shape.n == 0) return formulated_fit(source, shape, response, eps);
    ResponseTotals y;
    if (y.load(response) < 0) return nullptr;
    if (!std::isfinite(y.yty)) return formulated_fit(source, shape, response, eps);
    ResultArrays out;
    if (out.allocate(shape) < 0) return nullptr;
    const Py_ssize_t models = shape.models, p = shape.p;
    std::vector<unsigned char> route(models);
    std::vector<double> condition(models);

    const double solve_work = static_cast<double>(p) * p * (p + (source.reads_observations() ? shape.n : 0));
    if (!for_each_model(models, solve_work, solve_scratch_size(p) + source.scratch_size(),
                        [&](Py_ssize_t j, double* scratch) {
                            route[j] = solve_model(source, j, shape, y, eps, out, scratch, &condition[j]);
                        }))
        return nullptr;
    std::vector<Py_ssize_t> refactor;
    for (Py_ssize_t j = 0; j < models; ++j)
        if (route[j] == kRefactor) refactor.push_back(j);
    if (!refactor.empty()) {
        const double rows = static_cast<double>(stacked_rows(shape, eps));
        if (!for_each_model(static_cast<Py_ssize_t>(refactor.size()), kOrthogonalCost * rows * p * p,
                            refactor_scratch_size(source, shape, eps), [&](Py_ssize_t r, double* scratch) {
                                const Py_ssize_t j = refactor[r];
                                route[j] = refactor_model(source, j, shape, response, y, eps, out, scratch,
                                                          &condition[j])
                                               ? kSolved
                                               : kSingular;
                            }))
            return nullptr;
    }
    // A model whose values the native arithmetic took beyond the finite is the statements' too, whose
    // products put NaN and ±inf where NumPy's do.
    std::vector<unsigned char> formulated(models);
    std::vector<Py_ssize_t> formulated_models;
    bool singular = false;
    for (Py_ssize_t j = 0; j < models; ++j) {
        if (route[j] == kSolved && !finite_fit(out, shape, j)) route[j] = kFormulated;
        singular = singular || route[j] == kSingular;
        formulated[j] = route[j] == kFormulated;
        if (formulated[j]) formulated_models.push_back(j);
    }
    if (!formulated_models.empty() && std::ssize(formulated_models) == models)
        return formulated_fit(source, shape, response, eps);
    for (Py_ssize_t j = 0; j < models; ++j) {
        if (route[j] != kSolved || !(condition[j] >= kUndetermined)) continue;
        if (undetermined->count++ == 0) {
            undetermined->first = j;
            undetermined->condition = condition[j];
        }
    }

    // The rest of a stack whose models take both routes: one evaluation of the statements over its
    // part, whose conditions join the native models' in the reports.
    OpReports reports;
    if (!formulated_models.empty()) {
        Ref designs;
        GivenInputs given;
        FormulatedRows rows;
        if (given_inputs(source, shape, response, &formulated_models, &designs, &given) < 0 ||
            formulated_rows(given, eps, &rows) < 0)
            return nullptr;
        reports.note_statements(rows.errors, rows.failed_at);
        if (rows.failed_at == kOpCount && take_rows(rows, formulated_models, shape, out) < 0) return nullptr;
    }
    // numpy.linalg.inv raises for the whole stack, after the products before it have reported.
    if (reports.reach(kInverse) < 0) return nullptr;
    if (singular) return raise_singular(), nullptr;

    Ref f_prob, p_value;
    if (derive_statistics(shape, y, out, formulated, reports, &f_prob, &p_value) < 0) return nullptr;
    return result_dict({.R2 = out.r2.get(),
                        .R2_adj = out.r2_adj.get(),
                        .F = out.f.get(),
                        .F_prob = f_prob.get(),
                        .SSE = out.sse.get(),
                        .SSR = out.ssr.get(),
                        .SST = y.sst_scalar.get(),
                        .coef = out.coef.get(),
                        .std_err = out.std_err.get(),
                        .t_stat = out.t_stat.get(),
                        .p_value = p_value.get()});
}

PyObject* ols_fit(PyObject* X, PyObject* y, PyObject* bias, double eps, FitShape* fitted, Undetermined* undetermined) {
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
    FitShape& shape = *fitted;
    shape.leading = designs.leading;
    shape.models = designs.models;
    shape.n = designs.n;
    shape.k = designs.k;
    shape.p = designs.k + with_bias;
    StackedDesigns source(designs, response, with_bias != 0);
    return fit(source, shape, response, eps, undetermined);
}

PyObject* ols(PyObject* X, PyObject* y, PyObject* bias, double eps) {
    FitShape shape;
    Undetermined undetermined;
    Ref result(ols_fit(X, y, bias, eps, &shape, &undetermined));
    if (!result) return nullptr;
    if (undetermined.count > 0) {
        // X[i, j]: the first such design by its index in the stack.
        std::string name = "X";
        if (!shape.leading.empty()) {
            std::string index;
            for (Py_ssize_t j = undetermined.first, axis = std::ssize(shape.leading); axis-- > 0;) {
                index = std::to_string(j % shape.leading[axis]) + (index.empty() ? "" : ", ") + index;
                j /= shape.leading[axis];
            }
            name += "[" + index + "]";
        }
        std::string message = "ols: the coefficients of " + name + " are not determined: " +
                              undetermined_reason(undetermined, shape, eps);
        if (undetermined.count > 1)
            message += ", and so are those of " + std::to_string(undetermined.count - 1) + " more design" +
                       (undetermined.count > 2 ? "s" : "") + " of the stack";
        if (rank_warning(message + ". " + undetermined_advice(eps)) < 0) return nullptr;
    }
    return result.release();
}

}  // namespace ordano::linear
