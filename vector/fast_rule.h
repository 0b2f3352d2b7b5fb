#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "vector/fast_kernels.h"

// When an accumulation step done in double gives the extended-precision result, and the
// one-lane form of the vector kernels' step.
//
// Write x = Sum + a*b exactly (the product of two floats is exact in double), s for x rounded
// to double, and the reference's result for x rounded to 64 bits and then to float. Floats and
// the points halfway between adjacent floats all lie on the double grid, and the 64-bit grid is
// finer still: x cannot round to a halfway point at 64 bits without rounding to it at 53, and
// by monotonicity s and the 64-bit value then lie between the same two halfway points, so they
// round to the same float. Only a halfway s needs more. Its error e = x - s is exact by TwoSum;
// the 64-bit rounding gives the halfway point itself when |e| is at most half a 64-bit unit (a
// tie there goes to the halfway point, whose 64-bit significand is even), which then ties to
// the even float; otherwise it gives a value on the side of e, which rounds to the neighbouring
// float there. s + 2^11 e rounded to double makes the same choice at 53 bits, moving at most
// 2^10 double units: far less than half a float unit.
//
// The worked tie of tests/fast_engine_test.cpp (StepRuleTest.HalfwaySumsFollowTheSixtyFourBitRounding)
// shows both sides of that: a sum missed by more than half a 64-bit unit, by exactly half, and by
// less.
//
// All of that holds on the float grid of the normal range. Every partial sum of a chain is a
// multiple of the finest grid among its start value and its products (a float has 24
// significant bits, a product of two 48; a sum of multiples of several grids is a multiple of
// the finest), so it is 0 or at least 2^-126 in magnitude once that finest grid is no finer than
// 2^-126; and it stays below 2^127 when the products stay below 2^111, for at most kMaxTerms
// (16,383) terms, the block rule's bound on every chain, from a start below 2^126.
// Infinities and NaNs never pass these bounds, so they always go the reference's way.
namespace bp::fast {

inline void Widen(ExponentRange& range, float x) {
    const std::uint32_t magnitude = std::bit_cast<std::uint32_t>(x) & 0x7FFFFFFFu;
    if (magnitude == 0) return;
    const int e = static_cast<int>(magnitude >> 23);
    range.lo = std::min(range.lo, std::max(e, 1));
    range.hi = std::max(range.hi, e);
}

// range widened by every exponent of r.
inline void Widen(ExponentRange& range, ExponentRange r) {
    range.lo = std::min(range.lo, r.lo);
    range.hi = std::max(range.hi, r.hi);
}

// Biased exponents: a float's unit in the last place is 2^(max(e,1) - 150), so the product of
// two has a grid of 2^(lo_a + lo_b - 300), at least 2^-126 from lo_a + lo_b = 174 on; a product
// stays below 2^(hi_a + hi_b - 252), below 2^111 up to hi_a + hi_b = 363.
// Zeros alone are safe, unless the other side holds an infinity or a NaN (0 * inf is a NaN).
inline bool ProductsSafe(ExponentRange a, ExponentRange b) {
    if (a.hi > 254 || b.hi > 254) return false;
    if (a.Empty() || b.Empty()) return true;
    return a.lo + b.lo >= 174 && a.hi + b.hi <= 363;
}

// A chain's start value: a grid of at least 2^-126 and a magnitude below 2^126.
inline bool StartSafe(ExponentRange s) { return s.Empty() || (s.lo >= 24 && s.hi <= 252); }

// The range of the constant 1 that a bias sum multiplies by.
inline constexpr ExponentRange kUnitRange{127, 127};

// acc holds a float value; within the bounds above the result is the reference's
// MulAdd(float(acc), a, b), widened to double.
inline double OneLaneStep(double acc, float a, float b) {
    const double p = static_cast<double>(a) * static_cast<double>(b);
    const double s = acc + p;
    const std::uint64_t r = std::bit_cast<std::uint64_t>(s) + kHalfUlp;
    if ((r & kBelowUlp) != 0) [[likely]]
        return std::bit_cast<double>(r & ~kBelowUlp);
    const double bv = s - acc;
    const double e = (acc - (s - bv)) + (p - bv);
    return static_cast<float>(s + kTieNudge * e);
}

}  // namespace bp::fast
