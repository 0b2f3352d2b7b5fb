// Built for AVX2 and FMA. As in core/fast_kernels.cpp, nothing here is an inline function shared
// with other units: only intrinsics and functions of internal linkage.
#include "lanes/lane_kernels.h"

#include <immintrin.h>

#include <cstdint>

#include "core/fast_unit_math.h"

namespace bp::lanes {
namespace {

// Eight lanes: two vectors of four doubles.
struct V8 {
    __m256d lo, hi;
};

V8 Load8(const double* p) { return {_mm256_load_pd(p), _mm256_load_pd(p + 4)}; }
void Store8(double* p, V8 x) {
    _mm256_store_pd(p, x.lo);
    _mm256_store_pd(p + 4, x.hi);
}
V8 Zero8() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }

// The lanes where a step met a halfway sum or left the normal range: all ones in a 64-bit lane.
struct Doubt {
    __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
    LaneMask Mask() const {
        return static_cast<LaneMask>(_mm256_movemask_pd(_mm256_castsi256_pd(lo))) |
               static_cast<LaneMask>(_mm256_movemask_pd(_mm256_castsi256_pd(hi))) << 4;
    }
};

// A step Sum <- float(Sum + a*b) in double lanes. Quick: s = Sum + a*b rounded to double, then to
// float on its bits, a tie away from zero; that is the reference's float except where s lies halfway
// between two floats, which it marks in `halfway`. Exact: fast_rule.h's whole rule, for a sum where
// the quick step met a halfway point: the error of s (exact by TwoSum, the product being exact in
// double) decides, s + 2^11 e rounded as the 64-bit rounding would. Within the normal float range only.
template <bool Exact>
[[gnu::always_inline]] inline __m256d Step4(__m256d acc, __m256d w, __m256d a, __m256i& halfway) {
    const __m256i below = _mm256_set1_epi64x(static_cast<std::int64_t>(fast::kBelowUlp));
    const __m256i half = _mm256_set1_epi64x(static_cast<std::int64_t>(fast::kHalfUlp));
    if constexpr (!Exact) {
        const __m256d s = _mm256_fmadd_pd(w, a, acc);
        const __m256i r = _mm256_add_epi64(_mm256_castpd_si256(s), half);
        halfway = _mm256_or_si256(halfway, _mm256_cmpeq_epi64(_mm256_and_si256(r, below), _mm256_setzero_si256()));
        return _mm256_castsi256_pd(_mm256_andnot_si256(below, r));
    } else {
        const __m256d p = _mm256_mul_pd(w, a);
        const __m256d s = _mm256_add_pd(acc, p);
        const __m256d bv = _mm256_sub_pd(s, acc);
        const __m256d e = _mm256_add_pd(_mm256_sub_pd(acc, _mm256_sub_pd(s, bv)), _mm256_sub_pd(p, bv));
        const __m256i tie = _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(s), below), half);
        const __m256d nudged = _mm256_blendv_pd(s, _mm256_fmadd_pd(e, _mm256_set1_pd(fast::kTieNudge), s), _mm256_castsi256_pd(tie));
        return _mm256_cvtps_pd(_mm256_cvtpd_ps(nudged));
    }
}

// The same for eight lanes.
struct Halfway {
    __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
    bool Any() const { return !_mm256_testz_si256(_mm256_or_si256(lo, hi), _mm256_or_si256(lo, hi)); }
};

template <bool Exact>
[[gnu::always_inline]] inline V8 Step(V8 acc, V8 w, V8 a, Halfway& h) {
    return {Step4<Exact>(acc.lo, w.lo, a.lo, h.lo), Step4<Exact>(acc.hi, w.hi, a.hi, h.hi)};
}

// float(x + y) of two exact doubles, by the whole rule.
[[gnu::always_inline]] inline __m256d Sum4(__m256d x, __m256d y) {
    __m256i unused;
    return Step4<true>(x, y, _mm256_set1_pd(1.0), unused);
}

