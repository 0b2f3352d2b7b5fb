#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "test_support.h"
#include "core/activation.h"

namespace bp::test {
namespace {

// Stored values the curve must give, per shape.
template <class Shape>
struct Expected;
template <>
struct Expected<OffsetShape> {
    static constexpr float lower = -0.25f;  // for A = 1
    static constexpr float f0 = 0.375f, f1 = 0.6638232f, fm1 = 0.08617678f;
    static constexpr float slopeAt0 = 0.3125f;
};
template <>
struct Expected<SymmetricShape> {
    static constexpr float lower = -1.0f;
    static constexpr float f0 = 0.0f, f1 = 0.46211717f, fm1 = -0.46211717f;
    static constexpr float slopeAt0 = 0.5f;
};

template <class Shape>
class ActivationTest : public ::testing::Test {};
TYPED_TEST_SUITE(ActivationTest, Shapes, ShapeNames);

TYPED_TEST(ActivationTest, KnownValuesScaleWithAmplitude) {
    using E = Expected<TypeParam>;
    // f(1) and f(-1) are known to the digits shown; f(0) exactly.
    constexpr float shown = 1e-7f;
    EXPECT_EQ(TypeParam::f(1, 0), E::f0);
    EXPECT_NEAR(TypeParam::f(1, 1), E::f1, shown);
    EXPECT_NEAR(TypeParam::f(1, -1), E::fm1, shown);
    EXPECT_EQ(TypeParam::f(2, 0), 2 * E::f0);
    EXPECT_EQ(TypeParam::f(2, 1), 2 * TypeParam::f(1, 1));
}

TYPED_TEST(ActivationTest, SaturatesExactlyAtBothEnds) {
    using E = Expected<TypeParam>;
    // e^-s underflows to 0 for large s and overflows the double range for very negative s.
    EXPECT_EQ(TypeParam::f(1, 1000), 1.0f);
    EXPECT_EQ(TypeParam::f(1, -1000), E::lower);
    EXPECT_EQ(TypeParam::f(1, std::numeric_limits<float>::infinity()), 1.0f);
    EXPECT_EQ(TypeParam::f(1, -std::numeric_limits<float>::infinity()), E::lower);
    EXPECT_TRUE(std::isnan(TypeParam::f(1, std::numeric_limits<float>::quiet_NaN())));
}

TYPED_TEST(ActivationTest, ErrorTermIsSlopeThroughTheStoredOutputTimesError) {
    using E = Expected<TypeParam>;
    EXPECT_EQ(TypeParam::d(1, E::f0, 1), E::slopeAt0);
    EXPECT_EQ(TypeParam::d(2, 2 * E::f0, 1), 2 * E::slopeAt0);
    // One factor of the slope vanishes at either end of the range, whatever the error.
    EXPECT_EQ(TypeParam::d(1, 1.0f, 123.0L), 0.0f);
    EXPECT_EQ(std::fabs(TypeParam::d(1, E::lower, 123.0L)), 0.0f);
}

TYPED_TEST(ActivationTest, NegativeAmplitudeMirrorsTheCurve) {
    using E = Expected<TypeParam>;
    EXPECT_EQ(TypeParam::f(-1, 0), -E::f0);
    EXPECT_EQ(TypeParam::f(-1, 1000), -1.0f);
    EXPECT_EQ(TypeParam::f(-1, -1000), -E::lower);
    // The slope is still the exact derivative, and so negative.
    EXPECT_LT(TypeParam::d(-1, -E::f0, 1), 0.0f);
}

TEST(ActivationTest, OffsetOutputErrorTermOfAZeroNetwork) {
    // All weights 0 and A = 1: output f(0) = 0.375 against a target of 1.
    EXPECT_EQ(OffsetShape::d(1, 0.375f, OutputError(1.0f, 0.375f)), 0.1953125f);
}

TEST(MulAddTest, RoundsTheRunningSumOncePerTerm) {
    // 1 + 2^-24 rounds to 1 in float; a second such term then also vanishes.
    const float tiny = std::ldexp(1.0f, -24);
    float Sum = MulAdd(1.0f, tiny, 1.0f);
    EXPECT_EQ(Sum, 1.0f);
    EXPECT_EQ(MulAdd(Sum, tiny, 1.0f), 1.0f);
    // The product is exact in extended precision: (1+2^-12)^2 = 1 + 2^-11 + 2^-24, whose last bit
    // decides the rounding of the sum with 2^-24 already added.
    const float a = 1.0f + std::ldexp(1.0f, -12);
    EXPECT_EQ(MulAdd(std::ldexp(1.0f, -24), a, a), 1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -23));
}

// Compilers form Add as a float addition and swap its operands as they like; of two NaNs it must
// still keep the one an extended-precision sum keeps (MulAdd's, by 1), in either order.
TEST(AddTest, OfTwoNaNsKeepsTheOneAnExtendedSumKeeps) {
    struct Case {
        const char* name;
        std::uint32_t a, b, want;
    };
    const Case cases[] = {
        {"LargerPayload", 0x7FC00001u, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"SignsAlikeButPayloads", 0xFFC00001u, 0x7FC00002u, 0x7FC00002u},
        {"SameSignificandPositiveWins", 0x7FC00000u, 0xFFC00000u, 0x7FC00000u},
    };
    volatile float one = 1.0f;
    for (const Case& c : cases) {
        const float a = std::bit_cast<float>(c.a), b = std::bit_cast<float>(c.b);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(Add(a, b)), c.want) << c.name;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(Add(b, a)), c.want) << c.name << ", swapped";
        EXPECT_EQ(std::bit_cast<std::uint32_t>(MulAdd(a, b, one)), c.want) << c.name << ", extended";
        EXPECT_EQ(std::bit_cast<std::uint32_t>(MulAdd(b, a, one)), c.want) << c.name << ", extended, swapped";
    }
    // One NaN is kept whatever the other operand.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(Add(std::bit_cast<float>(0xFFC00005u), 1.0f)), 0xFFC00005u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(Add(2.0f, std::bit_cast<float>(0x7FC00005u))), 0x7FC00005u);
}

}  // namespace
}  // namespace bp::test
