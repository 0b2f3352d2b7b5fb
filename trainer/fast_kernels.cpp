// Built with -mavx2. Nothing here may be an inline function shared with other units: the linker
// could keep this unit's AVX2 copy for a caller on a processor without it. Hence only intrinsics
// and functions of internal linkage.
#include "trainer/fast_kernels.h"

#include <immintrin.h>

namespace bp::fast {
namespace {

#define BP_UNROLL _Pragma("GCC unroll 8")

struct Rounding {
    __m256i half = _mm256_set1_epi64x(static_cast<long long>(kHalfUlp));
    __m256i below = _mm256_set1_epi64x(static_cast<long long>(kBelowUlp));
    __m256d nudge = _mm256_set1_pd(kTieNudge);
};

// Adding half a unit to the magnitude bits and clearing what a float drops rounds to nearest;
// a carry into the exponent is the rounding up to the next binade. A tie shows as all dropped
// bits zero after the addition; their lowest 32 bits go into a running minimum, so that one
// test at the end of a chunk tells whether any step of it was a tie.
inline __m256d Step(__m256d acc, __m256d a, __m256d b, const Rounding& k, __m256i& ties) {
    const __m256i r = _mm256_add_epi64(_mm256_castpd_si256(_mm256_add_pd(acc, _mm256_mul_pd(a, b))), k.half);
    ties = _mm256_min_epu32(ties, _mm256_and_si256(r, k.below));
    return _mm256_castsi256_pd(_mm256_andnot_si256(k.below, r));
}

inline bool AnyTie(__m256i ties) {
    const __m256i zero = _mm256_cmpeq_epi32(ties, _mm256_setzero_si256());
    return (_mm256_movemask_ps(_mm256_castsi256_ps(zero)) & 0x55) != 0;
}

// The whole rule of fast_rule.h's Step, ties included, lane by lane.
inline __m256d CarefulStep(__m256d acc, __m256d a, __m256d b, const Rounding& k) {
    const __m256d p = _mm256_mul_pd(a, b);
    const __m256d s = _mm256_add_pd(acc, p);
    const __m256i r = _mm256_add_epi64(_mm256_castpd_si256(s), k.half);
    const __m256d tie = _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(r, k.below), _mm256_setzero_si256()));
    const __m256d bv = _mm256_sub_pd(s, acc);
    const __m256d e = _mm256_add_pd(_mm256_sub_pd(acc, _mm256_sub_pd(s, bv)), _mm256_sub_pd(p, bv));
    const __m256d settled = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(s, _mm256_mul_pd(e, k.nudge))));
    return _mm256_blendv_pd(_mm256_castsi256_pd(_mm256_andnot_si256(k.below, r)), settled, tie);
}