// Marks the lanes of x that are neither 0 nor of a magnitude in [2^-126, 2^127).
[[gnu::always_inline]] inline void Normal(__m256d x, __m256i& doubt) {
    const __m256i m = _mm256_and_si256(_mm256_castpd_si256(x), _mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    const __m256i tiny = _mm256_andnot_si256(_mm256_cmpeq_epi64(m, _mm256_setzero_si256()),
                                             _mm256_cmpgt_epi64(_mm256_set1_epi64x(0x3810000000000000), m));
    const __m256i huge = _mm256_cmpgt_epi64(m, _mm256_set1_epi64x(0x47DFFFFFFFFFFFFF));
    doubt = _mm256_or_si256(doubt, _mm256_or_si256(tiny, huge));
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
    const auto load = [](const double* p) { return Load8(p); };
    v.G = load(c.G), v.b = load(c.b), v.A = load(c.A), v.k = load(c.k);
    const __m256d sign = _mm256_set1_pd(-0.0), slope = _mm256_set1_pd(0x1p-42), scale = _mm256_set1_pd(0x1p-48);
    v.slope = {_mm256_or_pd(_mm256_and_pd(v.G.lo, sign), slope), _mm256_or_pd(_mm256_and_pd(v.G.hi, sign), slope)};
    v.base = {_mm256_mul_pd(_mm256_andnot_pd(sign, v.b.lo), scale), _mm256_mul_pd(_mm256_andnot_pd(sign, v.b.hi), scale)};
    return v;
}

// Four lanes' y = f(s) in double and its bound B, as fast_unit_math.h's Activate with a curve a lane.
[[gnu::always_inline]] inline void Activate4(__m256d s, __m256d G, __m256d b, __m256d slope, __m256d base, __m256d& y,
                                             __m256d& B) {
    using D = fast::Doubles4;
    // A NaN stays one: the clamp's comparisons return their second operand then.
    __m256d sd = D::Min(D::Set1(708.0), D::Max(D::Set1(-709.0), s));
    __m256d S, t;
    fast::ExpMinus<1>(&sd, &S, &t);
    const __m256d Dn = D::Add(D::Add(D::Set1(1.0), S), t);
    const __m256d Q = D::Div(G, Dn);
    y = D::Sub(Q, b);
    B = D::Fma(Q, slope, base);
}

// Four lanes' error term from o and e, as fast_unit_math.h's ErrorTerm with a curve a lane.
[[gnu::always_inline]] inline __m256d ErrorTerm4(__m256d o, __m256d e, __m256d k, __m256d b, __m256d A) {
    return _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(k, e), _mm256_add_pd(o, b)), _mm256_sub_pd(A, o));
}

// Floats of eight lanes, and the lanes whose float is unsettled.
struct Settled {
    alignas(32) float v[kLanes];
    LaneMask unsettled;
};

Settled Settle(const __m256d* y, const __m256d* B) {
    __m128 res[2];
    Settled out;
    const std::uint64_t lo = fast::Unsettled<1>(y, B, res), hi = fast::Unsettled<1>(y + 1, B + 1, res + 1);
    out.unsettled = static_cast<LaneMask>(lo | hi << 4);
    _mm_store_ps(out.v, res[0]);
    _mm_store_ps(out.v + 4, res[1]);
    return out;
}

