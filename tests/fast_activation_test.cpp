#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "activation_sweep.h"
#include "test_support.h"
#include "core/activation.h"
#include "vector/exact_activation.h"
#include "vector/fast_activation.h"
#include "vector/fast_engine.h"

namespace bp::test {
namespace {

using sweep::BitsOf;
using sweep::FloatOf;

constexpr double u = 0x1p-53;

class VectorActivationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FastEngineSupported()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    }
};

template <class Shape>
class ExactUnitsTest : public VectorActivationTest {};
TYPED_TEST_SUITE(ExactUnitsTest, Shapes, ShapeNames);

// The bounds that the argument in fast_activation.h rests on: the C library's exponential within
// 4u, ours within 8.9e-14 and our 1 + e^x within 2^-43, against the 64-bit exponential.
TEST_F(VectorActivationTest, ExponentialsStayWithinTheBoundsTheArgumentAssumes) {
    std::vector<double> x;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> anywhere(-708, 709);
    for (int i = 0; i < 200000; ++i) x.push_back(anywhere(rng));
    // Arguments of float sums, small ones, and both sides of the reduction's steps (K + 1/2) ln2.
    for (int i = 0; i < 100000; ++i) x.push_back(-static_cast<double>(FloatOf(static_cast<std::uint32_t>(rng()))));
    for (int e = -60; e <= 9; ++e) x.push_back(std::ldexp(1.0, e)), x.push_back(-std::ldexp(1.0, e));
    for (int K = -1021; K <= 1022; ++K) {
        const double edge = (K + 0.5) * 0.69314718055994530942;
        for (double d : {-1e-12, 0.0, 1e-12}) x.push_back(edge + d);
    }
    std::erase_if(x, [](double v) { return !(v >= -708 && v <= 709); });
    std::vector<double> E(x.size()), D(x.size());
    fast::Exponentials(x.data(), static_cast<int>(x.size()), E.data(), D.data());

    double ours = 0, library = 0, denominator = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const long double exact = std::exp(static_cast<long double>(x[i]));
        const auto error = [&](long double value, long double of) { return static_cast<double>(std::fabs(value / of - 1)); };
        ours = std::max(ours, error(E[i], exact));
        library = std::max(library, error(std::exp(x[i]), exact));
        denominator = std::max(denominator, error(D[i], 1 + exact));
    }
    EXPECT_LE(ours, 8.9e-14);
    EXPECT_LE(library, 4 * u);
    EXPECT_LE(denominator, 0x1p-43);
}

// A sample of every sweep that bp_activation_sweep makes over all 2^32 floats: inputs 2^14
// apart, each stride's low bits moved by an odd offset so that they vary too, and amplitudes
// from tiny to huge.
TYPED_TEST(ExactUnitsTest, SampledSweepOfFloatInputsMatchesTheReference) {
    struct Case {
        const char* name;
        sweep::Kind kind;
        float A;
    };
    const Case cases[] = {
        {"activation, A = 1", sweep::Kind::kActivation, 1.0f},
        {"activation, A = -0.7213", sweep::Kind::kActivation, -0.7213f},
        {"activation, A = 3.7e-30", sweep::Kind::kActivation, 3.7e-30f},
        {"activation, A = 2.5e35", sweep::Kind::kActivation, 2.5e35f},
        {"activation, subnormal A", sweep::Kind::kActivation, 1e-40f},
        {"hidden error term, A = 1", sweep::Kind::kHiddenTerm, 1.0f},
        {"hidden error term, A = -13.5", sweep::Kind::kHiddenTerm, -13.5f},
        {"output error term, A = 1", sweep::Kind::kOutputTerm, 1.0f},
        {"output error term, A = 6.1e-5", sweep::Kind::kOutputTerm, 6.1e-5f},
    };
    for (const Case& c : cases) {
        const sweep::Result r = sweep::Sweep<TypeParam>(c.kind, c.A, 977, (1u << 14) + 1, 1u << 18, 1);
        EXPECT_EQ(r.mismatches, 0u) << c.name << ", first at input bits " << std::hex << r.firstMismatch;
    }
}

