// The module frame shared by every extension: two-phase initialisation (create and exec steps),
// the interpreter and re-initialisation guards, the version warning, registration in sys.modules,
// the body, `__test__`, and the failure exit that forgets the module so a later import starts over.
// Each extension links its own copy of this runtime, so the state here is per extension module.
#pragma once
#include <Python.h>

namespace ordano::rt {

class Module;

struct ModuleDecl {
    const char* short_name;  // "fasmel"
    const char* full_name;   // "ordano.language.fasmel"
    const char* source;      // source file named by traceback entries, "language/fasmel"
    const char* doc;
    int (*body)(Module& m);  // 0 on success, -1 with an exception set (or a C++ exception)
};

// What PyInit_<name> returns.
PyObject* module_init(const ModuleDecl& decl);

// The module body's view of the module being executed. Every call returns 0 / a new reference on
// success and -1 / nullptr with an exception set; set `line` before each statement so that a
// failure's "init <module>" traceback entry names it.
class Module {
public:
    explicit Module(PyObject* module);
    PyObject* dict() const { return dict_; }
    int line = 0;

    // `import name` (bound under `global`).
    int import(const char* global, const char* name);
    // `from module import name` (bound under `global`); level > 0 for relative imports.
    int from_import(const char* global, const char* module, const char* name, int level = 0);
    // A builtin looked up once, at load: NameError "name '%U' is not defined" when missing.
    PyObject* builtin(const char* name);
    // Binds a global; steals `value` (which may be nullptr, the failure of the call that made it).
    int bind(const char* name, PyObject* value);
    // Creates the function object of `decl` and binds it under its name.
    int def(const struct FunctionDecl& decl);
    // The body's `if __name__ == "__main__"` test: 1, 0 or -1.
    int is_main() const;

private:
    PyObject* dict_;
};

// The running module's globals dict (borrowed).
PyObject* globals();
// A module global read at each use, then a builtin: NameError "name '%U' is not defined".
PyObject* global(const char* name);
// Whether assert statements run (the optimisation level read once when the module loaded).
bool assertions_enabled();
// Raises AssertionError without a message when assertions run and `ok` is false; returns -1 then.
int check_assert(bool ok);
// The module's full name and source file, as traceback entries show them.
const char* module_full_name();
const char* module_source();

}  // namespace ordano::rt
