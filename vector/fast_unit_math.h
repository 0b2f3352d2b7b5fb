#pragma once

// The exponential, the settling test and the error term of fast_activation.h's argument, for the
// units built for AVX2 and FMA only (fast_activation.cpp and fast_small_pass.cpp). Everything
// here has internal linkage, so that no symbol of these units is shared with another object.
#include <cstdint>

#include "vector/curve.h"
#include "vector/lanes.h"

namespace bp::fast {
namespace {

using lanes::Doubles2;
using lanes::Doubles4;
using lanes::Floats4;

// The functions below take D, their double lanes: Doubles4, or Doubles2 for a layer of one or two
// units.

// e^-s = S + t for s in [-709, 708], as the header's argument describes: S = 2^K, t = S(e^r - 1)
// with r = -s - K ln2. V vectors at once, so that their steps interleave and hide each other's latency.
template <int V, class D = Doubles4>
[[gnu::always_inline]] inline void ExpMinus(const typename D::V* s, typename D::V* S, typename D::V* t) {
    using X = typename D::V;
    const X shifter = D::Fill(0x1.8p52);
    BP_UNROLL for (int v = 0; v < V; ++v) {
        const X n = D::Fma(s[v], D::Fill(-0x1.71547652b82fep0), shifter);
        const X K = D::Sub(n, shifter);
        // q = s + K ln2hi is exact: both are multiples of 2^-53 where K is not 0, and it is below
        // 1/2. -r = qf = q + K ln2lo; the polynomial starts from q, which spares the chain an
        // addition, and only the linear term waits for qf.
        const X q = D::Fma(K, D::Fill(0x1.62e42fefa39efp-1), s[v]);
        const X qf = D::Add(q, D::Mul(K, D::Fill(0x1.abc9e3b39803fp-56)));
        // 2^K from the integer that the shifter left in n's low bits; K + 1023 lies in [1, 2046].
        S[v] = D::Power(n);

        // P(r) near (e^r - 1 - r)/r^2, its coefficients for r; in q the odd ones change sign.
        const X q2 = D::Mul(q, q);
        const X q4 = D::Mul(q2, q2);
        const auto pair = [&](double c0, double c1) { return D::Fma(D::Fill(-c1), q, D::Fill(c0)); };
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
    const X slope = D::Fill(c.G < 0 ? -0x1p-42 : 0x1p-42);
    const X base = D::Fill((c.b < 0 ? -c.b : c.b) * 0x1p-48);
    X S[V], t[V];
    // A NaN stays one: the clamp's comparisons return their second operand then.
    BP_UNROLL for (int v = 0; v < V; ++v) sd[v] = D::Min(D::Fill(708.0), D::Max(D::Fill(-709.0), sd[v]));
    ExpMinus<V, D>(sd, S, t);
    BP_UNROLL for (int v = 0; v < V; ++v) {
        // D = (1 + S) + t: one rounding fewer on the way to the quotient than 1 + (S + t).
        const X Dn = D::Add(D::Add(D::Fill(1.0), S[v]), t[v]);
        const X Q = D::Div(D::Fill(c.G), Dn);
        y[v] = D::Sub(Q, D::Fill(c.b));
        B[v] = D::Fma(Q, slope, base);
    }
}

// The mask of lanes whose interval [y - B, y + B] (or [y + B, y - B]) does not round to one float,
// or whose y is a NaN, four bits a vector; the float of y goes to out.
template <int V, class D = Doubles4>
[[gnu::always_inline]] inline std::uint64_t Unsettled(const typename D::V* y, const typename D::V* B, Floats4::V* out) {
    using F = Floats4;
    std::uint64_t mask = 0;
    BP_UNROLL for (int v = 0; v < V; ++v) {
        const F::Bits lo = F::AsBits(D::Floats(D::Sub(y[v], B[v])));
        const F::Bits hi = F::AsBits(D::Floats(D::Add(y[v], B[v])));
        const F::Bits nan = F::Greater(F::And(lo, F::FillBits(lanes::kFloatMagnitude)), F::FillBits(lanes::kFloatExponent));
        const F::Bits bad = F::Or(F::Xor(F::Equal(lo, hi), F::AllOnes()), nan);
        // The float of y itself, not of an end: one subtraction less before the next layer can start.
        out[v] = D::Floats(y[v]);
        mask |= static_cast<std::uint64_t>(F::MoveMask(bad)) << (4 * v);
    }
    return mask;
}

// The error term from o and e, both widened to double; the order of the product does not matter.
template <class D = Doubles4>
[[gnu::always_inline]] inline typename D::V ErrorTerm(const Curve& c, typename D::V o, typename D::V e) {
    const typename D::V ke = D::Mul(D::Fill(c.k), e);
    const typename D::V above = D::Add(o, D::Fill(c.b));
    const typename D::V below = D::Sub(D::Fill(c.A), o);
    return D::Mul(D::Mul(ke, above), below);
}

// The error term's bound from its value y.
template <class D = Doubles4>
[[gnu::always_inline]] inline typename D::V TermBound(typename D::V y) { return D::Mul(y, D::Fill(0x1p-48)); }

}  // namespace
}  // namespace bp::fast
