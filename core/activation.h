#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace bp {

// Every formula is carried in extended precision and rounded to a 32-bit float only where a value
// is stored; the exponential is the C library's, on a double argument.
using Extended = long double;

// One multiply-add step of an accumulator: the product of two floats and its sum are formed in
// extended precision, and the running sum is rounded to float before the next term.
inline float MulAdd(float Sum, float a, float b) {
    return static_cast<float>(static_cast<Extended>(Sum) + static_cast<Extended>(a) * static_cast<Extended>(b));
}

// Of two quiet NaNs, the one the 80-bit unit keeps: the larger significand, the positive one of
// two alike. (Networks hold no signalling NaNs: files are text, and arithmetic makes quiet ones.)
inline float LargerNaN(float a, float b) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(a), y = std::bit_cast<std::uint32_t>(b);
    const std::uint32_t mx = x & 0x007FFFFFu, my = y & 0x007FFFFFu;
    return std::bit_cast<float>(mx != my ? (mx > my ? x : y) : (x < y ? x : y));
}

// The sum of two floats is rounded once in extended precision, so compilers form it as a float
// addition, which keeps the first of two NaNs, and they swap its operands freely: the NaN is
// chosen here, as for every other sum, the 80-bit unit's way.
inline float Add(float Sum, float term) {
    if (std::isnan(Sum) && std::isnan(term)) [[unlikely]]
        return LargerNaN(Sum, term);
    return static_cast<float>(static_cast<Extended>(Sum) + static_cast<Extended>(term));
}

// Offset shape: outputs from -A/4 up to A.
struct OffsetShape {
    static constexpr float q = 4.0f;  // the shape constant, also the window's seed scale
    static constexpr bool kSecondSeedRowDrawn = false;  // the second seeded row copies the first

    static float f(float A, float s) {
        const Extended a = A;
        const Extended G = a + a / q;
        const Extended E = std::exp(-static_cast<double>(s));
        return static_cast<float>(G / (1 + E) - a / q);
    }
    // The slope through the stored output o, times the unit's error e.
    static float d(float A, float o, Extended e) {
        const Extended a = A;
        const Extended k = 1 / (a + a / q);
        return static_cast<float>(((k * e) * (o + a / q)) * (a - o));
    }
};

// Symmetric shape: outputs from -A up to A, A*tanh(s/2).
struct SymmetricShape {
    static constexpr float q = 2.0f;
    static constexpr bool kSecondSeedRowDrawn = true;  // the second seeded row is drawn on its own

    static float f(float A, float s) {
        const Extended a = A;
        const Extended G = a * q;
        const Extended E = std::exp(-static_cast<double>(s));
        return static_cast<float>(G / (1 + E) - a);
    }
    static float d(float A, float o, Extended e) {
        const Extended a = A;
        const Extended k = 1 / (a * q);
        return static_cast<float>(((e * (o + a)) * (a - o)) * k);
    }
};

// The output unit's error, target minus output, enters its error term unrounded.
inline Extended OutputError(float target, float o) {
    return static_cast<Extended>(target) - static_cast<Extended>(o);
}

}  // namespace bp
