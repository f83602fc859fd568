// ordano.image.sift: SIFT keypoints of grey images. The module body and its function objects; the
// bodies live beside it: settings (SIFT.__init__), candidates (is_extreme, SIFT.extreme), keypoint,
// descriptor and detection (the driver and its pyramid).
#include <string_view>

#include "candidates.h"
#include "demonstration.h"
#include "descriptor.h"
#include "detection.h"
#include "keypoint.h"
#include "ordano/runtime/dispatch.h"
#include "ordano/runtime/numpy.h"
#include "ordano/runtime/runtime.h"
#include "pyramid.h"
#include "pyramid_memory.h"
#include "settings.h"
#include "state.h"

namespace ordano::sift {
namespace {

using rt::Ref;

// A module-level function, so it has no qualname, unlike the SIFT methods below.
const rt::FunctionDecl is_extreme_decl{
    .name = "is_extreme",
    .params = rt::param_list(is_extreme_params),
    .returns = "numpy.ndarray",
    .line = __LINE__,
    .body = is_extreme_body};

// Takes no parameters and returns the pair described in its doc.
const rt::FunctionDecl pyramid_cache_decl{
    .name = "_pyramid_cache",
    .params = {},
    .returns = "tuple[int, int]",
    .doc = "(bytes kept, bytes the cache may keep now): the pyramid memory kept warm between detect calls.",
    .line = __LINE__,
    .body = pyramid_cache_body};

// The docstring is only a newline and spaces.
const rt::FunctionDecl init_decl{
    .name = "__init__",
    .qualname = "SIFT.__init__",
    .params = rt::param_list(init_params),
    .doc = "\n        \n        ",
    .line = __LINE__,
    .body = init_body};

// detect, extreme, keypoint and desc set takes_turns; __init__ and the module-level functions
// leave it unset.
const rt::FunctionDecl detect_decl{
    .name = "detect",
    .qualname = "SIFT.detect",
    .params = rt::param_list(detect_params),
    .line = __LINE__,
    .body = detect_body,
    .takes_turns = true};

const rt::FunctionDecl extreme_decl{
    .name = "extreme",
    .qualname = "SIFT.extreme",
    .params = rt::param_list(extreme_params),
    .line = __LINE__,
    .body = extreme_body,
    .takes_turns = true};

const rt::FunctionDecl keypoint_decl{
    .name = "keypoint",
    .qualname = "SIFT.keypoint",
    .params = rt::param_list(keypoint_params),
    .line = __LINE__,
    .body = keypoint_body,
    .takes_turns = true};

const rt::FunctionDecl desc_decl{
    .name = "desc",
    .qualname = "SIFT.desc",
    .params = rt::param_list(desc_params),
    .line = __LINE__,
    .body = desc_body,
    .takes_turns = true};

// Runs the module body in order: builtins, numpy and the NumPy C API, scipy.ndimage, itertools,
// is_extreme, the SIFT class, _kernel_isa and _pyramid_cache. Before each step, m.line is set to
// that step's source line. The body returns -1 at the first failure, and 0 or the result of the
// demonstration otherwise.
int body(rt::Module& m) {
    m.line = __LINE__;
    // Every builtin the module uses is looked up now, so that a missing one fails the import with
    // NameError; only min, round and range are kept.
    constexpr const char* used[] = {"print", "zip", "round", "AssertionError", "range", "min", "enumerate",
                                       "sorted", "sum"};
    for (const char* name : used) {
        Ref value(m.builtin(name));
        if (!value) return -1;
        // Only three names get a slot in state. The other looked-up values are dropped at the end
        // of the iteration, once their presence has been checked.
        PyObject** slot = std::string_view(name) == "min"     ? &state.builtin_min
                          : std::string_view(name) == "round" ? &state.builtin_round
                          : std::string_view(name) == "range" ? &state.builtin_range
                                                              : nullptr;
        // Py_XSETREF releases any reference a slot already held and takes ownership of the new
        // one.
        if (slot) Py_XSETREF(*slot, value.release());
    }
    m.line = __LINE__;
    // rt::import_numpy runs only after numpy is bound in the module, and pyramid memory is
    // prepared only after both.
    if (m.import("numpy", "numpy") < 0 || rt::import_numpy() < 0 || prepare_pyramid_memory() < 0) return -1;
    m.line = __LINE__;
    // remember_libraries runs only once ndimage is bound.
    if (m.from_import("ndimage", "scipy", "ndimage") < 0 || remember_libraries() < 0) return -1;
    m.line = __LINE__;
    if (m.import("itertools", "itertools") < 0) return -1;
    m.line = __LINE__;
    if (m.def(is_extreme_decl) < 0) return -1;
    // PyDict_GetItemString returns a borrowed reference, so Py_XNewRef takes one of state's own.
    // The slot is null if the name is absent.
    Py_XSETREF(state.own_is_extreme, Py_XNewRef(PyDict_GetItemString(m.dict(), "is_extreme")));
    m.line = __LINE__;
    // Made first, alone: its defaults read the module's numpy.
    Ref init(rt::make_function(init_decl));
    if (!init) return -1;
    // The empty tuple gives SIFT no explicit bases.
    Ref empty(PyTuple_New(0));
    if (!empty) return -1;
    // init.release() hands the reference to make_class, and the other four function objects are
    // passed without being held in a Ref.
    PyObject* cls = rt::make_class("SIFT", empty.get(),
                                   {{"__init__", init.release()},
                                    {"detect", rt::make_function(detect_decl)},
                                    {"extreme", rt::make_function(extreme_decl)},
                                    {"keypoint", rt::make_function(keypoint_decl)},
                                    {"desc", rt::make_function(desc_decl)}});
    if (m.bind("SIFT", cls) < 0) return -1;
    m.line = __LINE__;
    // _kernel_isa is the name of the instruction set that rt::isa() picks at run time.
    if (m.bind("_kernel_isa", PyUnicode_FromString(rt::isa_name(rt::isa()))) < 0) return -1;
    m.line = __LINE__;
    if (m.def(pyramid_cache_decl) < 0) return -1;
    m.line = __LINE__;
    // is_main is negative on error and nonzero when the module runs as __main__. Only then does
    // the demonstration run, after every binding above is made.
    const int main = m.is_main();
    if (main < 0) return -1;
    return main ? run_demonstration(m) : 0;
}

const rt::ModuleDecl module_decl{"sift", "ordano.image.sift", "image/sift",
                                 "SIFT keypoints and descriptors of grey images.", body};

}  // namespace
}  // namespace ordano::sift

// The CPython entry point: module_init builds the module from module_decl, whose body is the
// function above.
PyMODINIT_FUNC PyInit_sift() { return ordano::rt::module_init(ordano::sift::module_decl); }