// Sums at which the reference's float moves with the last bit of its exponential, where Q - b
// cancels: around the offset shape's zero at s = -ln 4, around f(0) = 0 in the symmetric shape,
// and around an f(0) = 0.375 A that is a float midpoint (A = 1 + 2^-23). The kernels must hand
// every one of them to the reference.
TYPED_TEST(ExactUnitsTest, SumsWhoseFloatDependsOnTheExponentialsLastBitsAreFlagged) {
    // Near s = -ln 4 only the few floats closest to the zero are sensitive, so many amplitudes
    // A (1 + j 2^-20) each add theirs.
    struct Case {
        float A, center;
        int amplitudes, neighbours;
    };
    const std::vector<Case> cases = std::is_same_v<TypeParam, OffsetShape>
                                        ? std::vector<Case>{{1.0f, -1.38629436f, 256, 32}, {-0.7213f, -1.38629436f, 256, 32},
                                                            {1.0f + 0x1p-23f, 0, 1, 0}}
                                        : std::vector<Case>{{1.0f, 0, 1, 0}, {-0.7213f, 0, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("A = " + std::to_string(c.A) + ", around s = " + std::to_string(c.center));
        // The floats on either side of a nonzero center; around 0, powers of two and their
        // neighbours down to the subnormals.
        std::vector<float> sums;
        if (c.center != 0) {
            float below = c.center, above = c.center;
            for (int i = 0; i < c.neighbours; ++i) sums.push_back(below = std::nextafter(below, -INFINITY));
            for (int i = 0; i < c.neighbours; ++i) sums.push_back(above = std::nextafter(above, INFINITY));
        } else {
            sums.push_back(0.0f);
            for (int k = 10; k <= 149; ++k) {
                for (float s : {std::ldexp(1.0f, -k), std::nextafter(std::ldexp(1.0f, -k), 1.0f)}) sums.push_back(s), sums.push_back(-s);
            }
        }
        int dependent = 0;
        for (int j = 0; j < c.amplitudes; ++j) {
            const float A = c.A * (1 + static_cast<float>(j) * 0x1p-20f);
            const ExactUnits<TypeParam> units(A);
            for (const float s : sums) {
                float out;
                const int flagged = units.Activations(&s, 1, &out);
                EXPECT_EQ(BitsOf(out), BitsOf(TypeParam::f(A, s))) << "A = " << A << ", s = " << s;
                if (sweep::DependsOnExpBits<TypeParam>(A, s)) {
                    ++dependent;
                    EXPECT_EQ(flagged, 1) << "A = " << A << ", s = " << s;
                }
            }
        }
        EXPECT_GT(dependent, 0);  // the neighbourhood holds such sums at all
    }
}

// Error terms whose real value is a float midpoint: the offset shape's k = 1/(1.25 A) is not a
// float, so the reference's 64-bit roundings push it to one side; the symmetric shape's is
// exact, so the reference ties to even. Each is flagged, alone or among ordinary neighbours.
TYPED_TEST(ExactUnitsTest, ErrorTermsAtAFloatMidpointAreFlagged) {
    const bool offset = std::is_same_v<TypeParam, OffsetShape>;
    // Offset, A = 1: (0.375 + 1/4)(1 - 0.375)/1.25 = 5/16, times 1 + 2^-22 is 2.5 units past 5/16.
    // Symmetric, A = 1: (0.5 + 1)(1 - 0.5)/2 = 3/8, times 1 + 2^-23 is 1.5 units past 3/8.
    const float o = offset ? 0.375f : 0.5f;
    const float e = offset ? 1.0f + 0x1p-22f : 1.0f + 0x1p-23f;
    const ExactUnits<TypeParam> units(1.0f);
    for (int scale : {-30, -1, 0, 7, 40}) {
        SCOPED_TRACE("error scaled by 2^" + std::to_string(scale));
        // Lane 2 of 6 holds the midpoint case; the others hold its error's float neighbours.
        float os[6], es[6], targets[6], hidden[6], output[6];
        for (int i = 0; i < 6; ++i) {
            os[i] = o;
            es[i] = std::ldexp(i == 2 ? e : std::nextafter(e, i < 2 ? 0.0f : 2.0f), scale);
            targets[i] = os[i] + es[i];
        }
        EXPECT_GE(units.ErrorTerms(os, es, 6, hidden), 1);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(BitsOf(hidden[i]), BitsOf(TypeParam::d(1.0f, os[i], es[i]))) << i;
        // The output unit's case where its error, target - o, is the same midpoint factor.
        if (scale == 0 || static_cast<double>(targets[2]) - os[2] == static_cast<double>(es[2])) {
            ASSERT_EQ(static_cast<double>(targets[2]) - os[2], static_cast<double>(es[2]));
            EXPECT_GE(units.OutputErrorTerms(os, targets, 6, output), 1);
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(BitsOf(output[i]), BitsOf(TypeParam::d(1.0f, os[i], OutputError(targets[i], os[i])))) << i;
        }
    }
}

// Where the curve has no finite nonzero constants, and at inputs the kernels do not settle
// themselves: every bit is still the reference's, signs of zero and NaNs included.
TYPED_TEST(ExactUnitsTest, UnusualAmplitudesAndInputsGiveTheReferenceBits) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float sums[] = {0.0f, -0.0f, 1.0f, -1.0f, 700.0f, -700.0f, 708.5f, -709.5f, 1e30f, -1e30f, inf, -inf, nan, 1e-45f};
    constexpr int n = sizeof sums / sizeof sums[0];
    for (float A : {1.0f, 0.0f, -0.0f, inf, -inf, nan, std::numeric_limits<float>::max(), 1e-45f}) {
        SCOPED_TRACE("A = " + std::to_string(A));
        const ExactUnits<TypeParam> units(A);
        const float lower = std::is_same_v<TypeParam, OffsetShape> ? -A / 4 : -A;
        float f[n], d[n], dOut[n];
        float outputs[n], targets[n];
        for (int i = 0; i < n; ++i) outputs[i] = i % 3 == 0 ? A : i % 3 == 1 ? lower : sums[i], targets[i] = sums[n - 1 - i];
        units.Activations(sums, n, f);
        units.ErrorTerms(outputs, sums, n, d);
        units.OutputErrorTerms(outputs, targets, n, dOut);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(BitsOf(f[i]), BitsOf(TypeParam::f(A, sums[i]))) << i;
            EXPECT_EQ(BitsOf(d[i]), BitsOf(TypeParam::d(A, outputs[i], sums[i]))) << i;
            EXPECT_EQ(BitsOf(dOut[i]), BitsOf(TypeParam::d(A, outputs[i], OutputError(targets[i], outputs[i])))) << i;
        }
    }
}

