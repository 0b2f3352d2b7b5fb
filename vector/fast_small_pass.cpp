// Built for AVX2 and FMA. As in fast_kernels.cpp, nothing here is an inline function shared with
// other units: only intrinsics and functions of internal linkage.
#include "vector/fast_small_pass.h"

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "vector/fast_unit_math.h"

namespace bp::fast {
namespace {

// A packed step: the eight lanes' weights and a mask that is all ones where the step must be
// tested (the weight, and for a first step the start value, not zero).
constexpr int kStep = 16;
// The packed header: whether any mask is not all ones.
constexpr int kHeader = 8;

struct Layout {
    int HV;                         // vectors of hidden lanes
    std::size_t hidden, hiddenBias;  // [I][v] steps; [v][8]
    std::size_t output, outputBias;  // [H] steps; [8]
    std::size_t back;                // [J][v] steps
    std::size_t total;
};

Layout LayoutOf(int nI, int nH, int nO) {
    Layout l;
    l.HV = (nH + 7) / 8;
    const std::size_t hv = static_cast<std::size_t>(l.HV);
    l.hidden = kHeader;
    l.hiddenBias = l.hidden + static_cast<std::size_t>(nI) * hv * kStep;
    l.output = l.hiddenBias + 8 * hv;
    l.outputBias = l.output + static_cast<std::size_t>(nH) * kStep;
    l.back = l.outputBias + 8;
    l.total = l.back + static_cast<std::size_t>(nO) * hv * kStep;
    return l;
}

// The packed steps' masks from their weights (a step's weights stand at [0, 8), its mask at
// [8, 16)), and for a first step's vectors from their start values too (eight a vector); returns
// whether a mask is not all ones.
bool Masks(float* steps, int nSteps, const float* start) {
    bool partial = false;
    const __m256 zero = _mm256_setzero_ps();
    for (int i = 0; i < nSteps; ++i) {
        float* to = steps + static_cast<std::size_t>(i) * kStep;
        __m256 tested = _mm256_cmp_ps(_mm256_load_ps(to), zero, _CMP_NEQ_UQ);
        if (start != nullptr) tested = _mm256_and_ps(tested, _mm256_cmp_ps(_mm256_load_ps(start + 8 * i), zero, _CMP_NEQ_UQ));
        _mm256_store_ps(to + 8, tested);
        partial = partial || _mm256_movemask_ps(tested) != 0xFF;
    }
    return partial;
}

// Lanes past n of the vector that holds lane n - 1 repeat that vector's first lane, so that they
// compute a real unit's values and flag only where it does; for every step of a layer.
void RepeatLanes(float* steps, int nSteps, int vectors, int n) {
    const int v = (n - 1) / 8, lane0 = 8 * v;
    if (n - lane0 == 8) return;
    for (int i = 0; i < nSteps; ++i) {
        float* to = steps + (static_cast<std::size_t>(i) * vectors + v) * kStep;
        for (int l = n - lane0; l < 8; ++l) to[l] = to[0];
    }
}

// ---------------------------------------------------------------------------------------------
// Lanes: eight in an AVX register, or four in its lower half where a layer has no more, which
// halves the work of every step on a processor that splits the wide operations in two.

struct Lanes8 {
    using F = __m256;
    using I = __m256i;
    static constexpr int kWidth = 8;
    static F Load(const float* p) { return _mm256_load_ps(p); }
    static I LoadI(const float* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
    static void Store(float* p, F x) { _mm256_store_ps(p, x); }
    static F Set1(float a) { return _mm256_set1_ps(a); }
    static F Broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static F Zero() { return _mm256_setzero_ps(); }
    static F Fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    static I Bits(F x) { return _mm256_castps_si256(x); }
    static I And(I a, I b) { return _mm256_and_si256(a, b); }
    static I AndNot(I a, I b) { return _mm256_andnot_si256(a, b); }
    static I Sub(I a, I b) { return _mm256_sub_epi32(a, b); }
    static I MaxU(I a, I b) { return _mm256_max_epu32(a, b); }
    static I MinU(I a, I b) { return _mm256_min_epu32(a, b); }
    static I SetI(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    static I Or(I a, I b) { return _mm256_or_si256(a, b); }
    static bool NoneOf(I x, I bits) { return _mm256_testz_si256(x, bits) != 0; }
    static I ZeroTerm(F ab) { return _mm256_castps_si256(_mm256_cmp_ps(ab, _mm256_setzero_ps(), _CMP_EQ_OQ)); }
    static void StoreI(std::uint32_t* p, I x) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), x); }
    // Double vector h of the lanes.
    static __m256d Double(const F* x, int h) {
        return h % 2 == 0 ? _mm256_cvtps_pd(_mm256_castps256_ps128(x[h / 2])) : _mm256_cvtps_pd(_mm256_extractf128_ps(x[h / 2], 1));
    }
    // Vector v from the floats of HD double vectors; where they end at half a vector, the lower
    // half twice (lanes past a layer's end only need to hold a real unit's value).
    template <int HD>
    static F FromHalves(const __m128* res, int v) {
        return 2 * v + 1 < HD ? _mm256_set_m128(res[2 * v + 1], res[2 * v]) : _mm256_set_m128(res[2 * v], res[2 * v]);
    }
    // The lower half twice, as FromHalves leaves a vector that the layer ends in.
    static F RepeatLowerHalf(F x) { return _mm256_set_m128(_mm256_castps256_ps128(x), _mm256_castps256_ps128(x)); }
    static float First(F x) { return _mm256_cvtss_f32(x); }
    static F LoadRow(const float* row, int i0, int n) {
        if (i0 + 8 <= n) return _mm256_loadu_ps(row + i0);
        const __m256i inside = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - i0), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        return _mm256_blendv_ps(_mm256_broadcast_ss(row), _mm256_maskload_ps(row + i0, inside), _mm256_castsi256_ps(inside));
    }
    static void StoreRow(float* row, int i0, int n, F x);
};

