// Function objects declared as data: a module lists each function's name, parameters, defaults,
// annotations, docstring and C++ body; the runtime binds arguments with the interpreter's own
// messages, applies the entry checks and records a traceback entry when the body fails.
#pragma once
#include <Python.h>

#include <vector>

namespace ordano::rt {

// What a parameter's annotation asks of an argument on entry.
enum class Kind : unsigned char {
    Any,        // stored only
    ExactInt,   // exactly int: bool, int subclasses and NumPy integers are refused
    ExactList,  // exactly list: tuples and list subclasses are refused
                // (for both, None passes too when it is the parameter's default)
    Float,      // converted to a Python float as the interpreter converts an object to a double
};

// A parameter's default value, made when the function object is created (once, at import), so
// every call shares the same object as a compiled def's defaults are shared.
struct Default {
    enum class Tag : unsigned char { Required, None, False, True, Int, Float, Str, Made };
    Tag tag = Tag::Required;
    long long integer = 0;
    double real = 0.0;
    const char* text = nullptr;
    PyObject* (*make)() = nullptr;  // a computed default: a new reference, or nullptr with an error set
};
constexpr Default none{.tag = Default::Tag::None};
constexpr Default boolean(bool v) { return {.tag = v ? Default::Tag::True : Default::Tag::False}; }
constexpr Default integer(long long v) { return {.tag = Default::Tag::Int, .integer = v}; }
constexpr Default real(double v) { return {.tag = Default::Tag::Float, .real = v}; }
constexpr Default text(const char* v) { return {.tag = Default::Tag::Str, .text = v}; }
constexpr Default made(PyObject* (*make)()) { return {.tag = Default::Tag::Made, .make = make}; }

struct Param {
    const char* name;
    Kind kind = Kind::Any;
    const char* annotation = nullptr;  // nullptr: not annotated
    Default value{};                   // parameters with a default come after those without
};

// args holds one borrowed reference per parameter, in declaration order; when the function takes
// **kwargs, args[params.size()] is a new dict of the extra keywords. Returns a new reference, or
// nullptr with an exception set; a C++ exception escaping the body is converted to a Python error.
using Body = PyObject* (*)(PyObject* const* args);

struct FunctionDecl {
    const char* name;
    const char* qualname = nullptr;  // nullptr: the name
    std::vector<Param> params;
    const char* returns = nullptr;  // the return annotation, or nullptr
    const char* doc = nullptr;      // nullptr: __doc__ is None
    int line = 0;                   // source line of the definition
    Body body = nullptr;
    const char* var_kwargs = nullptr;  // name of a **kwargs parameter, or nullptr
    // For methods whose calls keep state on their object between them: calls on one object (the
    // first argument) take turns across threads (rt::Turn).
    bool takes_turns = false;

    const char* qualified_name() const { return qualname ? qualname : name; }
};

// A new function object of the running module, its defaults made now from the declaration and its
// annotations in parameter order, then "return". The declaration must outlive the object (declare
// it static).
PyObject* make_function(const FunctionDecl& decl);

// Sets the Python error for the C++ exception being handled (call it inside a catch block):
// std::bad_alloc becomes MemoryError, anything else RuntimeError.
// Function bodies and module bodies are already guarded this way by the runtime.
void set_error_from_exception();

// Adds the traceback entry "<module>.<qualname>" at the module's source file and the given line.
void add_traceback(const char* qualname, int line);
// Adds a traceback entry with exactly this function name.
void add_traceback_entry(const char* funcname, int line);

}  // namespace ordano::rt
