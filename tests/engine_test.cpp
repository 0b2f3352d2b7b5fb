/*
 * Checks training from the bottom up: seeding and shifting the input window, the pattern pass, the
 * weight update, the error measure and finally the whole epoch loop. Typed tests run once per
 * shape in Shapes and take f, d and q from TypeParam. The low-level tests fill a small Network by
 * hand, its dimensions given as patterns, inputs, hidden units and outputs, and call a single
 * step. Many expectations demand exact float equality, so the order of operations and the points
 * of rounding are under test too. The loop tests drive Train through a fixture that scripts the
 * keys and captures console and log text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "storage/network.h"
#include "test_support.h"
#include "formats/error_log.h"
#include "core/error_measure.h"
#include "core/reference_engine.h"
#include "core/training_loop.h"
#include "core/window.h"
#include "trainer/training_console.h"

namespace bp::test {
namespace {

template <class Shape>
class EngineTest : public ::testing::Test {};
TYPED_TEST_SUITE(EngineTest, Shapes, ShapeNames);

TYPED_TEST(EngineTest, SeedingPutsAmplitudeInFrontOfRandomMultiples) {
    const float A = 2;
    Network net({3, 6, 1, 1});
    Rng rng(12345);
    SeedWindow<TypeParam>(net, A, rng);
    EXPECT_EQ(net.Activaciones[0][0], A);
    EXPECT_EQ(net.Activaciones[1][0], A);
    // One differing column is enough, because two separate draws may coincide by chance. A shape
    // that does not draw the second row must match in all five columns.
    bool rowsDiffer = false;
    for (int i = 1; i < 6; ++i) {
        for (int row : {0, 1}) {
            const float v = net.Activaciones[row][i];
            EXPECT_GE(v, -A / TypeParam::q);
            // The range is lopsided: the multiples run from -100/100 up to 99/100, so the upper
            // bound is 0.99 A / q while the lower one is the full -A / q.
            EXPECT_LE(v, 0.99f * A / TypeParam::q);
        }
        rowsDiffer |= net.Activaciones[0][i] != net.Activaciones[1][i];
    }
    EXPECT_EQ(rowsDiffer, TypeParam::kSecondSeedRowDrawn);
}

TYPED_TEST(EngineTest, SeedValuesCoverTheirWholeRange) {
    std::set<float> values;
    // However many r are tried, only hundredths from -100 to 99, divided by q, may come out, which
    // makes 200 distinct floats.
    for (int r = 0; r < 32768; ++r) values.insert(SeedValue<TypeParam>(1, r));
    EXPECT_EQ(values.size(), 200u);
    EXPECT_EQ(*values.begin(), -1 / TypeParam::q);
    // The quotient is formed in long double and rounded once; dividing in float steps could miss
    // the expected value by its last bit.
    EXPECT_EQ(*values.rbegin(), static_cast<float>(99 / 100.0L / TypeParam::q));
}

TEST(WindowTest, ShiftMovesIntoThePastAndWrapBringsTheAmplitude) {
    Network net({3, 3, 1, 1});
    float* row1 = net.Activaciones[1];
    row1[0] = 10, row1[1] = 11, row1[2] = 12;
    net.Out2[1][0] = 5;
    // Row 2 becomes pattern 1's output followed by row 1 moved one place: 5, 10, 11. The oldest
    // value, 12, drops out.
    ShiftWindow(net, 1);
    EXPECT_EQ(net.Activaciones[2][0], 5);
    EXPECT_EQ(net.Activaciones[2][1], 10);
    EXPECT_EQ(net.Activaciones[2][2], 11);
    net.Out2[2][0] = 6;
    // This fills row 3, one past the last pattern, with 6, 5, 10. The wrap then puts the amplitude
    // in front of that row's first two values, so row 1 restarts as 1, 6, 5.
    ShiftWindow(net, 2);
    WrapWindow(net, 1);
    EXPECT_EQ(row1[0], 1);
    EXPECT_EQ(row1[1], 6);
    EXPECT_EQ(row1[2], 5);
}

TEST(WindowTest, WithOnePatternTheWrapShiftsRowOneWithinItself) {
    Network net({1, 4, 1, 1});
    float* row = net.Activaciones[1];
    row[0] = 7, row[1] = 8, row[2] = 9, row[3] = 10;
    // Here the row after the last wrap source is row 1 itself, so source and destination overlap.
    // 7, 8, 9, 10 must become 7, 7, 8, 9; copying upwards from the low index would smear the first
    // 7 over the whole row.
    WrapWindow(net, 7);
    EXPECT_EQ(row[1], 7);
    EXPECT_EQ(row[2], 8);
    EXPECT_EQ(row[3], 9);
    WrapWindow(net, 7);
    EXPECT_EQ(row[2], 7);
    EXPECT_EQ(row[3], 8);
}

// A zero network: every unit outputs f(0) and every hidden error term vanishes.
TYPED_TEST(EngineTest, ZeroWeightsGiveTheCurvesMidpoint) {
    const float A = 1;
    Network net({3, 1, 2, 2});
    for (int P = 0; P < 3; ++P) net.target[P][0] = net.target[P][1] = 1;
    net.Activaciones[1][0] = A;
    // Pattern 2 reads the row that pattern 1's output was shifted into, so the patterns depend on
    // each other in order. Zero weights cancel that input, which is why both patterns give the
    // same mid.
    PassPatterns<TypeParam>(net, A);
    const float mid = TypeParam::f(A, 0);
    for (int P = 1; P < 3; ++P) {
        for (int J = 0; J < 2; ++J) {
            EXPECT_EQ(net.Out2[P][J], mid);
            EXPECT_EQ(net.Delta2[P][J], TypeParam::d(A, mid, OutputError(1, mid)));
        }
        for (int H = 0; H < 2; ++H) EXPECT_EQ(net.Delta1[P][H], 0.0f);
    }
    // Row 0 is never passed, and only output 0 is fed back.
    EXPECT_EQ(net.Out2[0][0], 0.0f);
    EXPECT_EQ(net.Activaciones[2][0], mid);
    EXPECT_EQ(net.Activaciones[3][0], mid);
}

TYPED_TEST(EngineTest, PassComputesSumsFromBiasThenTermsInOrder) {
    const float A = 1;
    Network net({2, 2, 1, 1});
    net.W1[0][0] = 0.5f, net.W1[0][1] = -0.25f, net.W1[0][2] = 0.125f;  // bias last
    net.W2[0][0] = 0.75f, net.W2[0][1] = -0.5f;
    net.target[1][0] = 0.3f;
    net.Activaciones[1][0] = A, net.Activaciones[1][1] = 0.2f;
    PassPatterns<TypeParam>(net, A);

    // The sum starts at the bias and adds the inputs in index order: 0.125 + 0.5 * 1 - 0.25 * 0.2,
    // about 0.575. Another order could round differently and fail the exact comparison.
    const float h = TypeParam::f(A, MulAdd(MulAdd(0.125f, 0.5f, A), -0.25f, 0.2f));
    const float o = TypeParam::f(A, MulAdd(-0.5f, 0.75f, h));
    const float d2 = TypeParam::d(A, o, OutputError(0.3f, o));
    EXPECT_EQ(net.Out1[1][0], h);
    EXPECT_EQ(net.Out2[1][0], o);
    EXPECT_EQ(net.Delta2[1][0], d2);
    // The hidden error is the output's delta carried back through the weight 0.75, accumulated
    // from 0. It uses d2, not the raw output error, so the output term has to be computed first.
    EXPECT_EQ(net.Delta1[1][0], TypeParam::d(A, h, MulAdd(0, d2, 0.75f)));
    EXPECT_EQ(net.Activaciones[2][0], o);
    EXPECT_EQ(net.Activaciones[2][1], A);
}

TEST(UpdateTest, MomentumRule) {
    struct Case {
        const char* name;
        // The change is Eta * Sum + Alpha * memory, where memory is the previous change. For the
        // second case that is 0.5 * 2 + 0.25 * 4 = 2. The factors are all exact in binary, so
        // equality is a fair test.
        float Eta, Alpha, memory, Sum, expectedChange;
    };
    const Case cases[] = {
        {"FirstEpochIsThePlainStep", 0.5f, 0.25f, 0, 2, 1},
        {"MomentumAddsAFractionOfTheLastChange", 0.5f, 0.25f, 4, 2, 2},
        {"NoLearningRateNoChange", 0, 0.25f, 0, 2, 0},
        {"AlphaZeroIsTheBatchGradientStep", 0.25f, 0, 8, 2, 0.5f},
    };
    for (const Case& c : cases) {
        float w = 1, d = c.memory;
        // ApplyChange updates both arguments: d is replaced by the new change, ready to serve as
        // the next epoch's memory, and w moves by that same amount.
        ApplyChange(w, d, c.Sum, c.Eta, c.Alpha);
        EXPECT_EQ(d, c.expectedChange) << c.name;
        EXPECT_EQ(w, 1 + c.expectedChange) << c.name;
    }
    // Dw is rounded once to float, then added to the weight and rounded again.
    float w = 1, d = 0;
    ApplyChange(w, d, 1, 0.15f, 0.075f);
    EXPECT_EQ(d, 0.15f);
    EXPECT_EQ(w, 1.15f);
}

TEST(UpdateTest, SumsOverPatternsOneOnwardAndBiasAlone) {
    Network net({3, 1, 1, 1});
    // Row 0 holds values the update must never read.
    net.Delta2[0][0] = 100, net.Out1[0][0] = 100, net.Delta1[0][0] = 100, net.Activaciones[0][0] = 100;
    net.Delta2[1][0] = 0.5f, net.Delta2[2][0] = 0.25f;
    net.Out1[1][0] = 2, net.Out1[2][0] = 4;
    net.Delta1[1][0] = 1, net.Delta1[2][0] = -1;
    net.Activaciones[1][0] = 3, net.Activaciones[2][0] = 1;
    // With Eta 1, Alpha 0 and weights starting at 0, each weight ends up equal to its gradient
    // sum. A stray read of row 0 would add 100 or 10000 and be obvious.
    UpdateWeights(net, 1, 0);
    EXPECT_EQ(net.W2[0][1], 0.75f);  // bias: 0.5 + 0.25
    EXPECT_EQ(net.W2[0][0], 2.0f);   // 0.5*2 + 0.25*4
    EXPECT_EQ(net.W1[0][1], 0.0f);   // bias: 1 - 1
    EXPECT_EQ(net.W1[0][0], 2.0f);   // 1*3 - 1*1
    EXPECT_EQ(net.Delw2[0][0], 2.0f);
}

TEST(ErrorMeasureTest, DividesByAllPatternsAndOutputs) {
    Network net({3, 1, 1, 2});
    net.target[0][0] = 50;  // pattern 0 never counts
    net.target[1][0] = 1, net.target[1][1] = 2, net.target[2][0] = 3;
    net.Out2[2][0] = 1;
    // Squared errors are 1 and 4 for pattern 1 and (3 - 1)^2 = 4 for pattern 2. The divisor is 3 *
    // 2 = 6: pattern 0 adds no error but is still counted there.
    EXPECT_EQ(MeasureError(net), (1.0f + 4 + 4) / 6);
}

TEST(ErrorMeasureTest, DivisorBeyondSixteenBitsDoesNotWrap) {
    // As a signed 16-bit value, 60000 would turn into -5536 and make the error negative.
    Network net({300, 1, 1, 200});  // 60000 patterns x outputs
    net.target[1][0] = 6;
    EXPECT_EQ(MeasureError(net), static_cast<float>(36.0L / 60000));
}

// The training loop with a scripted keyboard and its lines captured.
class LoopTest : public ::testing::Test {
protected:
    struct Outcome {
        // Train's return value: the epoch at which it stopped, or the full iteration count if
        // nothing stopped it.
        int Q;
        std::string console, log;
    };
    // Sets fixed small weights and targets so that runs are repeatable. Pattern 0 gets no target
    // because it is never trained, and row 1 needs the amplitude before the first pass.
    static void Start(Network& net) {
        net.target[1][0] = 0.5f, net.target[2][0] = 0.8f;
        net.W1[0][0] = 0.1f, net.W1[1][0] = -0.2f, net.W2[0][0] = 0.3f, net.W2[0][1] = 0.1f;
        net.Activaciones[1][0] = 1;
    }
    // Builds a fresh network, log and console for each call, so runs share no state. An empty
    // level means no error threshold; once the keys run out, training simply goes on.
    Outcome Run(int nIterations, int nReportErrors, std::optional<float> level, std::deque<int> keys) {
        Network net({3, 1, 2, 1});
        Start(net);
        std::FILE* console = std::tmpfile();
        std::FILE* logFile = std::tmpfile();
        ErrorLog log(logFile, {static_cast<std::int16_t>(nIterations), 0.15f, 0.075f, 2, 3, 1});
        KeyList scripted(std::move(keys));
        TrainingConsole reports(console, log, net.dims, scripted);
        ReferenceEngine<OffsetShape> engine(net);
        const TrainingParams params{static_cast<std::int16_t>(nIterations), 0.15f, 0.075f, 1,
                                    static_cast<std::int16_t>(nReportErrors), level};
        Outcome outcome;
        outcome.Q = Train(net, engine, params, &reports);
        outcome.console = Contents(console);
        outcome.log = Contents(logFile);
        return outcome;
    }
    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        // The search resumes one character after each match, so overlapping occurrences would be
        // counted as well.
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(LoopTest, ReportEpochsAndFinalLines) {
    const Outcome o = Run(500, 100, std::nullopt, {});
    EXPECT_EQ(o.Q, 500);
    for (const char* q : {"    0 :", "  100 :", "  200 :", "  300 :", "  400 :", "  500 :"})
        EXPECT_EQ(Count(o.log, std::string("Iteration ") + q), 1) << q;
    EXPECT_EQ(Count(o.log, "Iteration "), 6);
    // Reports at epochs 0, 100, 200, 300 and 400 each write a carriage return. The closing line
    // for 500 adds a sixth log entry but no carriage return.
    EXPECT_EQ(Count(o.console, "\r"), 5);
    EXPECT_NE(o.console.find("Iteration   500/500   Error "), std::string::npos);
}

TEST_F(LoopTest, KeysAreReadOncePerEpoch) {
    struct Case {
        const char* name;
        std::deque<int> keys;
        int expectedQ, progressLines, logLines;
    };
    const Case cases[] = {
        // 'x' after epoch 0, 'e' after epoch 1 (an extra console report), Esc after epoch 2.
        {"EThenEsc", {'x', 'e', kEscKey}, 2, 2, 2},
        {"EscAtOnce", {kEscKey}, 0, 0, 1},
        {"SequenceKeysDoNothing", {kSequenceKey, 'E'}, 10, 2, 2},
    };
    // The key is read before the epoch's report, so an immediate Esc leaves only the final log
    // line. In the sequence case the special key has no effect, but the E after it still acts,
    // which accounts for the second progress line.
    for (const Case& c : cases) {
        const Outcome o = Run(10, 10, std::nullopt, c.keys);
        EXPECT_EQ(o.Q, c.expectedQ) << c.name;
        EXPECT_EQ(Count(o.console, "\r"), c.progressLines) << c.name;
        EXPECT_EQ(Count(o.log, "Iteration "), c.logLines) << c.name;
    }
}

TEST_F(LoopTest, StopsAtTheThresholdOnlyOnReportEpochs) {
    // Any error is below a huge threshold: epoch 0 reports and stops.
    Outcome o = Run(10, 3, 1e9f, {});
    EXPECT_EQ(o.Q, 0);
    EXPECT_EQ(Count(o.log, "Iteration     0 :"), 2);  // report line, then the same final line
    // A threshold of 0 is never met.
    o = Run(7, 3, 0.0f, {});
    EXPECT_EQ(o.Q, 7);
}

TEST_F(LoopTest, AnEReportTestsTheThresholdInANonReportEpoch) {
    // The error of epochs 0 and 1, from a log line each.
    const Outcome each = Run(2, 1, std::nullopt, {});
    // ASSERT macros need a function returning void, so a missing line is recorded with EXPECT and
    // the lambda returns 0. A missing first line then fails the comparison below.
    const auto ErrorAt = [&](const char* line) {
        const std::size_t at = each.log.find(line);
        EXPECT_NE(at, std::string::npos) << line << " in\n" << each.log;
        return at == std::string::npos ? 0.0f : std::strtof(each.log.c_str() + at + std::strlen(line), nullptr);
    };
    const float first = ErrorAt("Iteration     0 : \t"), second = ErrorAt("Iteration     1 : \t");
    ASSERT_LT(second, first * 0.999f) << "the error must fall in epoch 1 for a threshold to lie between";
    const float level = (first + second) / 2;

    // Reports come at epochs 0 and 3; only an E brings one at epoch 1, where the error is below.
    EXPECT_EQ(Run(10, 3, level, {}).Q, 3);
    // The x uses up epoch 0's key, so the E lands in epoch 1. Its report goes to the console only,
    // but still tests the threshold and ends the run.
    const Outcome o = Run(10, 3, level, {'x', 'E'});
    EXPECT_EQ(o.Q, 1);
    EXPECT_EQ(Count(o.log, "Iteration "), 2) << "epoch 0's report line, then the final line";
}

// Trained from code, with no console, log or keys, a network learns exactly as in the trainer.
TEST_F(LoopTest, TrainsWithoutHooksAsWithThem) {
    Network quiet({3, 1, 2, 1}), shown({3, 1, 2, 1});
    Start(quiet), Start(shown);
    ReferenceEngine<OffsetShape> quietEngine(quiet), shownEngine(shown);
    const TrainingParams params{40, 0.15f, 0.075f, 1, 7, 0.02f};
    std::FILE* console = std::tmpfile();
    std::FILE* logFile = std::tmpfile();
    ErrorLog log(logFile, {40, 0.15f, 0.075f, 2, 3, 1});
    KeyList keys;
    TrainingConsole hooks(console, log, shown.dims, keys);
    // No hooks are passed here, yet the threshold must still be tested every 7 epochs, or the two
    // runs would stop at different points.
    const int Q = Train(quiet, quietEngine, params);
    EXPECT_EQ(Q, Train(shown, shownEngine, params, &hooks));
    // Guards against an empty comparison: stopping at 0 would compare untouched weights, and
    // reaching 40 would mean the threshold never took part.
    EXPECT_TRUE(Q > 0 && Q < 40) << Q << ": the threshold should stop both after some epochs";
    for (int H = 0; H < 2; ++H)
        for (int I = 0; I <= 1; ++I) EXPECT_EQ(Bits(quiet.W1[H][I]), Bits(shown.W1[H][I]));
    // The last index is the bias, hence the inclusive bound: two hidden units and one bias.
    for (int H = 0; H <= 2; ++H) EXPECT_EQ(Bits(quiet.W2[0][H]), Bits(shown.W2[0][H]));
    std::fclose(console);
    std::fclose(logFile);
}

TEST_F(LoopTest, NoEpochsStillReport) {
    const Outcome o = Run(0, 100, std::nullopt, {'E'});
    EXPECT_EQ(o.Q, 0);
    // Error with all outputs 0: (0.5^2 + 0.8^2) / 3.
    EXPECT_NE(o.console.find("Iteration     0/0     Error 0.296667\n"), std::string::npos) << o.console;
}

}  // namespace
}  // namespace bp::test
