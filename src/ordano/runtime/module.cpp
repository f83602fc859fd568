// The module frame shared by every extension (see module.h).
#include "module.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "function.h"
#include "gil.h"
#include "parallel.h"

namespace ordano::rt {
namespace {

// Set by the first module_init and never changed.
const ModuleDecl* g_decl = nullptr;
// Static because the interpreter keeps pointing at the definition for as long as the module lives.
PyModuleDef g_def;
// An owned reference, taken by exec and dropped by fail.
PyObject* g_module = nullptr;  // the module object this extension initialised
PyObject* g_dict = nullptr;    // its globals (borrowed from g_module)
// -1 until the first create records the interpreter that loads the module.
int64_t g_interpreter = -1;
// True until read_optimisation_level has run.
bool g_assertions = true;

// Returns 0 when the spec lacks the attribute, -1 on any other error. With allow_none false, a
// None value is not copied, so a non-package spec leaves __path__ unset.
int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    int rc = 0;
    if (allow_none || value != Py_None) rc = PyDict_SetItemString(dict, to, value);
    Py_DECREF(value);
    return rc;
}

// Run as the main program (python -m ordano <area>.<module>), the module keeps its own package,
// as runpy gives a module run with -m, so that its relative imports resolve.
int set_main_package(PyObject* dict) {
    PyObject* name = PyDict_GetItemString(dict, "__name__");
    if (!name || !PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "__main__") != 0) return 0;
    // Example: full name "geo.shapes" gives __package__ "geo"; a name with no dot gives "".
    const std::string full = g_decl->full_name;
    const size_t dot = full.rfind('.');
    PyObject* package = PyUnicode_FromString(dot == std::string::npos ? "" : full.substr(0, dot).c_str());
    const int rc = package ? PyDict_SetItemString(dict, "__package__", package) : -1;
    Py_XDECREF(package);
    return rc;
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    // Only one interpreter per process may load this module. Later creates in the same interpreter
    // return the one module already made.
    if (g_interpreter == -1) {
        g_interpreter = current;
    } else if (g_interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (g_module) return Py_NewRef(g_module);
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    // The name comes from the spec, so the module can be created as "__main__" while its full name
    // stays in g_decl.
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module);
    if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    if (set_main_package(dict) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

// Warns when the running interpreter's major.minor is not the one this module was built for.
int check_version() {
    char compiled[32], running[32];
    std::snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const char* version = Py_GetVersion();
    char* end = nullptr;
    const long major = std::strtol(version, &end, 10);
    // For a version string such as "3.12.1 …", strtol stops at the first dot, giving major 3 and
    // minor 12. Without a dot, minor is -1 and never matches.
    const long minor = *end == '.' ? std::strtol(end + 1, nullptr, 10) : -1;
    std::snprintf(running, sizeof running, "%ld.%ld", major, minor);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
    char message[256];
    std::snprintf(message, sizeof message, "compile time version %s of module '%.100s' does not match runtime version %s",
                  compiled, g_decl->full_name, running);
    // Warning filters may turn this into an error, and then -1 comes back and the import fails.
    return PyErr_WarnEx(nullptr, message, 1);
}

int read_optimisation_level() {
    PyObject* flags = PySys_GetObject("flags");
    PyObject* level = flags ? PyObject_GetAttrString(flags, "optimize") : nullptr;
    if (!level) return -1;
    const long value = PyLong_AsLong(level);
    Py_DECREF(level);
    if (value == -1 && PyErr_Occurred()) return -1;
    // Any -O level above zero turns check_assert into a no-op.
    g_assertions = value == 0;
    return 0;
}

int register_in_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* key = PyUnicode_FromString(g_decl->full_name);
    if (!key) return -1;
    // An entry already under the full name is left as it is. Otherwise a load under another name,
    // such as __main__, is also found by its full name.
    int rc = PyDict_Contains(modules, key);
    if (rc == 0) rc = PyDict_SetItem(modules, key, module);
    Py_DECREF(key);
    return rc < 0 ? -1 : 0;
}

// Drops the full-name entry that register_in_sys_modules made, when it is still this module: a load
// under another name would otherwise leave a half-made module for the next proper import.
void unregister_from_sys_modules() {
    PyObject *type, *value, *tb;
    // The pending error is set aside so that the dictionary calls cannot lose or replace it.
    PyErr_Fetch(&type, &value, &tb);
    PyObject* modules = PyImport_GetModuleDict();
    // Compared by identity, so another module registered under the same name is left in place.
    if (PyDict_GetItemString(modules, g_decl->full_name) == g_module &&
        PyDict_DelItemString(modules, g_decl->full_name) < 0)
        PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

int fail(int line, bool with_entry) {
    if (g_module) {
        // with_entry adds a traceback entry named "init <full name>" at the given line.
        if (with_entry) add_traceback_entry((std::string("init ") + g_decl->full_name).c_str(), line);
        unregister_from_sys_modules();
        Py_CLEAR(g_module);
        g_dict = nullptr;
    } else if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ImportError, "init %s", g_decl->full_name);
    }
    return -1;
}

