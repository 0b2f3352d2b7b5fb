#pragma once

// The exponential, the settling test and the error term of fast_activation.h's argument, for the
// units built for AVX2 and FMA only (fast_activation.cpp, fast_small_pass.cpp and the lanes'
// kernels, lanes/lane_kernels.cpp). Everything
// here has internal linkage, so that no symbol of these units is shared with another object.
#include <immintrin.h>

#include <cstdint>

#include "core/fast_activation.h"

#define BP_UNROLL _Pragma("GCC unroll 8")

namespace bp::fast {
namespace {

// Double lanes: four in an AVX register, or two in its lower half for a layer of one or two units,
// which halves the work of every operation on a processor that splits the wide ones in two.
struct Doubles4 {
    using V = __m256d;
    static V Set1(double x) { return _mm256_set1_pd(x); }
    static V Add(V a, V b) { return _mm256_add_pd(a, b); }
    static V Sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V Mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V Div(V a, V b) { return _mm256_div_pd(a, b); }
    static V Min(V a, V b) { return _mm256_min_pd(a, b); }
    static V Max(V a, V b) { return _mm256_max_pd(a, b); }
    static V Fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
    static V Fms(V a, V b, V c) { return _mm256_fmsub_pd(a, b, c); }
    // 2^(the integer in the low bits of x) for an integer in [-1022, 1023].
    static V Power(V x) {
        return _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(x), _mm256_set1_epi64x(1023)), 52));
    }
    static __m128 Floats(V x) { return _mm256_cvtpd_ps(x); }
};

struct Doubles2 {
    using V = __m128d;
    static V Set1(double x) { return _mm_set1_pd(x); }
    static V Add(V a, V b) { return _mm_add_pd(a, b); }
    static V Sub(V a, V b) { return _mm_sub_pd(a, b); }
    static V Mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V Div(V a, V b) { return _mm_div_pd(a, b); }
    static V Min(V a, V b) { return _mm_min_pd(a, b); }
    static V Max(V a, V b) { return _mm_max_pd(a, b); }
    static V Fma(V a, V b, V c) { return _mm_fmadd_pd(a, b, c); }
    static V Fms(V a, V b, V c) { return _mm_fmsub_pd(a, b, c); }
    static V Power(V x) {
        return _mm_castsi128_pd(_mm_slli_epi64(_mm_add_epi64(_mm_castpd_si128(x), _mm_set1_epi64x(1023)), 52));
    }
    // Two floats, the upper two lanes 0.
    static __m128 Floats(V x) { return _mm_cvtpd_ps(x); }
};

// e^-s = S + t for s in [-709, 708], as the header's argument describes: S = 2^K, t = S(e^r - 1)
// with r = -s - K ln2. V vectors at once, so that their steps interleave and hide each other's latency.
template <int V, class D = Doubles4>
[[gnu::always_inline]] inline void ExpMinus(const typename D::V* s, typename D::V* S, typename D::V* t) {
    using X = typename D::V;
    const X shifter = D::Set1(0x1.8p52);
    BP_UNROLL for (int v = 0; v < V; ++v) {
        const X n = D::Fma(s[v], D::Set1(-0x1.71547652b82fep0), shifter);
        const X K = D::Sub(n, shifter);
        // q = s + K ln2hi is exact: both are multiples of 2^-53 where K is not 0, and it is below
        // 1/2. -r = qf = q + K ln2lo; the polynomial starts from q, which spares the chain an
        // addition, and only the linear term waits for qf.
        const X q = D::Fma(K, D::Set1(0x1.62e42fefa39efp-1), s[v]);
        const X qf = D::Add(q, D::Mul(K, D::Set1(0x1.abc9e3b39803fp-56)));
        // 2^K from the integer that the shifter left in n's low bits; K + 1023 lies in [1, 2046].
        S[v] = D::Power(n);

        // P(r) near (e^r - 1 - r)/r^2, its coefficients for r; in q the odd ones change sign.
        const X q2 = D::Mul(q, q);
        const X q4 = D::Mul(q2, q2);
        const auto pair = [&](double c0, double c1) { return D::Fma(D::Set1(-c1), q, D::Set1(c0)); };
        const X p03 = D::Fma(pair(0x1.55555565c746ep-5, 0x1.111111170b889p-7), q2,
                             pair(0x1.fffffffffe064p-2, 0x1.5555555554f96p-3));
        const X p47 = D::Fma(pair(0x1.a136bb8abfb74p-16, 0x1.72ad42f9bb93fp-19), q2,
                             pair(0x1.6c166be0ac9c4p-10, 0x1.a019c36d4499dp-13));
        const X P = D::Fma(p47, q4, p03);

        // t = S r + (S r^2) P = (S q) q P - S qf.
        const X Sq = D::Mul(S[v], q);
        t[v] = D::Fms(D::Mul(Sq, q), P, D::Mul(S[v], qf));
    }
}

