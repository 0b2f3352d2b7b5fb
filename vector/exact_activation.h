#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "core/activation.h"
#include "vector/fast_activation.h"

namespace bp {

// A layer's activations and error terms from the vector kernels of fast_activation.h, each unit
// that they cannot settle taken from the reference formula: the float bits are always Shape::f's
// and Shape::d's. For one amplitude; only where FastEngineSupported() holds. Each call returns
// how many units the reference gave; its output must not overlap its inputs, which the
// reference reads again after the kernel has stored.
template <class Shape>
class ExactUnits {
public:
    explicit ExactUnits(float A) : A_(A), vector_(std::isfinite(A) && A != 0) {
        const double a = A;
        if constexpr (std::is_same_v<Shape, OffsetShape>)
            curve_ = {a + a / 4, a / 4, a, 1 / (a + a / 4)};
        else
            curve_ = {a * 2, a, a, 1 / (a * 2)};
    }

    int Activations(const float* s, int n, float* out) const {
        return Each(n, [&](int i0, int m) { return fast::Activations(curve_, s + i0, m, out + i0); },
                    [&](int i) { out[i] = Shape::f(A_, s[i]); });
    }
    // Hidden units: the error is the float back-propagated sum.
    int ErrorTerms(const float* o, const float* e, int n, float* out) const {
        return Each(n, [&](int i0, int m) { return fast::ErrorTerms(curve_, o + i0, e + i0, m, out + i0); },
                    [&](int i) { out[i] = Shape::d(A_, o[i], e[i]); });
    }
    // Output units: the error is target minus output, unrounded.
    int OutputErrorTerms(const float* o, const float* target, int n, float* out) const {
        return Each(n, [&](int i0, int m) { return fast::OutputErrorTerms(curve_, o + i0, target + i0, m, out + i0); },
                    [&](int i) { out[i] = Shape::d(A_, o[i], OutputError(target[i], o[i])); });
    }

    // The curve of the vector kernels; none where the reference takes every unit.
    const fast::Curve* Curve() const { return vector_ ? &curve_ : nullptr; }

private:
    // A zero or non-finite amplitude has no curve of finite, nonzero constants: the reference
    // takes every unit.
    template <class Kernel, class Reference>
    int Each(int n, Kernel kernel, Reference reference) const {
        if (!vector_) {
            for (int i = 0; i < n; ++i) reference(i);
            return n;
        }
        int redone = 0;
        for (int i0 = 0; i0 < n; i0 += fast::kMaxUnits) {
            const int m = n - i0 < fast::kMaxUnits ? n - i0 : fast::kMaxUnits;
            for (std::uint64_t flagged = kernel(i0, m); flagged != 0; flagged &= flagged - 1, ++redone)
                reference(i0 + std::countr_zero(flagged));
        }
        return redone;
    }

    float A_;
    bool vector_;
    fast::Curve curve_{};
};

}  // namespace bp
