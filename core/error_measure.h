#pragma once

#include <cstdint>

#include "storage/network.h"
#include "core/activation.h"

namespace bp {

// The mean squared difference of outputs from targets over patterns 1 to nPatterns-1, divided by
// all nPatterns*nOutputNodes: pattern 0 is left out of the sum but counted in the divisor.
inline float MeasureError(const Network& net) {
    float Error = 0;
    for (int P = 1; P < net.dims.nPatterns; ++P) {
        for (int J = 0; J < net.dims.nOutputNodes; ++J) {
            const float Temp = static_cast<float>(OutputError(net.target[P][J], net.Out2[P][J]));
            Error = MulAdd(Error, Temp, Temp);
        }
    }
    // The divisor is formed in a wider integer: a 16-bit product would wrap for large runs.
    const std::int32_t divisor = std::int32_t{net.dims.nPatterns} * net.dims.nOutputNodes;
    return static_cast<float>(static_cast<Extended>(Error) / divisor);
}

}  // namespace bp
