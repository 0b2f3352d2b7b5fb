#pragma once

namespace bp::fast {

// One amplitude's curve, f(s) = G/(1 + e^-s) - b, and the error term's factor k = 1/G rounded to
// double, as the vector engine's activations and error terms take it (fast_activation.h). All
// finite, A nonzero.
struct Curve {
    double G, b, A, k;
};

}  // namespace bp::fast
