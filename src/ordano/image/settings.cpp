// SIFT.__init__: the settings stored on the object, with k and threshold derived from them.
#include "settings.h"

#include <utility>

#include "ordano/runtime/runtime.h"

namespace ordano::sift {

using rt::Ref;

namespace {

// numpy.pi / divisor as a float.
PyObject* pi_over(long divisor) {
    // pi is looked up on numpy at each call, and the division is Python's own true division, so
    // the value equals numpy.pi / divisor as Python computes it.
    Ref pi(rt::global_attr("numpy", "pi"));
    Ref d(PyLong_FromLong(divisor));
    // If either lookup failed, q stays null and the exception already raised is passed on.
    Ref q(pi && d ? PyNumber_TrueDivide(pi.get(), d.get()) : nullptr);
    if (!q) return nullptr;
    const double v = PyFloat_AsDouble(q.get());
    // PyFloat_AsDouble gives -1.0 on failure, but -1.0 is also an ordinary value, so only -1.0
    // together with a pending exception counts as an error. Otherwise the value is returned as a
    // new plain float.
    return v == -1.0 && PyErr_Occurred() ? nullptr : PyFloat_FromDouble(v);
}

}  // namespace

PyObject* default_angle_bin_size() { return pi_over(18); }
PyObject* default_desc_bin_size() { return pi_over(4); }

// Stores sigma, sigma_multiple, n_group and upsample first, then derives k and threshold, then
// stores the other ten settings, so any attribute setter sees this order. contrast itself is never
// stored; only threshold is derived from it. On the first failing step it returns null with the
// exception set, and the attributes set before that step stay on self.
PyObject* init_body(PyObject* const* args) {
    const rt::Args<init_params> arg(args);
    PyObject* self = arg.get<"self">();
    PyObject* contrast = arg.get<"contrast">();
    const std::pair<const char*, PyObject*> first[] = {{"sigma", arg.get<"sigma">()},
                                                       {"sigma_multiple", arg.get<"sigma_multiple">()},
                                                       {"n_group", arg.get<"n_group">()},
                                                       {"upsample", arg.get<"upsample">()}};
    const std::pair<const char*, PyObject*> rest[] = {
        {"border_width", arg.get<"border_width">()},   {"n_attempt", arg.get<"n_attempt">()},
        {"angle_bin_size", arg.get<"angle_bin_size">()}, {"eigenvalue_rate", arg.get<"eigenvalue_rate">()},
        {"scale_rate", arg.get<"scale_rate">()},       {"peak_rate", arg.get<"peak_rate">()},
        {"desc_bin_size", arg.get<"desc_bin_size">()}, {"window_size", arg.get<"window_size">()},
        {"max_value", arg.get<"max_value">()},         {"eps", arg.get<"eps">()}};
    for (const auto& [name, value] : first)
        if (PyObject_SetAttrString(self, name, value) < 0) return nullptr;
    // n_group is read back from self at each use rather than taken from the argument: a property
    // or __getattr__ of a subclass sees every read.
    Ref n_group(rt::attr(self, "n_group"));
    // With the default n_group 3, the exponent is 1.0 / 3 ≈ 0.3333 and k = 2 ** 0.3333 ≈ 1.26.
    // Py_None as the third argument of PyNumber_Power means no modulus.
    Ref one(PyFloat_FromDouble(1.0)), two(PyLong_FromLong(2));
    if (!n_group || !one || !two) return nullptr;
    Ref exponent(PyNumber_TrueDivide(one.get(), n_group.get()));
    if (!exponent) return nullptr;
    Ref k(PyNumber_Power(two.get(), exponent.get(), Py_None));
    if (!k || PyObject_SetAttrString(self, "k", k.get()) < 0) return nullptr;
    // Read again, not reused, for the same reason as the first read.
    n_group.reset(rt::attr(self, "n_group"));
    if (!n_group) return nullptr;
    // With the defaults, 0.04 / 3 gives threshold ≈ 0.01333.
    Ref threshold(PyNumber_TrueDivide(contrast, n_group.get()));
    if (!threshold || PyObject_SetAttrString(self, "threshold", threshold.get()) < 0) return nullptr;
    for (const auto& [name, value] : rest)
        if (PyObject_SetAttrString(self, name, value) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace ordano::sift
