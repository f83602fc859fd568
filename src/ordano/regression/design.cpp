// Checking and converting the caller's X and y into the views the fitting loops read.
#include "design.h"

#include <string>
#include <utility>

namespace ordano::linear {

using rt::Ref;

// An ndarray is used as it is; any other object needs a shape attribute and is then converted with
// PyArray_FromAny. The result is a new reference, or null with an exception set.
PyArrayObject* as_real_array(PyObject* obj, const char* name) {
    Ref array;
    if (PyArray_Check(obj)) {
        array.reset(Py_NewRef(obj));
    } else {
        // Objects without array attributes fail as attribute access on them would.
        Ref shape(PyObject_GetAttrString(obj, "shape"));
        if (!shape) return nullptr;
        array.reset(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
        if (!array) return nullptr;
    }
    PyArray_Descr* descr = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array.get()));
    // Accepts the bool, signed and unsigned integer and floating kinds except long double;
    // complex, object and string dtypes are refused.
    const bool real = descr->kind == 'b' || descr->kind == 'i' || descr->kind == 'u' ||
                      (descr->kind == 'f' && descr->type_num != NPY_LONGDOUBLE);
    if (!real) {
        PyErr_Format(PyExc_TypeError, "%s must hold real numbers of at most double precision, got dtype %S", name,
                     reinterpret_cast<PyObject*>(descr));
        return nullptr;
    }
    return reinterpret_cast<PyArrayObject*>(array.release());
}

namespace {

// Used only to format the shape in an error message; PyTuple_SET_ITEM takes over the reference to
// d.
PyObject* shape_tuple(PyArrayObject* a) {
    Ref t(PyTuple_New(PyArray_NDIM(a)));
    if (!t) return nullptr;
    for (int i = 0; i < PyArray_NDIM(a); ++i) {
        PyObject* d = PyLong_FromSsize_t(PyArray_DIM(a, i));
        if (!d) return nullptr;
        PyTuple_SET_ITEM(t.get(), i, d);
    }
    return t.release();
}

}  // namespace

int load_response(PyObject* y, Response* out) {
    Ref array(reinterpret_cast<PyObject*>(as_real_array(y, "y")));
    if (!array) return -1;
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    const int ndim = PyArray_NDIM(a);
    // Only shapes (n,) or (n, 1) pass, so y always has n values along axis 0.
    if (ndim != 1 && !(ndim == 2 && PyArray_DIM(a, 1) == 1)) {
        Ref shape(shape_tuple(a));
        if (shape) PyErr_Format(PyExc_ValueError, "y must have shape (n,) or (n, 1), got shape %R", shape.get());
        return -1;
    }
    const PyArray_Descr* descr = PyArray_DESCR(a);
    // A floating y keeps its own float type for the statistics (a float32 y gives NPY_FLOAT), and
    // every other kind uses double.
    out->stat_type = descr->kind == 'f' ? descr->type_num : NPY_DOUBLE;
    out->n = PyArray_DIM(a, 0);
    // The fit reads a contiguous double copy, while given keeps the checked array as the caller
    // passed it.
    out->array.reset(PyArray_FROM_OTF(array.get(), NPY_DOUBLE, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    if (!out->array) return -1;
    out->given = std::move(array);
    out->data = static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out->array.get())));
    return 0;
}

int load_designs(PyObject* X, Designs* out) {
    Ref array(reinterpret_cast<PyObject*>(as_real_array(X, "X")));
    if (!array) return -1;
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    if (PyArray_NDIM(a) == 0) {
        PyErr_SetString(PyExc_ValueError, "X must have at least one dimension");
        return -1;
    }
    // given keeps the array before any conversion below.
    out->given.reset(Py_NewRef(array.get()));
    const int type = PyArray_TYPE(a);
    // Native-order, aligned double or float arrays are read in place, and all others are converted
    // to contiguous double, so type ends up as one of those two.
    const bool readable = (type == NPY_DOUBLE || type == NPY_FLOAT) && PyArray_ISNOTSWAPPED(a) && PyArray_ISALIGNED(a);
    if (!readable) {
        array.reset(PyArray_FROM_OTF(array.get(), NPY_DOUBLE, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
        if (!array) return -1;
        a = reinterpret_cast<PyArrayObject*>(array.get());
    }
    const int ndim = PyArray_NDIM(a);
    out->type = PyArray_TYPE(a);
    out->data = static_cast<const char*>(PyArray_DATA(a));
    // contiguous is true only for C-contiguous doubles; float data is never marked contiguous.
    out->contiguous = out->type == NPY_DOUBLE && PyArray_IS_C_CONTIGUOUS(a);
    out->end = out->data + PyArray_NBYTES(a);
    if (ndim == 1) {  // one variable: a single column
        out->n = PyArray_DIM(a, 0);
        out->k = 1;
        out->row_stride = PyArray_STRIDE(a, 0);
        out->col_stride = 0;
    } else {
        // The last two axes are rows and columns and any earlier axes stack designs. For example,
        // shape (4, 3, 100, 5) gives leading {4, 3}, models 12, n 100 and k 5.
        out->n = PyArray_DIM(a, ndim - 2);
        out->k = PyArray_DIM(a, ndim - 1);
        out->row_stride = PyArray_STRIDE(a, ndim - 2);
        out->col_stride = PyArray_STRIDE(a, ndim - 1);
    }
    // The fit holds a (k + 1) x (k + 1) Gram matrix; refusing here keeps every size below exact.
    constexpr Py_ssize_t max_columns = Py_ssize_t{1} << 28;
    if (out->k > max_columns) {
        PyErr_Format(PyExc_MemoryError, "X has %zd columns: their normal equations cannot be allocated", out->k);
        return -1;
    }
    out->models = 1;
    out->leading.clear();
    out->leading_strides.clear();
    for (int i = 0; i < ndim - 2; ++i) {
        out->leading.push_back(PyArray_DIM(a, i));
        out->leading_strides.push_back(PyArray_STRIDE(a, i));
        // An empty design shape lets the stack axes grow past any real allocation.
        if (__builtin_mul_overflow(out->models, PyArray_DIM(a, i), &out->models)) {
            PyErr_SetString(PyExc_ValueError, "X has too many designs");
            return -1;
        }
    }
    out->array = std::move(array);
    return 0;
}

// j counts the designs in row-major order with the last leading axis fastest. For example, with
// leading {4, 3} and j = 7 the offset is 1 × stride₁ + 2 × stride₀.
const char* Designs::model(Py_ssize_t j) const {
    const char* p = data;
    for (size_t axis = leading.size(); axis-- > 0;) {
        p += (j % leading[axis]) * leading_strides[axis];
        j /= leading[axis];
    }
    return p;
}

}  // namespace ordano::linear
