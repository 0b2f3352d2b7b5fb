// Built for AVX2 and FMA. As in fast_kernels.cpp, nothing here is an inline function shared with
// other units: only vector/lanes.h and functions of internal linkage.
#include "vector/fast_chains.h"

#include <cstddef>

#include "vector/lanes.h"

namespace bp::fast {
namespace {

using F = lanes::Floats8;

// Steps checked at once: a chunk that fails costs its steps again in double lanes, and a tiny
// weight or term fails every pattern's chunk that holds it.
constexpr int kTestChunk = 8;

unsigned BitsOf(float x) {
    unsigned bits;
    __builtin_memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Every lane's tests gathered by OR with bits 28 to 30 clear.
bool Passed(F::Bits tests) { return F::NoneOf(tests, F::FillBits(kStepTestBits)); }

// One term's steps for K vectors, vector v's tests gathered in tests[v]. wi points at vector 0's
// weights of the term, vector v's lie `stride` floats further on; ea is (E_a - 143) << 23 of the
// term. Where the group holds a zero weight its lanes pass; on a chain's first step so do the lanes
// that start from 0.
template <int K, bool ZeroWeights, bool First>
inline void FusedSteps(F::V* acc, const float* wi, std::size_t stride, F::V b, F::Bits ea, F::Bits* tests) {
    BP_UNROLL for (int v = 0; v < K; ++v) {
        const F::V wv = F::Load(wi + v * stride);
        const F::Bits difference = F::Sub(F::AsBits(acc[v]), F::AsBits(wv));
        F::Bits r = F::Sub(difference, ea);
        if constexpr (ZeroWeights) r = F::AndNot(F::IsZero(wv), r);
        if constexpr (First) r = F::AndNot(F::IsZero(acc[v]), r);
        tests[v] = F::Or(tests[v], r);
        acc[v] = F::Fma(wv, b, acc[v]);
    }
}

// Term i of a group: a zero term leaves every Sum as it is, exactly, and needs no test.
template <int K, bool ZeroWeights, bool First>
inline void Term(F::V* acc, const float* w, std::size_t stride, const float* terms, int i, F::Bits* tests) {
    const float t = terms[i];
    const unsigned doubled = BitsOf(t) << 1;
    const F::V b = F::Fill(t);
    const float* wi = w + 8 * static_cast<std::size_t>(i);
    if (doubled == 0) [[unlikely]] {
        BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = F::Fma(F::Load(wi + v * stride), b, acc[v]);
        return;
    }
    const F::Bits ea = F::FillBits((BitsOf(t) & lanes::kFloatExponent) - kStepTestOffset);
    FusedSteps<K, ZeroWeights, First>(acc, wi, stride, b, ea, tests);
}

// Terms [i0, i1) of one vector again from acc with the double lanes' exact rule: its weights, [i][8],
// are a float-held group of two vectors of four.
[[gnu::noinline]] F::V Again(F::V acc, const float* w, const float* terms, int i0, int i1) {
    alignas(32) float sums[8];
    double start[8];
    F::StoreAligned(sums, acc);
    for (int l = 0; l < 8; ++l) start[l] = sums[l];
    const std::uint8_t vectors = 2;
    long ties = 0;
    ChainSums(w + 8 * i0, start, &vectors, 1, terms + i0, i1 - i0, sums, ties);
    return F::LoadAligned(sums);
}

// A group of K vectors, each vector's weights term by term, [v][i][8].
template <int K, bool ZeroWeights>
void FloatChainGroup(const float* w, const float* init, const float* terms, int nTerms, float* out, long& carefulChunks) {
    const std::size_t stride = 8 * static_cast<std::size_t>(nTerms);
    F::V acc[K];
    BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = init != nullptr ? F::Load(init + 8 * v) : F::Zero();
    for (int i0 = 0; i0 < nTerms; i0 += kTestChunk) {
        const int i1 = i0 + kTestChunk < nTerms ? i0 + kTestChunk : nTerms;
        F::V saved[K];
        F::Bits tests[K];
        BP_UNROLL for (int v = 0; v < K; ++v) saved[v] = acc[v], tests[v] = F::ZeroBits();
        int i = i0;
        if (i == 0) Term<K, ZeroWeights, true>(acc, w, stride, terms, i++, tests);
        for (; i < i1; ++i) Term<K, ZeroWeights, false>(acc, w, stride, terms, i, tests);
        BP_UNROLL for (int v = 0; v < K; ++v) {
            if (!Passed(tests[v])) [[unlikely]] {
                ++carefulChunks;
                acc[v] = Again(saved[v], w + v * stride, terms, i0, i1);
            }
        }
    }
    BP_UNROLL for (int v = 0; v < K; ++v) F::Store(out + 8 * v, acc[v]);
}

using GroupFn = void (*)(const float*, const float*, const float*, int, float*, long&);

GroupFn SelectFloatChainGroup(FloatGroup g) {
    if (g.vectors < 1 || g.vectors > kFloatGroupVectors) KernelLimitExceeded("FloatChains: a group of more than 4 vectors");
    switch (2 * g.vectors + (g.zeroWeights ? 1 : 0)) {
        case 2: return &FloatChainGroup<1, false>;
        case 3: return &FloatChainGroup<1, true>;
        case 4: return &FloatChainGroup<2, false>;
        case 5: return &FloatChainGroup<2, true>;
        case 6: return &FloatChainGroup<3, false>;
        case 7: return &FloatChainGroup<3, true>;
        case 8: return &FloatChainGroup<4, false>;
        default: return &FloatChainGroup<4, true>;
    }
}

}  // namespace

void FloatChains(const float* packed, const float* init, const FloatGroup* groups, int nGroups, const float* terms,
                 int nTerms, float* out, long& carefulChunks) {
    if (nTerms > kMaxTerms) KernelLimitExceeded("FloatChains: more than 16,383 terms");
    for (int g = 0; g < nGroups; ++g) {
        const int K = groups[g].vectors;
        SelectFloatChainGroup(groups[g])(packed, init, terms, nTerms, out, carefulChunks);
        packed += 8 * K * nTerms;
        if (init != nullptr) init += 8 * K;
        out += 8 * K;
    }
}

}  // namespace bp::fast