int exec(PyObject* module) {
    if (g_module) {
        // A second exec of the same module object, as when create handed back the cached one, does
        // nothing.
        if (g_module == module) return 0;
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     g_decl->short_name);
        return -1;
    }
    g_module = Py_NewRef(module);
    g_dict = PyModule_GetDict(module);
    prepare_workers();
    if (check_version() < 0) return fail(0, false);
    // Gives code run with this module's dict as globals the builtins it looks up.
    if (PyDict_SetItemString(g_dict, "__builtins__", PyEval_GetBuiltins()) < 0) return fail(0, false);
    Module m(module);
    // Failures from here on report m.line in their traceback entry.
    if (read_optimisation_level() < 0 || register_in_sys_modules(module) < 0) return fail(m.line, true);
    int rc;
    try {
        rc = g_decl->body(m);
    } catch (...) {
        // The unwinding that ends a thread must go on; only C++ exceptions become Python errors.
        if (ending_thread()) throw;
        set_error_from_exception();
        rc = -1;
    }
    if (rc < 0) return fail(m.line, true);
    // Reset so that a failure binding __test__ is not charged to the body's last line.
    m.line = 0;
    if (m.bind("__test__", PyDict_New()) < 0) return fail(m.line, true);
    return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

}  // namespace

PyObject* module_init(const ModuleDecl& decl) {
    // Only the first declaration is kept, and later calls return the same definition.
    if (!g_decl) {
        g_decl = &decl;
        g_def = {PyModuleDef_HEAD_INIT, decl.short_name, decl.doc, 0, nullptr, g_slots, nullptr, nullptr, nullptr};
    }
    return PyModuleDef_Init(&g_def);
}

Module::Module(PyObject* module) : dict_(PyModule_GetDict(module)) {}

int Module::bind(const char* name, PyObject* value) {
    // A null value means the call that made it failed and already set the error. The reference is
    // consumed even when the store fails, so bind(name, make()) needs no cleanup by the caller.
    if (!value) return -1;
    const int rc = PyDict_SetItemString(dict_, name, value);
    Py_DECREF(value);
    return rc;
}

