#pragma once

#include <cstdint>

#include "vector/curve.h"

// The vector engine's activations and error terms, four units to a vector in double lanes, and
// when their float bits are the extended-precision formula's. Compiled for AVX2 and FMA in a unit
// of its own, like fast_kernels.cpp; call only when FastEngineSupported() holds.
//
// The reference rounds once to float a value r that it carries in 64-bit arithmetic. Here a double
// y approximates the same real quantity, and B bounds |y - r|. If both ends of [y - B, y + B]
// convert to the same float bits, every real between them, r included, rounds to that float, since
// rounding is monotone: it is the unit's result. Otherwise the unit is flagged and the caller takes
// the reference formula, the C library's exponential included. A zero of either sign counts as a
// float of its own, so an interval around 0 is flagged; so is a NaN y.
//
// Write u = 2^-53 and v = 2^-64 for the unit roundoffs of double and of the 64-bit format.
//
// Error term. Either shape's d is a product of the unit's error e (for an output unit target - o,
// which the reference rounds to 64 bits), k = 1/G, o + b and A - o, in some order. Each operation
// rounds its exact result once, and products, and sums of two exact operands, only add relative
// errors: seven roundings on each side, so |y - X| <= 7.01u|X| and |r - X| <= 7.01v|X| for the
// real value X. For finite floats and a finite nonzero A no intermediate leaves [2^-580, 2^540]
// in either format, so an exact zero comes only from a zero factor, alike on both sides, with the
// sign of the product of the signs. B = 2^-48 y is four times the bound, room enough for the
// rounding of the interval's ends.
//
// Activation. f = G/D - b with D = 1 + E, E = e^-s. The reference's E comes from the C library,
// assumed within two units in the last place: relative error at most 4u; with the rounding of
// 1 + E its D lies within (4u + v)D of 1 + e^-s. Ours forms D = (1 + 2^K) + t with t = 2^K(e^r - 1)
// (below), within 2^-43 D: t's error is under 8.9e-14 E, the two additions add u(1 + 2^K) + uD,
// and 1 + 2^K is at most 1.42D since e^r >= 0.707. A relative error of D carries over to the
// quotient Q = G/D, which rounds once more on each side, and the subtraction of b rounds once:
//     |y - r| <= (2^-43 + 4u + u + 2v)|Q| + (u + v)|y|, under (2^-43 + 6u)|Q| + 1.01u|y|,
// and |y| <= |Q| + |b|, so B = 2^-42|Q| + 2^-48|b| is nearly twice that. Where Q - b cancels (near
// s = 0 in the symmetric shape, near e^-s = 4 in the offset one) the exponential's last bits do
// decide the float; the interval then spans a midpoint and such units are flagged.
// The argument is clamped to [-709, 708], the infinities with it. Beyond, both sides give one
// value outright: for s >= 708, E < 2^-1021, 1 + E rounds to 1 in 64 bits as in double, and f is
// exactly G - b = A; for s <= -709, Q is below 2^-1021|G| on both sides (0 where the library
// overflows to infinity), so r and y lie within v|b| of -b, well inside B.
//
// The exponential: -s = K ln2 + r with the nearest integer K, |r| <= ln2/2 < 0.3466; ln2 split so
// that the first step is exact. e^r - 1 = r + r^2 P(r) with P of degree 7 interpolating
// (e^r - 1 - r)/r^2 at the Chebyshev points of [-0.3466, 0.3466], its coefficients rounded to
// double: the rest r^2 (g - P) stays below 7.4e-14 e^r on that interval (measured at 40,001
// points with 60 digits; the rest is smooth, its extremes far wider apart than the points).
// Estrin's scheme evaluates P in three levels, short because the activation lies on the chain of
// dependent steps from one pattern to the next. The polynomial takes r before its last rounded
// correction K ln2lo (under 2^-45), which moves r^2 P by under 0.42 of that, 1.4e-14 e^r; the
// linear term has it. t = 2^K r + (2^K r^2) P in one fused multiply-add; its roundings add under
// 3u in units of 2^K. E = 2^K + t within 8.9e-14 relatively; the tests measure both exponentials
// and D.
namespace bp::fast {

// The most units one call takes: one bit each in the returned mask.
inline constexpr int kMaxUnits = 64;

// out[i] = f(s[i]) for i < n <= kMaxUnits, except for the units whose bit is set in the result:
// those may round otherwise in the reference and must be taken from it.
std::uint64_t Activations(const Curve& curve, const float* s, int n, float* out);

// out[i] = d(o[i], e[i]), the error terms of units with float errors (the hidden units).
std::uint64_t ErrorTerms(const Curve& curve, const float* o, const float* e, int n, float* out);

// out[i] = d(o[i], target[i] - o[i]), the error term of output units, whose error is unrounded.
std::uint64_t OutputErrorTerms(const Curve& curve, const float* o, const float* target, int n, float* out);

// E[i] = e^x[i], and D[i] = 1 + e^x[i] as the activations form it, for x in [-708, 709]; for tests.
void Exponentials(const double* x, int n, double* E, double* D);

}  // namespace bp::fast
