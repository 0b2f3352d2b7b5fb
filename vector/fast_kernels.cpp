// Built for AVX2 and FMA. Nothing here may be an inline function shared with other units: the linker
// could keep this unit's AVX2 copy for a caller on a processor without it. Hence only intrinsics
// and functions of internal linkage, and no library template that another unit may instantiate
// too (tests/avx2_symbols.sh fails the build's tests on any symbol defined here and elsewhere).
// The words are those of the glossary at the top of fast_engine.cpp; the sections, each under a
// rule, go from one step up to the entry points.
#include "vector/fast_kernels.h"

// A product of two floats is exact in double, so a fused multiply-add rounds the very sum that a
// multiply and an add would, in one instruction fewer.

#include <immintrin.h>

namespace bp::fast {
namespace {

#define BP_UNROLL _Pragma("GCC unroll 8")

// ---------------------------------------------------------------------------------------------
// One step: the rounding constants, the kinds of term, a step in each mode, the whole rule.

// A constructor of its own: GCC builds an implicit one without the unit's target.
struct Rounding {
    Rounding()
        : half(_mm256_set1_epi64x(static_cast<long long>(kHalfUlp))),
          halfBelow(_mm256_set1_epi64x(static_cast<long long>(kHalfUlp - 1))),
          below(_mm256_set1_epi64x(static_cast<long long>(kBelowUlp))),
          lastBit(_mm256_set1_epi64x(1)),
          nudge(_mm256_set1_pd(kTieNudge)) {}
    __m256i half, halfBelow, below, lastBit;
    __m256d nudge;
};

// A term that is 0 or a power of two makes every product in its lanes a float value. The sum of
// two floats is exact in double unless one is too small to reach the other's halfway points, so
// a tie there has no rounding error and simply goes to the even float.
inline bool Exact(float b) {
    unsigned bits;
    __builtin_memcpy(&bits, &b, sizeof bits);
    return (bits & 0x7FFFFFu) == 0;
}

// A term of at most 16 significant bits that is not exact makes products short enough to tie
// often; its steps take the whole rule at once.
inline bool Short(float b) {
    unsigned bits;
    __builtin_memcpy(&bits, &b, sizeof bits);
    return (bits & 0xFFu) == 0 && (bits & 0x7FFFFFu) != 0;
}

// How a chunk of steps rounds. kFast is for long terms only, whose products tie so rarely that a
// tie sends the chunk to the whole rule; kExact for exact terms only, whose ties go to even. The
// Except modes are for chunks of mostly one kind: they take the few others one by one on a branch
// that is seldom taken. kMixed tells the kinds apart without a branch.
enum class Mode : std::uint8_t { kFast, kMixed, kExact, kFastExcept, kExactExcept };

struct Census {
    int exact = 0, shortTerms = 0, n = 0;
    void Add(float b) {
        exact += Exact(b) ? 1 : 0;
        shortTerms += Short(b) ? 1 : 0;
        ++n;
    }
    Mode Verdict() const {
        if (exact == n) return Mode::kExact;
        if (exact == 0 && shortTerms == 0) return Mode::kFast;
        if (8 * (exact + shortTerms) <= n) return Mode::kFastExcept;
        return 8 * (n - exact) <= n ? Mode::kExactExcept : Mode::kMixed;
    }
};

// Adding half a unit to the magnitude bits and clearing what a float drops rounds to nearest;
// a carry into the exponent is the rounding up to the next binade. A tie shows as all dropped
// bits zero after the addition; their lowest 32 bits go into a running minimum, so that one
// test at the end of a chunk tells whether any step of it was a tie. Half a unit less one, plus
// the last kept bit, rounds ties to even instead. exact is all ones in the lanes of an exact
// term (kMixed only).
template <Mode M>
inline __m256d Step(__m256d acc, __m256d a, __m256d b, __m256i exact, const Rounding& k, __m256i& ties) {
    const __m256i u = _mm256_castpd_si256(_mm256_fmadd_pd(a, b, acc));
    if constexpr (M == Mode::kExact) {
        const __m256i even = _mm256_and_si256(_mm256_srli_epi64(u, 29), k.lastBit);
        const __m256i r = _mm256_add_epi64(_mm256_add_epi64(u, k.halfBelow), even);
        return _mm256_castsi256_pd(_mm256_andnot_si256(k.below, r));
    } else {
        const __m256i r = _mm256_add_epi64(u, k.half);
        const __m256i dropped = _mm256_and_si256(r, k.below);
        if constexpr (M == Mode::kFast) {
            ties = _mm256_min_epu32(ties, dropped);
            return _mm256_castsi256_pd(_mm256_andnot_si256(k.below, r));
        } else {
            // In an exact term's lanes a tie clears the kept bit that rounding up set or left.
            const __m256i tie = _mm256_cmpeq_epi64(dropped, _mm256_setzero_si256());
            const __m256i clear = _mm256_or_si256(k.below, _mm256_and_si256(_mm256_and_si256(tie, exact),
                                                                            _mm256_slli_epi64(k.lastBit, 29)));
            ties = _mm256_min_epu32(ties, _mm256_or_si256(dropped, exact));
            return _mm256_castsi256_pd(_mm256_andnot_si256(clear, r));
        }
    }
}

inline bool AnyTie(__m256i ties) {
    const __m256i zero = _mm256_cmpeq_epi32(ties, _mm256_setzero_si256());
    return (_mm256_movemask_ps(_mm256_castsi256_ps(zero)) & 0x55) != 0;
}

inline __m256i ExactMask(float b) { return _mm256_set1_epi64x(Exact(b) ? -1 : 0); }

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

// ---------------------------------------------------------------------------------------------
// Chunks: runs of kChunk steps checked for ties at once, and the unusual rows of a chunk.

// Steps go in chunks: a chunk that met a tie it cannot settle is taken again from its start with
// the whole rule, so that such a tie costs a few careful steps, not a whole chain.
constexpr int kMaxChunks = (kMaxTerms + kChunk - 1) / kChunk;

inline __m256d Load(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
inline __m256d Load(const double* p) { return _mm256_loadu_pd(p); }

template <int K, class T>
[[gnu::noinline]] void CarefulChain(__m256d* acc, const T* w, const float* terms, int i0, int i1) {
    const Rounding k;
    for (int i = i0; i < i1; ++i) {
        const __m256d b = _mm256_set1_pd(static_cast<double>(terms[i]));
        const T* wi = w + 4 * K * i;
        BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = CarefulStep(acc[v], Load(wi + 4 * v), b, k);
    }
}

// One term's steps for K vectors in mode M (not an Except mode), their other operands loaded.
template <int K, Mode M>
inline void TermSteps(__m256d* acc, const __m256d* a, float term, const Rounding& k, __m256i& ties) {
    const __m256d b = _mm256_set1_pd(static_cast<double>(term));
    const __m256i none = _mm256_setzero_si256();
    if constexpr (M == Mode::kFast || M == Mode::kExact) {
        BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = Step<M>(acc[v], a[v], b, none, k, ties);
    } else {
        if (Short(term)) [[unlikely]] {
            BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = CarefulStep(acc[v], a[v], b, k);
            return;
        }
        const __m256i exact = ExactMask(term);
        BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = Step<M>(acc[v], a[v], b, exact, k, ties);
    }
}

// The usual kind of term in a chunk of an Except mode, and the rows of a chunk (R terms each) that
// hold a term of another kind: bit P - P0 of the mask.
constexpr Mode Usual(Mode m) { return m == Mode::kFastExcept ? Mode::kFast : Mode::kExact; }
constexpr bool Excepting(Mode m) { return m == Mode::kFastExcept || m == Mode::kExactExcept; }
static_assert(kChunk <= 32);

template <int R, Mode M, class Terms>
inline std::uint32_t UnusualRows(const Terms& src, int P0, int P1) {
    std::uint32_t rows = 0;
    for (int P = P0; P < P1; ++P) {
        bool unusual = false;
        BP_UNROLL for (int r = 0; r < R; ++r) {
            const float t = src.Term(P, r);
            unusual |= Usual(M) == Mode::kExact ? !Exact(t) : Exact(t) || Short(t);
        }
        rows |= static_cast<std::uint32_t>(unusual) << (P - P0);
    }
    return rows;
}

// Rows [P0, P1) through step(P, mode): in an Except mode the stretches between unusual rows go in the
// usual kind's mode alone, with no test in their loop, and each unusual row in kMixed.
template <Mode M, class RowSteps>
inline void Rows(int P0, int P1, std::uint32_t unusual, RowSteps step) {
    if constexpr (Excepting(M)) {
        for (int P = P0;;) {
            const int end = unusual != 0 ? P0 + __builtin_ctz(unusual) : P1;
            for (; P < end; ++P) step.template operator()<Usual(M)>(P);
            if (unusual == 0) break;
            unusual &= unusual - 1;
            step.template operator()<Mode::kMixed>(P++);
        }
    } else {
        for (int P = P0; P < P1; ++P) step.template operator()<M>(P);
    }
}

// ---------------------------------------------------------------------------------------------
// Chains: the pass's sums, lanes across units, one shared term per step.

// A chain's terms, one per step.
struct ChainTerms {
    const float* t;
    float Term(int i, int) const { return t[i]; }
};

template <int K, Mode M, class T>
inline __m256i ChainChunk(__m256d* acc, const T* w, const float* terms, int i0, int i1) {
    const Rounding k;
    __m256i ties = _mm256_set1_epi32(-1);
    const std::uint32_t unusual = Excepting(M) ? UnusualRows<1, M>(ChainTerms{terms}, i0, i1) : 0;
    Rows<M>(i0, i1, unusual, [&]<Mode S>(int i) {
        __m256d a[K];
        BP_UNROLL for (int v = 0; v < K; ++v) a[v] = Load(w + 4 * K * i + 4 * v);
        TermSteps<K, S>(acc, a, terms[i], k, ties);
    });
    return ties;
}

// One group of K vectors through all terms, chunk by chunk in the chunk's mode.
template <int K, class T>
void ChainGroup(const T* w, const double* init, const float* terms, int nTerms, const Mode* modes, float* out,
                long& carefulChunks) {
    __m256d acc[K];
    BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = init != nullptr ? Load(init + 4 * v) : _mm256_setzero_pd();
    for (int c = 0, i0 = 0; i0 < nTerms; ++c, i0 += kChunk) {
        const int i1 = i0 + kChunk < nTerms ? i0 + kChunk : nTerms;
        __m256d saved[K];
        BP_UNROLL for (int v = 0; v < K; ++v) saved[v] = acc[v];
        __m256i ties;
        switch (modes[c]) {
            case Mode::kExact: ChainChunk<K, Mode::kExact>(acc, w, terms, i0, i1); continue;
            case Mode::kMixed: ties = ChainChunk<K, Mode::kMixed>(acc, w, terms, i0, i1); break;
            case Mode::kFastExcept: ties = ChainChunk<K, Mode::kFastExcept>(acc, w, terms, i0, i1); break;
            case Mode::kExactExcept: ties = ChainChunk<K, Mode::kExactExcept>(acc, w, terms, i0, i1); break;
            default: ties = ChainChunk<K, Mode::kFast>(acc, w, terms, i0, i1); break;
        }
        if (AnyTie(ties)) [[unlikely]] {
            ++carefulChunks;
            CarefulChain<K>(saved, w, terms, i0, i1);
            BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = saved[v];
        }
    }
    BP_UNROLL for (int v = 0; v < K; ++v) _mm_storeu_ps(out + 4 * v, _mm256_cvtpd_ps(acc[v]));
}

// ---------------------------------------------------------------------------------------------
// Tiles: the update's sums over rows, R terms by K vectors at a time.

// Where a tile's operands come from: v holds rows of 4*K lanes in double, [P][4K], which the
// fused steps take from memory as they stand, b rows of R terms, [P][R], and the chunks' modes
// are ChunkModes' verdicts. No terms (b null) stand for the constant 1.
template <int R, int K>
struct Packed {
    const double* v;
    const float* b;
    const std::uint8_t* modes;
    __m256d Lanes(int P, int j) const { return Load(v + P * 4 * K + 4 * j); }
    float Term(int P, int r) const { return b[P * R + r]; }
    Mode ChunkMode(int c, int, int) const { return static_cast<Mode>(modes[c]); }
};

template <int R, int K, bool Unit, class Src>
[[gnu::noinline]] void CarefulTile(__m256d (*acc)[K], const Src& src, int P0, int P1) {
    const Rounding k;
    for (int P = P0; P < P1; ++P) {
        BP_UNROLL for (int r = 0; r < R; ++r) {
            const __m256d t = Unit ? _mm256_set1_pd(1.0) : _mm256_set1_pd(static_cast<double>(src.Term(P, r)));
            BP_UNROLL for (int j = 0; j < K; ++j) acc[r][j] = CarefulStep(acc[r][j], src.Lanes(P, j), t, k);
        }
    }
}

template <int R, int K, bool Unit, Mode M, class Src>
inline __m256i TileChunk(__m256d (*acc)[K], const Src& src, int P0, int P1) {
    const Rounding k;
    __m256i ties = _mm256_set1_epi32(-1);
    const std::uint32_t unusual = !Unit && Excepting(M) ? UnusualRows<R, M>(src, P0, P1) : 0;
    Rows<M>(P0, P1, unusual, [&]<Mode S>(int P) {
        __m256d a[K];
        BP_UNROLL for (int j = 0; j < K; ++j) a[j] = src.Lanes(P, j);
        if constexpr (Unit) {
            TermSteps<K, S>(acc[0], a, 1.0f, k, ties);
        } else {
            BP_UNROLL for (int r = 0; r < R; ++r) TermSteps<K, S>(acc[r], a, src.Term(P, r), k, ties);
        }
    });
    return ties;
}

// R broadcast terms (one when Unit: the constant 1) times K vectors, over nRows rows.
template <int R, int K, bool Unit, class Src>
void PatternTile(const Src& src, int nRows, float* out, int ldOut, long& carefulChunks) {
    __m256d acc[R][K];
    BP_UNROLL for (int r = 0; r < R; ++r) {
        BP_UNROLL for (int j = 0; j < K; ++j) acc[r][j] = _mm256_setzero_pd();
    }
    for (int c = 0, P0 = 0; P0 < nRows; ++c, P0 += kChunk) {
        const int P1 = P0 + kChunk < nRows ? P0 + kChunk : nRows;
        __m256d saved[R][K];
        BP_UNROLL for (int r = 0; r < R; ++r) {
            BP_UNROLL for (int j = 0; j < K; ++j) saved[r][j] = acc[r][j];
        }
        __m256i ties;
        if (Unit) {
            TileChunk<R, K, Unit, Mode::kExact>(acc, src, P0, P1);
            continue;
        }
        switch (src.ChunkMode(c, P0, P1)) {
            case Mode::kExact: TileChunk<R, K, Unit, Mode::kExact>(acc, src, P0, P1); continue;
            case Mode::kMixed: ties = TileChunk<R, K, Unit, Mode::kMixed>(acc, src, P0, P1); break;
            case Mode::kFastExcept: ties = TileChunk<R, K, Unit, Mode::kFastExcept>(acc, src, P0, P1); break;
            case Mode::kExactExcept: ties = TileChunk<R, K, Unit, Mode::kExactExcept>(acc, src, P0, P1); break;
            default: ties = TileChunk<R, K, Unit, Mode::kFast>(acc, src, P0, P1); break;
        }
        if (AnyTie(ties)) [[unlikely]] {
            ++carefulChunks;
            CarefulTile<R, K, Unit>(saved, src, P0, P1);
            BP_UNROLL for (int r = 0; r < R; ++r) {
                BP_UNROLL for (int j = 0; j < K; ++j) acc[r][j] = saved[r][j];
            }
        }
    }
    BP_UNROLL for (int r = 0; r < R; ++r) {
        BP_UNROLL for (int j = 0; j < K; ++j) _mm_storeu_ps(out + r * ldOut + 4 * j, _mm256_cvtpd_ps(acc[r][j]));
    }
}

template <int R, int K, bool Unit>
void PackedTile(const double* v, const float* b, const std::uint8_t* modes, int nRows, float* out, int ldOut,
                long& carefulChunks) {
    PatternTile<R, K, Unit>(Packed<R, K>{v, b, modes}, nRows, out, ldOut, carefulChunks);
}

using TileFn = void (*)(const double*, const float*, const std::uint8_t*, int, float*, int, long&);

TileFn SelectTile(int R, int K) {
    if (R < 1 || R > 2 || K < 1 || K > (R == 1 ? 6 : 4)) KernelLimitExceeded("PackedSums: a tile of more than 8 sums");
    switch (R * 8 + K) {
        case 1 * 8 + 1: return &PackedTile<1, 1, false>;
        case 1 * 8 + 2: return &PackedTile<1, 2, false>;
        case 1 * 8 + 3: return &PackedTile<1, 3, false>;
        case 1 * 8 + 4: return &PackedTile<1, 4, false>;
        case 1 * 8 + 5: return &PackedTile<1, 5, false>;
        case 1 * 8 + 6: return &PackedTile<1, 6, false>;
        case 2 * 8 + 1: return &PackedTile<2, 1, false>;
        case 2 * 8 + 2: return &PackedTile<2, 2, false>;
        case 2 * 8 + 3: return &PackedTile<2, 3, false>;
        default: return &PackedTile<2, 4, false>;
    }
}

TileFn SelectUnitTile(int K) {
    if (K < 1 || K > 6) KernelLimitExceeded("PackedSums: a piece of more than 6 vectors");
    switch (K) {
        case 1: return &PackedTile<1, 1, true>;
        case 2: return &PackedTile<1, 2, true>;
        case 3: return &PackedTile<1, 3, true>;
        case 4: return &PackedTile<1, 4, true>;
        case 5: return &PackedTile<1, 5, true>;
        default: return &PackedTile<1, 6, true>;
    }
}

// ---------------------------------------------------------------------------------------------
// Float tiles: the update's sums in float lanes, one fused multiply-add a step, each step tested
// from the exponents of Sum and its two operands as the pass's chains are (fast_chains.h).

// Four or eight float lanes: four where a sum has no more lanes, since a half-empty vector of
// eight costs as much as a full one.
template <int W>
struct FloatLanes;

template <>
struct FloatLanes<8> {
    using F = __m256;
    using I = __m256i;
    static I Mask(int n) { return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)); }
    static F Zero() { return _mm256_setzero_ps(); }
    static F Load(const float* p, I mask) { return _mm256_maskload_ps(p, mask); }
    static F LoadFull(const float* p) { return _mm256_loadu_ps(p); }
    static void StoreFull(float* p, F v) { _mm256_storeu_ps(p, v); }
    static void Store(float* p, I mask, F v, bool full) {
        if (full)
            _mm256_storeu_ps(p, v);
        else
            _mm256_maskstore_ps(p, mask, v);
    }
    static F Broadcast(float x) { return _mm256_set1_ps(x); }
    static I BroadcastI(unsigned x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    static F Fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    static F Add(F a, F b) { return _mm256_add_ps(a, b); }
    static I Bits(F a) { return _mm256_castps_si256(a); }
    static I Exponent(F a) { return _mm256_and_si256(_mm256_castps_si256(a), _mm256_set1_epi32(0x7F800000)); }
    static I SubI(I a, I b) { return _mm256_sub_epi32(a, b); }
    static I Or(I a, I b) { return _mm256_or_si256(a, b); }
    static bool Failed(I tests) { return _mm256_testz_si256(tests, _mm256_set1_epi32(0x70000000)) == 0; }
    // Bit l set where lane l failed, of the lanes in mask.
    static int FailedLanes(I tests, I mask) {
        const I failed = _mm256_andnot_si256(
            _mm256_cmpeq_epi32(_mm256_and_si256(tests, _mm256_set1_epi32(0x70000000)), _mm256_setzero_si256()), mask);
        return _mm256_movemask_ps(_mm256_castsi256_ps(failed));
    }
    static __m256d Half(F a, int h) {
        return _mm256_cvtps_pd(h == 0 ? _mm256_castps256_ps128(a) : _mm256_extractf128_ps(a, 1));
    }
    static F Join(const __m256d* h) { return _mm256_set_m128(_mm256_cvtpd_ps(h[1]), _mm256_cvtpd_ps(h[0])); }
    // The whole rule of fast_rule.h's Step on every lane.
    static F Careful(F acc, F a, float b, const Rounding& k) {
        const __m256d bd = _mm256_set1_pd(static_cast<double>(b));
        const __m256d lo = CarefulStep(_mm256_cvtps_pd(_mm256_castps256_ps128(acc)),
                                       _mm256_cvtps_pd(_mm256_castps256_ps128(a)), bd, k);
        const __m256d hi = CarefulStep(_mm256_cvtps_pd(_mm256_extractf128_ps(acc, 1)),
                                       _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)), bd, k);
        return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
    }
};

