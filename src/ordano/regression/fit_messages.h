// The errors and warnings of a fit, in their wording: LinAlgError for a singular system and
// RankWarning for coefficients the data do not determine.
#pragma once
#include <string>

#include "least_squares.h"

namespace ordano::linear {

// Raises numpy.linalg.LinAlgError "Singular matrix"; returns -1.
int raise_singular();

// Why `undetermined`'s first model is so, and what to do about it, for the warning's message.
std::string undetermined_reason(const Undetermined& undetermined, const FitShape& shape, double eps);
std::string undetermined_advice(double eps);

// Issues numpy.exceptions.RankWarning; -1 with an exception set (a filter may make it an error).
int rank_warning(const std::string& message);

}  // namespace ordano::linear
