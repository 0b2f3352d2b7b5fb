#pragma once

// The exponential, the settling test and the error term of fast_activation.h's argument, for the
// units built for AVX2 and FMA only (fast_activation.cpp and fast_small_pass.cpp). Everything
// here has internal linkage, so that no symbol of these units is shared with another object.
#include <immintrin.h>

#include <cstdint>

#include "core/fast_activation.h"

#define BP_UNROLL _Pragma("GCC unroll 8")

namespace bp::fast {
namespace {

// e^-s = S + t for s in [-709, 708], as the header's argument describes: S = 2^K, t = S(e^r - 1)
// with r = -s - K ln2. V vectors at once, so that their steps interleave and hide each other's latency.
template <int V>
[[gnu::always_inline]] inline void ExpMinus(const __m256d* s, __m256d* S, __m256d* t) {
    const __m256d shifter = _mm256_set1_pd(0x1.8p52);
    BP_UNROLL for (int v = 0; v < V; ++v) {
        const __m256d n = _mm256_fmadd_pd(s[v], _mm256_set1_pd(-0x1.71547652b82fep0), shifter);
        const __m256d K = _mm256_sub_pd(n, shifter);
        // q = -r = s + K ln2; s + K*ln2hi is exact: both are multiples of 2^-53 where K is not 0,
        // and it is below 1/2.
        const __m256d q = _mm256_add_pd(_mm256_fmadd_pd(K, _mm256_set1_pd(0x1.62e42fefa39efp-1), s[v]),
                                        _mm256_mul_pd(K, _mm256_set1_pd(0x1.abc9e3b39803fp-56)));
        // 2^K from the integer that the shifter left in n's low bits; K + 1023 lies in [1, 2046].
        S[v] = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(n), _mm256_set1_epi64x(1023)), 52));

        // P(r) = sum of r^i/(i+2)! for i from 0 to 11, in q = -r: the odd terms change sign.
        const __m256d q2 = _mm256_mul_pd(q, q);
        const __m256d q4 = _mm256_mul_pd(q2, q2);
        const __m256d q8 = _mm256_mul_pd(q4, q4);
        const auto pair = [&](double c0, double c1) { return _mm256_fmadd_pd(_mm256_set1_pd(-c1), q, _mm256_set1_pd(c0)); };
        const __m256d p03 = _mm256_fmadd_pd(pair(1.0 / 24, 1.0 / 120), q2, pair(1.0 / 2, 1.0 / 6));
        const __m256d p47 = _mm256_fmadd_pd(pair(1.0 / 40320, 1.0 / 362880), q2, pair(1.0 / 720, 1.0 / 5040));
        const __m256d p8b = _mm256_fmadd_pd(pair(1.0 / 479001600, 1.0 / 6227020800), q2, pair(1.0 / 3628800, 1.0 / 39916800));
        const __m256d P = _mm256_fmadd_pd(p8b, q8, _mm256_fmadd_pd(p47, q4, p03));

        // t = S r + (S r^2) P = (S q) q P - S q.
        const __m256d Sq = _mm256_mul_pd(S[v], q);
        t[v] = _mm256_fmsub_pd(_mm256_mul_pd(Sq, q), P, Sq);
    }
}

// y = f(s) in double and its bound B, for V vectors of sums (clobbered).
template <int V>
[[gnu::always_inline]] inline void Activate(const Curve& c, __m256d* sd, __m256d* y, __m256d* B) {
    // B = 2^-47|Q| + 2^-48|b|, at least 2^-48(|Q| + |y|); Q has the sign of G.
    const __m256d slope = _mm256_set1_pd(c.G < 0 ? -0x1p-47 : 0x1p-47);
    const __m256d base = _mm256_set1_pd((c.b < 0 ? -c.b : c.b) * 0x1p-48);
    __m256d S[V], t[V];
    // A NaN stays one: the clamp's comparisons return their second operand then.
    BP_UNROLL for (int v = 0; v < V; ++v)
        sd[v] = _mm256_min_pd(_mm256_set1_pd(708.0), _mm256_max_pd(_mm256_set1_pd(-709.0), sd[v]));
    ExpMinus<V>(sd, S, t);
    BP_UNROLL for (int v = 0; v < V; ++v) {
        // D = (1 + S) + t: one rounding fewer on the way to the quotient than 1 + (S + t).
        const __m256d D = _mm256_add_pd(_mm256_add_pd(_mm256_set1_pd(1.0), S[v]), t[v]);
        const __m256d Q = _mm256_div_pd(_mm256_set1_pd(c.G), D);
        y[v] = _mm256_sub_pd(Q, _mm256_set1_pd(c.b));
        B[v] = _mm256_fmadd_pd(Q, slope, base);
    }
}

// The mask of lanes whose interval [y - B, y + B] (or [y + B, y - B]) does not round to one float,
// or whose y is a NaN, four bits a vector; the float of y goes to out.
template <int V>
[[gnu::always_inline]] inline std::uint64_t Unsettled(const __m256d* y, const __m256d* B, __m128* out) {
    std::uint64_t mask = 0;
    BP_UNROLL for (int v = 0; v < V; ++v) {
        const __m128i lo = _mm_castps_si128(_mm256_cvtpd_ps(_mm256_sub_pd(y[v], B[v])));
        const __m128i hi = _mm_castps_si128(_mm256_cvtpd_ps(_mm256_add_pd(y[v], B[v])));
        const __m128i nan = _mm_cmpgt_epi32(_mm_and_si128(lo, _mm_set1_epi32(0x7FFFFFFF)), _mm_set1_epi32(0x7F800000));
        const __m128i bad = _mm_or_si128(_mm_xor_si128(_mm_cmpeq_epi32(lo, hi), _mm_set1_epi32(-1)), nan);
        // The float of y itself, not of an end: one subtraction less before the next layer can start.
        out[v] = _mm256_cvtpd_ps(y[v]);
        mask |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(bad))) << (4 * v);
    }
    return mask;
}

// The error term from o and e, both widened to double; the order of the product does not matter.
[[gnu::always_inline]] inline __m256d ErrorTerm(const Curve& c, __m256d o, __m256d e) {
    const __m256d ke = _mm256_mul_pd(_mm256_set1_pd(c.k), e);
    const __m256d above = _mm256_add_pd(o, _mm256_set1_pd(c.b));
    const __m256d below = _mm256_sub_pd(_mm256_set1_pd(c.A), o);
    return _mm256_mul_pd(_mm256_mul_pd(ke, above), below);
}

// The error term's bound from its value y.
[[gnu::always_inline]] inline __m256d TermBound(__m256d y) { return _mm256_mul_pd(y, _mm256_set1_pd(0x1p-48)); }

}  // namespace
}  // namespace bp::fast