template <>
struct FloatLanes<4> {
    using F = __m128;
    using I = __m128i;
    static I Mask(int n) { return _mm_cmpgt_epi32(_mm_set1_epi32(n), _mm_setr_epi32(0, 1, 2, 3)); }
    static F Zero() { return _mm_setzero_ps(); }
    static F Load(const float* p, I mask) { return _mm_maskload_ps(p, mask); }
    static F LoadFull(const float* p) { return _mm_loadu_ps(p); }
    static void StoreFull(float* p, F v) { _mm_storeu_ps(p, v); }
    static void Store(float* p, I mask, F v, bool full) {
        if (full)
            _mm_storeu_ps(p, v);
        else
            _mm_maskstore_ps(p, mask, v);
    }
    static F Broadcast(float x) { return _mm_set1_ps(x); }
    static I BroadcastI(unsigned x) { return _mm_set1_epi32(static_cast<int>(x)); }
    static F Fma(F a, F b, F c) { return _mm_fmadd_ps(a, b, c); }
    static F Add(F a, F b) { return _mm_add_ps(a, b); }
    static I Bits(F a) { return _mm_castps_si128(a); }
    static I Exponent(F a) { return _mm_and_si128(_mm_castps_si128(a), _mm_set1_epi32(0x7F800000)); }
    static I SubI(I a, I b) { return _mm_sub_epi32(a, b); }
    static I Or(I a, I b) { return _mm_or_si128(a, b); }
    static bool Failed(I tests) { return _mm_testz_si128(tests, _mm_set1_epi32(0x70000000)) == 0; }
    static int FailedLanes(I tests, I mask) {
        const I failed = _mm_andnot_si128(_mm_cmpeq_epi32(_mm_and_si128(tests, _mm_set1_epi32(0x70000000)), _mm_setzero_si128()), mask);
        return _mm_movemask_ps(_mm_castsi128_ps(failed));
    }
    static __m256d Half(F a, int) { return _mm256_cvtps_pd(a); }
    static F Join(const __m256d* h) { return _mm256_cvtpd_ps(h[0]); }
    static F Careful(F acc, F a, float b, const Rounding& k) {
        return _mm256_cvtpd_ps(CarefulStep(_mm256_cvtps_pd(acc), _mm256_cvtps_pd(a), _mm256_set1_pd(static_cast<double>(b)), k));
    }
};