inline __m256d Widen(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

// Steps go in chunks: a chunk that met a tie is taken again from its start with the whole rule,
// so that a tie costs a few careful steps, not a whole chain.
constexpr int kChunk = 32;

template <int K>
[[gnu::noinline]] void CarefulChain(__m256d* acc, const float* w, const float* terms, int i0, int i1) {
    const Rounding k;
    for (int i = i0; i < i1; ++i) {
        const __m256d b = _mm256_set1_pd(static_cast<double>(terms[i]));
        const float* wi = w + 4 * K * i;
        BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = CarefulStep(acc[v], Widen(wi + 4 * v), b, k);
    }
}

// One group of K vectors through all terms.
template <int K>
void ChainGroup(const float* w, const float* init, const float* terms, int nTerms, float* out, long& carefulBlocks) {
    const Rounding k;
    __m256d acc[K];
    BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = init != nullptr ? Widen(init + 4 * v) : _mm256_setzero_pd();
    for (int i0 = 0; i0 < nTerms; i0 += kChunk) {
        const int i1 = i0 + kChunk < nTerms ? i0 + kChunk : nTerms;
        __m256d saved[K];
        BP_UNROLL for (int v = 0; v < K; ++v) saved[v] = acc[v];
        __m256i ties = _mm256_set1_epi32(-1);
        for (int i = i0; i < i1; ++i) {
            const __m256d b = _mm256_set1_pd(static_cast<double>(terms[i]));
            const float* wi = w + 4 * K * i;
            BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = Step(acc[v], Widen(wi + 4 * v), b, k, ties);
        }
        if (AnyTie(ties)) [[unlikely]] {
            ++carefulBlocks;
            CarefulChain<K>(saved, w, terms, i0, i1);
            BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = saved[v];
        }
    }
    BP_UNROLL for (int v = 0; v < K; ++v) _mm_storeu_ps(out + 4 * v, _mm256_cvtpd_ps(acc[v]));
}

template <int R, int K, bool Unit>
[[gnu::noinline]] void CarefulTile(__m256d (*acc)[K], const float* const* vecRows, const int* o,
                                   const float* const* bcastRows, int r0, int P0, int P1) {
    const Rounding k;
    for (int P = P0; P < P1; ++P) {
        const float* x = vecRows[P];
        BP_UNROLL for (int r = 0; r < R; ++r) {
            const __m256d b = Unit ? _mm256_set1_pd(1.0) : _mm256_set1_pd(static_cast<double>(bcastRows[P][r0 + r]));
            BP_UNROLL for (int v = 0; v < K; ++v) acc[r][v] = CarefulStep(acc[r][v], Widen(x + o[v]), b, k);
        }
    }
}

// R broadcast rows (one when Unit: the constant 1) times K vectors, all patterns.
template <int R, int K, bool Unit>
void PatternTile(const float* const* vecRows, const int* off, const float* const* bcastRows, int r0, int first,
                 int end, float* out, int ldOut, long& carefulBlocks) {
    const Rounding k;
    const __m256d one = _mm256_set1_pd(1.0);
    __m256d acc[R][K];
    BP_UNROLL for (int r = 0; r < R; ++r) {
        BP_UNROLL for (int v = 0; v < K; ++v) acc[r][v] = _mm256_setzero_pd();
    }
    int o[K];
    BP_UNROLL for (int v = 0; v < K; ++v) o[v] = off[v];
    for (int P0 = first; P0 < end; P0 += kChunk) {
        const int P1 = P0 + kChunk < end ? P0 + kChunk : end;
        __m256d saved[R][K];
        BP_UNROLL for (int r = 0; r < R; ++r) {
            BP_UNROLL for (int v = 0; v < K; ++v) saved[r][v] = acc[r][v];
        }
        __m256i ties = _mm256_set1_epi32(-1);
        for (int P = P0; P < P1; ++P) {
            const float* x = vecRows[P];
            __m256d a[K];
            BP_UNROLL for (int v = 0; v < K; ++v) a[v] = Widen(x + o[v]);
            if constexpr (Unit) {
                BP_UNROLL for (int v = 0; v < K; ++v) acc[0][v] = Step(acc[0][v], a[v], one, k, ties);
            } else {
                const float* y = bcastRows[P] + r0;
                BP_UNROLL for (int r = 0; r < R; ++r) {
                    const __m256d b = _mm256_set1_pd(static_cast<double>(y[r]));
                    BP_UNROLL for (int v = 0; v < K; ++v) acc[r][v] = Step(acc[r][v], a[v], b, k, ties);
                }
            }
        }
        if (AnyTie(ties)) [[unlikely]] {
            ++carefulBlocks;
            CarefulTile<R, K, Unit>(saved, vecRows, o, bcastRows, r0, P0, P1);
            BP_UNROLL for (int r = 0; r < R; ++r) {
                BP_UNROLL for (int v = 0; v < K; ++v) acc[r][v] = saved[r][v];
            }
        }
    }
    BP_UNROLL for (int r = 0; r < R; ++r) {
        BP_UNROLL for (int v = 0; v < K; ++v) _mm_storeu_ps(out + (r0 + r) * ldOut + o[v], _mm256_cvtpd_ps(acc[r][v]));
    }
}

// Tiles hold at most six accumulator vectors: enough to hide the latency of a step (about seven
// cycles against two of issue), few enough to stay in registers with their operands.
constexpr int kMaxAccumulators = 6;

// n items in pieces of at most kMax, as even as possible: piece i of Pieces(n, kMax).
struct Pieces {
    Pieces(int n, int kMax)
        : count((n + kMax - 1) / kMax), base(count > 0 ? n / count : 0), extra(count > 0 ? n % count : 0) {}
    int Size(int i) const { return base + (i < extra ? 1 : 0); }
    int count, base, extra;
};

using TileFn = void (*)(const float* const*, const int*, const float* const*, int, int, int, float*, int, long&);

template <int R, int K>
constexpr TileFn Tile() {
    return &PatternTile<R, K, false>;
}

TileFn SelectTile(int R, int K) {
    switch (R * 8 + K) {
        case 1 * 8 + 1: return Tile<1, 1>();
        case 1 * 8 + 2: return Tile<1, 2>();
        case 1 * 8 + 3: return Tile<1, 3>();
        case 1 * 8 + 4: return Tile<1, 4>();
        case 1 * 8 + 5: return Tile<1, 5>();
        case 1 * 8 + 6: return Tile<1, 6>();
        case 2 * 8 + 1: return Tile<2, 1>();
        case 2 * 8 + 2: return Tile<2, 2>();
        case 2 * 8 + 3: return Tile<2, 3>();
        case 3 * 8 + 1: return Tile<3, 1>();
        case 3 * 8 + 2: return Tile<3, 2>();
        case 4 * 8 + 1: return Tile<4, 1>();
        case 5 * 8 + 1: return Tile<5, 1>();
        default: return Tile<6, 1>();
    }
}

TileFn SelectUnitTile(int K) {
    switch (K) {
        case 1: return &PatternTile<1, 1, true>;
        case 2: return &PatternTile<1, 2, true>;
        case 3: return &PatternTile<1, 3, true>;
        case 4: return &PatternTile<1, 4, true>;
        case 5: return &PatternTile<1, 5, true>;
        default: return &PatternTile<1, 6, true>;
    }
}

}  // namespace