// Every layer width from 1 to beyond one call's 64 units, so that every group size and partial
// vector is met, with the flagged units scattered among them; rows that start at any float, as a
// thread's share of a layer does.
TYPED_TEST(ExactUnitsTest, EveryLayerWidthMatchesTheReference) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> sum(-12, 12);
    const float A = 1.7f;
    const ExactUnits<TypeParam> units(A);
    for (int n = 1; n <= 150; ++n) {
        const int at = n % 4;  // where the layer starts in its buffers
        std::vector<float> s(n + 4), o(n + 4), e(n + 4), t(n + 4), f(n + 5, 42.0f), d(n + 5, 42.0f), dOut(n + 5, 42.0f);
        for (int i = at; i < at + n; ++i) {
            s[i] = i % 7 == 3 ? 0x1p-40f : sum(rng);  // near f(0) = 0 in the symmetric shape: flagged
            o[i] = TypeParam::f(A, sum(rng));
            e[i] = sum(rng);
            t[i] = TypeParam::f(A, sum(rng));
        }
        units.Activations(s.data() + at, n, f.data() + at);
        units.ErrorTerms(o.data() + at, e.data() + at, n, d.data() + at);
        units.OutputErrorTerms(o.data() + at, t.data() + at, n, dOut.data() + at);
        for (int i = at; i < at + n; ++i) {
            ASSERT_EQ(BitsOf(f[i]), BitsOf(TypeParam::f(A, s[i]))) << n << " units, unit " << i - at;
            ASSERT_EQ(BitsOf(d[i]), BitsOf(TypeParam::d(A, o[i], e[i]))) << n << " units, unit " << i - at;
            ASSERT_EQ(BitsOf(dOut[i]), BitsOf(TypeParam::d(A, o[i], OutputError(t[i], o[i])))) << n << " units, unit " << i - at;
        }
        // Nothing outside the layer is written.
        for (int i : {at - 1, at + n}) {
            if (i < 0) continue;
            EXPECT_EQ(f[i], 42.0f);
            EXPECT_EQ(d[i], 42.0f);
            EXPECT_EQ(dOut[i], 42.0f);
        }
    }
}

}  // namespace
}  // namespace bp::test