// The test of fast_chains.h with the lane value a for the weight and b for the term:
// t = (Sum - a) - (E_b - 143) << 23 on the bits; an OR of a chunk's t with bits 28 to 30 clear
// passes it. The first step of a sum, from 0, needs none. A zero a or b fails it more often than
// not, which costs a chunk in double lanes, not a result.
constexpr unsigned kTestOffset = 143u << 23;

// Rows a block where the operands outgrow half the second-level cache (measured on the 4,000-row
// update: 256 and 512 rows alike, both ahead of 128 and 1,024).
constexpr int kFloatBlock = 256;
constexpr long kFloatBlockBytes = 256 * 1024;
static_assert(kFloatBlock % kFloatChunk == 0);

// Rows [P0, P1) of a tile's R sums again in double lanes, where a step's bits show a halfway sum
// exactly (as in the double tiles): acc takes the result unless one was met. Only the halves of
// the lanes in Halves are taken again; the others keep the float lanes' results in done.
template <int W, int R, int Halves>
[[gnu::noinline]] bool DoubleFloatRows(typename FloatLanes<W>::F* acc, const typename FloatLanes<W>::F* done,
                                       const float* const* laneRows, int lane0, typename FloatLanes<W>::I mask,
                                       const float* const* termRows, int t0, int P0, int P1) {
    using L = FloatLanes<W>;
    constexpr int H = W / 4;
    constexpr auto again = [](int h) { return (Halves >> h & 1) != 0; };
    const Rounding k;
    const __m256i none = _mm256_setzero_si256();
    __m256i ties = _mm256_set1_epi32(-1);
    __m256d sums[R][H];
    BP_UNROLL for (int r = 0; r < R; ++r) {
        BP_UNROLL for (int h = 0; h < H; ++h) sums[r][h] = L::Half(again(h) ? acc[r] : done[r], h);
    }
    for (int P = P0; P < P1; ++P) {
        const typename L::F a = L::Load(laneRows[P] + lane0, mask);
        __m256d ad[H];
        BP_UNROLL for (int h = 0; h < H; ++h) ad[h] = L::Half(a, h);
        BP_UNROLL for (int r = 0; r < R; ++r) {
            const __m256d b = _mm256_set1_pd(static_cast<double>(termRows[P][t0 + r]));
            BP_UNROLL for (int h = 0; h < H; ++h) {
                if (again(h)) sums[r][h] = Step<Mode::kFast>(sums[r][h], ad[h], b, none, k, ties);
            }
        }
    }
    if (AnyTie(ties)) return false;
    BP_UNROLL for (int r = 0; r < R; ++r) acc[r] = L::Join(sums[r]);
    return true;
}

