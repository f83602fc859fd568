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

using rt::Kind;

const rt::FunctionDecl is_extreme_decl{
    "is_extreme", "is_extreme", {{"image"}, {"ref_image"}, {"radius", Kind::ExactInt}},
    {{"image", "numpy.ndarray"}, {"ref_image", "numpy.ndarray"}, {"radius", "int"}, {"return", "numpy.ndarray"}},
    nullptr, __LINE__, is_extreme_body};

const rt::FunctionDecl init_decl{
    "__init__", "SIFT.__init__",
    {{"self"}, {"sigma", Kind::Float}, {"sigma_multiple", Kind::Float}, {"n_group", Kind::ExactInt}, {"upsample"},
     {"contrast", Kind::Float}, {"border_width", Kind::ExactInt}, {"n_attempt", Kind::ExactInt},
     {"angle_bin_size", Kind::Float}, {"eigenvalue_rate", Kind::Float}, {"scale_rate", Kind::Float},
     {"peak_rate", Kind::Float}, {"desc_bin_size", Kind::Float}, {"window_size", Kind::ExactInt}, {"max_value"},
     {"eps", Kind::Float}},
    {{"sigma", "float"}, {"sigma_multiple", "float"}, {"n_group", "int"}, {"upsample", "bool"},
     {"contrast", "float"}, {"border_width", "int"}, {"n_attempt", "int"}, {"angle_bin_size", "float"},
     {"eigenvalue_rate", "float"}, {"scale_rate", "float"}, {"peak_rate", "float"}, {"desc_bin_size", "float"},
     {"window_size", "int"}, {"eps", "float"}},
    "\n        \n        ", __LINE__, init_body};

const rt::FunctionDecl detect_decl{
    "detect", "SIFT.detect", {{"self"}, {"image"}, {"return_desc"}},
    {{"image", "numpy.ndarray"}, {"return_desc", "bool"}}, nullptr, __LINE__, detect_body};

const rt::FunctionDecl extreme_decl{
    "extreme", "SIFT.extreme", {{"self"}, {"layer_index", Kind::ExactInt}}, {{"layer_index", "int"}}, nullptr,
    __LINE__, extreme_body};

const rt::FunctionDecl keypoint_decl{
    "keypoint", "SIFT.keypoint", {{"self"}, {"layer_index", Kind::ExactInt}, {"extreme_index"}},
    {{"layer_index", "int"}}, nullptr, __LINE__, keypoint_body};

const rt::FunctionDecl desc_decl{
    "desc", "SIFT.desc", {{"self"}, {"keypoints", Kind::ExactList}}, {{"keypoints", "list"}}, nullptr, __LINE__,
    desc_body};

// numpy.pi / divisor, evaluated once at load.
PyObject* pi_over(long divisor) {
    Ref pi(global_attr("numpy", "pi"));
    Ref d(PyLong_FromLong(divisor));
    Ref q(pi && d ? PyNumber_TrueDivide(pi.get(), d.get()) : nullptr);
    if (!q) return nullptr;
    const double v = PyFloat_AsDouble(q.get());
    return v == -1.0 && PyErr_Occurred() ? nullptr : PyFloat_FromDouble(v);
}

PyObject* init_defaults() {
    Ref angle_bin_size(pi_over(18));
    Ref desc_bin_size(angle_bin_size ? pi_over(4) : nullptr);
    if (!desc_bin_size) return nullptr;
    return Py_BuildValue("(ddiOdiiOdddOidd)", 1.6, 3.0, 3, Py_True, 0.04, 5, 5, angle_bin_size.get(), 10.0, 1.5, 0.8,
                         desc_bin_size.get(), 4, 0.2, 1e-07);
}

int body(rt::Module& m) {
    m.line = __LINE__;
    static const char* const used[] = {"print", "zip", "round", "AssertionError", "range", "min", "enumerate",
                                       "sorted", "sum"};
    for (const char* name : used) {
        PyObject* value = m.builtin(name);
        if (!value) return -1;
        PyObject** slot = std::string_view(name) == "min"     ? &builtin_min
                          : std::string_view(name) == "round" ? &builtin_round
                          : std::string_view(name) == "range" ? &builtin_range
                                                              : nullptr;
        if (slot) Py_XSETREF(*slot, value);
        else Py_DECREF(value);
    }
    m.line = __LINE__;
    if (m.import("numpy", "numpy") < 0 || rt::import_numpy() < 0) return -1;
    m.line = __LINE__;
    if (m.from_import("ndimage", "scipy", "ndimage") < 0 || remember_libraries() < 0) return -1;
    m.line = __LINE__;
    if (m.import("itertools", "itertools") < 0) return -1;
    m.line = __LINE__;
    Ref extreme_defaults(Py_BuildValue("(Oi)", Py_None, 1));
    if (!extreme_defaults || m.def(is_extreme_decl, extreme_defaults.get()) < 0) return -1;
    Py_XSETREF(own_is_extreme, Py_XNewRef(PyDict_GetItemString(m.dict(), "is_extreme")));
    m.line = __LINE__;
    Ref defaults(init_defaults());
    if (!defaults) return -1;
    Ref detect_defaults(Py_BuildValue("(O)", Py_True));
    if (!detect_defaults) return -1;
    Ref empty(PyTuple_New(0));
    if (!empty) return -1;
    PyObject* cls = rt::make_class("SIFT", empty.get(),
                                   {{"__init__", rt::make_function(init_decl, defaults.get())},
                                    {"detect", rt::make_function(detect_decl, detect_defaults.get())},
                                    {"extreme", rt::make_function(extreme_decl, nullptr)},
                                    {"keypoint", rt::make_function(keypoint_decl, nullptr)},
                                    {"desc", rt::make_function(desc_decl, nullptr)}});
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
