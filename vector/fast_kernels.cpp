// Built for AVX2 and FMA. Nothing here may be an inline function shared with other units: the linker
// could keep this unit's AVX2 copy for a caller on a processor without it. Hence only vector/lanes.h
// and functions of internal linkage, and no library template that another unit may instantiate
// too (tests/avx2_symbols.sh fails the build's tests on any symbol defined here and elsewhere).
// The words are those of the glossary at the top of fast_engine.h; the sections, each under a
// rule, go from one step up to the entry points.
#include "vector/fast_kernels.h"

// A product of two floats is exact in double, so a fused multiply-add rounds the very sum that a
// multiply and an add would, in one instruction fewer.

#include <type_traits>

#include "vector/lanes.h"

namespace bp::fast {
namespace {

using lanes::Doubles4;
using lanes::Floats4;
using lanes::Floats8;
using D = Doubles4;

// ---------------------------------------------------------------------------------------------
// One step: the rounding constants, the kinds of term, a step in each mode, the whole rule.

// A constructor of its own: GCC builds an implicit one without the unit's target.
struct Rounding {
    Rounding()
        : half(D::FillBits(kHalfUlp)),
          halfBelow(D::FillBits(kHalfUlp - 1)),
          below(D::FillBits(kBelowUlp)),
          lastBit(D::FillBits(1)),
          nudge(D::Fill(kTieNudge)) {}
    D::Bits half, halfBelow, below, lastBit;
    D::V nudge;
};

// A term that is 0 or a power of two makes every product in its lanes a float value. The sum of
// two floats is exact in double unless one is too small to reach the other's halfway points, so
// a tie there has no rounding error and simply goes to the even float.
inline bool Exact(float b) {
    unsigned bits;
    __builtin_memcpy(&bits, &b, sizeof bits);
    return (bits & lanes::kFloatFraction) == 0;
}

// A term of at most 16 significant bits that is not exact makes products short enough to tie
// often; its steps take the whole rule at once.
inline bool Short(float b) {
    unsigned bits;
    __builtin_memcpy(&bits, &b, sizeof bits);
    return (bits & 0xFFu) == 0 && (bits & lanes::kFloatFraction) != 0;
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
inline D::V DoubleStep(D::V acc, D::V a, D::V b, D::Bits exact, const Rounding& k, D::Bits& ties) {
    const D::Bits u = D::AsBits(D::Fma(a, b, acc));
    if constexpr (M == Mode::kExact) {
        const D::Bits even = D::And(D::ShiftRight<29>(u), k.lastBit);
        const D::Bits r = D::Add(D::Add(u, k.halfBelow), even);
        return D::AsDoubles(D::AndNot(k.below, r));
    } else {
        const D::Bits r = D::Add(u, k.half);
        const D::Bits dropped = D::And(r, k.below);
        if constexpr (M == Mode::kFast) {
            ties = Floats8::MinUnsigned(ties, dropped);
            return D::AsDoubles(D::AndNot(k.below, r));
        } else {
            // In an exact term's lanes a tie clears the kept bit that rounding up set or left.
            const D::Bits tie = D::Equal(dropped, D::ZeroBits());
            const D::Bits clear = D::Or(k.below, D::And(D::And(tie, exact),
                                                                            D::ShiftLeft<29>(k.lastBit)));
            ties = Floats8::MinUnsigned(ties, D::Or(dropped, exact));
            return D::AsDoubles(D::AndNot(clear, r));
        }
    }
}

// Whether the lower 32 bits of a lane's running minimum (ties, in 32-bit lanes) are 0.
inline bool AnyTie(D::Bits ties) {
    return (Floats8::MoveMask(Floats8::Equal(ties, Floats8::ZeroBits())) & 0x55) != 0;
}

inline D::Bits ExactMask(float b) { return D::FillBits(Exact(b) ? ~std::uint64_t{0} : 0); }

// The whole rule of fast_rule.h's OneLaneStep, ties included, lane by lane.
inline D::V CarefulStep(D::V acc, D::V a, D::V b, const Rounding& k) {
    const D::V p = D::Mul(a, b);
    const D::V s = D::Add(acc, p);
    const D::Bits r = D::Add(D::AsBits(s), k.half);
    const D::Bits tie = D::Equal(D::And(r, k.below), D::ZeroBits());
    const D::V bv = D::Sub(s, acc);
    const D::V e = D::Add(D::Sub(acc, D::Sub(s, bv)), D::Sub(p, bv));
    const D::V settled = Floats4::Widen(D::Floats(D::Add(s, D::Mul(e, k.nudge))));
    return D::Blend(D::AsDoubles(D::AndNot(k.below, r)), settled, tie);
}

// ---------------------------------------------------------------------------------------------
// Chunks: runs of kChunk steps checked for ties at once, and the unusual rows of a chunk.

// Steps go in chunks: a chunk that met a tie it cannot settle is taken again from its start with
// the whole rule, so that such a tie costs a few careful steps, not a whole chain.
constexpr int kMaxChunks = (kMaxTerms + kChunk - 1) / kChunk;


template <int K, class T>
[[gnu::noinline]] void CarefulChain(D::V* acc, const T* w, const float* terms, int i0, int i1) {
    const Rounding k;
    for (int i = i0; i < i1; ++i) {
        const D::V b = D::Fill(static_cast<double>(terms[i]));
        const T* wi = w + 4 * K * i;
        BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = CarefulStep(acc[v], D::Load(wi + 4 * v), b, k);
    }
}

// One term's steps for K vectors in mode M (not an Except mode), their other operands loaded.
template <int K, Mode M>
inline void TermSteps(D::V* acc, const D::V* a, float term, const Rounding& k, D::Bits& ties) {
    const D::V b = D::Fill(static_cast<double>(term));
    const D::Bits none = D::ZeroBits();
    if constexpr (M == Mode::kFast || M == Mode::kExact) {
        BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = DoubleStep<M>(acc[v], a[v], b, none, k, ties);
    } else {
        if (Short(term)) [[unlikely]] {
            BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = CarefulStep(acc[v], a[v], b, k);
            return;
        }
        const D::Bits exact = ExactMask(term);
        BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = DoubleStep<M>(acc[v], a[v], b, exact, k, ties);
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
inline D::Bits ChainChunk(D::V* acc, const T* w, const float* terms, int i0, int i1) {
    const Rounding k;
    D::Bits ties = D::AllOnes();
    const std::uint32_t unusual = Excepting(M) ? UnusualRows<1, M>(ChainTerms{terms}, i0, i1) : 0;
    Rows<M>(i0, i1, unusual, [&]<Mode S>(int i) {
        D::V a[K];
        BP_UNROLL for (int v = 0; v < K; ++v) a[v] = D::Load(w + 4 * K * i + 4 * v);
        TermSteps<K, S>(acc, a, terms[i], k, ties);
    });
    return ties;
}

// One group of K vectors through all terms, chunk by chunk in the chunk's mode.
template <int K, class T>
void ChainGroup(const T* w, const double* init, const float* terms, int nTerms, const Mode* modes, float* out,
                long& carefulChunks) {
    D::V acc[K];
    BP_UNROLL for (int v = 0; v < K; ++v) acc[v] = init != nullptr ? D::Load(init + 4 * v) : D::Zero();
    for (int c = 0, i0 = 0; i0 < nTerms; ++c, i0 += kChunk) {
        const int i1 = i0 + kChunk < nTerms ? i0 + kChunk : nTerms;
        D::V saved[K];
        BP_UNROLL for (int v = 0; v < K; ++v) saved[v] = acc[v];
        D::Bits ties;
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
    BP_UNROLL for (int v = 0; v < K; ++v) Floats4::Store(out + 4 * v, D::Floats(acc[v]));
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
    D::V Lanes(int P, int j) const { return D::Load(v + P * 4 * K + 4 * j); }
    float Term(int P, int r) const { return b[P * R + r]; }
    Mode ChunkMode(int c, int, int) const { return static_cast<Mode>(modes[c]); }
};

template <int R, int K, bool Unit, class Src>
[[gnu::noinline]] void CarefulTile(D::V (*acc)[K], const Src& src, int P0, int P1) {
    const Rounding k;
    for (int P = P0; P < P1; ++P) {
        BP_UNROLL for (int r = 0; r < R; ++r) {
            const D::V t = Unit ? D::Fill(1.0) : D::Fill(static_cast<double>(src.Term(P, r)));
            BP_UNROLL for (int j = 0; j < K; ++j) acc[r][j] = CarefulStep(acc[r][j], src.Lanes(P, j), t, k);
        }
    }
}

template <int R, int K, bool Unit, Mode M, class Src>
inline D::Bits TileChunk(D::V (*acc)[K], const Src& src, int P0, int P1) {
    const Rounding k;
    D::Bits ties = D::AllOnes();
    const std::uint32_t unusual = !Unit && Excepting(M) ? UnusualRows<R, M>(src, P0, P1) : 0;
    Rows<M>(P0, P1, unusual, [&]<Mode S>(int P) {
        D::V a[K];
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
    D::V acc[R][K];
    BP_UNROLL for (int r = 0; r < R; ++r) {
        BP_UNROLL for (int j = 0; j < K; ++j) acc[r][j] = D::Zero();
    }
    for (int c = 0, P0 = 0; P0 < nRows; ++c, P0 += kChunk) {
        const int P1 = P0 + kChunk < nRows ? P0 + kChunk : nRows;
        D::V saved[R][K];
        BP_UNROLL for (int r = 0; r < R; ++r) {
            BP_UNROLL for (int j = 0; j < K; ++j) saved[r][j] = acc[r][j];
        }
        D::Bits ties;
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
        BP_UNROLL for (int j = 0; j < K; ++j) Floats4::Store(out + r * ldOut + 4 * j, D::Floats(acc[r][j]));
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
using FloatLanes = std::conditional_t<W == 8, Floats8, Floats4>;

// The whole rule of fast_rule.h's OneLaneStep on every lane.
template <class L>
typename L::V CarefulLanes(typename L::V acc, typename L::V a, float b, const Rounding& k) {
    const D::V bd = D::Fill(static_cast<double>(b));
    D::V h[L::kLanes / 4];
    BP_UNROLL for (int i = 0; i < L::kLanes / 4; ++i) h[i] = CarefulStep(L::Widen(acc, i), L::Widen(a, i), bd, k);
    return L::FromDoubles(h);
}

// Whether a chunk's gathered tests failed, and bit l set where lane l failed, of the lanes in mask.
template <class L>
bool Failed(typename L::Bits tests) {
    return !L::NoneOf(tests, L::FillBits(kStepTestBits));
}
template <class L>
int FailedLanes(typename L::Bits tests, typename L::Bits mask) {
    return L::MoveMask(L::AndNot(L::Equal(L::And(tests, L::FillBits(kStepTestBits)), L::ZeroBits()), mask));
}

// The test of fast_chains.h with the lane value a for the weight and b for the term:
// t = (Sum - a) - (E_b - 143) << 23 on the bits (kStepTestOffset); an OR of a chunk's t with the
// kStepTestBits clear passes it. The first step of a sum, from 0, needs none. A zero a or b fails
// it more often than not, which costs a chunk in double lanes, not a result.

// A tile's sums stored: whole vectors, or the lanes of mask at a layer's end.
template <class L>
void StoreLanes(float* p, typename L::Bits mask, typename L::V x, bool full) {
    if (full)
        L::Store(p, x);
    else
        L::StoreMasked(p, mask, x);
}

// Rows a block where the operands outgrow half the second-level cache (measured on the 4,000-row
// update: 256 and 512 rows alike, both ahead of 128 and 1,024).
constexpr int kFloatBlock = 256;
constexpr long kFloatBlockBytes = 256 * 1024;
static_assert(kFloatBlock % kFloatChunk == 0);

// Rows [P0, P1) of a tile's R sums again in double lanes, where a step's bits show a halfway sum
// exactly (as in the double tiles): acc takes the result unless one was met. Only the halves of
// the lanes in Halves are taken again; the others keep the float lanes' results in done.
template <int W, int R, int Halves>
[[gnu::noinline]] bool DoubleFloatRows(typename FloatLanes<W>::V* acc, const typename FloatLanes<W>::V* done,
                                       const float* const* laneRows, int lane0, typename FloatLanes<W>::Bits mask,
                                       const float* const* termRows, int t0, int P0, int P1) {
    using L = FloatLanes<W>;
    constexpr int H = W / 4;
    constexpr auto again = [](int h) { return (Halves >> h & 1) != 0; };
    const Rounding k;
    const D::Bits none = D::ZeroBits();
    D::Bits ties = D::AllOnes();
    D::V sums[R][H];
    BP_UNROLL for (int r = 0; r < R; ++r) {
        BP_UNROLL for (int h = 0; h < H; ++h) sums[r][h] = L::Widen(again(h) ? acc[r] : done[r], h);
    }
    for (int P = P0; P < P1; ++P) {
        const typename L::V a = L::LoadMasked(laneRows[P] + lane0, mask);
        D::V ad[H];
        BP_UNROLL for (int h = 0; h < H; ++h) ad[h] = L::Widen(a, h);
        BP_UNROLL for (int r = 0; r < R; ++r) {
            const D::V b = D::Fill(static_cast<double>(termRows[P][t0 + r]));
            BP_UNROLL for (int h = 0; h < H; ++h) {
                if (again(h)) sums[r][h] = DoubleStep<Mode::kFast>(sums[r][h], ad[h], b, none, k, ties);
            }
        }
    }
    if (AnyTie(ties)) return false;
    BP_UNROLL for (int r = 0; r < R; ++r) acc[r] = L::FromDoubles(sums[r]);
    return true;
}

// The same for the few lanes in lanes, one at a time: a lane's R sums side by side in double lanes
// take (R + 3) / 4 steps a row, where a half of the lanes would take R.
template <int W, int R>
[[gnu::noinline]] bool DoubleLaneRows(typename FloatLanes<W>::V* acc, const typename FloatLanes<W>::V* done, int lanes,
                                      const float* const* laneRows, int lane0, const float* const* termRows, int t0,
                                      int P0, int P1) {
    using L = FloatLanes<W>;
    constexpr int V = (R + 3) / 4;
    const Rounding k;
    const D::Bits none = D::ZeroBits();
    D::Bits ties = D::AllOnes();
    float start[R][W], result[R][W];
    BP_UNROLL for (int r = 0; r < R; ++r) {
        L::Store(start[r], acc[r]);
        L::Store(result[r], done[r]);
    }
    // The terms past R read as 0, whose steps keep 0 and never tie.
    Floats4::Bits terms[V];
    BP_UNROLL for (int v = 0; v < V; ++v)
        terms[v] = Floats4::FirstLanes(R - 4 * v);
    for (; lanes != 0; lanes &= lanes - 1) {
        const int l = __builtin_ctz(static_cast<unsigned>(lanes));
        alignas(32) double sums[4 * V] = {};
        BP_UNROLL for (int r = 0; r < R; ++r) sums[r] = start[r][l];
        D::V s[V];
        BP_UNROLL for (int v = 0; v < V; ++v) s[v] = D::LoadAligned(sums + 4 * v);
        for (int P = P0; P < P1; ++P) {
            const D::V a = D::Fill(static_cast<double>(laneRows[P][lane0 + l]));
            BP_UNROLL for (int v = 0; v < V; ++v) {
                const D::V b = Floats4::Widen(Floats4::LoadMasked(termRows[P] + t0 + 4 * v, terms[v]));
                s[v] = DoubleStep<Mode::kFast>(s[v], a, b, none, k, ties);
            }
        }
        BP_UNROLL for (int v = 0; v < V; ++v) D::StoreAligned(sums + 4 * v, s[v]);
        BP_UNROLL for (int r = 0; r < R; ++r) result[r][l] = static_cast<float>(sums[r]);
    }
    if (AnyTie(ties)) return false;
    BP_UNROLL for (int r = 0; r < R; ++r) acc[r] = L::Load(result[r]);
    return true;
}

// Rows [P0, P1) of a tile's R sums again with the whole rule.
template <int W, int R>
[[gnu::noinline]] void CarefulFloatRows(typename FloatLanes<W>::V* acc, const float* const* laneRows, int lane0,
                                        typename FloatLanes<W>::Bits mask, const float* const* termRows, int t0, int P0,
                                        int P1) {
    using L = FloatLanes<W>;
    const Rounding k;
    for (int P = P0; P < P1; ++P) {
        const typename L::V a = L::LoadMasked(laneRows[P] + lane0, mask);
        BP_UNROLL for (int r = 0; r < R; ++r) acc[r] = CarefulLanes<L>(acc[r], a, termRows[P][t0 + r], k);
    }
}

// Rows [P0, P1) of a tile's R sums again from acc, for the lanes that failed the test: one or two
// lane by lane, more by halves of the vector; done holds the float lanes' results. The whole rule
// where double lanes meet a halfway sum.
template <int W, int R>
[[gnu::noinline]] void FloatRowsAgain(typename FloatLanes<W>::V* acc, const typename FloatLanes<W>::V* done, int lanes,
                                      const float* const* laneRows, int lane0, typename FloatLanes<W>::Bits mask,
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
    using F = typename L::V;
    using I = typename L::Bits;
    constexpr int N = R > 0 ? R : 1;
    const I mask = L::FirstLanes(nLanes - lane0);
    const bool full = nLanes - lane0 >= W;
    // Rows from B0 on continue the sums that the rows before left in out.
    F acc[N], unit = Unit && B0 > 0 ? L::LoadMasked(unitOut + lane0, mask) : L::Zero();
    BP_UNROLL for (int r = 0; r < N; ++r) acc[r] = R > 0 && B0 > 0 ? L::LoadMasked(out + (t0 + r) * ldOut + lane0, mask) : L::Zero();
    const auto row = [&](int P, I& tests) {
        const F a = full ? L::Load(laneRows[P] + lane0) : L::LoadMasked(laneRows[P] + lane0, mask);
        if constexpr (Unit) unit = L::Add(unit, a);
        if constexpr (R > 0) {
            // The lanes' bits with the offset once a row.
            const I la = L::Sub(L::AsBits(a), L::FillBits(kStepTestOffset));
            const float* terms = termRows[P] + t0;
            BP_UNROLL for (int r = 0; r < R; ++r) {
                const F b = L::Fill(terms[r]);
                tests = L::Or(tests, L::Sub(L::Sub(L::AsBits(acc[r]), la), L::And(L::AsBits(b), L::FillBits(lanes::kFloatExponent))));
                acc[r] = L::Fma(a, b, acc[r]);
            }
        }
    };
    for (int P0 = B0; P0 < B1; P0 += kFloatChunk) {
        const int P1 = P0 + kFloatChunk < B1 ? P0 + kFloatChunk : B1;
        F saved[N];
        BP_UNROLL for (int r = 0; r < N; ++r) saved[r] = acc[r];
        I tests = L::ZeroBits();
        int P = P0;
        if (P == 0) {
            // A sum's first step starts from 0, which needs no test.
            row(P++, tests);
            tests = L::ZeroBits();
        }
        for (; P < P1; ++P) row(P, tests);
        // A failed test is seldom a halfway sum: double lanes tell, for the lanes that failed it
        // (most often one: a small value beside large sums), and only a real one needs the whole
        // rule.
        if (R > 0 && Failed<L>(tests)) [[unlikely]] {
            ++carefulChunks;
            // A copy, so that the loop keeps acc in registers rather than in memory for the call.
            F done[N];
            BP_UNROLL for (int r = 0; r < N; ++r) done[r] = acc[r];
            FloatRowsAgain<W, N>(saved, done, FailedLanes<L>(tests, mask), laneRows, lane0, mask, termRows, t0, P0, P1);
            BP_UNROLL for (int r = 0; r < N; ++r) acc[r] = saved[r];
        }
    }
    if constexpr (R > 0) {
        BP_UNROLL for (int r = 0; r < R; ++r) StoreLanes<L>(out + (t0 + r) * ldOut + lane0, mask, acc[r], full);
    }
    if constexpr (Unit) StoreLanes<L>(unitOut + lane0, mask, unit, full);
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
        : eta(D::Fill(static_cast<double>(Eta))),
          alpha(D::Fill(static_cast<double>(Alpha))),
          magnitude(D::FillBits(lanes::kDoubleMagnitude)),
          smallest(D::FillBits(std::uint64_t{lanes::kDoubleBias - 126} << lanes::kDoubleFractionBits)),
          largest(D::FillBits((std::uint64_t{lanes::kDoubleBias + 127} << lanes::kDoubleFractionBits) - 1)),
          expo(Floats4::FillBits(lanes::kFloatExponent)),
          Eta(Eta),
          Alpha(Alpha) {}
    D::V eta, alpha;
    D::Bits magnitude, smallest, largest;
    Floats4::Bits expo;
    Rounding k;
    float Eta, Alpha;
};

// Four weights from their old values; the new ones are stored by the caller.
struct Four {
    Floats4::V w, d;
};

Four ApplyFour(Floats4::V w4, Floats4::V d4, Floats4::V sums, const Momentum& m) {
    const D::V s = D::Fma(m.alpha, Floats4::Widen(d4), D::Mul(m.eta, Floats4::Widen(sums)));
    Four out;
    out.d = D::Floats(s);
    out.w = D::Floats(D::Add(Floats4::Widen(w4), Floats4::Widen(out.d)));
    // Left to the rule: a halfway s, |s| outside [2^-126, 2^127) unless 0, and any infinity or NaN.
    const D::Bits bits = D::AsBits(s);
    const D::Bits magnitude = D::And(bits, m.magnitude);
    const D::Bits halfway = D::Equal(D::And(D::Add(bits, m.k.half), m.k.below), D::ZeroBits());
    const D::Bits small = D::Greater(m.smallest, magnitude);
    const D::Bits zero = D::Equal(magnitude, D::ZeroBits());
    const D::Bits large = D::Greater(magnitude, m.largest);
    const D::Bits hardS = D::Or(D::Or(halfway, large), D::AndNot(zero, small));
    using F = Floats4;
    const auto notFinite = [&](F::V x) { return F::Equal(F::And(F::AsBits(x), m.expo), m.expo); };
    const F::Bits nonFinite = F::Or(F::Or(notFinite(w4), notFinite(d4)), notFinite(sums));
    const int hard = D::MoveMask(hardS) | F::MoveMask(nonFinite);
    if (hard != 0) [[unlikely]] {
        alignas(16) float sum[4], w[4], d[4];
        Floats4::StoreAligned(sum, sums);
        Floats4::StoreAligned(w, w4);
        Floats4::StoreAligned(d, d4);
        alignas(16) float wNew[4], dNew[4];
        Floats4::StoreAligned(wNew, out.w);
        Floats4::StoreAligned(dNew, out.d);
        for (int i = 0; i < 4; ++i) {
            if ((hard >> i) & 1) {
                ReferenceChange(w[i], d[i], sum[i], m.Eta, m.Alpha);
                wNew[i] = w[i], dNew[i] = d[i];
            }
        }
        out.w = Floats4::LoadAligned(wNew), out.d = Floats4::LoadAligned(dNew);
    }
    return out;
}

Floats4::V FourSums(const float* s, int stride) {
    return stride == 1 ? Floats4::Load(s) : Floats4::Lanes(s[0], s[stride], s[2 * stride], s[3 * stride]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The entry points of fast_kernels.h.

void ScanRows(const float* const* rows, int firstRow, int endRow, int nCols, ExponentRange& range) {
    using F = Floats8;
    const F::Bits magnitude = F::FillBits(lanes::kFloatMagnitude);
    const F::Bits one = F::FillBits(1);
    F::Bits lo = F::FillBits(255), hi = F::ZeroBits();
    unsigned scalarLo = static_cast<unsigned>(range.lo);
    int scalarHi = range.hi;
    for (int P = firstRow; P < endRow; ++P) {
        const float* x = rows[P];
        int c = 0;
        for (; c + 8 <= nCols; c += 8) {
            const F::Bits m = F::And(F::LoadBits(x + c), magnitude);
            const F::Bits e = F::ShiftRight<lanes::kFloatFractionBits>(m);
            // A zero becomes all ones, which never lowers the unsigned minimum.
            const F::Bits isZero = F::Equal(m, F::ZeroBits());
            lo = F::MinUnsigned(lo, F::Or(F::MaxSigned(e, one), isZero));
            hi = F::MaxSigned(hi, e);
        }
        for (; c < nCols; ++c) {
            unsigned bits;
            __builtin_memcpy(&bits, x + c, sizeof bits);
            bits &= lanes::kFloatMagnitude;
            if (bits == 0) continue;
            const unsigned e = bits >> lanes::kFloatFractionBits;
            scalarLo = scalarLo < (e > 1 ? e : 1) ? scalarLo : (e > 1 ? e : 1);
            scalarHi = scalarHi > static_cast<int>(e) ? scalarHi : static_cast<int>(e);
        }
    }
    alignas(32) unsigned los[8];
    alignas(32) int his[8];
    F::StoreBitsAligned(los, lo);
    F::StoreBitsAligned(his, hi);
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
    const Four end = ApplyFour(Floats4::Load(w + last), Floats4::Load(d + last),
                               FourSums(sums + static_cast<long>(last) * stride, stride), m);
    for (int i = 0; i < last; i += 4) {
        const Four four = ApplyFour(Floats4::Load(w + i), Floats4::Load(d + i), FourSums(sums + static_cast<long>(i) * stride, stride), m);
        Floats4::Store(w + i, four.w);
        Floats4::Store(d + i, four.d);
    }
    Floats4::Store(w + last, end.w);
    Floats4::Store(d + last, end.d);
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
