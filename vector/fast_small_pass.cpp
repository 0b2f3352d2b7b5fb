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
typename W::V FusedStep(typename W::V acc, const float* step, typename W::V ab, typename W::Bits ea, typename W::Bits skip, Test<W>& test) {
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

// The same step as FusedStep, with that test.
template <class W>
[[gnu::always_inline]] inline typename W::V FusedStepExactly(typename W::V acc, const float* step, typename W::V ab, bool& halfway) {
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
// The pass, in stages named after what they form, one pattern after another.
//
// kHiddenDoubles: double vectors of four hidden lanes (1 to 8); the hidden layer's float lanes are
// Floats4 for one, else Floats8, in kHiddenVectors vectors. kOutputLanes: 2 (up to two outputs, in
// two double lanes), 4 or 8. kMasked: some steps need no test (a zero weight or start).

template <int kHiddenDoubles, int kOutputLanes, bool kMasked>
class SmallPassRun {
public:
    SmallPassRun(const Curve& c, const PassRows& r, const float* packed, const Formulas& ref, SmallPassRanges& out)
        : c_(c), r_(r), ref_(ref), out_(out), nI_(r.nI), nH_(r.nH), nO_(r.nO) {
        const Layout l = LayoutOf(r.nI, r.nH, r.nO);
        hiddenSteps_ = packed + l.hidden;
        hiddenBias_ = packed + l.hiddenBias;
        outputSteps_ = packed + l.output;
        outputBias_ = packed + l.outputBias;
        backSteps_ = packed + l.back;
    }

    // Patterns 1 to nP-1. A pattern's hidden sums are formed as soon as the output before is
    // known, ahead of that pattern's error terms: they lie on the chain from one pattern to the
    // next, the error terms do not, and in this order the processor meets the chain's steps first.
    void Run() {
        float newest = r_.Act[1][0];
        // The pattern's hidden outputs and output error terms, as the next stages broadcast them.
        alignas(32) float o1s[8 * kHiddenVectors];
        alignas(32) float d2s[8];
        Exponents ranges;
        HiddenV acc[kHiddenVectors];
        Test<Hidden> test[kHiddenVectors];
        HiddenSums(newest, r_.Act[1] + 1, acc, test);
        for (int P = 1; P < r_.nP; ++P) {
            const float* act = r_.Act[P];
            const bool more = P + 1 < r_.nP;
            HiddenV nextAcc[kHiddenVectors];
            BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v) nextAcc[v] = Hidden::Zero();
            Test<Hidden> nextTest[kHiddenVectors], backTest[kHiddenVectors];
            Test<Output> outputTest;

            HiddenV o1[kHiddenVectors];
            HiddenActivations(acc, o1, o1s);
            OutputV oacc = OutputSums(o1s, outputTest);
            OutputV o2 = OutputActivations(oacc);
            if (more) HiddenSums(Output::First(o2), act, nextAcc, nextTest);
            OutputV d2 = OutputErrorTerms(o2, P);
            Output::StoreAligned(d2s, d2);
            HiddenV back[kHiddenVectors];
            BackwardSums(d2s, back, backTest);
            HiddenV d1[kHiddenVectors];
            HiddenErrorTerms(o1, o1s, back, d1);

            typename Hidden::Bits gathered = Hidden::Or(test[0].gathered, backTest[0].gathered);
            BP_UNROLL for (int v = 1; v < kHiddenVectors; ++v)
                gathered = Hidden::Or(gathered, Hidden::Or(test[v].gathered, backTest[v].gathered));
            const bool doubtful = !Test<Hidden>{gathered}.Passed() || !outputTest.Passed();
            out_.checked += doubtful ? 1 : 0;
            if (doubtful && !SumsAgainExactly(act, newest, o1s, d2s, test, outputTest, backTest)) [[unlikely]] {
                // A step may round otherwise at 64 bits: the whole pattern from the reference.
                newest = FromReference(P, o1, d1, d2);
                if (more) HiddenSums(newest, act, nextAcc, nextTest);
            } else {
                newest = Keep(P, act, o1, d1, o2, d2);
            }
            ranges.Add(o1, d1, d2);
            // The last pattern's first output is multiplied by no pattern of this pass.
            if (P < r_.nP - 1) ranges.AddFedBack(newest);
            BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v) acc[v] = nextAcc[v], test[v] = nextTest[v];
        }
        out_.out1 = ranges.out1.Reduce();
        out_.delta1 = ranges.delta1.Reduce();
        out_.delta2 = ranges.delta2.Reduce();
        out_.fedBack = Range<Hidden>::Exponents(ranges.fedLeast, ranges.fedMost);
        out_.lastOut = newest;
    }

private:
    using Hidden = std::conditional_t<kHiddenDoubles == 1, Floats4, Floats8>;
    using Output = std::conditional_t<kOutputLanes <= 4, Floats4, Floats8>;
    using OutputDoubles = std::conditional_t<kOutputLanes == 2, Doubles2, Doubles4>;
    using HiddenV = typename Hidden::V;
    using OutputV = typename Output::V;
    static constexpr int kHiddenVectors = (kHiddenDoubles + 1) / 2;
    static constexpr int kOutputDoubles = kOutputLanes == 8 ? 2 : 1;

    // The exponent ranges of what the pass wrote, and of the first outputs fed back.
    struct Exponents {
        Range<Hidden> out1, delta1;
        Range<Output> delta2;
        std::uint32_t fedLeast = 0xFFFFFFFFu, fedMost = 0;
        [[gnu::always_inline]] void Add(const HiddenV* o1, const HiddenV* d1, OutputV d2) {
            BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v) out1.Add(o1[v]), delta1.Add(d1[v]);
            delta2.Add(d2);
        }
        [[gnu::always_inline]] void AddFedBack(float first) {
            std::uint32_t m;
            __builtin_memcpy(&m, &first, sizeof m);
            m &= lanes::kFloatMagnitude;
            fedMost = m > fedMost ? m : fedMost;
            fedLeast = m - 1 < fedLeast ? m - 1 : fedLeast;
        }
    };

    // Output lanes in double, the lower two of four floats where two lanes serve.
    [[gnu::always_inline]] static typename OutputDoubles::V OutputWidened(const OutputV* x, int h) {
        if constexpr (kOutputLanes == 2)
            return Floats4::WidenLower(*x);
        else
            return Widened<Output>(x, h);
    }

    // Hidden sums over a window: its newest value, then older[I - 1] for I from 1.
    [[gnu::always_inline]] void HiddenSums(float newest, const float* older, HiddenV* acc, Test<Hidden>* test) const {
        BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v) acc[v] = Hidden::LoadAligned(hiddenBias_ + 8 * v), test[v] = Test<Hidden>{};
        for (int I = 0; I < nI_; ++I) {
            const float a = I == 0 ? newest : older[I - 1];
            const HiddenV ab = Hidden::Fill(a);
            const float* step = hiddenSteps_ + static_cast<std::size_t>(I) * kHiddenVectors * kStep;
            if (a == 0) {
                // A zero term leaves every sum as it is, exactly.
                BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v) acc[v] = Hidden::Fma(Hidden::LoadAligned(step + v * kStep), ab, acc[v]);
                continue;
            }
            const typename Hidden::Bits ea = TermExponent<Hidden>(ab);
            BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v)
                acc[v] = FusedStep<Hidden, kMasked, false>(acc[v], step + v * kStep, ab, ea, ea, test[v]);
        }
    }

    // The hidden activations of the sums acc, into o1 and o1s.
    [[gnu::always_inline]] void HiddenActivations(const HiddenV* acc, HiddenV* o1, float* o1s) {
        std::uint64_t flagged;
        {
            Doubles4::V sd[kHiddenDoubles], y[kHiddenDoubles], B[kHiddenDoubles];
            Floats4::V res[kHiddenDoubles];
            BP_UNROLL for (int h = 0; h < kHiddenDoubles; ++h) sd[h] = Widened<Hidden>(acc, h);
            Activate<kHiddenDoubles>(c_, sd, y, B);
            flagged = Unsettled<kHiddenDoubles>(y, B, res);
            BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v) o1[v] = FromHalves<Hidden, kHiddenDoubles>(res, v);
        }
        if (flagged != 0) [[unlikely]] {
            alignas(32) float s[8 * kHiddenVectors];
            BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v) Hidden::StoreAligned(s + 8 * v, acc[v]);
            out_.units += Patch<Hidden>(flagged, nH_, o1, [&](int L) { return ref_.f(ref_.context, s[L]); });
            if constexpr (kHiddenDoubles % 2 == 1) o1[kHiddenVectors - 1] = RepeatLowerHalf<Hidden>(o1[kHiddenVectors - 1]);
        }
        BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v) Hidden::StoreAligned(o1s + 8 * v, o1[v]);
    }

    // The output sums over the hidden outputs o1s.
    [[gnu::always_inline]] OutputV OutputSums(const float* o1s, Test<Output>& test) const {
        OutputV oacc = Output::LoadAligned(outputBias_);
        for (int H = 0; H < nH_; ++H) {
            const OutputV ab = Output::FillFrom(o1s + H);
            oacc = FusedStep<Output, kMasked, true>(oacc, outputSteps_ + static_cast<std::size_t>(H) * kStep, ab,
                                                    TermExponent<Output>(ab), Output::IsZero(ab), test);
        }
        return oacc;
    }

    // The output activations of the sums oacc.
    [[gnu::always_inline]] OutputV OutputActivations(OutputV oacc) {
        typename OutputDoubles::V sd[kOutputDoubles], y[kOutputDoubles], B[kOutputDoubles];
        Floats4::V res[kOutputDoubles];
        BP_UNROLL for (int h = 0; h < kOutputDoubles; ++h) sd[h] = OutputWidened(&oacc, h);
        Activate<kOutputDoubles, OutputDoubles>(c_, sd, y, B);
        const std::uint64_t flagged = Unsettled<kOutputDoubles, OutputDoubles>(y, B, res);
        OutputV o2 = FromHalves<Output, kOutputDoubles>(res, 0);
        if (flagged != 0) [[unlikely]] {
            alignas(32) float s[8];
            Output::StoreAligned(s, oacc);
            out_.units += Patch<Output>(flagged, nO_, &o2, [&](int L) { return ref_.f(ref_.context, s[L]); });
        }
        return o2;
    }

    // The output error terms of pattern P's outputs o2.
    [[gnu::always_inline]] OutputV OutputErrorTerms(OutputV o2, int P) {
        typename OutputDoubles::V y[kOutputDoubles], B[kOutputDoubles];
        Floats4::V res[kOutputDoubles];
        const OutputV target = LoadRow<Output>(r_.target[P], 0, nO_);
        BP_UNROLL for (int h = 0; h < kOutputDoubles; ++h) {
            const typename OutputDoubles::V od = OutputWidened(&o2, h), td = OutputWidened(&target, h);
            y[h] = ErrorTerm<OutputDoubles>(c_, od, OutputDoubles::Sub(td, od));
            B[h] = TermBound<OutputDoubles>(y[h]);
        }
        const std::uint64_t flagged = Unsettled<kOutputDoubles, OutputDoubles>(y, B, res);
        OutputV d2 = FromHalves<Output, kOutputDoubles>(res, 0);
        if (flagged != 0) [[unlikely]] {
            alignas(32) float o[8], t[8];
            Output::StoreAligned(o, o2);
            Output::StoreAligned(t, target);
            out_.units += Patch<Output>(flagged, nO_, &d2, [&](int L) { return ref_.outputD(ref_.context, o[L], t[L]); });
        }
        return d2;
    }

    // The backward sums over the output error terms d2s, from 0: the first step is a product
    // alone, exact before its one rounding.
    [[gnu::always_inline]] void BackwardSums(const float* d2s, HiddenV* back, Test<Hidden>* test) const {
        {
            const HiddenV ab = Hidden::FillFrom(d2s);
            BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v) back[v] = Hidden::Fma(Hidden::LoadAligned(backSteps_ + v * kStep), ab, Hidden::Zero());
        }
        for (int J = 1; J < nO_; ++J) {
            const HiddenV ab = Hidden::FillFrom(d2s + J);
            const typename Hidden::Bits ea = TermExponent<Hidden>(ab), skip = Hidden::IsZero(ab);
            const float* step = backSteps_ + static_cast<std::size_t>(J) * kHiddenVectors * kStep;
            BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v)
                back[v] = FusedStep<Hidden, kMasked, true>(back[v], step + v * kStep, ab, ea, skip, test[v]);
        }
    }

    // The hidden error terms of the outputs o1 (o1s as floats) and the backward sums back.
    [[gnu::always_inline]] void HiddenErrorTerms(const HiddenV* o1, const float* o1s, const HiddenV* back, HiddenV* d1) {
        Doubles4::V y[kHiddenDoubles], B[kHiddenDoubles];
        Floats4::V res[kHiddenDoubles];
        BP_UNROLL for (int h = 0; h < kHiddenDoubles; ++h) {
            y[h] = ErrorTerm(c_, Widened<Hidden>(o1, h), Widened<Hidden>(back, h));
            B[h] = TermBound(y[h]);
        }
        const std::uint64_t flagged = Unsettled<kHiddenDoubles>(y, B, res);
        BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v) d1[v] = FromHalves<Hidden, kHiddenDoubles>(res, v);
        if (flagged != 0) [[unlikely]] {
            alignas(32) float e[8 * kHiddenVectors];
            BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v) Hidden::StoreAligned(e + 8 * v, back[v]);
            out_.units += Patch<Hidden>(flagged, nH_, d1, [&](int L) { return ref_.d(ref_.context, o1s[L], e[L]); });
            if constexpr (kHiddenDoubles % 2 == 1) d1[kHiddenVectors - 1] = RepeatLowerHalf<Hidden>(d1[kHiddenVectors - 1]);
        }
    }

    // A pattern's sums again, as the stages above form them, under the exact condition: the hidden
    // and backward vectors whose quick test failed, and the output sums if theirs did. Whether
    // none of them met a halfway point.
    bool SumsAgainExactly(const float* act, float newest, const float* o1s, const float* d2s, const Test<Hidden>* hidden,
                          const Test<Output>& output, const Test<Hidden>* backward) const {
        bool halfway = false;
        BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v) {
            if (hidden[v].Passed()) continue;
            HiddenV acc = Hidden::LoadAligned(hiddenBias_ + 8 * v);
            for (int I = 0; I < nI_; ++I)
                acc = FusedStepExactly<Hidden>(acc, hiddenSteps_ + (static_cast<std::size_t>(I) * kHiddenVectors + v) * kStep,
                                               Hidden::Fill(I == 0 ? newest : act[I]), halfway);
        }
        if (!output.Passed()) {
            OutputV oacc = Output::LoadAligned(outputBias_);
            for (int H = 0; H < nH_; ++H)
                oacc = FusedStepExactly<Output>(oacc, outputSteps_ + static_cast<std::size_t>(H) * kStep, Output::FillFrom(o1s + H),
                                                halfway);
        }
        BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v) {
            if (backward[v].Passed()) continue;
            HiddenV back = Hidden::Fma(Hidden::LoadAligned(backSteps_ + v * kStep), Hidden::FillFrom(d2s), Hidden::Zero());
            for (int J = 1; J < nO_; ++J)
                back = FusedStepExactly<Hidden>(back, backSteps_ + (static_cast<std::size_t>(J) * kHiddenVectors + v) * kStep,
                                                Hidden::FillFrom(d2s + J), halfway);
        }
        return !halfway;
    }

    // Pattern P taken whole from the reference, which writes its rows and the next window; its
    // rows read back into o1, d1 and d2. Returns its first output.
    [[gnu::always_inline]] float FromReference(int P, HiddenV* o1, HiddenV* d1, OutputV& d2) {
        ref_.pattern(ref_.context, P);
        ++out_.patterns;
        BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v)
            o1[v] = LoadRow<Hidden>(r_.Out1[P], 8 * v, nH_), d1[v] = LoadRow<Hidden>(r_.Delta1[P], 8 * v, nH_);
        d2 = LoadRow<Output>(r_.Delta2[P], 0, nO_);
        return r_.Out2[P][0];
    }

    // Pattern P's rows as the stages formed them, and the next window. Returns its first output.
    [[gnu::always_inline]] float Keep(int P, const float* act, const HiddenV* o1, const HiddenV* d1, OutputV o2, OutputV d2) {
        BP_UNROLL for (int v = 0; v < kHiddenVectors; ++v)
            StoreRow<Hidden>(r_.Out1[P], 8 * v, nH_, o1[v]), StoreRow<Hidden>(r_.Delta1[P], 8 * v, nH_, d1[v]);
        StoreRow<Output>(r_.Out2[P], 0, nO_, o2);
        StoreRow<Output>(r_.Delta2[P], 0, nO_, d2);
        const float first = Output::First(o2);
        float* next = r_.Act[P + 1];
        CopyFloats(next + 1, act, nI_ - 1);
        next[0] = first;
        return first;
    }

    const Curve& c_;
    const PassRows& r_;
    const Formulas& ref_;
    SmallPassRanges& out_;
    const int nI_, nH_, nO_;
    const float* hiddenSteps_;
    const float* hiddenBias_;
    const float* outputSteps_;
    const float* outputBias_;
    const float* backSteps_;
};

