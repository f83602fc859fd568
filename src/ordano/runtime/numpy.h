// NumPy's C API for the glue. Include this instead of <numpy/arrayobject.h>: every translation unit
// of an extension shares the one API table that import_numpy() fills when the module body has
// imported NumPy.
#pragma once
#include <Python.h>
#define PY_ARRAY_UNIQUE_SYMBOL ordano_numpy_api
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
// The oldest NumPy whose API the modules use, as the package requires it: 2.0 brought
// PyUFunc_GiveFloatingpointErrors, through which the modules report floating-point conditions.
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#ifndef ORDANO_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace ordano::rt {
// Loads NumPy's C API for this extension; 0, or -1 with an exception set.
int import_numpy();
}  // namespace ordano::rt