struct Lanes4 {
    using F = __m128;
    using I = __m128i;
    static constexpr int kWidth = 4;
    static F Load(const float* p) { return _mm_load_ps(p); }
    static I LoadI(const float* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
    static void Store(float* p, F x) { _mm_store_ps(p, x); }
    static F Set1(float a) { return _mm_set1_ps(a); }
    static F Broadcast(const float* p) { return _mm_broadcast_ss(p); }
    static F Zero() { return _mm_setzero_ps(); }
    static F Fma(F a, F b, F c) { return _mm_fmadd_ps(a, b, c); }
    static I Bits(F x) { return _mm_castps_si128(x); }
    static I And(I a, I b) { return _mm_and_si128(a, b); }
    static I AndNot(I a, I b) { return _mm_andnot_si128(a, b); }
    static I Sub(I a, I b) { return _mm_sub_epi32(a, b); }
    static I MaxU(I a, I b) { return _mm_max_epu32(a, b); }
    static I MinU(I a, I b) { return _mm_min_epu32(a, b); }
    static I SetI(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
    static I Or(I a, I b) { return _mm_or_si128(a, b); }
    static bool NoneOf(I x, I bits) { return _mm_testz_si128(x, bits) != 0; }
    static I ZeroTerm(F ab) { return _mm_castps_si128(_mm_cmp_ps(ab, _mm_setzero_ps(), _CMP_EQ_OQ)); }
    static void StoreI(std::uint32_t* p, I x) { _mm_store_si128(reinterpret_cast<__m128i*>(p), x); }
    static __m256d Double(const F* x, int) { return _mm256_cvtps_pd(x[0]); }
    template <int HD>
    static F FromHalves(const __m128* res, int) { return res[0]; }
    static F RepeatLowerHalf(F x) { return x; }
    static float First(F x) { return _mm_cvtss_f32(x); }
    static F LoadRow(const float* row, int, int n) {
        if (n >= 4) return _mm_loadu_ps(row);
        const __m128i inside = _mm_cmpgt_epi32(_mm_set1_epi32(n), _mm_setr_epi32(0, 1, 2, 3));
        return _mm_blendv_ps(_mm_broadcast_ss(row), _mm_maskload_ps(row, inside), _mm_castsi128_ps(inside));
    }
    static void StoreRow(float* row, int, int n, F x);
};

// Up to four lanes of x.
void StoreFew(float* p, int n, __m128 x) {
    switch (n) {
        case 1: _mm_store_ss(p, x); break;
        case 2: _mm_storel_pi(reinterpret_cast<__m64*>(p), x); break;
        case 3:
            _mm_storel_pi(reinterpret_cast<__m64*>(p), x);
            _mm_store_ss(p + 2, _mm_movehl_ps(x, x));
            break;
        default: _mm_storeu_ps(p, x); break;
    }
}

void Lanes8::StoreRow(float* row, int i0, int n, F x) {
    const int k = n - i0;
    if (k >= 8) {
        _mm256_storeu_ps(row + i0, x);
    } else if (k > 4) {
        _mm_storeu_ps(row + i0, _mm256_castps256_ps128(x));
        StoreFew(row + i0 + 4, k - 4, _mm256_extractf128_ps(x, 1));
    } else {
        StoreFew(row + i0, k, _mm256_castps256_ps128(x));
    }
}

void Lanes4::StoreRow(float* row, int, int n, F x) { StoreFew(row, n, x); }

// ---------------------------------------------------------------------------------------------
// The step and its test.

template <class W>
struct Test {
    typename W::I gathered = W::SetI(0);
    // Passes while bits 28 to 30 of every step's t stayed clear, in every lane.
    bool Passed() const { return W::NoneOf(gathered, W::SetI(0x70000000u)); }
};

// (E_a - 143) << 23 of a broadcast term.
template <class W>
typename W::I TermExponent(typename W::F ab) {
    return W::Sub(W::And(W::Bits(ab), W::SetI(0x7F800000u)), W::SetI(143u << 23));
}

// One step of one vector: the test of acc + w*a, t = (acc - w) - ea, then the fused step.
// skip holds all ones in lanes whose step needs no test (a zero term).
template <class W, bool Masked, bool Skip>
typename W::F Step(typename W::F acc, const float* step, typename W::F ab, typename W::I ea, typename W::I skip, Test<W>& test) {
    const typename W::F w = W::Load(step);
    typename W::I t = W::Sub(W::Sub(W::Bits(acc), W::Bits(w)), ea);
    if constexpr (Skip) t = W::AndNot(skip, t);
    if constexpr (Masked) t = W::And(t, W::LoadI(step + 8));
    test.gathered = W::Or(test.gathered, t);
    return W::Fma(w, ab, acc);
}

// The quick test passes only where x fits 64 bits; a pattern that failed it is taken again with
// the exact condition before it goes to the reference, since sums with tiny terms, as where the
// symmetric curve passes 0, are common. The two roundings of x differ only where its 64-bit
// rounding is a halfway point between floats; that point lies on the double grid, so x then
// rounds to it in double as well (fast_rule.h makes the same argument for the double kernels).
// Whether x rounded to double is halfway, in any of four lanes:
bool Halfway(__m256d acc, __m256d w, __m256d a) {
    const __m256i x = _mm256_castpd_si256(_mm256_fmadd_pd(w, a, acc));
    const __m256i below = _mm256_and_si256(x, _mm256_set1_epi64x((std::int64_t{1} << 29) - 1));
    return _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(below, _mm256_set1_epi64x(std::int64_t{1} << 28)))) != 0;
}