template <int kHiddenDoubles, int kOutputLanes>
void SmallPassMasked(bool masked, const Curve& c, const PassRows& r, const float* packed, const Formulas& ref,
                     SmallPassRanges& out) {
    if (masked)
        SmallPassRun<kHiddenDoubles, kOutputLanes, true>(c, r, packed, ref, out).Run();
    else
        SmallPassRun<kHiddenDoubles, kOutputLanes, false>(c, r, packed, ref, out).Run();
}

template <int kHiddenDoubles>
void SmallPassOutputs(bool masked, const Curve& c, const PassRows& r, const float* packed, const Formulas& ref,
                      SmallPassRanges& out) {
    if (r.nO <= 2)
        SmallPassMasked<kHiddenDoubles, 2>(masked, c, r, packed, ref, out);
    else if (r.nO <= 4)
        SmallPassMasked<kHiddenDoubles, 4>(masked, c, r, packed, ref, out);
    else
        SmallPassMasked<kHiddenDoubles, 8>(masked, c, r, packed, ref, out);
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
        case 1: SmallPassOutputs<1>(masked, c, r, packed, ref, out); break;
        case 2: SmallPassOutputs<2>(masked, c, r, packed, ref, out); break;
        case 3: SmallPassOutputs<3>(masked, c, r, packed, ref, out); break;
        case 4: SmallPassOutputs<4>(masked, c, r, packed, ref, out); break;
        case 5: SmallPassOutputs<5>(masked, c, r, packed, ref, out); break;
        case 6: SmallPassOutputs<6>(masked, c, r, packed, ref, out); break;
        case 7: SmallPassOutputs<7>(masked, c, r, packed, ref, out); break;
        default: SmallPassOutputs<8>(masked, c, r, packed, ref, out); break;
    }
}

}  // namespace bp::fast
