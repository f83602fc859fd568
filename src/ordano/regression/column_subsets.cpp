// Candidate designs as column subsets of one matrix, whose normal equations are summed once.
#include "column_subsets.h"

#include <algorithm>

#include "fit_messages.h"
#include "kernels.h"
#include "ordano/runtime/gil.h"

namespace ordano::linear {

using rt::Ref;

// y is loaded first, because its length n fixes the row count that both X_fix and X_wise are
// checked against.
int ColumnSubsets::prepare(PyObject* numpy, PyObject* X_wise, Py_ssize_t n_wise, PyObject* y, PyObject* X_fix) {
    if (load_response(y, &y_) < 0) return -1;
    Ref wise(reinterpret_cast<PyObject*>(as_real_array(X_wise, "X")));
    if (!wise) return -1;
    Ref fix;
    if (X_fix != Py_None) {
        // numpy.c_ makes a 1-D X_fix one column, as in the designs it joins.
        Ref key(PyTuple_Pack(1, X_fix));
        Ref c_(key ? PyObject_GetAttrString(numpy, "c_") : nullptr);
        Ref joined(c_ ? PyObject_GetItem(c_.get(), key.get()) : nullptr);
        if (!joined) return -1;
        fix.reset(reinterpret_cast<PyObject*>(as_real_array(joined.get(), "X")));
        if (!fix) return -1;
    }
    n_ = y_.n;
    for (const Ref* part : {&fix, &wise}) {
        if (!*part) continue;
        auto* a = reinterpret_cast<PyArrayObject*>(part->get());
        // Both parts must be 2-D with exactly n_ rows.
        if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 0) != n_) {
            PyErr_Format(PyExc_ValueError,
                         "X_wise and X_fix must be two-dimensional with one row per observation of y (%zd)", n_);
            return -1;
        }
    }
    // The candidates' columns are numbered by X_wise.shape: the array read must have as many.
    if (PyArray_DIM(reinterpret_cast<PyArrayObject*>(wise.get()), 1) != n_wise) {
        PyErr_Format(PyExc_ValueError, "X_wise has %zd columns by its shape but %zd as an array", n_wise,
                     static_cast<Py_ssize_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(wise.get()), 1)));
        return -1;
    }
    fixed_ = fix ? PyArray_DIM(reinterpret_cast<PyArrayObject*>(fix.get()), 1) : 0;
    // For example, X_fix with 2 columns and X_wise with 5 give q_ = 8: the ones column 0, X_fix in
    // columns 1–2 and X_wise in columns 3–7.
    q_ = 1 + fixed_ + PyArray_DIM(reinterpret_cast<PyArrayObject*>(wise.get()), 1);
    npy_intp dims[2] = {q_, n_};
    // Z is held column by column: column c occupies z_data_[c * n_, (c + 1) * n_), and the fill
    // below writes the ones column.
    z_.reset(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    if (!z_) return -1;
    z_data_ = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(z_.get())));
    std::fill(z_data_, z_data_ + n_, 1.0);
    Py_ssize_t column = 1;
    for (const Ref* part : {&fix, &wise}) {
        if (!*part) continue;
        // Converting to aligned doubles without forcing contiguity means the copy has to address
        // elements through both strides.
        Ref doubles(PyArray_FROM_OTF(part->get(), NPY_DOUBLE, NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST));
        if (!doubles) return -1;
        auto* a = reinterpret_cast<PyArrayObject*>(doubles.get());
        const char* data = static_cast<const char*>(PyArray_DATA(a));
        for (npy_intp c = 0; c < PyArray_DIM(a, 1); ++c, ++column)
            for (Py_ssize_t i = 0; i < n_; ++i)
                z_data_[column * n_ + i] =
                    *reinterpret_cast<const double*>(data + i * PyArray_STRIDE(a, 0) + c * PyArray_STRIDE(a, 1));
    }
    // gram_ is zeroed in the padded layout of accumulate_rows, and rows is scratch space for one
    // block of observations.
    const Py_ssize_t stride = padded(q_);
    gram_.assign(gram_size(q_), 0.0);
    std::vector<double> rows(kBlockRows * stride, 0.0);
    double y_sum = 0.0;
    {
        // The GIL is released while Z's normal equations are summed; if proceed() returns false
        // between pieces, the method returns -1.
        rt::WithoutGil unlocked;
        const double block_work = static_cast<double>(kBlockRows) * static_cast<double>(q_) * static_cast<double>(q_);
        // A piece is the number of rows (a multiple of kBlockRows) that does about
        // kWorkBetweenChecks of kBlockRows × q_ × q_ work, and never less than one block.
        const Py_ssize_t piece = kBlockRows * static_cast<Py_ssize_t>(std::max(kWorkBetweenChecks / block_work, 1.0));
        for (Py_ssize_t start = 0; start < n_; start += piece) {
            if (start > 0 && !unlocked.proceed()) return -1;
            for (Py_ssize_t first = start; first < std::min(n_, start + piece); first += kBlockRows) {
                const Py_ssize_t count = std::min(kBlockRows, n_ - first);
                // Transposes up to kBlockRows observations from Z's column layout into row-major
                // rows of the padded stride.
                for (Py_ssize_t r = 0; r < count; ++r)
                    for (Py_ssize_t c = 0; c < q_; ++c) rows[r * stride + c] = z_data_[c * n_ + first + r];
                accumulate_rows(rows.data(), stride, count, q_, y_.data + first, gram_.data(), &y_sum);
            }
        }
    }
    return 0;
}