// The same step as Step, with that test.
template <class W>
[[gnu::always_inline]] inline typename W::F StepExactly(typename W::F acc, const float* step, typename W::F ab, bool& halfway) {
    const typename W::F w = W::Load(step);
    for (int h = 0; h < W::kWidth / 4; ++h) halfway = halfway || Halfway(W::Double(&acc, h), W::Double(&w, h), W::Double(&ab, h));
    return W::Fma(w, ab, acc);
}

// ---------------------------------------------------------------------------------------------
// Exponent ranges from the magnitudes' bits, lane by lane: the greatest, and the least nonzero
// one less one (a zero wraps to the top and never counts).

template <class W>
struct Range {
    typename W::I least = W::SetI(0xFFFFFFFFu), most = W::SetI(0);
    void Add(typename W::F x) {
        const typename W::I m = W::And(W::Bits(x), W::SetI(0x7FFFFFFFu));
        most = W::MaxU(most, m);
        least = W::MinU(least, W::Sub(m, W::SetI(1)));
    }
    ExponentRange Reduce() const {
        alignas(32) std::uint32_t l[8], h[8];
        W::StoreI(l, least);
        W::StoreI(h, most);
        std::uint32_t lo = 0xFFFFFFFFu, hi = 0;
        for (int i = 0; i < W::kWidth; ++i) {
            lo = l[i] < lo ? l[i] : lo;
            hi = h[i] > hi ? h[i] : hi;
        }
        return Exponents(lo, hi);
    }
    // lo counts a subnormal as exponent 1; nothing nonzero leaves lo 255 and hi 0.
    static ExponentRange Exponents(std::uint32_t least, std::uint32_t most) {
        ExponentRange r;
        r.hi = static_cast<int>(most >> 23);
        if (least != 0xFFFFFFFFu) {
            const int e = static_cast<int>((least + 1) >> 23);
            r.lo = e > 1 ? e : 1;
        }
        return r;
    }
};

