// The warnings and errors of a fit, in their wording: NumPy's floating-point RuntimeWarnings,
// LinAlgError for a singular system and RankWarning for coefficients the data do not determine.
#pragma once
#include <cfenv>
#include <string>

#include "least_squares.h"

namespace ordano::linear {

// The RuntimeWarnings NumPy's element-wise operations give for the floating-point exceptions
// raised since the flags were last cleared.
struct FloatingWarnings {
    bool divide_by_zero = false, invalid_divide = false, invalid_sqrt = false;

    void collect_divide() {
        divide_by_zero |= std::fetestexcept(FE_DIVBYZERO) != 0;
        invalid_divide |= std::fetestexcept(FE_INVALID) != 0;
        std::feclearexcept(FE_ALL_EXCEPT);
    }
    void collect_sqrt() {
        invalid_sqrt |= std::fetestexcept(FE_INVALID) != 0;
        std::feclearexcept(FE_ALL_EXCEPT);
    }
    int emit() const {
        if (divide_by_zero && PyErr_WarnEx(PyExc_RuntimeWarning, "divide by zero encountered in divide", 1) < 0)
            return -1;
        if (invalid_divide && PyErr_WarnEx(PyExc_RuntimeWarning, "invalid value encountered in divide", 1) < 0)
            return -1;
        if (invalid_sqrt && PyErr_WarnEx(PyExc_RuntimeWarning, "invalid value encountered in sqrt", 1) < 0)
            return -1;
        return 0;
    }
};

// Raises numpy.linalg.LinAlgError "Singular matrix"; returns -1.
int raise_singular();

// Why `undetermined`'s first model is so, and what to do about it, for the warning's message.
std::string undetermined_reason(const Undetermined& undetermined, const FitShape& shape, double eps);
std::string undetermined_advice(double eps);

// Issues numpy.exceptions.RankWarning; -1 with an exception set (a filter may make it an error).
int rank_warning(const std::string& message);

}  // namespace ordano::linear