// The same for the few lanes in lanes, one at a time: a lane's R sums side by side in double lanes
// take (R + 3) / 4 steps a row, where a half of the lanes would take R.
template <int W, int R>
[[gnu::noinline]] bool DoubleLaneRows(typename FloatLanes<W>::F* acc, const typename FloatLanes<W>::F* done, int lanes,
                                      const float* const* laneRows, int lane0, const float* const* termRows, int t0,
                                      int P0, int P1) {
    using L = FloatLanes<W>;
    constexpr int V = (R + 3) / 4;
    const Rounding k;
    const __m256i none = _mm256_setzero_si256();
    __m256i ties = _mm256_set1_epi32(-1);
    float start[R][W], result[R][W];
    BP_UNROLL for (int r = 0; r < R; ++r) {
        L::StoreFull(start[r], acc[r]);
        L::StoreFull(result[r], done[r]);
    }
    // The terms past R read as 0, whose steps keep 0 and never tie.
    __m128i terms[V];
    BP_UNROLL for (int v = 0; v < V; ++v)
        terms[v] = _mm_cmpgt_epi32(_mm_set1_epi32(R - 4 * v), _mm_setr_epi32(0, 1, 2, 3));
    for (; lanes != 0; lanes &= lanes - 1) {
        const int l = __builtin_ctz(static_cast<unsigned>(lanes));
        alignas(32) double sums[4 * V] = {};
        BP_UNROLL for (int r = 0; r < R; ++r) sums[r] = start[r][l];
        __m256d s[V];
        BP_UNROLL for (int v = 0; v < V; ++v) s[v] = _mm256_load_pd(sums + 4 * v);
        for (int P = P0; P < P1; ++P) {
            const __m256d a = _mm256_set1_pd(static_cast<double>(laneRows[P][lane0 + l]));
            BP_UNROLL for (int v = 0; v < V; ++v) {
                const __m256d b = _mm256_cvtps_pd(_mm_maskload_ps(termRows[P] + t0 + 4 * v, terms[v]));
                s[v] = Step<Mode::kFast>(s[v], a, b, none, k, ties);
            }
        }
        BP_UNROLL for (int v = 0; v < V; ++v) _mm256_store_pd(sums + 4 * v, s[v]);
        BP_UNROLL for (int r = 0; r < R; ++r) result[r][l] = static_cast<float>(sums[r]);
    }
    if (AnyTie(ties)) return false;
    BP_UNROLL for (int r = 0; r < R; ++r) acc[r] = L::LoadFull(result[r]);
    return true;
}

