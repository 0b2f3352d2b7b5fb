// Built for AVX2 and FMA. As in fast_kernels.cpp, nothing here is an inline function shared with
// other units: only vector/lanes.h and functions of internal linkage.
#include "vector/fast_small_pass.h"

#include <cstdint>
#include <type_traits>

#include "vector/fast_unit_math.h"
#include "vector/lanes.h"

namespace bp::fast {
namespace {

using lanes::Floats8;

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
    using F = Floats8;
    for (int i = 0; i < nSteps; ++i) {
        float* to = steps + static_cast<std::size_t>(i) * kStep;
        F::Bits tested = F::NotZero(F::LoadAligned(to));
        if (start != nullptr) tested = F::And(tested, F::NotZero(F::LoadAligned(start + 8 * i)));
        F::StoreBitsAligned(to + 8, tested);
        partial = partial || F::MoveMask(tested) != 0xFF;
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
// A layer's lanes: Floats8, or Floats4 where a layer has no more than four (the lower half's work
// only), and what the pass asks of either beyond vector/lanes.h.

// Double vector h of a layer's float vectors x.
template <class L>
Doubles4::V Widened(const typename L::V* x, int h) {
    return L::Widen(x[h / 2], h % 2);
}

// Vector v from the floats of nDoubles double vectors; where they end at half a vector, the lower
// half twice (lanes past a layer's end only need to hold a real unit's value).
template <class L, int nDoubles>
typename L::V FromHalves(const Floats4::V* res, int v) {
    if constexpr (L::kLanes == 8)
        return 2 * v + 1 < nDoubles ? Floats8::Join(res[2 * v], res[2 * v + 1]) : Floats8::Join(res[2 * v], res[2 * v]);
    else
        return res[0];
}

// The lower half twice, as FromHalves leaves a vector that the layer ends in.
template <class L>
typename L::V RepeatLowerHalf(typename L::V x) {
    if constexpr (L::kLanes == 8)
        return Floats8::Join(Floats8::Lower(x), Floats8::Lower(x));
    else
        return x;
}

// Lanes [i0, i0 + kLanes) of a row of n floats; those past n repeat the row's first.
template <class L>
typename L::V LoadRow(const float* row, int i0, int n) {
    if (i0 + L::kLanes <= n) return L::Load(row + i0);
    const typename L::Bits inside = L::FirstLanes(n - i0);
    return L::Blend(L::FillFrom(row), L::LoadMasked(row + i0, inside), inside);
}

// The same lanes stored, those past n left alone.
template <class L>
void StoreRow(float* row, int i0, int n, typename L::V x) {
    const int k = n - i0;
    if constexpr (L::kLanes == 8) {
        if (k >= 8) {
            Floats8::Store(row + i0, x);
        } else if (k > 4) {
            Floats4::Store(row + i0, Floats8::Lower(x));
            Floats4::StoreFirst(row + i0 + 4, k - 4, Floats8::Upper(x));
        } else {
            Floats4::StoreFirst(row + i0, k, Floats8::Lower(x));
        }
    } else {
        Floats4::StoreFirst(row + i0, k, x);
    }
}

// ---------------------------------------------------------------------------------------------
// The step and its test.

template <class W>
struct Test {
    typename W::Bits gathered = W::FillBits(0);
    // Passes while bits 28 to 30 of every step's t stayed clear, in every lane.
    bool Passed() const { return W::NoneOf(gathered, W::FillBits(kStepTestBits)); }
};

// (E_a - 143) << 23 of a broadcast term.
template <class W>
typename W::Bits TermExponent(typename W::V ab) {
    return W::Sub(W::And(W::AsBits(ab), W::FillBits(lanes::kFloatExponent)), W::FillBits(kStepTestOffset));
}

// One step of one vector: the test of acc + w*a, t = (acc - w) - ea, then the fused step.
// skip holds all ones in lanes whose step needs no test (a zero term).
template <class W, bool Masked, bool Skip>
typename W::V Step(typename W::V acc, const float* step, typename W::V ab, typename W::Bits ea, typename W::Bits skip, Test<W>& test) {
    const typename W::V w = W::LoadAligned(step);
    typename W::Bits t = W::Sub(W::Sub(W::AsBits(acc), W::AsBits(w)), ea);
    if constexpr (Skip) t = W::AndNot(skip, t);
    if constexpr (Masked) t = W::And(t, W::LoadBitsAligned(step + 8));
    test.gathered = W::Or(test.gathered, t);
    return W::Fma(w, ab, acc);
}

// The quick test passes only where x fits 64 bits; a pattern that failed it is taken again with
// the exact condition before it goes to the reference, since sums with tiny terms, as where the
// symmetric curve passes 0, are common. The two roundings of x differ only where its 64-bit
// rounding is a halfway point between floats; that point lies on the double grid, so x then
// rounds to it in double as well (fast_rule.h makes the same argument for the double kernels).
// Whether x rounded to double is halfway, in any of four lanes:
bool Halfway(Doubles4::V acc, Doubles4::V w, Doubles4::V a) {
    using D = Doubles4;
    const D::Bits below = D::And(D::AsBits(D::Fma(w, a, acc)), D::FillBits(kBelowUlp));
    return D::MoveMask(D::Equal(below, D::FillBits(kHalfUlp))) != 0;
}

// The same step as Step, with that test.
template <class W>
[[gnu::always_inline]] inline typename W::V StepExactly(typename W::V acc, const float* step, typename W::V ab, bool& halfway) {
    const typename W::V w = W::LoadAligned(step);
    for (int h = 0; h < W::kLanes / 4; ++h) halfway = halfway || Halfway(Widened<W>(&acc, h), Widened<W>(&w, h), Widened<W>(&ab, h));
    return W::Fma(w, ab, acc);
}

// ---------------------------------------------------------------------------------------------
// Exponent ranges from the magnitudes' bits, lane by lane: the greatest, and the least nonzero
// one less one (a zero wraps to the top and never counts).

template <class W>
struct Range {
    typename W::Bits least = W::FillBits(0xFFFFFFFFu), most = W::FillBits(0);
    void Add(typename W::V x) {
        const typename W::Bits m = W::And(W::AsBits(x), W::FillBits(lanes::kFloatMagnitude));
        most = W::MaxUnsigned(most, m);
        least = W::MinUnsigned(least, W::Sub(m, W::FillBits(1)));
    }
    ExponentRange Reduce() const {
        alignas(32) std::uint32_t l[8], h[8];
        W::StoreBitsAligned(l, least);
        W::StoreBitsAligned(h, most);
        std::uint32_t lo = 0xFFFFFFFFu, hi = 0;
        for (int i = 0; i < W::kLanes; ++i) {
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
    for (; i + 8 <= n; i += 8) Floats8::Store(to + i, Floats8::Load(from + i));
    for (; i < n; ++i) to[i] = from[i];
}

// Lanes flagged by an unsettled mask (four bits a double vector) get the reference's value.
template <class W, class Formula>
long Patch(std::uint64_t flagged, int n, typename W::V* x, Formula formula) {
    long patched = 0;
    alignas(32) float v[8];
    for (int vec = 0; W::kLanes * vec < n; ++vec) {
        const unsigned bits = static_cast<unsigned>(flagged >> (W::kLanes * vec)) & ((1u << W::kLanes) - 1);
        if (bits == 0) continue;
        W::StoreAligned(v, x[vec]);
        for (int l = 0; l < W::kLanes; ++l) {
            if ((bits >> l) & 1u) {
                // Lanes past n repeat a real unit: the same patch, counted once.
                const int L = W::kLanes * vec + l < n ? W::kLanes * vec + l : W::kLanes * vec;
                v[l] = formula(L);
                if (W::kLanes * vec + l < n) ++patched;
            }
        }
        x[vec] = W::LoadAligned(v);
    }
    return patched;
}

// ---------------------------------------------------------------------------------------------
// The pass: HD double vectors of hidden lanes, OV double vectors of output lanes (0 for two
// lanes up to two outputs, 1 up to four, 2 up to eight), Masked where some steps need no test.

template <int HD, int OV, bool Masked>
void Pass(const Curve& c, const PassRows& r, const float* packed, const Formulas& ref, SmallPassRanges& out) {
    using HW = std::conditional_t<HD == 1, Floats4, Floats8>;
    using OW = std::conditional_t<OV <= 1, Floats4, Floats8>;
    using OD = std::conditional_t<OV == 0, Doubles2, Doubles4>;
    constexpr int ODV = OV == 0 ? 1 : OV;
    // Output lanes in double, the lower two of four floats where two lanes serve.
    const auto outputDoubles = [](const typename OW::V* x, int h) {
        if constexpr (OV == 0)
            return Floats4::WidenLower(*x);
        else
            return Widened<OW>(x, h);
    };
    using HF = typename HW::V;
    using OF = typename OW::V;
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
            HF acc = HW::LoadAligned(hiddenBias + 8 * v);
            for (int I = 0; I < nI; ++I)
                acc = StepExactly<HW>(acc, hiddenSteps + (static_cast<std::size_t>(I) * HV + v) * kStep,
                                      HW::Fill(I == 0 ? newest : act[I]), halfway);
        }
        if (!output.Passed()) {
            OF oacc = OW::LoadAligned(outputBias);
            for (int H = 0; H < nH; ++H)
                oacc = StepExactly<OW>(oacc, outputSteps + static_cast<std::size_t>(H) * kStep, OW::FillFrom(o1s + H), halfway);
        }
        BP_UNROLL for (int v = 0; v < HV; ++v) {
            if (backward[v].Passed()) continue;
            HF back = HW::Fma(HW::LoadAligned(backSteps + v * kStep), HW::FillFrom(d2s), HW::Zero());
            for (int J = 1; J < nO; ++J)
                back = StepExactly<HW>(back, backSteps + (static_cast<std::size_t>(J) * HV + v) * kStep, HW::FillFrom(d2s + J),
                                       halfway);
        }
        return !halfway;
    };
    // Hidden sums over a window: its newest value, then older[I - 1] for I from 1.
    const auto hiddenSums = [&](float newest, const float* older, HF* acc, Test<HW>* test) {
        BP_UNROLL for (int v = 0; v < HV; ++v) acc[v] = HW::LoadAligned(hiddenBias + 8 * v), test[v] = Test<HW>{};
        for (int I = 0; I < nI; ++I) {
            const float a = I == 0 ? newest : older[I - 1];
            const HF ab = HW::Fill(a);
            const float* step = hiddenSteps + static_cast<std::size_t>(I) * HV * kStep;
            if (a == 0) {
                // A zero term leaves every sum as it is, exactly.
                BP_UNROLL for (int v = 0; v < HV; ++v) acc[v] = HW::Fma(HW::LoadAligned(step + v * kStep), ab, acc[v]);
                continue;
            }
            const typename HW::Bits ea = TermExponent<HW>(ab);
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
            Doubles4::V sd[HD], y[HD], B[HD];
            Floats4::V res[HD];
            BP_UNROLL for (int h = 0; h < HD; ++h) sd[h] = Widened<HW>(acc, h);
            Activate<HD>(c, sd, y, B);
            flagged = Unsettled<HD>(y, B, res);
            BP_UNROLL for (int v = 0; v < HV; ++v) o1[v] = FromHalves<HW, HD>(res, v);
        }
        if (flagged != 0) [[unlikely]] {
            alignas(32) float s[8 * HV];
            BP_UNROLL for (int v = 0; v < HV; ++v) HW::StoreAligned(s + 8 * v, acc[v]);
            out.units += Patch<HW>(flagged, nH, o1, [&](int L) { return ref.f(ref.context, s[L]); });
            if constexpr (HD % 2 == 1) o1[HV - 1] = RepeatLowerHalf<HW>(o1[HV - 1]);
        }
        BP_UNROLL for (int v = 0; v < HV; ++v) HW::StoreAligned(o1buf + 8 * v, o1[v]);

        // Output sums over the hidden outputs.
        OF oacc = OW::LoadAligned(outputBias);
        for (int H = 0; H < nH; ++H) {
            const OF ab = OW::FillFrom(o1buf + H);
            oacc = Step<OW, Masked, true>(oacc, outputSteps + static_cast<std::size_t>(H) * kStep, ab, TermExponent<OW>(ab),
                                          OW::IsZero(ab), outputTest);
        }
        // Output activations and error terms.
        OF o2, d2;
        {
            typename OD::V sd[ODV], y[ODV], B[ODV];
            Floats4::V res[ODV];
            BP_UNROLL for (int h = 0; h < ODV; ++h) sd[h] = outputDoubles(&oacc, h);
            Activate<ODV, OD>(c, sd, y, B);
            flagged = Unsettled<ODV, OD>(y, B, res);
            o2 = FromHalves<OW, ODV>(res, 0);
            if (flagged != 0) [[unlikely]] {
                alignas(32) float s[8];
                OW::StoreAligned(s, oacc);
                out.units += Patch<OW>(flagged, nO, &o2, [&](int L) { return ref.f(ref.context, s[L]); });
            }
            if (more) hiddenSums(OW::First(o2), act, nextAcc, nextTest);
            const OF target = LoadRow<OW>(r.target[P], 0, nO);
            BP_UNROLL for (int h = 0; h < ODV; ++h) {
                const typename OD::V od = outputDoubles(&o2, h), td = outputDoubles(&target, h);
                y[h] = ErrorTerm<OD>(c, od, OD::Sub(td, od));
                B[h] = TermBound<OD>(y[h]);
            }
            flagged = Unsettled<ODV, OD>(y, B, res);
            d2 = FromHalves<OW, ODV>(res, 0);
            if (flagged != 0) [[unlikely]] {
                alignas(32) float o[8], t[8];
                OW::StoreAligned(o, o2);
                OW::StoreAligned(t, target);
                out.units += Patch<OW>(flagged, nO, &d2, [&](int L) { return ref.outputD(ref.context, o[L], t[L]); });
            }
        }
        OW::StoreAligned(d2buf, d2);

        // Backward sums over the output error terms, from 0: the first step is a product alone,
        // exact before its one rounding.
        HF back[HV];
        {
            const HF ab = HW::FillFrom(d2buf);
            BP_UNROLL for (int v = 0; v < HV; ++v) back[v] = HW::Fma(HW::LoadAligned(backSteps + v * kStep), ab, HW::Zero());
        }
        for (int J = 1; J < nO; ++J) {
            const HF ab = HW::FillFrom(d2buf + J);
            const typename HW::Bits ea = TermExponent<HW>(ab), skip = HW::IsZero(ab);
            const float* step = backSteps + static_cast<std::size_t>(J) * HV * kStep;
            BP_UNROLL for (int v = 0; v < HV; ++v)
                back[v] = Step<HW, Masked, true>(back[v], step + v * kStep, ab, ea, skip, backTest[v]);
        }
        // Hidden error terms.
        HF d1[HV];
        {
            Doubles4::V y[HD], B[HD];
            Floats4::V res[HD];
            BP_UNROLL for (int h = 0; h < HD; ++h) {
                y[h] = ErrorTerm(c, Widened<HW>(o1, h), Widened<HW>(back, h));
                B[h] = TermBound(y[h]);
            }
            flagged = Unsettled<HD>(y, B, res);
            BP_UNROLL for (int v = 0; v < HV; ++v) d1[v] = FromHalves<HW, HD>(res, v);
            if (flagged != 0) [[unlikely]] {
                alignas(32) float e[8 * HV];
                BP_UNROLL for (int v = 0; v < HV; ++v) HW::StoreAligned(e + 8 * v, back[v]);
                out.units += Patch<HW>(flagged, nH, d1, [&](int L) { return ref.d(ref.context, o1buf[L], e[L]); });
                if constexpr (HD % 2 == 1) d1[HV - 1] = RepeatLowerHalf<HW>(d1[HV - 1]);
            }
        }

        typename HW::Bits gathered = HW::Or(test[0].gathered, backTest[0].gathered);
        BP_UNROLL for (int v = 1; v < HV; ++v) gathered = HW::Or(gathered, HW::Or(test[v].gathered, backTest[v].gathered));
        const bool doubtful = !Test<HW>{gathered}.Passed() || !outputTest.Passed();
        out.checked += doubtful ? 1 : 0;
        if (doubtful && !exactly(act, o2prev, o1buf, d2buf, test, outputTest, backTest)) [[unlikely]] {
            // A step may round otherwise at 64 bits: the whole pattern from the reference.
            ref.pattern(ref.context, P);
            ++out.patterns;
            BP_UNROLL for (int v = 0; v < HV; ++v) o1[v] = LoadRow<HW>(r.Out1[P], 8 * v, nH), d1[v] = LoadRow<HW>(r.Delta1[P], 8 * v, nH);
            d2 = LoadRow<OW>(r.Delta2[P], 0, nO);
            o2prev = r.Out2[P][0];
            if (more) hiddenSums(o2prev, act, nextAcc, nextTest);
        } else {
            BP_UNROLL for (int v = 0; v < HV; ++v) StoreRow<HW>(r.Out1[P], 8 * v, nH, o1[v]), StoreRow<HW>(r.Delta1[P], 8 * v, nH, d1[v]);
            StoreRow<OW>(r.Out2[P], 0, nO, o2);
            StoreRow<OW>(r.Delta2[P], 0, nO, d2);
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
            m &= lanes::kFloatMagnitude;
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