// ---------------------------------------------------------------------------------------------
// Rows in and out.

void CopyFloats(float* to, const float* from, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(to + i, _mm256_loadu_ps(from + i));
    for (; i < n; ++i) to[i] = from[i];
}

// Lanes flagged by an unsettled mask (four bits a double vector) get the reference's value.
template <class W, class Formula>
long Patch(std::uint64_t flagged, int n, typename W::F* x, Formula formula) {
    long patched = 0;
    alignas(32) float v[8];
    for (int vec = 0; W::kWidth * vec < n; ++vec) {
        const unsigned bits = static_cast<unsigned>(flagged >> (W::kWidth * vec)) & ((1u << W::kWidth) - 1);
        if (bits == 0) continue;
        W::Store(v, x[vec]);
        for (int l = 0; l < W::kWidth; ++l) {
            if ((bits >> l) & 1u) {
                // Lanes past n repeat a real unit: the same patch, counted once.
                const int L = W::kWidth * vec + l < n ? W::kWidth * vec + l : W::kWidth * vec;
                v[l] = formula(L);
                if (W::kWidth * vec + l < n) ++patched;
            }
        }
        x[vec] = W::Load(v);
    }
    return patched;
}

// ---------------------------------------------------------------------------------------------
// The pass: HD double vectors of hidden lanes, OV double vectors of output lanes (0 for two
// lanes up to two outputs, 1 up to four, 2 up to eight), Masked where some steps need no test.

