// Built for AVX2 and FMA. As in vector/fast_kernels.cpp, nothing here is an inline function shared
// with other units: only intrinsics and functions of internal linkage.
#include "lanes/lane_kernels.h"

#include <cstdint>

#include "vector/fast_unit_math.h"
#include "vector/lanes.h"

namespace bp::group {
namespace {

using lanes::Doubles4;
using lanes::Floats8;
using lanes::kDoubleMagnitude;
using lanes::kFloatMagnitude;
using D = Doubles4;

// LaneRows' place of a row's unit, as lane_kernels.h's At: that one is inline in a header that
// units without AVX2 include as well, and an AVX2 object shares no symbol with them.
std::size_t Offset(int row, int unit, int width) { return (static_cast<std::size_t>(row) * width + unit) * kLanes; }

// Each lane rounded to float and widened again: the float a double rounds to, to nearest.
[[gnu::always_inline]] inline D::V ToFloatAndBack(D::V x) { return _mm256_cvtps_pd(D::Floats(x)); }

// Eight lanes: two vectors of four doubles.
struct V8 {
    D::V lo, hi;
};

V8 Load8(const double* p) { return {D::LoadAligned(p), D::LoadAligned(p + 4)}; }
void Store8(double* p, V8 x) {
    D::StoreAligned(p, x.lo);
    D::StoreAligned(p + 4, x.hi);
}
V8 Zero8() { return {D::Zero(), D::Zero()}; }

// The lanes where a step met a halfway sum or left the normal range: all ones in a 64-bit lane.
struct Doubt {
    D::Bits lo = D::ZeroBits(), hi = D::ZeroBits();
    LaneMask Mask() const {
        return static_cast<LaneMask>(D::MoveMask(lo)) |
               static_cast<LaneMask>(D::MoveMask(hi)) << 4;
    }
};

// A step Sum <- float(Sum + a*b) in double lanes. Quick: s = Sum + a*b rounded to double, then to
// float on its bits, a tie away from zero; that is the reference's float except where s lies halfway
// between two floats, which it marks in `halfway`. Exact: fast_rule.h's whole rule, for a sum where
// the quick step met a halfway point: the error of s (exact by TwoSum, the product being exact in
// double) decides, s + 2^11 e rounded as the 64-bit rounding would. Within the normal float range only.
template <bool Exact>
[[gnu::always_inline]] inline D::V Step4(D::V acc, D::V w, D::V a, D::Bits& halfway) {
    const D::Bits below = D::FillBits(fast::kBelowUlp);
    const D::Bits half = D::FillBits(fast::kHalfUlp);
    if constexpr (!Exact) {
        const D::V s = D::Fma(w, a, acc);
        const D::Bits r = D::Add(D::AsBits(s), half);
        halfway = D::Or(halfway, D::Equal(D::And(r, below), D::ZeroBits()));
        return D::AsDoubles(D::AndNot(below, r));
    } else {
        const D::V p = D::Mul(w, a);
        const D::V s = D::Add(acc, p);
        const D::V bv = D::Sub(s, acc);
        const D::V e = D::Add(D::Sub(acc, D::Sub(s, bv)), D::Sub(p, bv));
        const D::Bits tie = D::Equal(D::And(D::AsBits(s), below), half);
        const D::V nudged = D::Blend(s, D::Fma(e, D::Fill(fast::kTieNudge), s), tie);
        return ToFloatAndBack((nudged));
    }
}

// The same for eight lanes.
struct Halfway {
    D::Bits lo = D::ZeroBits(), hi = D::ZeroBits();
};

template <bool Exact>
[[gnu::always_inline]] inline V8 Step(V8 acc, V8 w, V8 a, Halfway& h) {
    return {Step4<Exact>(acc.lo, w.lo, a.lo, h.lo), Step4<Exact>(acc.hi, w.hi, a.hi, h.hi)};
}

// float(x + y) of two exact doubles, by the whole rule.
[[gnu::always_inline]] inline D::V Sum4(D::V x, D::V y) {
    D::Bits unused;
    return Step4<true>(x, y, D::Fill(1.0), unused);
}

// Marks the lanes of x that are neither 0 nor of a magnitude in [2^-126, 2^127).
[[gnu::always_inline]] inline void Normal(D::V x, D::Bits& doubt) {
    const D::Bits m = D::And(D::AsBits(x), D::FillBits(0x7FFFFFFFFFFFFFFF));
    const D::Bits tiny = D::AndNot(D::Equal(m, D::ZeroBits()),
                                             D::Greater(D::FillBits(0x3810000000000000), m));
    const D::Bits huge = D::Greater(m, D::FillBits(0x47DFFFFFFFFFFFFF));
    doubt = D::Or(doubt, D::Or(tiny, huge));
}

// B units' sums: out[u] = start (the weight after the nT terms' weights, or 0) + w[u][t] * term[t]
// for t from 0, unit u's weights at w + u * uStride, each term's eight lanes after the last.
template <bool Exact, int B>
[[gnu::always_inline]] inline void Sums(const double* w, std::size_t uStride, bool start, const double* terms, int nT,
                                        V8* out, Halfway& h) {
    BP_UNROLL for (int u = 0; u < B; ++u) out[u] = start ? Load8(w + u * uStride + static_cast<std::size_t>(nT) * kLanes) : Zero8();
    for (int t = 0; t < nT; ++t) {
        const V8 a = Load8(terms + static_cast<std::size_t>(t) * kLanes);
        BP_UNROLL for (int u = 0; u < B; ++u)
            out[u] = Step<Exact>(out[u], Load8(w + u * uStride + static_cast<std::size_t>(t) * kLanes), a, h);
    }
}

// n units' sums, four at a time, into out[u] (eight doubles each); a block of four whose quick
// steps met a halfway sum in one of `lanes` is taken again exactly, and counted in `again`.
template <int B>
void CheckedSums(const double* w, std::size_t uStride, bool start, const double* terms, int nT, V8* s, LaneMask lanes,
                 long& again) {
    Halfway h;
    Sums<false, B>(w, uStride, start, terms, nT, s, h);
    if ((Doubt{h.lo, h.hi}.Mask() & lanes) == 0) [[likely]]
        return;
    Sums<true, B>(w, uStride, start, terms, nT, s, h);
    ++again;
}

void UnitSums(const double* w, std::size_t uStride, bool start, const double* terms, int nT, int n, double* out,
              LaneMask lanes, long& again) {
    int u = 0;
    V8 s[4];
    for (; u + 4 <= n; u += 4) {
        CheckedSums<4>(w + u * uStride, uStride, start, terms, nT, s, lanes, again);
        for (int i = 0; i < 4; ++i) Store8(out + static_cast<std::size_t>(u + i) * kLanes, s[i]);
    }
    switch (n - u) {
        case 3: CheckedSums<3>(w + u * uStride, uStride, start, terms, nT, s, lanes, again); break;
        case 2: CheckedSums<2>(w + u * uStride, uStride, start, terms, nT, s, lanes, again); break;
        case 1: CheckedSums<1>(w + u * uStride, uStride, start, terms, nT, s, lanes, again); break;
        default: break;
    }
    for (int i = 0; i < n - u; ++i) Store8(out + static_cast<std::size_t>(u + i) * kLanes, s[i]);
}

// Each lane's curve constants, and those of the activations' bound B = 2^-42|Q| + 2^-48|b| (Q has G's sign).
struct Curves {
    V8 G, b, A, k, slope, base;
};

Curves CurvesOf(const LaneCurves& c) {
    Curves v;
    v.G = Load8(c.G), v.b = Load8(c.b), v.A = Load8(c.A), v.k = Load8(c.k);
    const D::Bits sign = D::FillBits(~kDoubleMagnitude);
    const D::V slope = D::Fill(0x1p-42), scale = D::Fill(0x1p-48);
    const auto signed_ = [&](D::V G) { return D::AsDoubles(D::Or(D::And(D::AsBits(G), sign), D::AsBits(slope))); };
    const auto base = [&](D::V b) { return D::Mul(D::AsDoubles(D::And(D::AsBits(b), D::FillBits(kDoubleMagnitude))), scale); };
    v.slope = {signed_(v.G.lo), signed_(v.G.hi)};
    v.base = {base(v.b.lo), base(v.b.hi)};
    return v;
}

// Four lanes' y = f(s) in double and its bound B, as fast_unit_math.h's Activate with a curve a lane.
[[gnu::always_inline]] inline void Activate4(D::V s, D::V G, D::V b, D::V slope, D::V base, D::V& y,
                                             D::V& B) {
    // A NaN stays one: the clamp's comparisons return their second operand then.
    D::V sd = D::Min(D::Fill(708.0), D::Max(D::Fill(-709.0), s));
    D::V S, t;
    fast::ExpMinus<1>(&sd, &S, &t);
    const D::V Dn = D::Add(D::Add(D::Fill(1.0), S), t);
    const D::V Q = D::Div(G, Dn);
    y = D::Sub(Q, b);
    B = D::Fma(Q, slope, base);
}

// Four lanes' error term from o and e, as fast_unit_math.h's ErrorTerm with a curve a lane.
[[gnu::always_inline]] inline D::V ErrorTerm4(D::V o, D::V e, D::V k, D::V b, D::V A) {
    return D::Mul(D::Mul(D::Mul(k, e), D::Add(o, b)), D::Sub(A, o));
}

// Floats of eight lanes, and the lanes whose float is unsettled.
struct Settled {
    alignas(32) float v[kLanes];
    LaneMask unsettled;
};

Settled Settle(const D::V* y, const D::V* B) {
    __m128 res[2];
    Settled out;
    const std::uint64_t lo = fast::Unsettled<1>(y, B, res), hi = fast::Unsettled<1>(y + 1, B + 1, res + 1);
    out.unsettled = static_cast<LaneMask>(lo | hi << 4);
    lanes::Floats4::StoreAligned(out.v, res[0]);
    lanes::Floats4::StoreAligned(out.v + 4, res[1]);
    return out;
}

// Running ranges of one array's floats, lane by lane.
struct Range {
    using F = Floats8;
    F::Bits least = F::AllOnes(), most = F::ZeroBits();
    void Add(const float* v) {
        const F::Bits m = F::And(F::LoadBitsAligned(v), F::FillBits(kFloatMagnitude));
        most = F::MaxUnsigned(most, m);
        least = F::MinUnsigned(least, F::Sub(m, F::FillBits(1)));
    }
    void Into(std::uint32_t* least8, std::uint32_t* most8) const {
        alignas(32) std::uint32_t l[kLanes], h[kLanes];
        F::StoreBitsAligned(l, least);
        F::StoreBitsAligned(h, most);
        for (int k = 0; k < kLanes; ++k) {
            least8[k] = l[k] < least8[k] ? l[k] : least8[k];
            most8[k] = h[k] > most8[k] ? h[k] : most8[k];
        }
    }
};

// The settled floats, the unsettled lanes of `lanes` from the formula, stored widened at out.
template <class Formula>
long Finish(Settled& x, LaneMask lanes, double* out, Range& range, Formula formula) {
    long patched = 0;
    for (LaneMask m = x.unsettled & lanes; m != 0; m &= m - 1, ++patched) {
        const int k = __builtin_ctz(m);
        x.v[k] = formula(k);
    }
    range.Add(x.v);
    D::StoreAligned(out, D::Load(x.v));
    D::StoreAligned(out + 4, D::Load(x.v + 4));
    return patched;
}

float ToFloat(const double* p) { return static_cast<float>(*p); }

// The most units of a layer the pass's buffer of sums holds.
constexpr int kMaxUnits = 64;

// Pattern P of every lane.
void PassPattern(const LaneRows& r, const Curves& c, LaneMask lanes, const LaneFormulas& ref, int P, double* s1,
                 Range* range, long& units, long& again) {
    const int nI = r.nI, nH = r.nH, nO = r.nO;
    const std::size_t w1Stride = static_cast<std::size_t>(nI + 1) * kLanes, w2Stride = static_cast<std::size_t>(nH + 1) * kLanes;
    const double* act = r.Act + Offset(P, 0, nI);
    double* o1 = r.Out1 + Offset(P, 0, nH);
    double* o2 = r.Out2 + Offset(P, 0, nO);
    double* d1 = r.Delta1 + Offset(P, 0, nH);
    double* d2 = r.Delta2 + Offset(P, 0, nO);
    const double* target = r.target + Offset(P, 0, nO);
    const auto activate = [&](const double* s, double* out, Range& into) {
        D::V y[2], B[2];
        Activate4(D::LoadAligned(s), c.G.lo, c.b.lo, c.slope.lo, c.base.lo, y[0], B[0]);
        Activate4(D::LoadAligned(s + 4), c.G.hi, c.b.hi, c.slope.hi, c.base.hi, y[1], B[1]);
        Settled x = Settle(y, B);
        units += Finish(x, lanes, out, into, [&](int k) { return ref.f(ref.context, k, ToFloat(s + k)); });
    };

    // Hidden units.
    UnitSums(r.W1, w1Stride, true, act, nI, nH, s1, lanes, again);
    for (int H = 0; H < nH; ++H) activate(s1 + static_cast<std::size_t>(H) * kLanes, o1 + static_cast<std::size_t>(H) * kLanes, range[kOut1]);
    // Output units and their error terms.
    UnitSums(r.W2, w2Stride, true, o1, nH, nO, s1, lanes, again);
    for (int J = 0; J < nO; ++J) {
        double* o = o2 + static_cast<std::size_t>(J) * kLanes;
        activate(s1 + static_cast<std::size_t>(J) * kLanes, o, range[kOut2]);
        const double* t = target + static_cast<std::size_t>(J) * kLanes;
        const V8 ov = Load8(o), tv = Load8(t);
        D::V y[2], B[2];
        y[0] = ErrorTerm4(ov.lo, D::Sub(tv.lo, ov.lo), c.k.lo, c.b.lo, c.A.lo);
        y[1] = ErrorTerm4(ov.hi, D::Sub(tv.hi, ov.hi), c.k.hi, c.b.hi, c.A.hi);
        B[0] = fast::TermBound(y[0]), B[1] = fast::TermBound(y[1]);
        Settled e = Settle(y, B);
        units += Finish(e, lanes, d2 + static_cast<std::size_t>(J) * kLanes, range[kDelta2],
                        [&](int k) { return ref.outputD(ref.context, k, ToFloat(o + k), ToFloat(t + k)); });
    }
    // Backward sums from 0 over the output error terms, then the hidden error terms.
    UnitSums(r.W2T, static_cast<std::size_t>(nO) * kLanes, false, d2, nO, nH, s1, lanes, again);
    for (int H = 0; H < nH; ++H) {
        const double* e = s1 + static_cast<std::size_t>(H) * kLanes;
        const double* o = o1 + static_cast<std::size_t>(H) * kLanes;
        const V8 ov = Load8(o), ev = Load8(e);
        D::V y[2], B[2];
        y[0] = ErrorTerm4(ov.lo, ev.lo, c.k.lo, c.b.lo, c.A.lo);
        y[1] = ErrorTerm4(ov.hi, ev.hi, c.k.hi, c.b.hi, c.A.hi);
        B[0] = fast::TermBound(y[0]), B[1] = fast::TermBound(y[1]);
        Settled x = Settle(y, B);
        units += Finish(x, lanes, d1 + static_cast<std::size_t>(H) * kLanes, range[kDelta1],
                        [&](int k) { return ref.d(ref.context, k, ToFloat(o + k), ToFloat(e + k)); });
    }
    // The next window: the first output in front of this one's values.
    double* next = r.Act + Offset(P + 1, 0, nI);
    for (int I = nI - 1; I >= 1; --I) Store8(next + static_cast<std::size_t>(I) * kLanes, Load8(act + static_cast<std::size_t>(I - 1) * kLanes));
    Store8(next, Load8(o2));
}

}  // namespace

void LanePass(const LaneRows& r, const LaneCurves& curves, LaneMask lanes, const LaneFormulas& ref,
              LanePassRanges& ranges) {
    const Curves c = CurvesOf(curves);
    Range range[4];
    // One pattern's sums, eight doubles a unit.
    alignas(64) double sums[kLanes * kMaxUnits];
    for (int P = 1; P < r.nP; ++P) PassPattern(r, c, lanes, ref, P, sums, range, ranges.units, ranges.blocks);
    for (int a = 0; a < 4; ++a) range[a].Into(ranges.least[a], ranges.most[a]);
}

namespace {

// B sums over rows: out[t] = sum over P from 1 to nP-1 of lane(P) * term(P, t), from 0, in chunks
// of kChunk rows; a chunk whose quick steps met a halfway sum in one of `lanes` is taken again
// exactly from where it began, and counted in `again`.
constexpr int kChunk = 8;

template <bool Exact, int B>
[[gnu::always_inline]] inline void RowSteps(const double* lane, std::size_t laneRow, const double* term,
                                            std::size_t termRow, int P0, int P1, V8* out, Halfway& h) {
    for (int P = P0; P < P1; ++P) {
        const V8 a = Load8(lane + P * laneRow);
        BP_UNROLL for (int t = 0; t < B; ++t)
            out[t] = Step<Exact>(out[t], a, Load8(term + P * termRow + static_cast<std::size_t>(t) * kLanes), h);
    }
}

template <int B>
void RowSums(const double* lane, std::size_t laneRow, const double* term, std::size_t termRow, int nP, V8* out,
             LaneMask lanes, long& again) {
    BP_UNROLL for (int t = 0; t < B; ++t) out[t] = Zero8();
    for (int P0 = 1; P0 < nP; P0 += kChunk) {
        const int P1 = P0 + kChunk < nP ? P0 + kChunk : nP;
        V8 before[B];
        BP_UNROLL for (int t = 0; t < B; ++t) before[t] = out[t];
        Halfway h;
        RowSteps<false, B>(lane, laneRow, term, termRow, P0, P1, out, h);
        if ((Doubt{h.lo, h.hi}.Mask() & lanes) == 0) [[likely]]
            continue;
        BP_UNROLL for (int t = 0; t < B; ++t) out[t] = before[t];
        RowSteps<true, B>(lane, laneRow, term, termRow, P0, P1, out, h);
        ++again;
    }
}

// float(x + y) of two floats held as doubles: their double sum rounded to float to nearest, even
// at a tie. It is the reference's: the double sum is exact unless the exponents lie more than 28
// apart, and then it lies within a sixteenth of a float unit of the larger one, far from any
// point halfway between floats, where both roundings go alike.
[[gnu::always_inline]] inline D::V FloatSum4(D::V x, D::V y) {
    return ToFloatAndBack((D::Add(x, y)));
}

// The bias sums: out = sum over P from 1 to nP-1 of lane(P), from 0, each step a sum of two floats.
[[gnu::always_inline]] inline V8 ColumnSum(const double* lane, std::size_t laneRow, int nP) {
    V8 out = Zero8();
    for (int P = 1; P < nP; ++P) {
        const V8 a = Load8(lane + P * laneRow);
        out = {FloatSum4(out.lo, a.lo), FloatSum4(out.hi, a.hi)};
    }
    return out;
}

// The momentum rule: Dw = float(Eta Sum + Alpha d), w = float(w + Dw), d = Dw; both sums of exact
// doubles by the whole rule. A lane whose sum leaves the normal float range is marked in doubt.
[[gnu::always_inline]] inline void Change(const double* w, const double* dw, V8 sum, V8 eta, V8 alpha, double* wOut,
                                          double* dOut, Doubt& doubt) {
    const auto half = [](const double* wp, const double* dp, D::V s, D::V e, D::V a, D::Bits& q, double* wo,
                         double* dout) {
        const D::V es = D::Mul(e, s), ad = D::Mul(a, D::LoadAligned(dp));
        Normal(D::Add(es, ad), q);
        const D::V Dw = Sum4(ad, es);
        const D::V wv = D::LoadAligned(wp);
        Normal(D::Add(wv, Dw), q);
        D::StoreAligned(wo, FloatSum4(wv, Dw));
        D::StoreAligned(dout, Dw);
    };
    half(w, dw, sum.lo, eta.lo, alpha.lo, doubt.lo, wOut, dOut);
    half(w + 4, dw + 4, sum.hi, eta.hi, alpha.hi, doubt.hi, wOut + 4, dOut + 4);
}

// One layer: for each unit u, the changes of its nT weights and of its bias (at nT), each with its
// sum over rows of delta(P, u) times in(P, t).
void LayerChanges(const double* delta, int nU, const double* in, int nT, int nP, const double* W, const double* Delw,
                  V8 eta, V8 alpha, double* newW, double* newD, LaneMask lanes, Doubt& doubt, long& again) {
    const std::size_t deltaRow = static_cast<std::size_t>(nU) * kLanes, inRow = static_cast<std::size_t>(nT) * kLanes;
    const std::size_t wRow = static_cast<std::size_t>(nT + 1) * kLanes;
    for (int u = 0; u < nU; ++u) {
        const double* lane = delta + static_cast<std::size_t>(u) * kLanes;
        const std::size_t w0 = u * wRow;
        V8 s[4];
        s[0] = ColumnSum(lane, deltaRow, nP);
        const std::size_t bias = w0 + static_cast<std::size_t>(nT) * kLanes;
        Change(W + bias, Delw + bias, s[0], eta, alpha, newW + bias, newD + bias, doubt);
        int t = 0;
        const auto changes = [&](int n) {
            for (int i = 0; i < n; ++i) {
                const std::size_t at = w0 + static_cast<std::size_t>(t + i) * kLanes;
                Change(W + at, Delw + at, s[i], eta, alpha, newW + at, newD + at, doubt);
            }
        };
        for (; t + 4 <= nT; t += 4) {
            RowSums<4>(lane, deltaRow, in + static_cast<std::size_t>(t) * kLanes, inRow, nP, s, lanes, again);
            changes(4);
        }
        const double* rest = in + static_cast<std::size_t>(t) * kLanes;
        switch (nT - t) {
            case 3: RowSums<3>(lane, deltaRow, rest, inRow, nP, s, lanes, again); break;
            case 2: RowSums<2>(lane, deltaRow, rest, inRow, nP, s, lanes, again); break;
            case 1: RowSums<1>(lane, deltaRow, rest, inRow, nP, s, lanes, again); break;
            default: break;
        }
        changes(nT - t);
    }
}

// to = from in the lanes of `lanes`, for n units of eight.
void Blend(double* to, const double* from, std::size_t n, LaneMask lanes) {
    // Lane l's mask: lanes shifted so that its bit stands at the top of its 64 bits.
    alignas(32) std::uint64_t shifted[kLanes];
    for (int l = 0; l < kLanes; ++l) shifted[l] = static_cast<std::uint64_t>(lanes >> l & 1u) << 63;
    const D::Bits lo = D::AsBits(D::LoadAligned(reinterpret_cast<const double*>(shifted)));
    const D::Bits hi = D::AsBits(D::LoadAligned(reinterpret_cast<const double*>(shifted + 4)));
    for (std::size_t i = 0; i < n; ++i, to += kLanes, from += kLanes) {
        D::StoreAligned(to, D::Blend(D::LoadAligned(to), D::LoadAligned(from), lo));
        D::StoreAligned(to + 4, D::Blend(D::LoadAligned(to + 4), D::LoadAligned(from + 4), hi));
    }
}

}  // namespace

std::size_t UpdateScratch(int nI, int nH, int nO) {
    return 2 * (static_cast<std::size_t>(nH) * (nI + 1) + static_cast<std::size_t>(nO) * (nH + 1)) * kLanes;
}

LaneMask LaneUpdate(const LaneRows& r, double* W1, double* Delw1, double* W2, double* Delw2, double* W2T,
                    const double* Eta, const double* Alpha, LaneMask lanes, double* scratch, long& again) {
    const int nI = r.nI, nH = r.nH, nO = r.nO;
    const std::size_t n1 = static_cast<std::size_t>(nH) * (nI + 1), n2 = static_cast<std::size_t>(nO) * (nH + 1);
    double* newW1 = scratch;
    double* newD1 = newW1 + n1 * kLanes;
    double* newW2 = newD1 + n1 * kLanes;
    double* newD2 = newW2 + n2 * kLanes;
    const V8 eta = Load8(Eta), alpha = Load8(Alpha);
    Doubt doubt;
    LayerChanges(r.Delta2, nO, r.Out1, nH, r.nP, W2, Delw2, eta, alpha, newW2, newD2, lanes, doubt, again);
    LayerChanges(r.Delta1, nH, r.Act, nI, r.nP, W1, Delw1, eta, alpha, newW1, newD1, lanes, doubt, again);
    const LaneMask doubtful = doubt.Mask() & lanes, kept = lanes & ~doubtful;
    Blend(W1, newW1, n1, kept);
    Blend(Delw1, newD1, n1, kept);
    Blend(W2, newW2, n2, kept);
    Blend(Delw2, newD2, n2, kept);
    for (int H = 0; H < nH; ++H)
        for (int J = 0; J < nO; ++J) Store8(W2T + Offset(H, J, nO), Load8(W2 + Offset(J, H, nH + 1)));
    return doubtful;
}

}  // namespace bp::group
