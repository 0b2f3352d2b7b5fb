// Built for AVX2 and FMA. As in fast_kernels.cpp, nothing here is an inline function shared with
// other units: only intrinsics and functions of internal linkage.
#include "vector/fast_chains.h"

#include <immintrin.h>

#include <cstddef>

namespace bp::fast {
namespace {

#define BP_UNROLL _Pragma("GCC unroll 8")

// Steps checked at once: a chunk that fails costs its steps again in double lanes, and a tiny
// weight or term fails every pattern's chunk that holds it.
constexpr int kTestChunk = 8;

unsigned BitsOf(float x) {
    unsigned bits;
    __builtin_memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Every lane's tests gathered by OR with bits 28 to 30 clear.
bool Passed(__m256i tests) {
    return _mm256_testz_si256(tests, _mm256_set1_epi32(0x70000000)) != 0;
}

// One term's steps for K vectors, vector v's tests gathered in tests[v]. wi points at vector 0's
// weights of the term, vector v's lie `stride` floats further on; ea is (E_a - 143) << 23 of the
// term. Where the group holds a zero weight its lanes pass; on a chain's first step so do the lanes
// that start from 0.
template <int K, bool ZeroWeights, bool First>
inline void Steps(__m256* acc, const float* wi, std::size_t stride, __m256 b, __m256i ea, __m256i* tests) {
    BP_UNROLL for (int v = 0; v < K; ++v) {
        const __m256 wv = _mm256_loadu_ps(wi + v * stride);
        const __m256i difference = _mm256_sub_epi32(_mm256_castps_si256(acc[v]), _mm256_castps_si256(wv));
        __m256i r = _mm256_sub_epi32(difference, ea);
        if constexpr (ZeroWeights)
            r = _mm256_andnot_si256(_mm256_castps_si256(_mm256_cmp_ps(wv, _mm256_setzero_ps(), _CMP_EQ_OQ)), r);
        if constexpr (First)
            r = _mm256_andnot_si256(_mm256_castps_si256(_mm256_cmp_ps(acc[v], _mm256_setzero_ps(), _CMP_EQ_OQ)), r);
        tests[v] = _mm256_or_si256(tests[v], r);
        acc[v] = _mm256_fmadd_ps(wv, b, acc[v]);
    }
}

// Term i of a group: a zero term leaves every Sum as it is, exactly, and needs no test.
template <int K, bool ZeroWeights, bool First>
inline void Term(__m256* acc, const float* w, std::size_t stride, const float* terms, int i, __m256i* tests) {
    const float t = terms[i];
    const unsigned doubled = BitsOf(t) << 1;
    const __m256 b = _mm256_set1_ps(t);
    const float* wi = w + 8 * static_cast<std::size_t>(i);
    if (doubled == 0) [[unlikely]] {
        BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = _mm256_fmadd_ps(_mm256_loadu_ps(wi + v * stride), b, acc[v]);
        return;
    }
    const __m256i ea = _mm256_set1_epi32(static_cast<int>((BitsOf(t) & 0x7F800000u) - (143u << 23)));
    Steps<K, ZeroWeights, First>(acc, wi, stride, b, ea, tests);
}

// Terms [i0, i1) of one vector again from acc with the double lanes' exact rule: its weights, [i][8],
// are a float-held group of two vectors of four.
[[gnu::noinline]] __m256 Again(__m256 acc, const float* w, const float* terms, int i0, int i1) {
    alignas(32) float sums[8];
    double start[8];
    _mm256_store_ps(sums, acc);
    for (int l = 0; l < 8; ++l) start[l] = sums[l];
    const std::uint8_t vectors = 2;
    long ties = 0;
    ChainSums(w + 8 * i0, start, &vectors, 1, terms + i0, i1 - i0, sums, ties);
    return _mm256_load_ps(sums);
}

// A group of K vectors, each vector's weights term by term, [v][i][8].
template <int K, bool ZeroWeights>
void Group(const float* w, const float* init, const float* terms, int nTerms, float* out, long& carefulChunks) {
    const std::size_t stride = 8 * static_cast<std::size_t>(nTerms);
    __m256 acc[K];
    BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = init != nullptr ? _mm256_loadu_ps(init + 8 * v) : _mm256_setzero_ps();
    for (int i0 = 0; i0 < nTerms; i0 += kTestChunk) {
        const int i1 = i0 + kTestChunk < nTerms ? i0 + kTestChunk : nTerms;
        __m256 saved[K];
        __m256i tests[K];
        BP_UNROLL for (int v = 0; v < K; ++v) saved[v] = acc[v], tests[v] = _mm256_setzero_si256();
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
    BP_UNROLL for (int v = 0; v < K; ++v) _mm256_storeu_ps(out + 8 * v, acc[v]);
}

using GroupFn = void (*)(const float*, const float*, const float*, int, float*, long&);

GroupFn Select(FloatGroup g) {
    if (g.vectors < 1 || g.vectors > kFloatGroupVectors) KernelLimitExceeded("FloatChains: a group of more than 4 vectors");
    switch (2 * g.vectors + (g.zeroWeights ? 1 : 0)) {
        case 2: return &Group<1, false>;
        case 3: return &Group<1, true>;
        case 4: return &Group<2, false>;
        case 5: return &Group<2, true>;
        case 6: return &Group<3, false>;
        case 7: return &Group<3, true>;
        case 8: return &Group<4, false>;
        default: return &Group<4, true>;
    }
}

}  // namespace

void FloatChains(const float* packed, const float* init, const FloatGroup* groups, int nGroups, const float* terms,
                 int nTerms, float* out, long& carefulChunks) {
    if (nTerms > kMaxTerms) KernelLimitExceeded("FloatChains: more than 16,383 terms");
    for (int g = 0; g < nGroups; ++g) {
        const int K = groups[g].vectors;
        Select(groups[g])(packed, init, terms, nTerms, out, carefulChunks);
        packed += 8 * K * nTerms;
        if (init != nullptr) init += 8 * K;
        out += 8 * K;
    }
}

}  // namespace bp::fast