template <int HD, int OV, bool Masked>
void Pass(const Curve& c, const PassRows& r, const float* packed, const Formulas& ref, SmallPassRanges& out) {
    using HW = std::conditional_t<HD == 1, Lanes4, Lanes8>;
    using OW = std::conditional_t<OV <= 1, Lanes4, Lanes8>;
    using OD = std::conditional_t<OV == 0, Doubles2, Doubles4>;
    constexpr int ODV = OV == 0 ? 1 : OV;
    // Output lanes in double, the lower two of four floats where two lanes serve.
    const auto outputDoubles = [](const typename OW::F* x, int h) {
        if constexpr (OV == 0)
            return _mm_cvtps_pd(*x);
        else
            return OW::Double(x, h);
    };
    using HF = typename HW::F;
    using OF = typename OW::F;
    constexpr int HV = (HD + 1) / 2;
    const Layout l = LayoutOf(r.nI, r.nH, r.nO);
    const float* hiddenSteps = packed + l.hidden;
    const float* hiddenBias = packed + l.hiddenBias;
    const float* outputSteps = packed + l.output;
    const float* outputBias = packed + l.outputBias;
    const float* backSteps = packed + l.back;
    const int nI = r.nI, nH = r.nH, nO = r.nO;
    Range<HW> out1, delta1;
    Range<OW> delta2;
    std::uint32_t fedLeast = 0xFFFFFFFFu, fedMost = 0;
    alignas(32) float o1buf[8 * HV];
    alignas(32) float d2buf[8];
    float o2prev = r.Act[1][0];
    // A pattern's sums again, as the loop below forms them, under the exact condition: the hidden
    // and backward vectors whose quick test failed, and the output sums if theirs did.
    const auto exactly = [&](const float* act, float newest, const float* o1s, const float* d2s, const Test<HW>* hidden,
                             const Test<OW>& output, const Test<HW>* backward) {
        bool halfway = false;
        BP_UNROLL for (int v = 0; v < HV; ++v) {
            if (hidden[v].Passed()) continue;
            HF acc = HW::Load(hiddenBias + 8 * v);
            for (int I = 0; I < nI; ++I)
                acc = StepExactly<HW>(acc, hiddenSteps + (static_cast<std::size_t>(I) * HV + v) * kStep,
                                      HW::Set1(I == 0 ? newest : act[I]), halfway);
        }
        if (!output.Passed()) {
            OF oacc = OW::Load(outputBias);
            for (int H = 0; H < nH; ++H)
                oacc = StepExactly<OW>(oacc, outputSteps + static_cast<std::size_t>(H) * kStep, OW::Broadcast(o1s + H), halfway);
        }
        BP_UNROLL for (int v = 0; v < HV; ++v) {
            if (backward[v].Passed()) continue;
            HF back = HW::Fma(HW::Load(backSteps + v * kStep), HW::Broadcast(d2s), HW::Zero());
            for (int J = 1; J < nO; ++J)
                back = StepExactly<HW>(back, backSteps + (static_cast<std::size_t>(J) * HV + v) * kStep, HW::Broadcast(d2s + J),
                                       halfway);
        }
        return !halfway;
    };
    // Hidden sums over a window: its newest value, then older[I - 1] for I from 1.
    const auto hiddenSums = [&](float newest, const float* older, HF* acc, Test<HW>* test) {
        BP_UNROLL for (int v = 0; v < HV; ++v) acc[v] = HW::Load(hiddenBias + 8 * v), test[v] = Test<HW>{};
        for (int I = 0; I < nI; ++I) {
            const float a = I == 0 ? newest : older[I - 1];
            const HF ab = HW::Set1(a);
            const float* step = hiddenSteps + static_cast<std::size_t>(I) * HV * kStep;
            if (a == 0) {
                // A zero term leaves every sum as it is, exactly.
                BP_UNROLL for (int v = 0; v < HV; ++v) acc[v] = HW::Fma(HW::Load(step + v * kStep), ab, acc[v]);
                continue;
            }
            const typename HW::I ea = TermExponent<HW>(ab);
            BP_UNROLL for (int v = 0; v < HV; ++v)
                acc[v] = Step<HW, Masked, false>(acc[v], step + v * kStep, ab, ea, ea, test[v]);
        }
    };
    // A pattern's hidden sums are formed as soon as the output before is known, ahead of that
    // pattern's error terms: they lie on the chain from one pattern to the next, the error terms
    // do not, and in this order the processor meets the chain's steps first.
    HF acc[HV];
    Test<HW> test[HV];
    hiddenSums(o2prev, r.Act[1] + 1, acc, test);
    for (int P = 1; P < r.nP; ++P) {
        const float* act = r.Act[P];
        const bool more = P + 1 < r.nP;
        HF nextAcc[HV];
        BP_UNROLL for (int v = 0; v < HV; ++v) nextAcc[v] = HW::Zero();
        Test<HW> nextTest[HV], backTest[HV];
        Test<OW> outputTest;
        // Hidden activations.
        HF o1[HV];
        std::uint64_t flagged;
        {
            __m256d sd[HD], y[HD], B[HD];
            __m128 res[HD];
            BP_UNROLL for (int h = 0; h < HD; ++h) sd[h] = HW::Double(acc, h);
            Activate<HD>(c, sd, y, B);
            flagged = Unsettled<HD>(y, B, res);
            BP_UNROLL for (int v = 0; v < HV; ++v) o1[v] = HW::template FromHalves<HD>(res, v);
        }
        if (flagged != 0) [[unlikely]] {
            alignas(32) float s[8 * HV];
            BP_UNROLL for (int v = 0; v < HV; ++v) HW::Store(s + 8 * v, acc[v]);
            out.units += Patch<HW>(flagged, nH, o1, [&](int L) { return ref.f(ref.context, s[L]); });
            if constexpr (HD % 2 == 1) o1[HV - 1] = HW::RepeatLowerHalf(o1[HV - 1]);
        }
        BP_UNROLL for (int v = 0; v < HV; ++v) HW::Store(o1buf + 8 * v, o1[v]);

        // Output sums over the hidden outputs.
        OF oacc = OW::Load(outputBias);
        for (int H = 0; H < nH; ++H) {
            const OF ab = OW::Broadcast(o1buf + H);
            oacc = Step<OW, Masked, true>(oacc, outputSteps + static_cast<std::size_t>(H) * kStep, ab, TermExponent<OW>(ab),
                                          OW::ZeroTerm(ab), outputTest);
        }
        // Output activations and error terms.
        OF o2, d2;
        {
            typename OD::V sd[ODV], y[ODV], B[ODV];
            __m128 res[ODV];
            BP_UNROLL for (int h = 0; h < ODV; ++h) sd[h] = outputDoubles(&oacc, h);
            Activate<ODV, OD>(c, sd, y, B);
            flagged = Unsettled<ODV, OD>(y, B, res);
            o2 = OW::template FromHalves<ODV>(res, 0);
            if (flagged != 0) [[unlikely]] {
                alignas(32) float s[8];
                OW::Store(s, oacc);
                out.units += Patch<OW>(flagged, nO, &o2, [&](int L) { return ref.f(ref.context, s[L]); });
            }
            if (more) hiddenSums(OW::First(o2), act, nextAcc, nextTest);
            const OF target = OW::LoadRow(r.target[P], 0, nO);
            BP_UNROLL for (int h = 0; h < ODV; ++h) {
                const typename OD::V od = outputDoubles(&o2, h), td = outputDoubles(&target, h);
                y[h] = ErrorTerm<OD>(c, od, OD::Sub(td, od));
                B[h] = TermBound<OD>(y[h]);
            }
            flagged = Unsettled<ODV, OD>(y, B, res);
            d2 = OW::template FromHalves<ODV>(res, 0);
            if (flagged != 0) [[unlikely]] {
                alignas(32) float o[8], t[8];
                OW::Store(o, o2);
                OW::Store(t, target);
                out.units += Patch<OW>(flagged, nO, &d2, [&](int L) { return ref.outputD(ref.context, o[L], t[L]); });
            }
        }
        OW::Store(d2buf, d2);

        // Backward sums over the output error terms, from 0: the first step is a product alone,
        // exact before its one rounding.
        HF back[HV];
        {
            const HF ab = HW::Broadcast(d2buf);
            BP_UNROLL for (int v = 0; v < HV; ++v) back[v] = HW::Fma(HW::Load(backSteps + v * kStep), ab, HW::Zero());
        }
        for (int J = 1; J < nO; ++J) {
            const HF ab = HW::Broadcast(d2buf + J);
            const typename HW::I ea = TermExponent<HW>(ab), skip = HW::ZeroTerm(ab);
            const float* step = backSteps + static_cast<std::size_t>(J) * HV * kStep;
            BP_UNROLL for (int v = 0; v < HV; ++v)
                back[v] = Step<HW, Masked, true>(back[v], step + v * kStep, ab, ea, skip, backTest[v]);
        }
        // Hidden error terms.
        HF d1[HV];
        {
            __m256d y[HD], B[HD];
            __m128 res[HD];
            BP_UNROLL for (int h = 0; h < HD; ++h) {
                y[h] = ErrorTerm(c, HW::Double(o1, h), HW::Double(back, h));
                B[h] = TermBound(y[h]);
            }
            flagged = Unsettled<HD>(y, B, res);
            BP_UNROLL for (int v = 0; v < HV; ++v) d1[v] = HW::template FromHalves<HD>(res, v);
            if (flagged != 0) [[unlikely]] {
                alignas(32) float e[8 * HV];
                BP_UNROLL for (int v = 0; v < HV; ++v) HW::Store(e + 8 * v, back[v]);
                out.units += Patch<HW>(flagged, nH, d1, [&](int L) { return ref.d(ref.context, o1buf[L], e[L]); });
                if constexpr (HD % 2 == 1) d1[HV - 1] = HW::RepeatLowerHalf(d1[HV - 1]);
            }
        }

        typename HW::I gathered = HW::Or(test[0].gathered, backTest[0].gathered);
        BP_UNROLL for (int v = 1; v < HV; ++v) gathered = HW::Or(gathered, HW::Or(test[v].gathered, backTest[v].gathered));
        const bool doubtful = !Test<HW>{gathered}.Passed() || !outputTest.Passed();
        out.checked += doubtful ? 1 : 0;
        if (doubtful && !exactly(act, o2prev, o1buf, d2buf, test, outputTest, backTest)) [[unlikely]] {
            // A step may round otherwise at 64 bits: the whole pattern from the reference.
            ref.pattern(ref.context, P);
            ++out.patterns;
            BP_UNROLL for (int v = 0; v < HV; ++v) o1[v] = HW::LoadRow(r.Out1[P], 8 * v, nH), d1[v] = HW::LoadRow(r.Delta1[P], 8 * v, nH);
            d2 = OW::LoadRow(r.Delta2[P], 0, nO);
            o2prev = r.Out2[P][0];
            if (more) hiddenSums(o2prev, act, nextAcc, nextTest);
        } else {
            BP_UNROLL for (int v = 0; v < HV; ++v) HW::StoreRow(r.Out1[P], 8 * v, nH, o1[v]), HW::StoreRow(r.Delta1[P], 8 * v, nH, d1[v]);
            OW::StoreRow(r.Out2[P], 0, nO, o2);
            OW::StoreRow(r.Delta2[P], 0, nO, d2);
            o2prev = OW::First(o2);
            float* next = r.Act[P + 1];
            CopyFloats(next + 1, act, nI - 1);
            next[0] = o2prev;
        }
        BP_UNROLL for (int v = 0; v < HV; ++v) out1.Add(o1[v]), delta1.Add(d1[v]);
        delta2.Add(d2);
        if (P < r.nP - 1) {
            std::uint32_t m;
            __builtin_memcpy(&m, &o2prev, sizeof m);
            m &= 0x7FFFFFFFu;
            fedMost = m > fedMost ? m : fedMost;
            fedLeast = m - 1 < fedLeast ? m - 1 : fedLeast;
        }
        BP_UNROLL for (int v = 0; v < HV; ++v) acc[v] = nextAcc[v], test[v] = nextTest[v];
    }
    out.out1 = out1.Reduce();
    out.delta1 = delta1.Reduce();
    out.delta2 = delta2.Reduce();
    out.fedBack = Range<HW>::Exponents(fedLeast, fedMost);
    out.lastOut = o2prev;
}