// Rows [P0, P1) of a tile's R sums again with the whole rule.
template <int W, int R>
[[gnu::noinline]] void CarefulFloatRows(typename FloatLanes<W>::F* acc, const float* const* laneRows, int lane0,
                                        typename FloatLanes<W>::I mask, const float* const* termRows, int t0, int P0,
                                        int P1) {
    using L = FloatLanes<W>;
    const Rounding k;
    for (int P = P0; P < P1; ++P) {
        const typename L::F a = L::Load(laneRows[P] + lane0, mask);
        BP_UNROLL for (int r = 0; r < R; ++r) acc[r] = L::Careful(acc[r], a, termRows[P][t0 + r], k);
    }
}

// Rows [P0, P1) of a tile's R sums again from acc, for the lanes that failed the test: one or two
// lane by lane, more by halves of the vector; done holds the float lanes' results. The whole rule
// where double lanes meet a halfway sum.
template <int W, int R>
[[gnu::noinline]] void FloatRowsAgain(typename FloatLanes<W>::F* acc, const typename FloatLanes<W>::F* done, int lanes,
                                      const float* const* laneRows, int lane0, typename FloatLanes<W>::I mask,
                                      const float* const* termRows, int t0, int P0, int P1) {
    bool exact;
    if (__builtin_popcount(static_cast<unsigned>(lanes)) <= 2) {
        exact = DoubleLaneRows<W, R>(acc, done, lanes, laneRows, lane0, termRows, t0, P0, P1);
    } else if constexpr (W == 8) {
        if ((lanes & 0xF0) == 0)
            exact = DoubleFloatRows<W, R, 1>(acc, done, laneRows, lane0, mask, termRows, t0, P0, P1);
        else if ((lanes & 0x0F) == 0)
            exact = DoubleFloatRows<W, R, 2>(acc, done, laneRows, lane0, mask, termRows, t0, P0, P1);
        else
            exact = DoubleFloatRows<W, R, 3>(acc, done, laneRows, lane0, mask, termRows, t0, P0, P1);
    } else {
        exact = DoubleFloatRows<W, R, 1>(acc, done, laneRows, lane0, mask, termRows, t0, P0, P1);
    }
    if (!exact) CarefulFloatRows<W, R>(acc, laneRows, lane0, mask, termRows, t0, P0, P1);
}

