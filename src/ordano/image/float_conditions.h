// The floating-point conditions NumPy's float32 arithmetic raises, told from the operands.
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>

#include "ordano/runtime/float_errors.h"

namespace ordano::sift {

// A NaN whose quiet bit is clear: any arithmetic on it raises the invalid-operation flag.
inline bool signaling(float x) {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    return (bits & 0x7f800000u) == 0x7f800000u && (bits & 0x003fffffu) != 0 && (bits & 0x00400000u) == 0;
}

// The rt::FloatError bits of a − b in float32: invalid for inf − inf of one sign (or a signaling
// NaN), overflow for finite operands whose difference is not.
inline int subtraction_errors(float a, float b) {
    if ((std::isinf(a) && a == b) || signaling(a) || signaling(b)) return rt::kInvalid;
    return std::isfinite(a) && std::isfinite(b) && !std::isfinite(a - b) ? rt::kOverflow : 0;
}

}  // namespace ordano::sift
