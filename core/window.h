#pragma once

#include <cstdint>

#include "storage/network.h"
#include "core/activation.h"

namespace bp {

// A small linear congruential generator uniform on 0 to 32767, owned by its caller so that a
// test can seed it and replay its draws.
class Rng {
public:
    explicit Rng(std::uint32_t seed) : state_(seed) {}
    int Next() {
        state_ = state_ * 1103515245u + 12345u;
        return static_cast<int>((state_ / 65536u) % 32768u);
    }

private:
    std::uint32_t state_;
};

// The window's seed from the calendar time in whole seconds, reduced to its low 16 bits.
std::uint32_t ClockSeed();

// One random window value: a multiple of A/(100q) from -A/q to 0.99 A/q.
template <class Shape>
float SeedValue(float A, int r) {
    const int k = (200 * r) / 32768;
    const int m = k - 100;
    return static_cast<float>((static_cast<Extended>(m) / 100.0f) * (static_cast<Extended>(A) / Shape::q));
}

// Fills rows 0 and 1 of the window: A at position 0, random values behind it.
template <class Shape>
void SeedWindow(Network& net, float A, Rng& rng) {
    MATRIX act = net.Activaciones;
    for (int i = 0; i < net.dims.nInputNodes; ++i) {
        act[0][i] = SeedValue<Shape>(A, rng.Next());
        act[1][i] = Shape::kSecondSeedRowDrawn ? SeedValue<Shape>(A, rng.Next()) : act[0][i];
    }
    act[0][0] = A;
    act[1][0] = A;
}

// Row `to` becomes row `from` moved one place into the past, with `newest` at the front. Copying
// from the oldest position down keeps it right when both rows are the same row.
inline void ShiftRow(VECTOR to, const float* from, int nInputNodes, float newest) {
    for (int i = nInputNodes - 1; i >= 1; --i) to[i] = from[i - 1];
    to[0] = newest;
}

// After pattern P: the window of pattern P+1.
inline void ShiftWindow(Network& net, int P) {
    ShiftRow(net.Activaciones[P + 1], net.Activaciones[P], net.dims.nInputNodes, net.Out2[P][0]);
}

// After an epoch: row 1 of the next epoch is the window left after the last pattern, with A in front.
inline void WrapWindow(Network& net, float A) {
    ShiftRow(net.Activaciones[1], net.Activaciones[net.dims.nPatterns], net.dims.nInputNodes, A);
}

}  // namespace bp