// One vector of W lanes from lane0 on, by R terms from t0 on, and with Unit the lanes' own sums
// (sums of floats, which round through 64 bits as directly and need no test): every row read in
// place, the lanes past nLanes masked off; rows [B0, B1).
template <int W, int R, bool Unit>
void FloatTile(const float* const* laneRows, int lane0, int nLanes, const float* const* termRows, int t0, int B0,
               int B1, float* out, int ldOut, float* unitOut, long& carefulChunks) {
    using L = FloatLanes<W>;
    using F = typename L::F;
    using I = typename L::I;
    constexpr int N = R > 0 ? R : 1;
    const I mask = L::Mask(nLanes - lane0);
    const bool full = nLanes - lane0 >= W;
    // Rows from B0 on continue the sums that the rows before left in out.
    F acc[N], unit = Unit && B0 > 0 ? L::Load(unitOut + lane0, mask) : L::Zero();
    BP_UNROLL for (int r = 0; r < N; ++r) acc[r] = R > 0 && B0 > 0 ? L::Load(out + (t0 + r) * ldOut + lane0, mask) : L::Zero();
    const auto row = [&](int P, I& tests) {
        const F a = full ? L::LoadFull(laneRows[P] + lane0) : L::Load(laneRows[P] + lane0, mask);
        if constexpr (Unit) unit = L::Add(unit, a);
        if constexpr (R > 0) {
            // The lanes' bits with the offset once a row.
            const I la = L::SubI(L::Bits(a), L::BroadcastI(kTestOffset));
            const float* terms = termRows[P] + t0;
            BP_UNROLL for (int r = 0; r < R; ++r) {
                const F b = L::Broadcast(terms[r]);
                tests = L::Or(tests, L::SubI(L::SubI(L::Bits(acc[r]), la), L::Exponent(b)));
                acc[r] = L::Fma(a, b, acc[r]);
            }
        }
    };
    for (int P0 = B0; P0 < B1; P0 += kFloatChunk) {
        const int P1 = P0 + kFloatChunk < B1 ? P0 + kFloatChunk : B1;
        F saved[N];
        BP_UNROLL for (int r = 0; r < N; ++r) saved[r] = acc[r];
        I tests = L::BroadcastI(0);
        int P = P0;
        if (P == 0) {
            // A sum's first step starts from 0, which needs no test.
            row(P++, tests);
            tests = L::BroadcastI(0);
        }
        for (; P < P1; ++P) row(P, tests);
        // A failed test is seldom a halfway sum: double lanes tell, for the lanes that failed it
        // (most often one: a small value beside large sums), and only a real one needs the whole
        // rule.
        if (R > 0 && L::Failed(tests)) [[unlikely]] {
            ++carefulChunks;
            // A copy, so that the loop keeps acc in registers rather than in memory for the call.
            F done[N];
            BP_UNROLL for (int r = 0; r < N; ++r) done[r] = acc[r];
            FloatRowsAgain<W, N>(saved, done, L::FailedLanes(tests, mask), laneRows, lane0, mask, termRows, t0, P0, P1);
            BP_UNROLL for (int r = 0; r < N; ++r) acc[r] = saved[r];
        }
    }
    if constexpr (R > 0) {
        BP_UNROLL for (int r = 0; r < R; ++r) L::Store(out + (t0 + r) * ldOut + lane0, mask, acc[r], full);
    }
    if constexpr (Unit) L::Store(unitOut + lane0, mask, unit, full);
}

using FloatTileFn = void (*)(const float* const*, int, int, const float* const*, int, int, int, float*, int, float*, long&);

