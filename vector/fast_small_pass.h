#pragma once

#include <cstddef>

#include "vector/fast_activation.h"
#include "vector/fast_kernels.h"

// The whole pass of a small network in one call: every pattern's hidden sums, activations, output
// sums, error terms and backward sums with the weights of the epoch packed once, nothing handed
// between kernels. Built for AVX2 and FMA like fast_kernels.cpp; call only when
// FastEngineSupported() holds.
//
// The sums run as eight float lanes with one float fused multiply-add per step. Write x for the
// exact Sum + a*b; the fused step gives float(x), the reference float(x rounded to 64 bits).
// They agree whenever x has at most 64 significant bits, since the 64-bit rounding then leaves
// it alone. The product of two floats has at most 48 significant bits; with e_acc, e_w and e_a
// the exponents of Sum, the weight and the term (a value in [2^e, 2^(e+1))), d = e_w + e_a - e_acc,
// x lies below 2^(max(e_acc, e_w + e_a + 1) + 2) and is a multiple of 2^min(e_acc - 23, e_w + e_a - 46),
// which spans at most 64 bits for -16 <= d <= 38. A subnormal Sum or operand, read with exponent
// -127, only widens that count, so the test stays on the safe side. A step with a zero product or
// from a zero start is exact outright. Every other step is tested, lane by lane, from the bits,
// as fast_chains.h works out: t = (acc - w) - ((E_a - 143) << 23) modulo 2^32 keeps bits 28 to 30
// clear only for d in [-16, 16], and an OR over a pattern's steps gathers them. That
// holds where every product stays within fast_rule.h's ProductsSafe bounds, which the caller checks
// on the pass's ranges before it keeps the pass.
//
// A pattern where a step fails that test has its sums taken again with the exact condition (the
// 64-bit rounding of x must not be a halfway point between floats; see fast_small_pass.cpp), and
// only where that fails too is it taken whole by the caller's pattern(context, P), which writes
// all its rows and the next window; the pass goes on from the rows it left. A unit whose
// activation or error term is unsettled (see fast_activation.h) takes the reference formula
// through the caller's Formulas.
namespace bp::fast {

// The rows a pass reads and writes, as the network holds them.
struct PassRows {
    int nP, nI, nH, nO;
    const float* const* W1;
    const float* const* W2;
    const float* const* target;
    float* const* Act;
    float* const* Out1;
    float* const* Out2;
    float* const* Delta1;
    float* const* Delta2;
};

// The sizes it takes: hidden units in up to four vectors of eight, outputs in one.
inline constexpr int kSmallHidden = 32;
inline constexpr int kSmallOutputs = 8;

inline bool SmallPassFits(int nI, int nH, int nO) {
    return nI >= 1 && nH >= 1 && nO >= 1 && nH <= kSmallHidden && nO <= kSmallOutputs && nI <= kMaxTerms;
}

// Floats of packed weights a network of these sizes needs; the storage must be 32-byte aligned.
std::size_t SmallPassFloats(int nI, int nH, int nO);

// What a pass wrote, as exponent ranges: Out1, Delta1 and Delta2 of every pattern, the first
// output of every pattern but the last (which no pattern of this pass multiplies), and that last.
struct SmallPassRanges {
    ExponentRange out1, delta1, delta2, fedBack;
    float lastOut = 0;
    long checked = 0;   // patterns whose sums were checked again exactly
    long patterns = 0;  // patterns taken whole from the reference
    long units = 0;     // activations and error terms taken from the reference formulas
};

// Packs W1 and W2 of rows for SmallPass.
void PackSmallPass(const PassRows& rows, float* packed);

// The reference's formulas, from the caller: this unit shares no inline code with the others.
struct Formulas {
    void* context;
    float (*f)(void* context, float s);
    float (*d)(void* context, float o, float e);
    float (*outputD)(void* context, float o, float target);
    void (*pattern)(void* context, int P);
};

// SmallPass: patterns 1 to nP-1, as the reference passes them.
//   Inputs   curve: the activation's; rows: the network's rows and sizes, which SmallPassFits;
//            packed: PackSmallPass's packing of the same W1 and W2, 32-byte aligned; reference:
//            the reference's formulas and its whole pattern.
//   Outputs  Out1, Out2, Delta1 and Delta2 of patterns 1 to nP-1 and the windows Act[2..nP-1]
//            (row 0 of each from the pattern before), as the reference writes them; ranges: the
//            exponent ranges of what it wrote, of the outputs fed back, the last first output, and
//            the counts of patterns checked again, taken whole, and units from the formulas.
//   Preconditions  FastEngineSupported(). Every product must stay within fast_rule.h's bounds
//            for the result to stand; the caller checks that on the ranges afterwards and
//            otherwise passes again with the reference.
//   To the reference  a unit whose activation or error term is unsettled, through reference.f,
//            d or outputD; a pattern whose steps may round otherwise, through reference.pattern,
//            which writes all its rows and the next window.
void SmallPass(const Curve& curve, const PassRows& rows, const float* packed, const Formulas& reference,
               SmallPassRanges& ranges);

}  // namespace bp::fast
