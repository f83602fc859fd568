// NumPy's own reporting of floating-point conditions, through its ufunc C API.
#include "float_errors.h"

#include <cfenv>

#include "numpy.h"
// Names the table of ufunc API pointers that _import_umath fills in and through which the
// PyUFunc_* calls here go.
#define PY_UFUNC_UNIQUE_SYMBOL ordano_ufunc_api
#include <numpy/ufuncobject.h>

namespace ordano::rt {

int float_errors_of(int fe_flags) {
    int errors = 0;
    if (fe_flags & FE_DIVBYZERO) errors |= kDivideByZero;
    if (fe_flags & FE_OVERFLOW) errors |= kOverflow;
    if (fe_flags & FE_UNDERFLOW) errors |= kUnderflow;
    if (fe_flags & FE_INVALID) errors |= kInvalid;
    return errors;
}

// Zero errors returns 0 without calling into NumPy, so no warning, exception or handler is
// touched.
int report_float_errors(const char* operation, int errors) {
    if (errors == 0) return 0;
    return PyUFunc_GiveFloatingpointErrors(operation, errors);
}

// A table already loaded is kept, so calling this again costs nothing.
int import_ufunc_api() {
    if (PyUFunc_API != nullptr) return 0;
    return _import_umath();
}

// The FloatError bits go to PyUFunc_GiveFloatingpointErrors unchanged, so they must equal NumPy's
// bits.
static_assert(kDivideByZero == NPY_FPE_DIVIDEBYZERO && kOverflow == NPY_FPE_OVERFLOW &&
              kUnderflow == NPY_FPE_UNDERFLOW && kInvalid == NPY_FPE_INVALID);

}  // namespace ordano::rt