// Up to eight terms a tile, with or without the lanes' own sums.
template <int W>
FloatTileFn SelectFloatTile(int R, bool unit) {
    if (R < 0 || R > 8 || (R == 0 && !unit)) KernelLimitExceeded("FloatRowSums: a tile of more than 8 terms");
    if (unit) {
        switch (R) {
            case 0: return &FloatTile<W, 0, true>;
            case 1: return &FloatTile<W, 1, true>;
            case 2: return &FloatTile<W, 2, true>;
            case 3: return &FloatTile<W, 3, true>;
            case 4: return &FloatTile<W, 4, true>;
            case 5: return &FloatTile<W, 5, true>;
            case 6: return &FloatTile<W, 6, true>;
            case 7: return &FloatTile<W, 7, true>;
            default: return &FloatTile<W, 8, true>;
        }
    }
    switch (R) {
        case 1: return &FloatTile<W, 1, false>;
        case 2: return &FloatTile<W, 2, false>;
        case 3: return &FloatTile<W, 3, false>;
        case 4: return &FloatTile<W, 4, false>;
        case 5: return &FloatTile<W, 5, false>;
        case 6: return &FloatTile<W, 6, false>;
        case 7: return &FloatTile<W, 7, false>;
        default: return &FloatTile<W, 8, false>;
    }
}

// ---------------------------------------------------------------------------------------------
// The momentum rule, four weights at a time.

// Dw: Eta*Sum and Alpha*d are exact in double, their sum rounded once, and then to float: the
// reference's value unless that double is halfway between floats (fast_rule.h), which the bits
// show in the normal range; elsewhere, or with an operand that is not finite, the lane is left to
// the reference's rule. The new weight is the sum of two floats, whose rounding through double
// is the direct one.
struct Momentum {
    explicit Momentum(float Eta, float Alpha)
        : eta(_mm256_set1_pd(static_cast<double>(Eta))),
          alpha(_mm256_set1_pd(static_cast<double>(Alpha))),
          magnitude(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll)),
          smallest(_mm256_set1_epi64x(static_cast<long long>(1023 - 126) << 52)),
          largest(_mm256_set1_epi64x((static_cast<long long>(1023 + 127) << 52) - 1)),
          expo(_mm_set1_epi32(0x7F800000)),
          Eta(Eta),
          Alpha(Alpha) {}
    __m256d eta, alpha;
    __m256i magnitude, smallest, largest;
    __m128i expo;
    Rounding k;
    float Eta, Alpha;
};

// Four weights from their old values; the new ones are stored by the caller.
struct Four {
    __m128 w, d;
};

Four ApplyFour(__m128 w4, __m128 d4, __m128 sums, const Momentum& m) {
    const __m256d s = _mm256_fmadd_pd(m.alpha, _mm256_cvtps_pd(d4), _mm256_mul_pd(m.eta, _mm256_cvtps_pd(sums)));
    Four out;
    out.d = _mm256_cvtpd_ps(s);
    out.w = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(w4), _mm256_cvtps_pd(out.d)));
    // Left to the rule: a halfway s, |s| outside [2^-126, 2^127) unless 0, and any infinity or NaN.
    const __m256i bits = _mm256_castpd_si256(s);
    const __m256i magnitude = _mm256_and_si256(bits, m.magnitude);
    const __m256i halfway = _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_add_epi64(bits, m.k.half), m.k.below), _mm256_setzero_si256());
    const __m256i small = _mm256_cmpgt_epi64(m.smallest, magnitude);
    const __m256i zero = _mm256_cmpeq_epi64(magnitude, _mm256_setzero_si256());
    const __m256i large = _mm256_cmpgt_epi64(magnitude, m.largest);
    const __m256i hardS = _mm256_or_si256(_mm256_or_si256(halfway, large), _mm256_andnot_si256(zero, small));
    const __m128i nonFinite = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(w4), m.expo), m.expo),
                     _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(d4), m.expo), m.expo)),
        _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(sums), m.expo), m.expo));
    const int hard = _mm256_movemask_pd(_mm256_castsi256_pd(hardS)) | _mm_movemask_ps(_mm_castsi128_ps(nonFinite));
    if (hard != 0) [[unlikely]] {
        alignas(16) float sum[4], w[4], d[4];
        _mm_store_ps(sum, sums);
        _mm_store_ps(w, w4);
        _mm_store_ps(d, d4);
        alignas(16) float wNew[4], dNew[4];
        _mm_store_ps(wNew, out.w);
        _mm_store_ps(dNew, out.d);
        for (int i = 0; i < 4; ++i) {
            if ((hard >> i) & 1) {
                ReferenceChange(w[i], d[i], sum[i], m.Eta, m.Alpha);
                wNew[i] = w[i], dNew[i] = d[i];
            }
        }
        out.w = _mm_load_ps(wNew), out.d = _mm_load_ps(dNew);
    }
    return out;
}

