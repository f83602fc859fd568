// The whole-array fit of a round with unsolvable candidates, run through NumPy on those candidates.
#include "unsolvable_fit.h"

#include <algorithm>

#include "ordano/runtime/runtime.h"
#include "refinement.h"

namespace ordano::sift {
namespace {

using rt::Ref;
using Positions = std::vector<std::array<int, 3>>;

// An uninitialised C-contiguous float32 array of rows × cols, or null with NumPy's exception set.
PyObject* float32_array(npy_intp rows, npy_intp cols) {
    npy_intp dims[2] = {rows, cols};
    return PyArray_SimpleNew(2, dims, NPY_FLOAT32);
}

// Raw element access, which relies on every array passed here being C-contiguous float32, as
// float32_array and the NPY_ARRAY_IN_ARRAY conversions make them.
float* values(PyObject* array) { return static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))); }

// The (M, 3) probe values of one offset table at the M positions.
PyObject* probes(const OctaveStack& dog, const Positions& at, Probe table) {
    // Row m holds the three probes at candidate m, so the flat index is 3·m + k.
    PyObject* array = float32_array(static_cast<npy_intp>(at.size()), 3);
    if (!array) return nullptr;
    float* out = values(array);
    for (size_t m = 0; m < at.size(); ++m)
        for (int k = 0; k < 3; ++k) out[3 * m + k] = probe(dog, at[m].data(), kProbeOffsets[table][k]);
    return array;
}

// The (M, 1) values at the positions themselves.
PyObject* centres(const OctaveStack& dog, const Positions& at) {
    PyObject* array = float32_array(static_cast<npy_intp>(at.size()), 1);
    if (!array) return nullptr;
    constexpr int kHere[3] = {0, 0, 0};
    for (size_t m = 0; m < at.size(); ++m) values(array)[m] = probe(dog, at[m].data(), kHere);
    return array;
}

// The (M, 3, 3) Hessians of the second and mixed differences (each (M, 3), float32).
PyObject* hessians(PyObject* second, PyObject* mixed) {
    const npy_intp m = PyArray_DIM(reinterpret_cast<PyArrayObject*>(second), 0);
    npy_intp dims[3] = {m, 3, 3};
    // Both inputs are converted to contiguous float32 so that the flat 3·n indexing below holds
    // whatever layout PyNumber arithmetic gave them; each step runs only if the previous one
    // succeeded.
    Ref contiguous_second(PyArray_FROM_OTF(second, NPY_FLOAT32, NPY_ARRAY_IN_ARRAY));
    Ref contiguous_mixed(contiguous_second ? PyArray_FROM_OTF(mixed, NPY_FLOAT32, NPY_ARRAY_IN_ARRAY) : nullptr);
    PyObject* array = contiguous_mixed ? PyArray_SimpleNew(3, dims, NPY_FLOAT32) : nullptr;
    if (!array) return nullptr;
    const float *d = values(contiguous_second.get()), *x = values(contiguous_mixed.get());
    float* h = values(array);
    for (npy_intp n = 0; n < m; ++n) {
        const float* s = d + 3 * n;
        const float* p = x + 3 * n;
        // Diagonal from the second differences, off-diagonals from the mixed ones, mirrored: s =
        // (a, b, c), p = (x, y, z) gives [[a, x, y], [x, b, z], [y, z, c]].
        const float rows[9] = {s[0], p[0], p[1], p[0], s[1], p[2], p[1], p[2], s[2]};
        std::copy(rows, rows + 9, h + 9 * n);
    }
    return array;
}

}  // namespace

int fail_unsolvable_round(const OctaveStack& dog, const Positions& unsolvable) {
    // Python scalars, so that NumPy performs each operation with its own broadcasting and
    // condition reporting, one statement at a time.
    Ref quarter(PyFloat_FromDouble(0.25)), two(PyLong_FromLong(2)), half(PyFloat_FromDouble(0.5));
    Ref down(probes(dog, unsolvable, kDown)), up(probes(dog, unsolvable, kUp));
    Ref mm(probes(dog, unsolvable, kMinusMinus)), pp(probes(dog, unsolvable, kPlusPlus));
    Ref mp(probes(dog, unsolvable, kMinusPlus)), pm(probes(dog, unsolvable, kPlusMinus));
    Ref centre(centres(dog, unsolvable));
    if (!quarter || !two || !half || !down || !up || !mm || !pp || !mp || !pm || !centre) return -1;
    // Dpartial = 0.25 * (A + B - C - E)
    Ref mixed(PyNumber_Add(mm.get(), pp.get()));
    if (mixed) mixed.reset(PyNumber_Subtract(mixed.get(), mp.get()));
    if (mixed) mixed.reset(PyNumber_Subtract(mixed.get(), pm.get()));
    if (mixed) mixed.reset(PyNumber_Multiply(quarter.get(), mixed.get()));
    // D2nd = dog_image_ + _dog_image - 2 * D(x)
    Ref second(mixed ? PyNumber_Add(up.get(), down.get()) : nullptr);
    Ref twice(second ? PyNumber_Multiply(two.get(), centre.get()) : nullptr);
    if (twice) second.reset(PyNumber_Subtract(second.get(), twice.get()));
    // gradient = 0.5 * (dog_image_ - _dog_image)
    Ref gradient(second ? PyNumber_Subtract(up.get(), down.get()) : nullptr);
    if (gradient) gradient.reset(PyNumber_Multiply(half.get(), gradient.get()));
    Ref hessian(gradient ? hessians(second.get(), mixed.get()) : nullptr);
    // numpy.linalg.pinv(hessian @ hessian)
    Ref linalg(hessian ? rt::global_attr("numpy", "linalg") : nullptr);
    Ref pinv(linalg ? rt::attr(linalg.get(), "pinv") : nullptr);
    Ref squared(pinv ? PyNumber_MatrixMultiply(hessian.get(), hessian.get()) : nullptr);
    Ref inverse(squared ? rt::call(pinv.get(), {squared.get()}) : nullptr);
    if (!inverse) return -1;
    // A NumPy whose pseudo-inverse took non-finite values would still fail where its SVD does.
    Ref error(rt::attr(linalg.get(), "LinAlgError"));
    if (error) PyErr_SetString(error.get(), "SVD did not converge");
    return -1;
}

}  // namespace ordano::sift
