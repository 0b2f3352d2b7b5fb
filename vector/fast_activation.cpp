// Built for AVX2 and FMA. As in fast_kernels.cpp, nothing here is an inline function shared with
// other units: only intrinsics and functions of internal linkage.
#include "vector/fast_activation.h"

#include <immintrin.h>

#include "vector/fast_unit_math.h"

namespace bp::fast {
namespace {

// Two floats from p, which need not be aligned for an eight-byte load, and two zeros.
__m128 Pair(const float* p) { return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }

// n of four float lanes from p, the rest 0; plain loads, since masked ones are slow on some
// processors and a partial store does not forward to a wider load.
__m256d Load(const float* p, int n) {
    __m128 x;
    switch (n) {
        case 1: x = _mm_load_ss(p); break;
        case 2: x = Pair(p); break;
        case 3: x = _mm_movelh_ps(Pair(p), _mm_load_ss(p + 2)); break;
        default: x = _mm_loadu_ps(p); break;
    }
    return _mm256_cvtps_pd(x);
}

void Store(float* p, int n, __m128 x) {
    switch (n) {
        case 1: _mm_store_ss(p, x); break;
        case 2: _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(x)); break;
        case 3:
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(x));
            _mm_store_ss(p + 2, _mm_movehl_ps(x, x));
            break;
        default: _mm_storeu_ps(p, x); break;
    }
}

// Units [i, i + m) through block<V>(i, m, out) in groups of up to eight vectors, m lanes of which
// are loaded and stored (the last vector partly where m is not a multiple of four). One group
// for a layer of up to 32 units: their chains overlap, where groups one after the other would add
// up their latencies.
constexpr int kVectors = 8;

template <int V, class Block>
std::uint64_t Group(int i, int m, float* out, Block& block) {
    __m128 result[V];
    const std::uint64_t bad = block.template operator()<V>(i, m, result);
    BP_UNROLL for (int v = 0; v < V; ++v) {
        if (4 * v < m) Store(out + i + 4 * v, m - 4 * v, result[v]);
    }
    return (bad & ((std::uint64_t{1} << m) - 1)) << i;
}

template <class Block>
std::uint64_t Units(int n, float* out, Block block) {
    std::uint64_t flagged = 0;
    int i = 0;
    for (; i + 4 * kVectors <= n; i += 4 * kVectors) flagged |= Group<kVectors>(i, 4 * kVectors, out, block);
    switch ((n - i + 3) / 4) {
        case 1: flagged |= Group<1>(i, n - i, out, block); break;
        case 2: flagged |= Group<2>(i, n - i, out, block); break;
        case 3: flagged |= Group<3>(i, n - i, out, block); break;
        case 4: flagged |= Group<4>(i, n - i, out, block); break;
        case 5: flagged |= Group<5>(i, n - i, out, block); break;
        case 6: flagged |= Group<6>(i, n - i, out, block); break;
        case 7: flagged |= Group<7>(i, n - i, out, block); break;
        case 8: flagged |= Group<8>(i, n - i, out, block); break;
        default: break;
    }
    return flagged;
}

// The operand loads of a group: vector v holds lanes [i + 4v, i + 4v + 4) of the m from p + i.
template <int V>
void LoadGroup(const float* p, int i, int m, __m256d* x) {
    BP_UNROLL for (int v = 0; v < V; ++v) x[v] = Load(p + i + 4 * v, m - 4 * v);
}

// Error terms of units whose second operand is their error, or (Output) their target.
template <bool Output>
std::uint64_t Terms(const Curve& c, const float* o, const float* second, int n, float* out) {
    return Units(n, out, [&]<int V>(int i, int m, __m128* result) {
        __m256d od[V], xd[V], y[V], B[V];
        LoadGroup<V>(o, i, m, od);
        LoadGroup<V>(second, i, m, xd);
        BP_UNROLL for (int v = 0; v < V; ++v) {
            y[v] = ErrorTerm(c, od[v], Output ? _mm256_sub_pd(xd[v], od[v]) : xd[v]);
            B[v] = TermBound(y[v]);
        }
        return Unsettled<V>(y, B, result);
    });
}

}  // namespace

std::uint64_t Activations(const Curve& c, const float* s, int n, float* out) {
    return Units(n, out, [&]<int V>(int i, int m, __m128* result) {
        __m256d sd[V], y[V], B[V];
        LoadGroup<V>(s, i, m, sd);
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
        const __m256d minusX = _mm256_set1_pd(-x[i]);
        __m256d S, t;
        ExpMinus<1>(&minusX, &S, &t);
        E[i] = _mm256_cvtsd_f64(_mm256_add_pd(S, t));
        D[i] = _mm256_cvtsd_f64(_mm256_add_pd(_mm256_add_pd(_mm256_set1_pd(1.0), S), t));
    }
}

}  // namespace bp::fast
