// The warnings and errors of a fit: LinAlgError, and RankWarning with its wording.
#include "fit_messages.h"

#include <cstdio>

namespace ordano::linear {

using rt::Ref;

// Each lookup runs only when the one before it succeeded; -1 comes back either way, and the
// message is set only when LinAlgError was found.
int raise_singular() {
    Ref numpy(rt::global("numpy"));
    Ref linalg(numpy ? PyObject_GetAttrString(numpy.get(), "linalg") : nullptr);
    Ref error(linalg ? PyObject_GetAttrString(linalg.get(), "LinAlgError") : nullptr);
    if (error) PyErr_SetString(error.get(), "Singular matrix");
    return -1;
}

std::string undetermined_reason(const Undetermined& undetermined, const FitShape& shape, double eps) {
    // Only an unridged fit (eps exactly 0) with n < p gets the count wording; otherwise the
    // condition is printed with "%.2g", so 4.5e15 reads as 4.5e+15.
    if (eps == 0.0 && shape.n < shape.p) return "there are fewer observations than coefficients";
    char condition[32];
    std::snprintf(condition, sizeof condition, "%.2g", undetermined.condition);
    return std::string("its columns are linearly dependent to working precision (scaled condition number ") +
           condition + ")";
}

std::string undetermined_advice(double eps) {
    return eps > 0.0 ? "Remove the dependent columns or fit with a larger eps."
                     : "Remove the dependent columns or fit with eps > 0, a ridge term that determines them.";
}

int rank_warning(const std::string& message) {
    Ref category(rt::global_attr("numpy", "exceptions"));
    Ref rank(category ? PyObject_GetAttrString(category.get(), "RankWarning") : nullptr);
    // PyErr_WarnEx gives -1 when a filter turns the warning into an error, and a failed lookup of
    // RankWarning gives -1 too.
    return rank ? PyErr_WarnEx(rank.get(), message.c_str(), 1) : -1;
}
}  // namespace ordano::linear
