#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

namespace bp {

// How a trained run's outputs went wrong, if they did: pinned at one of the activation's limits
// (its sums grew so large that the curve is flat there and the error terms vanish), or one value
// throughout.
enum class Saturation { kNone, kAllEqual, kAtUpper, kAtLower };

// Inputs: the first output of every pattern of a run; the amplitude A (the upper limit) and the
// activation's lower limit (-A/4 or -A). Output: kAllEqual when at least two outputs are all one
// value; kAtUpper or kAtLower when nine in ten of them lie within a hundredth of the range of
// that limit; else kNone.
inline Saturation SaturationOf(std::span<const double> outputs, double A, double lower) {
    if (outputs.size() < 2) return Saturation::kNone;
    const auto [lo, hi] = std::minmax_element(outputs.begin(), outputs.end());
    if (*lo == *hi) return Saturation::kAllEqual;
    const double near = std::fabs(A - lower) / 100;
    std::size_t atUpper = 0, atLower = 0;
    for (const double o : outputs) {
        atUpper += std::fabs(o - A) <= near;
        atLower += std::fabs(o - lower) <= near;
    }
    if (atUpper * 10 >= outputs.size() * 9) return Saturation::kAtUpper;
    if (atLower * 10 >= outputs.size() * 9) return Saturation::kAtLower;
    return Saturation::kNone;
}

}  // namespace bp
