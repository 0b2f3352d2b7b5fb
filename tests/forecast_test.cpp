// A forecast runs the network past its data with the trainers' own forward pass: from the same
// window and weights it computes, bit for bit, what a training epoch's pattern pass computes.
#include "core/forecast.h"

#include <gtest/gtest.h>

#include <random>

#include "core/engine.h"
#include "vector/engine_choice.h"
#include "test_support.h"

namespace bp::test {
namespace {

TEST(ForecastWindowTest, TheTargetsNewestFirstThenTheAmplitudeThenRoundAgain) {
    Network net({4, 7, 1, 2});
    const float targets[4][2] = {{2, 9}, {0.1f, 8}, {0.2f, 7}, {0.3f, 6}};  // only the first output counts
    for (int P = 0; P < 4; ++P) net.target[P][0] = targets[P][0], net.target[P][1] = targets[P][1];
    // Slots 0 to 2 take the first outputs of patterns 3, 2 and 1, slot 3 the amplitude in place of
    // pattern 0, and slot 4 starts over at pattern 3: the window repeats with a period of
    // nPatterns, here 4.
    EXPECT_EQ(ForecastWindow(net, 2), (std::vector<float>{0.3f, 0.2f, 0.1f, 2, 0.3f, 0.2f, 0.1f}));

    // With a single pattern the amplitude fills every slot. The 5 can only come from the argument,
    // since the target array still holds its initial zeros.
    Network one({1, 3, 1, 1});
    EXPECT_EQ(ForecastWindow(one, 5), (std::vector<float>{5, 5, 5}));
}

template <class Shape>
class ForecastStepTest : public ::testing::Test {};
TYPED_TEST_SUITE(ForecastStepTest, Shapes, ShapeNames);

struct Generated {
    const char* kind;
    int nPatterns, nInputs;  // upper bounds
    float weightScale;       // weights uniform in +-weightScale
};

// Ordinary networks, windows far wider than the signal, and weights large enough to saturate.
const Generated kKinds[] = {{"ordinary", 40, 12, 0.5f}, {"wide", 12, 300, 0.2f}, {"saturating", 30, 20, 60}};

TYPED_TEST(ForecastStepTest, EveryStepIsTheTrainersPatternPass) {
    std::mt19937 rng(20261222);
    const auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (const Generated& kind : kKinds) {
        for (int n = 0; n < 60; ++n) {
            // At least two patterns, so that the comparison below, which starts at pattern 1, runs
            // at least once. Braces evaluate their items left to right, which keeps the order of
            // the random draws fixed.
            const Dimensions dims{static_cast<std::int16_t>(between(2, kind.nPatterns)),
                                  static_cast<std::int16_t>(between(1, kind.nInputs)),
                                  static_cast<std::int16_t>(between(1, 24)), static_cast<std::int16_t>(between(1, 3))};
            const float A = std::uniform_real_distribution<float>(0.25f, 8)(rng);
            std::uniform_real_distribution<float> weight(-kind.weightScale, kind.weightScale), target(-A / 2, A);
            Network trained(dims), reference(dims);
            // The inclusive bound covers the one weight each row holds beyond its inputs.
            for (int H = 0; H < dims.nHiddenNodes; ++H)
                for (int I = 0; I <= dims.nInputNodes; ++I) trained.W1[H][I] = reference.W1[H][I] = weight(rng);
            for (int J = 0; J < dims.nOutputNodes; ++J)
                for (int H = 0; H <= dims.nHiddenNodes; ++H) trained.W2[J][H] = reference.W2[J][H] = weight(rng);
            for (int P = 0; P < dims.nPatterns; ++P)
                for (int J = 0; J < dims.nOutputNodes; ++J)
                    trained.target[P][J] = reference.target[P][J] = P == 0 && J == 0 ? A : target(rng);

            Forecaster<TypeParam> forecast(trained, A);
            // Both passes read their first window from row 1 of Activaciones, so it has to be
            // copied there before Pass runs and before the first Step moves the forecaster's
            // window on.
            for (Network* net : {&trained, &reference}) {
                for (int i = 0; i < dims.nInputNodes; ++i) net->Activaciones[1][i] = forecast.Window()[i];
            }
            MakeEngine<TypeParam>(trained)->Pass(A);  // the engine the trainers pick here
            ReferenceEngine<TypeParam>(reference).Pass(A);

            for (int P = 1; P < dims.nPatterns; ++P) {
                const std::vector<float>& out = forecast.Step();
                for (int H = 0; H < dims.nHiddenNodes; ++H) {
                    // Comparing bits tells 0 from -0, which float equality would let through.
                    ASSERT_EQ(Bits(forecast.Hidden()[H]), Bits(trained.Out1[P][H])) << kind.kind << " " << n;
                    ASSERT_EQ(Bits(forecast.Hidden()[H]), Bits(reference.Out1[P][H])) << kind.kind << " " << n;
                }
                for (int J = 0; J < dims.nOutputNodes; ++J) {
                    ASSERT_EQ(Bits(out[J]), Bits(trained.Out2[P][J])) << kind.kind << " " << n << " P " << P;
                    ASSERT_EQ(Bits(out[J]), Bits(reference.Out2[P][J])) << kind.kind << " " << n << " P " << P;
                }
                // After step P the window must equal the row for pattern P + 1. With 4 patterns
                // the last check reads row 4, which exists because Activaciones has one row more
                // than there are patterns.
                for (int i = 0; i < dims.nInputNodes; ++i)
                    ASSERT_EQ(Bits(forecast.Window()[i]), Bits(trained.Activaciones[P + 1][i]));
            }
        }
    }
}

}  // namespace
}  // namespace bp::test