PyObject* ColumnSubsets::fit_step(const Candidates& c, bool bias, double eps, std::function<PyObject*()> designs,
                                  std::string* warning) {
    // p_ is the same for every candidate of the step, because each step's sets all have s columns.
    p_ = bias + fixed_ + c.s;
    designs_ = std::move(designs);
    columns_.clear();
    // columns_ holds m × p_ Z indices, one row per candidate. For example, with bias, one X_fix
    // column and set [2, 0] the row is [0, 1, 4, 2].
    for (Py_ssize_t j = 0; j < c.m; ++j) {
        if (bias) columns_.push_back(0);
        for (Py_ssize_t f = 0; f < fixed_; ++f) columns_.push_back(1 + f);
        for (Py_ssize_t v = 0; v < c.s; ++v) columns_.push_back(1 + fixed_ + c.sets[j * c.s + v]);
    }
    FitShape shape;
    shape.leading = {c.m};
    shape.models = c.m;
    shape.n = n_;
    shape.k = fixed_ + c.s;
    shape.p = p_;
    Undetermined undetermined;
    Ref result(fit(*this, shape, y_, eps, &undetermined));
    designs_ = nullptr;  // it borrows the step's index
    if (result && undetermined.count > 0) {
        // Only the first undetermined candidate is named with its X_wise columns; any others are
        // only counted.
        const int64_t* set = c.sets.data() + undetermined.first * c.s;
        std::string columns;
        for (Py_ssize_t v = 0; v < c.s; ++v) columns += (v ? ", " : "") + std::to_string(set[v]);
        *warning = "the coefficients of candidate " + std::to_string(undetermined.first) + " (X_wise columns [" +
                   columns + "]) are not determined: " + undetermined_reason(undetermined, shape, eps);
        if (undetermined.count > 1)
            *warning += ", and so are those of " + std::to_string(undetermined.count - 1) + " more candidate" +
                        (undetermined.count > 2 ? "s" : "");
        *warning += ". " + undetermined_advice(eps);
    }
    return result.release();
}

void ColumnSubsets::normal_equations(Py_ssize_t j, double* gram, double* xty, double* sums, double*) const {
    const Py_ssize_t* cols = columns_.data() + j * p_;
    const Py_ssize_t stride = padded(q_);
    // In accumulate_rows' layout, the Xᵀy entries are read from the row that starts at offset
    // (stride + 1) × stride.
    const double* response_row = gram_.data() + (stride + 1) * stride;
    for (Py_ssize_t a = 0; a < p_; ++a) {
        for (Py_ssize_t b = a; b < p_; ++b) {
            // Only the upper triangle of Z's Gram matrix is stored, so each pair is read at (min,
            // max); only the candidate's upper triangle (b ≥ a) is written.
            const Py_ssize_t lo = std::min(cols[a], cols[b]), hi = std::max(cols[a], cols[b]);
            gram[a * p_ + b] = gram_[lo * stride + hi];
        }
        xty[a] = response_row[cols[a]];
        sums[a] = gram_[cols[a]];  // row 0 of Z's normal equations: the ones column
    }
}

void ColumnSubsets::residual_sums(Py_ssize_t j, const double* coef, double y_mean, double* sse, double* ssr,
                                  double* fitted) const {
    const Py_ssize_t* cols = columns_.data() + j * p_;
    *sse = *ssr = 0.0;
    // Fitted values are formed one block of at most kBlockRows rows at a time, which is the
    // scratch that scratch_size reports.
    for (Py_ssize_t first = 0; first < n_; first += kBlockRows) {
        const Py_ssize_t count = std::min(kBlockRows, n_ - first);
        std::fill(fitted, fitted + count, 0.0);
        // fitted = Σ coef[a] · Z column cols[a], over this block's rows.
        for (Py_ssize_t a = 0; a < p_; ++a) add_column(z_data_ + cols[a] * n_ + first, count, coef[a], fitted);
        linear::residual_sums(fitted, y_.data + first, count, y_mean, sse, ssr);
    }
}

void ColumnSubsets::design_columns(Py_ssize_t j, double* columns, Py_ssize_t stride, double*) const {
    const Py_ssize_t* cols = columns_.data() + j * p_;
    for (Py_ssize_t a = 0; a < p_; ++a)
        std::copy(z_data_ + cols[a] * n_, z_data_ + (cols[a] + 1) * n_, columns + a * stride);
}

PyObject* ColumnSubsets::given_designs() const {
    // designs_ is set only for the duration of fit_step and is cleared afterwards, so this may be
    // called only from within that fit.
    Ref designs(designs_());
    return designs ? reinterpret_cast<PyObject*>(as_real_array(designs.get(), "X")) : nullptr;
}

}  // namespace ordano::linear