// Running ranges of one array's floats, lane by lane.
struct Range {
    __m256i least = _mm256_set1_epi32(-1), most = _mm256_setzero_si256();
    void Add(const float* v) {
        const __m256i m = _mm256_and_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(v)), _mm256_set1_epi32(0x7FFFFFFF));
        most = _mm256_max_epu32(most, m);
        least = _mm256_min_epu32(least, _mm256_sub_epi32(m, _mm256_set1_epi32(1)));
    }
    void Into(std::uint32_t* least8, std::uint32_t* most8) const {
        alignas(32) std::uint32_t l[kLanes], h[kLanes];
        _mm256_store_si256(reinterpret_cast<__m256i*>(l), least);
        _mm256_store_si256(reinterpret_cast<__m256i*>(h), most);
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
    _mm256_store_pd(out, _mm256_cvtps_pd(_mm_load_ps(x.v)));
    _mm256_store_pd(out + 4, _mm256_cvtps_pd(_mm_load_ps(x.v + 4)));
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
    const double* act = r.Act + At(P, 0, nI);
    double* o1 = r.Out1 + At(P, 0, nH);
    double* o2 = r.Out2 + At(P, 0, nO);
    double* d1 = r.Delta1 + At(P, 0, nH);
    double* d2 = r.Delta2 + At(P, 0, nO);
    const double* target = r.target + At(P, 0, nO);
    const auto activate = [&](const double* s, double* out, Range& into) {
        __m256d y[2], B[2];
        Activate4(_mm256_load_pd(s), c.G.lo, c.b.lo, c.slope.lo, c.base.lo, y[0], B[0]);
        Activate4(_mm256_load_pd(s + 4), c.G.hi, c.b.hi, c.slope.hi, c.base.hi, y[1], B[1]);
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
        __m256d y[2], B[2];
        y[0] = ErrorTerm4(ov.lo, _mm256_sub_pd(tv.lo, ov.lo), c.k.lo, c.b.lo, c.A.lo);
        y[1] = ErrorTerm4(ov.hi, _mm256_sub_pd(tv.hi, ov.hi), c.k.hi, c.b.hi, c.A.hi);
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
        __m256d y[2], B[2];
        y[0] = ErrorTerm4(ov.lo, ev.lo, c.k.lo, c.b.lo, c.A.lo);
        y[1] = ErrorTerm4(ov.hi, ev.hi, c.k.hi, c.b.hi, c.A.hi);
        B[0] = fast::TermBound(y[0]), B[1] = fast::TermBound(y[1]);
        Settled x = Settle(y, B);
        units += Finish(x, lanes, d1 + static_cast<std::size_t>(H) * kLanes, range[kDelta1],
                        [&](int k) { return ref.d(ref.context, k, ToFloat(o + k), ToFloat(e + k)); });
    }
    // The next window: the first output in front of this one's values.
    double* next = r.Act + At(P + 1, 0, nI);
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
[[gnu::always_inline]] inline __m256d FloatSum4(__m256d x, __m256d y) {
    return _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(x, y)));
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
    const auto half = [](const double* wp, const double* dp, __m256d s, __m256d e, __m256d a, __m256i& q, double* wo,
                         double* dout) {
        const __m256d es = _mm256_mul_pd(e, s), ad = _mm256_mul_pd(a, _mm256_load_pd(dp));
        Normal(_mm256_add_pd(es, ad), q);
        const __m256d Dw = Sum4(ad, es);
        const __m256d wv = _mm256_load_pd(wp);
        Normal(_mm256_add_pd(wv, Dw), q);
        _mm256_store_pd(wo, FloatSum4(wv, Dw));
        _mm256_store_pd(dout, Dw);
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
    const __m256i bits = _mm256_setr_epi64x(1, 2, 4, 8);
    const __m256d lo = _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(lanes & 0xF), bits), bits));
    const __m256d hi = _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(lanes >> 4), bits), bits));
    for (std::size_t i = 0; i < n; ++i, to += kLanes, from += kLanes) {
        _mm256_store_pd(to, _mm256_blendv_pd(_mm256_load_pd(to), _mm256_load_pd(from), lo));
        _mm256_store_pd(to + 4, _mm256_blendv_pd(_mm256_load_pd(to + 4), _mm256_load_pd(from + 4), hi));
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
        for (int J = 0; J < nO; ++J) Store8(W2T + At(H, J, nO), Load8(W2 + At(J, H, nH + 1)));
    return doubtful;
}

}  // namespace bp::lanes
