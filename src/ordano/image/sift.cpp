// ordano.image.sift: SIFT keypoints of grey images. The module body, its function objects and the
// settings object; the methods live beside it: candidates (is_extreme, SIFT.extreme), keypoint,
// descriptor and detection (the driver and its pyramid).
#include <string_view>

#include "candidates.h"
#include "demonstration.h"
#include "descriptor.h"
#include "detection.h"
#include "keypoint.h"
#include "method_glue.h"
#include "ordano/runtime/numpy.h"
#include "pyramid.h"

namespace ordano::sift {
namespace {

using rt::Ref;

// ---------------------------------------------------------------------------------------------
// SIFT.__init__

PyObject* init_body(PyObject* const* a) {
    PyObject* self = a[0];
    if (PyObject_SetAttrString(self, "sigma", a[1]) < 0 || PyObject_SetAttrString(self, "sigma_multiple", a[2]) < 0 ||
        PyObject_SetAttrString(self, "n_group", a[3]) < 0 || PyObject_SetAttrString(self, "upsample", a[4]) < 0)
        return nullptr;
    // n_group is read back from self at each use rather than taken from the argument: a property
    // or __getattr__ of a subclass sees every read.
    Ref n_group(attr(self, "n_group"));
    Ref one(PyFloat_FromDouble(1.0)), two(PyLong_FromLong(2));
    if (!n_group || !one || !two) return nullptr;
    Ref exponent(PyNumber_TrueDivide(one.get(), n_group.get()));
    if (!exponent) return nullptr;
    Ref k(PyNumber_Power(two.get(), exponent.get(), Py_None));
    if (!k || PyObject_SetAttrString(self, "k", k.get()) < 0) return nullptr;
    n_group.reset(attr(self, "n_group"));
    if (!n_group) return nullptr;
    Ref threshold(PyNumber_TrueDivide(a[5], n_group.get()));
    if (!threshold || PyObject_SetAttrString(self, "threshold", threshold.get()) < 0) return nullptr;
    static const std::pair<const char*, int> rest[] = {
        {"border_width", 6}, {"n_attempt", 7}, {"angle_bin_size", 8}, {"eigenvalue_rate", 9},
        {"scale_rate", 10}, {"peak_rate", 11}, {"desc_bin_size", 12}, {"window_size", 13},
        {"max_value", 14}, {"eps", 15}};
    for (const auto& [name, i] : rest)
        if (PyObject_SetAttrString(self, name, a[i]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// Function objects and the module body

// numpy.pi / divisor as a float, evaluated once at load.
PyObject* pi_over(long divisor) {
    Ref pi(rt::global_attr("numpy", "pi"));
    Ref d(PyLong_FromLong(divisor));
    Ref q(pi && d ? PyNumber_TrueDivide(pi.get(), d.get()) : nullptr);
    if (!q) return nullptr;
    const double v = PyFloat_AsDouble(q.get());
    return v == -1.0 && PyErr_Occurred() ? nullptr : PyFloat_FromDouble(v);
}
PyObject* default_angle_bin_size() { return pi_over(18); }
PyObject* default_desc_bin_size() { return pi_over(4); }

using rt::Kind;

const rt::FunctionDecl is_extreme_decl{
    .name = "is_extreme",
    .params = {{.name = "image", .annotation = "numpy.ndarray"},
               {.name = "ref_image", .annotation = "numpy.ndarray", .value = rt::none},
               {.name = "radius", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(1)}},
    .returns = "numpy.ndarray",
    .line = __LINE__,
    .body = is_extreme_body};

const rt::FunctionDecl init_decl{
    .name = "__init__",
    .qualname = "SIFT.__init__",
    .params = {{.name = "self"},
               {.name = "sigma", .kind = Kind::Float, .annotation = "float", .value = rt::real(1.6)},
               {.name = "sigma_multiple", .kind = Kind::Float, .annotation = "float", .value = rt::real(3.0)},
               {.name = "n_group", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(3)},
               {.name = "upsample", .annotation = "bool", .value = rt::boolean(true)},
               {.name = "contrast", .kind = Kind::Float, .annotation = "float", .value = rt::real(0.04)},
               {.name = "border_width", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(5)},
               {.name = "n_attempt", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(5)},
               {.name = "angle_bin_size", .kind = Kind::Float, .annotation = "float",
                .value = rt::made(default_angle_bin_size)},
               {.name = "eigenvalue_rate", .kind = Kind::Float, .annotation = "float", .value = rt::real(10.0)},
               {.name = "scale_rate", .kind = Kind::Float, .annotation = "float", .value = rt::real(1.5)},
               {.name = "peak_rate", .kind = Kind::Float, .annotation = "float", .value = rt::real(0.8)},
               {.name = "desc_bin_size", .kind = Kind::Float, .annotation = "float",
                .value = rt::made(default_desc_bin_size)},
               {.name = "window_size", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(4)},
               {.name = "max_value", .value = rt::real(0.2)},
               {.name = "eps", .kind = Kind::Float, .annotation = "float", .value = rt::real(1e-07)}},
    .doc = "\n        \n        ",
    .line = __LINE__,
    .body = init_body};

const rt::FunctionDecl detect_decl{
    .name = "detect",
    .qualname = "SIFT.detect",
    .params = {{.name = "self"},
               {.name = "image", .annotation = "numpy.ndarray"},
               {.name = "return_desc", .annotation = "bool", .value = rt::boolean(true)}},
    .line = __LINE__,
    .body = detect_body};

const rt::FunctionDecl extreme_decl{
    .name = "extreme",
    .qualname = "SIFT.extreme",
    .params = {{.name = "self"}, {.name = "layer_index", .kind = Kind::ExactInt, .annotation = "int"}},
    .line = __LINE__,
    .body = extreme_body};

const rt::FunctionDecl keypoint_decl{
    .name = "keypoint",
    .qualname = "SIFT.keypoint",
    .params = {{.name = "self"},
               {.name = "layer_index", .kind = Kind::ExactInt, .annotation = "int"},
               {.name = "extreme_index"}},
    .line = __LINE__,
    .body = keypoint_body};

const rt::FunctionDecl desc_decl{
    .name = "desc",
    .qualname = "SIFT.desc",
    .params = {{.name = "self"}, {.name = "keypoints", .kind = Kind::ExactList, .annotation = "list"}},
    .line = __LINE__,
    .body = desc_body};

int body(rt::Module& m) {
    m.line = __LINE__;
    // Every builtin the module uses is looked up now, so that a missing one fails the import with
    // NameError; only min, round and range are kept.
    static const char* const used[] = {"print", "zip", "round", "AssertionError", "range", "min", "enumerate",
                                       "sorted", "sum"};
    for (const char* name : used) {
        Ref value(m.builtin(name));
        if (!value) return -1;
        PyObject** slot = std::string_view(name) == "min"     ? &state.builtin_min
                          : std::string_view(name) == "round" ? &state.builtin_round
                          : std::string_view(name) == "range" ? &state.builtin_range
                                                              : nullptr;
        if (slot) Py_XSETREF(*slot, value.release());
    }
    m.line = __LINE__;
    if (m.import("numpy", "numpy") < 0 || rt::import_numpy() < 0) return -1;
    m.line = __LINE__;
    if (m.from_import("ndimage", "scipy", "ndimage") < 0 || remember_libraries() < 0) return -1;
    m.line = __LINE__;
    if (m.import("itertools", "itertools") < 0) return -1;
    m.line = __LINE__;
    if (m.def(is_extreme_decl) < 0) return -1;
    Py_XSETREF(state.own_is_extreme, Py_XNewRef(PyDict_GetItemString(m.dict(), "is_extreme")));
    m.line = __LINE__;
    // Made first, alone: its defaults read the module's numpy.
    Ref init(rt::make_function(init_decl));
    if (!init) return -1;
    Ref empty(PyTuple_New(0));
    if (!empty) return -1;
    PyObject* cls = rt::make_class("SIFT", empty.get(),
                                   {{"__init__", init.release()},
                                    {"detect", rt::make_function(detect_decl)},
                                    {"extreme", rt::make_function(extreme_decl)},
                                    {"keypoint", rt::make_function(keypoint_decl)},
                                    {"desc", rt::make_function(desc_decl)}});
    if (m.bind("SIFT", cls) < 0) return -1;
    m.line = __LINE__;
    const int main = m.is_main();
    if (main < 0) return -1;
    return main ? run_demonstration(m) : 0;
}

const rt::ModuleDecl module_decl{"sift", "ordano.image.sift", "image/sift",
                                 "SIFT keypoints and descriptors of grey images.", body};

}  // namespace
}  // namespace ordano::sift

PyMODINIT_FUNC PyInit_sift() { return ordano::rt::module_init(ordano::sift::module_decl); }