template <int HD, int OV>
void PassMasked(bool masked, const Curve& c, const PassRows& r, const float* packed, const Formulas& ref,
                SmallPassRanges& out) {
    if (masked)
        Pass<HD, OV, true>(c, r, packed, ref, out);
    else
        Pass<HD, OV, false>(c, r, packed, ref, out);
}

template <int HD>
void PassOutputs(bool masked, const Curve& c, const PassRows& r, const float* packed, const Formulas& ref,
                 SmallPassRanges& out) {
    if (r.nO <= 2)
        PassMasked<HD, 0>(masked, c, r, packed, ref, out);
    else if (r.nO <= 4)
        PassMasked<HD, 1>(masked, c, r, packed, ref, out);
    else
        PassMasked<HD, 2>(masked, c, r, packed, ref, out);
}

}  // namespace

std::size_t SmallPassFloats(int nI, int nH, int nO) { return LayoutOf(nI, nH, nO).total; }

void PackSmallPass(const PassRows& r, float* packed) {
    const Layout l = LayoutOf(r.nI, r.nH, r.nO);
    const int nI = r.nI, nH = r.nH, nO = r.nO, HV = l.HV;
    // Row by row, each weight to its lane of its step; the starts as one step more.
    alignas(32) float start1[kSmallHidden] = {}, start2[8] = {};
    for (int H = 0; H < nH; ++H) {
        const float* w = r.W1[H];
        float* lane = packed + l.hidden + static_cast<std::size_t>(H / 8) * kStep + H % 8;
        for (int I = 0; I < nI; ++I) lane[static_cast<std::size_t>(I) * HV * kStep] = w[I];
        packed[l.hiddenBias + H] = start1[H] = w[nI];
    }
    for (int J = 0; J < nO; ++J) {
        const float* w = r.W2[J];
        for (int H = 0; H < nH; ++H) {
            packed[l.output + static_cast<std::size_t>(H) * kStep + J] = w[H];
            packed[l.back + (static_cast<std::size_t>(J) * HV + H / 8) * kStep + H % 8] = w[H];
        }
        packed[l.outputBias + J] = start2[J] = w[nH];
    }
    for (int H = nH; H < 8 * HV; ++H) packed[l.hiddenBias + H] = start1[H] = start1[H / 8 * 8];
    for (int J = nO; J < 8; ++J) packed[l.outputBias + J] = start2[J] = start2[0];
    RepeatLanes(packed + l.hidden, nI, HV, nH);
    RepeatLanes(packed + l.output, nH, 1, nO);
    RepeatLanes(packed + l.back, nO, HV, nH);
    // The first backward step starts from 0 and is never tested.
    bool partial = Masks(packed + l.hidden, HV, start1);
    partial = Masks(packed + l.hidden + static_cast<std::size_t>(HV) * kStep, (nI - 1) * HV, nullptr) || partial;
    partial = Masks(packed + l.output, 1, start2) || partial;
    partial = Masks(packed + l.output + kStep, nH - 1, nullptr) || partial;
    Masks(packed + l.back, HV, nullptr);
    partial = Masks(packed + l.back + static_cast<std::size_t>(HV) * kStep, (nO - 1) * HV, nullptr) || partial;
    const std::uint32_t flag = partial ? 1u : 0u;
    __builtin_memcpy(packed, &flag, sizeof flag);
}

void SmallPass(const Curve& c, const PassRows& r, const float* packed, const Formulas& ref, SmallPassRanges& out) {
    if (r.nP <= 1) return;
    std::uint32_t flag;
    __builtin_memcpy(&flag, packed, sizeof flag);
    const bool masked = flag != 0;
    switch ((r.nH + 3) / 4) {
        case 1: PassOutputs<1>(masked, c, r, packed, ref, out); break;
        case 2: PassOutputs<2>(masked, c, r, packed, ref, out); break;
        case 3: PassOutputs<3>(masked, c, r, packed, ref, out); break;
        case 4: PassOutputs<4>(masked, c, r, packed, ref, out); break;
        case 5: PassOutputs<5>(masked, c, r, packed, ref, out); break;
        case 6: PassOutputs<6>(masked, c, r, packed, ref, out); break;
        case 7: PassOutputs<7>(masked, c, r, packed, ref, out); break;
        default: PassOutputs<8>(masked, c, r, packed, ref, out); break;
    }
}

}  // namespace bp::fast