void ScanRows(const float* const* rows, int firstRow, int endRow, int nCols, ExponentRange& range) {
    const __m256i magnitude = _mm256_set1_epi32(0x7FFFFFFF);
    const __m256i one = _mm256_set1_epi32(1);
    __m256i lo = _mm256_set1_epi32(255), hi = _mm256_setzero_si256();
    unsigned scalarLo = static_cast<unsigned>(range.lo);
    int scalarHi = range.hi;
    for (int P = firstRow; P < endRow; ++P) {
        const float* x = rows[P];
        int c = 0;
        for (; c + 8 <= nCols; c += 8) {
            const __m256i m = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + c)), magnitude);
            const __m256i e = _mm256_srli_epi32(m, 23);
            // A zero becomes all ones, which never lowers the unsigned minimum.
            const __m256i isZero = _mm256_cmpeq_epi32(m, _mm256_setzero_si256());
            lo = _mm256_min_epu32(lo, _mm256_or_si256(_mm256_max_epi32(e, one), isZero));
            hi = _mm256_max_epi32(hi, e);
        }
        for (; c < nCols; ++c) {
            unsigned bits;
            __builtin_memcpy(&bits, x + c, sizeof bits);
            bits &= 0x7FFFFFFFu;
            if (bits == 0) continue;
            const unsigned e = bits >> 23;
            scalarLo = scalarLo < (e > 1 ? e : 1) ? scalarLo : (e > 1 ? e : 1);
            scalarHi = scalarHi > static_cast<int>(e) ? scalarHi : static_cast<int>(e);
        }
    }
    alignas(32) unsigned los[8];
    alignas(32) int his[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(los), lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(his), hi);
    for (int j = 0; j < 8; ++j) {
        if (los[j] < scalarLo) scalarLo = los[j];
        if (his[j] > scalarHi) scalarHi = his[j];
    }
    range.lo = static_cast<int>(scalarLo);
    range.hi = scalarHi;
}

void ChainSums(const float* packed, const float* init, const std::uint8_t* groupVectors, int nGroups,
               const float* terms, int nTerms, float* out, long& carefulBlocks) {
    for (int g = 0; g < nGroups; ++g) {
        const int K = groupVectors[g];
        switch (K) {
            case 1: ChainGroup<1>(packed, init, terms, nTerms, out, carefulBlocks); break;
            case 2: ChainGroup<2>(packed, init, terms, nTerms, out, carefulBlocks); break;
            case 3: ChainGroup<3>(packed, init, terms, nTerms, out, carefulBlocks); break;
            case 4: ChainGroup<4>(packed, init, terms, nTerms, out, carefulBlocks); break;
            case 5: ChainGroup<5>(packed, init, terms, nTerms, out, carefulBlocks); break;
            default: ChainGroup<6>(packed, init, terms, nTerms, out, carefulBlocks); break;
        }
        packed += 4 * K * nTerms;
        if (init != nullptr) init += 4 * K;
        out += 4 * K;
    }
}

void PatternSums(const float* const* vecRows, const int* vecOffsets, int nVec, const float* const* bcastRows,
                 int nBcast, int firstRow, int endRow, float* out, int ldOut, long& carefulBlocks) {
    if (bcastRows == nullptr) nBcast = 1;
    const int kMaxVectors = nBcast == 1 ? kMaxAccumulators : kMaxAccumulators / 2;
    const Pieces vecPieces(nVec, kMaxVectors);
    // Vector pieces outside: the rows they read stay in cache while every broadcast row passes.
    for (int i = 0, v0 = 0; i < vecPieces.count; v0 += vecPieces.Size(i), ++i) {
        const int K = vecPieces.Size(i);
        if (bcastRows == nullptr) {
            SelectUnitTile(K)(vecRows, vecOffsets + v0, nullptr, 0, firstRow, endRow, out, ldOut, carefulBlocks);
            continue;
        }
        const Pieces rowPieces(nBcast, kMaxAccumulators / K);
        for (int j = 0, r0 = 0; j < rowPieces.count; r0 += rowPieces.Size(j), ++j) {
            SelectTile(rowPieces.Size(j), K)(vecRows, vecOffsets + v0, bcastRows, r0, firstRow, endRow, out, ldOut,
                                            carefulBlocks);
        }
    }
}

}  // namespace bp::fast