// y = f(s) in double and its bound B, for V vectors of sums (clobbered).
template <int V, class D = Doubles4>
[[gnu::always_inline]] inline void Activate(const Curve& c, typename D::V* sd, typename D::V* y, typename D::V* B) {
    using X = typename D::V;
    // B = 2^-42|Q| + 2^-48|b|; Q has the sign of G.
    const X slope = D::Set1(c.G < 0 ? -0x1p-42 : 0x1p-42);
    const X base = D::Set1((c.b < 0 ? -c.b : c.b) * 0x1p-48);
    X S[V], t[V];
    // A NaN stays one: the clamp's comparisons return their second operand then.
    BP_UNROLL for (int v = 0; v < V; ++v) sd[v] = D::Min(D::Set1(708.0), D::Max(D::Set1(-709.0), sd[v]));
    ExpMinus<V, D>(sd, S, t);
    BP_UNROLL for (int v = 0; v < V; ++v) {
        // D = (1 + S) + t: one rounding fewer on the way to the quotient than 1 + (S + t).
        const X Dn = D::Add(D::Add(D::Set1(1.0), S[v]), t[v]);
        const X Q = D::Div(D::Set1(c.G), Dn);
        y[v] = D::Sub(Q, D::Set1(c.b));
        B[v] = D::Fma(Q, slope, base);
    }
}

// The mask of lanes whose interval [y - B, y + B] (or [y + B, y - B]) does not round to one float,
// or whose y is a NaN, four bits a vector; the float of y goes to out.
template <int V, class D = Doubles4>
[[gnu::always_inline]] inline std::uint64_t Unsettled(const typename D::V* y, const typename D::V* B, __m128* out) {
    std::uint64_t mask = 0;
    BP_UNROLL for (int v = 0; v < V; ++v) {
        const __m128i lo = _mm_castps_si128(D::Floats(D::Sub(y[v], B[v])));
        const __m128i hi = _mm_castps_si128(D::Floats(D::Add(y[v], B[v])));
        const __m128i nan = _mm_cmpgt_epi32(_mm_and_si128(lo, _mm_set1_epi32(0x7FFFFFFF)), _mm_set1_epi32(0x7F800000));
        const __m128i bad = _mm_or_si128(_mm_xor_si128(_mm_cmpeq_epi32(lo, hi), _mm_set1_epi32(-1)), nan);
        // The float of y itself, not of an end: one subtraction less before the next layer can start.
        out[v] = D::Floats(y[v]);
        mask |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(bad))) << (4 * v);
    }
    return mask;
}

// The error term from o and e, both widened to double; the order of the product does not matter.
template <class D = Doubles4>
[[gnu::always_inline]] inline typename D::V ErrorTerm(const Curve& c, typename D::V o, typename D::V e) {
    const typename D::V ke = D::Mul(D::Set1(c.k), e);
    const typename D::V above = D::Add(o, D::Set1(c.b));
    const typename D::V below = D::Sub(D::Set1(c.A), o);
    return D::Mul(D::Mul(ke, above), below);
}

// The error term's bound from its value y.
template <class D = Doubles4>
[[gnu::always_inline]] inline typename D::V TermBound(typename D::V y) { return D::Mul(y, D::Set1(0x1p-48)); }

}  // namespace
}  // namespace bp::fast
