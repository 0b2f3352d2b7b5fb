// Built for AVX2 and FMA. As in fast_kernels.cpp, nothing here is an inline function shared with
// other units: only vector/lanes.h and functions of internal linkage.
#include "vector/fast_activation.h"

#include "vector/fast_unit_math.h"

namespace bp::fast {
namespace {

// n of four float lanes from p, the rest 0, in double.
Doubles4::V LoadDoubles(const float* p, int n) { return Floats4::Widen(Floats4::LoadFirst(p, n)); }

// Units [i, i + m) through block<V>(i, m, out) in groups of up to eight vectors, m lanes of which
// are loaded and stored (the last vector partly where m is not a multiple of four). One group
// for a layer of up to 32 units: their chains overlap, where groups one after the other would add
// up their latencies.
constexpr int kVectors = 8;

template <int V, class Block>
std::uint64_t UnitGroup(int i, int m, float* out, Block& block) {
    Floats4::V result[V];
    const std::uint64_t bad = block.template operator()<V>(i, m, result);
    BP_UNROLL for (int v = 0; v < V; ++v) {
        if (4 * v < m) Floats4::StoreFirst(out + i + 4 * v, m - 4 * v, result[v]);
    }
    return (bad & ((std::uint64_t{1} << m) - 1)) << i;
}

template <class Block>
std::uint64_t Units(int n, float* out, Block block) {
    std::uint64_t flagged = 0;
    int i = 0;
    for (; i + 4 * kVectors <= n; i += 4 * kVectors) flagged |= UnitGroup<kVectors>(i, 4 * kVectors, out, block);
    switch ((n - i + 3) / 4) {
        case 1: flagged |= UnitGroup<1>(i, n - i, out, block); break;
        case 2: flagged |= UnitGroup<2>(i, n - i, out, block); break;
        case 3: flagged |= UnitGroup<3>(i, n - i, out, block); break;
        case 4: flagged |= UnitGroup<4>(i, n - i, out, block); break;
        case 5: flagged |= UnitGroup<5>(i, n - i, out, block); break;
        case 6: flagged |= UnitGroup<6>(i, n - i, out, block); break;
        case 7: flagged |= UnitGroup<7>(i, n - i, out, block); break;
        case 8: flagged |= UnitGroup<8>(i, n - i, out, block); break;
        default: break;
    }
    return flagged;
}

// The operand loads of a group: vector v holds lanes [i + 4v, i + 4v + 4) of the m from p + i.
template <int V>
void LoadUnitGroup(const float* p, int i, int m, Doubles4::V* x) {
    BP_UNROLL for (int v = 0; v < V; ++v) x[v] = LoadDoubles(p + i + 4 * v, m - 4 * v);
}

// Error terms of units whose second operand is their error, or (Output) their target.
template <bool Output>
std::uint64_t Terms(const Curve& c, const float* o, const float* second, int n, float* out) {
    return Units(n, out, [&]<int V>(int i, int m, Floats4::V* result) {
        Doubles4::V od[V], xd[V], y[V], B[V];
        LoadUnitGroup<V>(o, i, m, od);
        LoadUnitGroup<V>(second, i, m, xd);
        BP_UNROLL for (int v = 0; v < V; ++v) {
            y[v] = ErrorTerm(c, od[v], Output ? Doubles4::Sub(xd[v], od[v]) : xd[v]);
            B[v] = TermBound(y[v]);
        }
        return Unsettled<V>(y, B, result);
    });
}

}  // namespace

std::uint64_t Activations(const Curve& c, const float* s, int n, float* out) {
    return Units(n, out, [&]<int V>(int i, int m, Floats4::V* result) {
        Doubles4::V sd[V], y[V], B[V];
        LoadUnitGroup<V>(s, i, m, sd);
        Activate<V>(c, sd, y, B);
        return Unsettled<V>(y, B, result);
    });
}

std::uint64_t ErrorTerms(const Curve& c, const float* o, const float* e, int n, float* out) {
    return Terms<false>(c, o, e, n, out);
}

std::uint64_t OutputErrorTerms(const Curve& c, const float* o, const float* target, int n, float* out) {
    return Terms<true>(c, o, target, n, out);
}

void Exponentials(const double* x, int n, double* E, double* D) {
    for (int i = 0; i < n; ++i) {
        const Doubles4::V minusX = Doubles4::Fill(-x[i]);
        Doubles4::V S, t;
        ExpMinus<1>(&minusX, &S, &t);
        E[i] = Doubles4::First(Doubles4::Add(S, t));
        D[i] = Doubles4::First(Doubles4::Add(Doubles4::Add(Doubles4::Fill(1.0), S), t));
    }
}

}  // namespace bp::fast