__m128 FourSums(const float* s, int stride) {
    return stride == 1 ? _mm_loadu_ps(s) : _mm_setr_ps(s[0], s[stride], s[2 * stride], s[3 * stride]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The entry points of fast_kernels.h.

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

template <class T>
static void Chains(const T* packed, const double* init, const std::uint8_t* groupVectors, int nGroups, const float* terms,
            int nTerms, float* out, long& carefulChunks) {
    // Every group meets the same terms: their chunks' modes are found once.
    if (nTerms > kMaxTerms) KernelLimitExceeded("ChainSums: more than 16,383 terms");
    Mode modes[kMaxChunks];
    for (int c = 0, i0 = 0; i0 < nTerms; ++c, i0 += kChunk) {
        const int i1 = i0 + kChunk < nTerms ? i0 + kChunk : nTerms;
        Census census;
        for (int i = i0; i < i1; ++i) census.Add(terms[i]);
        modes[c] = census.Verdict();
    }
    for (int g = 0; g < nGroups; ++g) {
        const int K = groupVectors[g];
        if (K < 1 || K > 8) KernelLimitExceeded("ChainSums: a group of more than 8 vectors");
        switch (K) {
            case 1: ChainGroup<1>(packed, init, terms, nTerms, modes, out, carefulChunks); break;
            case 2: ChainGroup<2>(packed, init, terms, nTerms, modes, out, carefulChunks); break;
            case 3: ChainGroup<3>(packed, init, terms, nTerms, modes, out, carefulChunks); break;
            case 4: ChainGroup<4>(packed, init, terms, nTerms, modes, out, carefulChunks); break;
            case 5: ChainGroup<5>(packed, init, terms, nTerms, modes, out, carefulChunks); break;
            case 6: ChainGroup<6>(packed, init, terms, nTerms, modes, out, carefulChunks); break;
            case 7: ChainGroup<7>(packed, init, terms, nTerms, modes, out, carefulChunks); break;
            default: ChainGroup<8>(packed, init, terms, nTerms, modes, out, carefulChunks); break;
        }
        packed += 4 * K * nTerms;
        if (init != nullptr) init += 4 * K;
        out += 4 * K;
    }
}

void ChainSums(const float* packed, const double* init, const std::uint8_t* groupVectors, int nGroups,
               const float* terms, int nTerms, float* out, long& carefulChunks) {
    Chains(packed, init, groupVectors, nGroups, terms, nTerms, out, carefulChunks);
}

void FloatRowSums(const float* const* laneRows, int nLanes, const float* const* termRows, int nTerms, int nRows,
                  float* out, int ldOut, float* unitOut, long& carefulChunks, int firstLane) {
    if (nRows > kMaxTerms) KernelLimitExceeded("FloatRowSums: more than 16,383 rows");
    const bool unit = unitOut != nullptr;
    if (nTerms == 0 && !unit) return;
    // Terms in even pieces of at most eight, the lanes' own sums with the first. Where the operands
    // outgrow the second-level cache, rows in blocks that every tile runs through in turn: a tile
    // reads a line of each operand a row, and a block's lines stay near for the next tile.
    const int nPieces = nTerms > 0 ? (nTerms + 7) / 8 : 1;
    const long bytes = static_cast<long>(nRows) * (nLanes + nTerms) * static_cast<long>(sizeof(float));
    const int block = bytes > kFloatBlockBytes ? kFloatBlock : kMaxTerms;
    // At least one block, so that sums over no rows are still written (as 0).
    for (int B0 = 0; B0 < nRows || B0 == 0; B0 += block) {
        const int B1 = B0 + block < nRows ? B0 + block : nRows;
        for (int lane0 = firstLane; lane0 < nLanes; lane0 += 8) {
            const bool narrow = nLanes - lane0 <= 4;
            for (int q = 0, t0 = 0; q < nPieces; ++q) {
                const int R = nTerms / nPieces + (q < nTerms % nPieces ? 1 : 0);
                const FloatTileFn tile = narrow ? SelectFloatTile<4>(R, unit && q == 0) : SelectFloatTile<8>(R, unit && q == 0);
                tile(laneRows, lane0, nLanes, termRows, t0, B0, B1, out, ldOut, unitOut, carefulChunks);
                t0 += R;
            }
        }
    }
}

void ApplyChanges(float* w, float* d, const float* sums, int stride, int n, float Eta, float Alpha) {
    if (n < 4) {
        for (int i = 0; i < n; ++i) ReferenceChange(w[i], d[i], sums[static_cast<long>(i) * stride], Eta, Alpha);
        return;
    }
    const Momentum m(Eta, Alpha);
    // A short end as the last four, from the old values before any is stored: the weights it
    // shares with the group before get the same values twice.
    const int last = n - 4;
    const Four end = ApplyFour(_mm_loadu_ps(w + last), _mm_loadu_ps(d + last),
                               FourSums(sums + static_cast<long>(last) * stride, stride), m);
    for (int i = 0; i < last; i += 4) {
        const Four four = ApplyFour(_mm_loadu_ps(w + i), _mm_loadu_ps(d + i), FourSums(sums + static_cast<long>(i) * stride, stride), m);
        _mm_storeu_ps(w + i, four.w);
        _mm_storeu_ps(d + i, four.d);
    }
    _mm_storeu_ps(w + last, end.w);
    _mm_storeu_ps(d + last, end.d);
}

void ChunkModes(const float* b, const std::uint8_t* pieceTerms, int nPieces, int nRows, std::uint8_t* modes) {
    const int nChunks = (nRows + kChunk - 1) / kChunk;
    for (int q = 0; q < nPieces; ++q) {
        const int R = pieceTerms[q];
        for (int c = 0; c < nChunks; ++c) {
            const int P0 = c * kChunk, P1 = P0 + kChunk < nRows ? P0 + kChunk : nRows;
            Census census;
            for (int i = P0 * R; i < P1 * R; ++i) census.Add(b[i]);
            modes[q * nChunks + c] = static_cast<std::uint8_t>(census.Verdict());
        }
        b += nRows * R;
    }
}

void PackedSums(const double* v, const std::uint8_t* pieceVectors, int nVecPieces, const float* b,
                const std::uint8_t* pieceTerms, int nTermPieces, const std::uint8_t* modes, int nRows, float* out,
                int ldOut, long& carefulChunks) {
    if (nRows > kMaxTerms) KernelLimitExceeded("PackedSums: more than 16,383 rows");
    const int nChunks = (nRows + kChunk - 1) / kChunk;
    // Vector pieces outside: a piece's rows stay in cache while every term piece passes.
    for (int p = 0, lane0 = 0; p < nVecPieces; lane0 += 4 * pieceVectors[p], v += nRows * 4 * pieceVectors[p], ++p) {
        const int K = pieceVectors[p];
        if (b == nullptr) {
            SelectUnitTile(K)(v, nullptr, nullptr, nRows, out + lane0, ldOut, carefulChunks);
            continue;
        }
        const float* bq = b;
        for (int q = 0, t0 = 0; q < nTermPieces; t0 += pieceTerms[q], bq += nRows * pieceTerms[q], ++q) {
            SelectTile(pieceTerms[q], K)(v, bq, modes + q * nChunks, nRows, out + t0 * ldOut + lane0, ldOut,
                                         carefulChunks);
        }
    }
}

}  // namespace bp::fast
