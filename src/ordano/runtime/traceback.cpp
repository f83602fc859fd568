// Errors leaving a body: C++ exceptions turned into Python ones, and the traceback entries that
// name the module's functions.
#include <Python.h>
#include <frameobject.h>

#include <new>
#include <string>

#include "function.h"
#include "module.h"

namespace ordano::rt {

void set_error_from_exception() {
    try {
        throw;
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

void add_traceback(const char* qualname, int line) {
    add_traceback_entry((std::string(module_full_name()) + "." + qualname).c_str(), line);
}

void add_traceback_entry(const char* funcname, int line) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty(module_source(), funcname, line);
    PyFrameObject* frame = nullptr;
    if (code) {
        PyObject* g = globals();
        PyObject* empty = nullptr;
        if (!g) g = empty = PyDict_New();
        if (g) frame = PyFrame_New(PyThreadState_Get(), code, g, nullptr);
        Py_XDECREF(empty);
        Py_DECREF(code);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (frame) {
        PyTraceBack_Here(frame);  // an empty code object reports its first line
        Py_DECREF(frame);
    }
}

}  // namespace ordano::rt
