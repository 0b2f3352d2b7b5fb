#pragma once

#include <cstdint>

#include "vector/fast_kernels.h"

// The pass's chains of every size in float lanes, eight to a vector, one float fused multiply-add
// a step. Built for AVX2 and FMA like fast_kernels.cpp; call only when FastEngineSupported() holds.
//
// A fused step rounds x = Sum + a*b once, where the reference rounds x to 64 bits first; the two
// agree whenever x has at most 64 significant bits. As fast_small_pass.h works out, that holds
// when d = e_w + e_a - e_acc lies in [-16, 38] (the exponents of the weight, the term and Sum), and
// a step from a zero Sum or with a zero weight or term is exact outright. Every other step is
// tested from the bits: t = (acc - w) - ((E_a - 143) << 23), modulo 2^32, is
// s << 31 + (k - 22) << 23 + (m_acc - m_w), with E the biased exponent fields, m the fractions,
// s 1 where the signs differ, and k = E_acc - E_w - E_a + 165, which is 38 - d. Within
// fast_rule.h's ProductsSafe (E_w + E_a in [174, 363]) k lies in [-198, 245], so
// u = (k - 22) << 23 + (m_acc - m_w) lies in (-2^31 + 2^28, 2^31). Bits 28 to 30 of t are u's own
// where u >= 0, and not all clear where u < 0 (t then lies in [2^28, 2^31) or [2^31 + 2^28, 2^32)),
// so they are all clear only for u in [0, 2^28): k in [22, 54], d in [-16, 16]. An OR gathers a
// chunk's tests; a vector's chunk where some lane fails is taken again from its start with the
// double lanes' exact rule (ChainSums on the same weights).
namespace bp::fast {

// A group of a chain's lanes: 1 to kFloatGroupVectors vectors of eight, and whether a weight of
// the group is 0 (its steps are then told apart lane by lane).
struct FloatGroup {
    std::uint8_t vectors;
    bool zeroWeights;
};
inline constexpr int kFloatGroupVectors = 4;

// FloatChains: the pass's sums of a layer in float lanes.
//   Inputs   packed: the weights vector by vector, each term by term, [v][i][8], groups one after
//            another as groups[g] gives them; init: eight start values a vector (null: 0); terms:
//            nTerms shared terms.
//   Outputs  out[L] = init[L], then for i from 0 to nTerms-1 the step with packed(L, i) * terms[i],
//            rounded as the reference's MulAdd; eight lanes a vector. carefulChunks grows by the
//            chunks of one vector taken again in double lanes (ChainSums).
//   Preconditions  nTerms <= kMaxTerms; every product within fast_rule.h's ProductsSafe bounds
//            and every start within StartSafe, which the caller checks on the ranges.
//   To the reference  nothing: a doubtful chunk is settled by ChainSums.
void FloatChains(const float* packed, const float* init, const FloatGroup* groups, int nGroups, const float* terms,
                 int nTerms, float* out, long& carefulChunks);

}  // namespace bp::fast