int Module::import(const char* global, const char* name) {
    PyObject* key = PyUnicode_FromString(name);
    if (!key) return -1;
    PyObject* module = PyImport_GetModule(key);  // reuse a module that is fully loaded
    if (module == Py_None) Py_CLEAR(module);     // the import system reports a halted import
    if (module) {
        PyObject* spec = PyObject_GetAttrString(module, "__spec__");
        // A true spec._initializing marks a module still being imported, as in a circular import.
        // Such a module is imported again through the import system instead of being reused half
        // made.
        PyObject* initializing = spec && spec != Py_None ? PyObject_GetAttrString(spec, "_initializing") : nullptr;
        // An error reading the spec is dropped, and the module then counts as not busy.
        PyErr_Clear();
        const int busy = initializing ? PyObject_IsTrue(initializing) : 0;
        Py_XDECREF(initializing);
        Py_XDECREF(spec);
        // An error from the truth test counts as busy too.
        if (busy != 0) Py_CLEAR(module);
        PyErr_Clear();
    } else if (PyErr_Occurred()) {
        Py_DECREF(key);
        return -1;
    }
    if (!module) module = PyImport_ImportModuleLevelObject(key, dict_, nullptr, nullptr, 0);
    Py_DECREF(key);
    return bind(global, module);
}

int Module::from_import(const char* global, const char* module, const char* name, int level) {
    PyObject* fromlist = Py_BuildValue("[s]", name);
    PyObject* key = PyUnicode_FromString(module);
    PyObject* package = fromlist && key ? PyImport_ImportModuleLevelObject(key, dict_, nullptr, fromlist, level) : nullptr;
    Py_XDECREF(fromlist);
    Py_XDECREF(key);
    if (!package) return -1;
    PyObject* value = PyObject_GetAttrString(package, name);
    // As Python's from-import does, a name missing as an attribute is looked for as the submodule
    // "<package>.<name>" in sys.modules.
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyObject* package_name = PyObject_GetAttrString(package, "__name__");
        PyObject* full = package_name ? PyUnicode_FromFormat("%U.%s", package_name, name) : nullptr;
        value = full ? PyImport_GetModule(full) : nullptr;
        Py_XDECREF(full);
        Py_XDECREF(package_name);
        if (!value) {
            PyErr_Clear();
            PyObject* n = PyUnicode_FromString(name);
            if (n) PyErr_Format(PyExc_ImportError, "cannot import name %S", n);
            Py_XDECREF(n);
        }
    } else if (!value) {
        PyErr_Clear();
        PyObject* n = PyUnicode_FromString(name);
        if (n) PyErr_Format(PyExc_ImportError, "cannot import name %S", n);
        Py_XDECREF(n);
    }
    Py_DECREF(package);
    return bind(global, value);
}

PyObject* Module::builtin(const char* name) {
    // Looked up only in the builtins, not the module's globals; the result is a new reference.
    PyObject* value = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return nullptr;
    }
    return Py_NewRef(value);
}

int Module::def(const FunctionDecl& decl) { return bind(decl.name, make_function(decl)); }

int Module::is_main() const {
    PyObject* name = global("__name__");
    if (!name) return -1;
    int rc;
    // A __name__ that is not a str is compared with == and may raise, giving -1.
    if (PyUnicode_Check(name)) {
        rc = PyUnicode_CompareWithASCIIString(name, "__main__") == 0;
    } else {
        PyObject* main = PyUnicode_FromString("__main__");
        rc = main ? PyObject_RichCompareBool(name, main, Py_EQ) : -1;
        Py_XDECREF(main);
    }
    Py_DECREF(name);
    return rc;
}

PyObject* globals() { return g_dict; }

PyObject* global(const char* name) {
    // Module globals first, then builtins, as a name is resolved at module level; the result is a
    // new reference.
    PyObject* value = g_dict ? PyDict_GetItemString(g_dict, name) : nullptr;
    if (!value) value = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return nullptr;
    }
    return Py_NewRef(value);
}

bool assertions_enabled() { return g_assertions; }

int check_assert(bool ok) {
    // Under -O, a failed check never raises.
    if (ok || !g_assertions) return 0;
    PyErr_SetNone(PyExc_AssertionError);
    return -1;
}

// Before module_init has run, both names fall back to "ordano".
const char* module_full_name() { return g_decl ? g_decl->full_name : "ordano"; }
const char* module_source() { return g_decl ? g_decl->source : "ordano"; }

}  // namespace ordano::rt
