// Function objects declared as data: a module lists each function's name, parameters, defaults,
// annotations, docstring and C++ body; the runtime binds arguments with the interpreter's own
// messages, applies the entry checks and records a traceback entry when the body fails.
#pragma once
#include <Python.h>

#include <utility>
#include <vector>

namespace ordano::rt {

// What a parameter's annotation asks of an argument on entry.
enum class Kind : unsigned char {
    Any,        // stored only
    ExactInt,   // exactly int: bool, int subclasses and NumPy integers are refused
    ExactList,  // exactly list: tuples and list subclasses are refused
    Float,      // converted to a Python float as the interpreter converts an object to a double
};

struct Param {
    const char* name;
    Kind kind = Kind::Any;
    bool none_ok = false;  // the default is None, so None passes the exact-type test
};

// args holds one borrowed reference per parameter, in declaration order; when the function takes
// **kwargs, args[params.size()] is a new dict of the extra keywords. Returns a new reference, or
// nullptr with an exception set; a C++ exception escaping the body is converted to a Python error.
using Body = PyObject* (*)(PyObject* const* args);

struct FunctionDecl {
    const char* name;
    const char* qualname;
    std::vector<Param> params;
    std::vector<std::pair<const char*, const char*>> annotations;  // key -> annotation text, in order
    const char* doc = nullptr;                                      // nullptr: __doc__ is None
    int line = 0;                                                   // source line of the definition
    Body body = nullptr;
    const char* var_kwargs = nullptr;  // name of a **kwargs parameter, or nullptr
};

// A new function object of the running module. defaults: a tuple for the trailing parameters, or
// nullptr for none (borrowed). The declaration must outlive the object (declare it static).
PyObject* make_function(const FunctionDecl& decl, PyObject* defaults);

// Sets the Python error for the C++ exception being handled (call it inside a catch block): a
// pybind11 error is restored, std::bad_alloc becomes MemoryError, anything else RuntimeError.
// Function bodies and module bodies are already guarded this way by the runtime.
void set_error_from_exception();

// Adds the traceback entry "<module>.<qualname>" at the module's source file and the given line.
void add_traceback(const char* qualname, int line);
// Adds a traceback entry with exactly this function name.
void add_traceback_entry(const char* funcname, int line);

}  // namespace ordano::rt
