/*
 * Runs weightgen as a child process and checks the weights it prints, its seeds, its size limits
 * and its refusals. Two tables drive most of the cases: one of network sizes, where the generated
 * file is also fed to a trainer, and one of argument lists that must be turned down. The remaining
 * tests fix the seed, so a failure repeats, except the one that lets weightgen choose a seed and
 * then gives that seed back to it.
 */
#include <cmath>
#include <regex>
#include <sstream>

#include "formats/messages.h"
#include "support/support.h"

namespace bp::tools_test {
namespace {

using namespace bp::support;

class WeightgenTest : public SandboxTest {
protected:
    Result Weightgen(std::vector<std::string> args) const { return Run(kWeightgen, std::move(args)); }
};

struct Sizes {
    const char* name;
    int nInputNodes, nHiddenNodes, nOutputNodes;
    // Tells which half of the test applies: both programs must accept the sizes, or both must
    // refuse them.
    bool trainerAllocates;
};

// GoogleTest puts this name into the test's name, so it must be unique in the list and hold just
// letters, digits and underscores.
std::string SizeName(const ::testing::TestParamInfo<Sizes>& info) { return info.param.name; }
// GoogleTest finds this by argument type; without it a failure would show the struct as raw bytes.
void PrintTo(const Sizes& s, std::ostream* os) { *os << s.name; }

class WeightgenSizesTest : public WeightgenTest, public ::testing::WithParamInterface<Sizes> {};

// A run of no epoch writes its initial weights back unchanged, through the trainer's own reader
// and writer: equal bytes mean the trainer read exactly the weights that were generated. The
// limits must be the trainer's own: what weightgen refuses, the trainer cannot allocate.
TEST_P(WeightgenSizesTest, TrainerReadsBackTheSameWeightsAndSharesTheLimits) {
    const Sizes& s = GetParam();
    const std::string nI = std::to_string(s.nInputNodes), nH = std::to_string(s.nHiddenNodes),
                      nO = std::to_string(s.nOutputNodes);
    Launch generate = Start(kWeightgen, {nI, nH, nO, "-s", "2024"});
    // weightgen prints to standard output and the trainer reads a file, so the output goes
    // straight into w.wts.
    generate.stdoutPath = Path("w.wts");
    const Result made = Run(generate);
    Write("p.pat", "1\n");  // amplitude 1; the rest reads as zeros
    // One run with 2 patterns and 0 epochs, then the three sizes. For 9, 3, 1 the record ends in
    // "2 0 9 3 1 0.1 0.1".
    Write("t.run", "1 0\nr.res e.err p.pat w.wts o.wts 2 0 " + nI + " " + nH + " " + nO + " 0.1 0.1\n");
    const Result trained = Run(kTrainerA, {"t.run"});
    if (!s.trainerAllocates) {
        EXPECT_EQ(made.status, 1);
        EXPECT_NE(made.err.find("Usage:"), std::string::npos) << made.err;
        EXPECT_EQ(trained.status, 1);
        // The message must be the whole of standard error, so a complaint about the weights file
        // instead of the sizes fails here.
        EXPECT_EQ(trained.err, messages::kNoMemory);
        return;
    }
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(trained.status, 0) << trained.err;
    // A missing w.wts becomes an empty string, which the count of values below catches: the
    // smallest network already has 1*2 + 1*2 = 4 weights.
    const std::string generated = Read("w.wts").value_or("");
    EXPECT_EQ(Read("o.wts"), generated);
    // A hidden unit has one weight per input and one more, an output one per hidden unit and one
    // more. Sizes 9, 3, 1 give 3*10 + 1*4 = 34.
    const std::size_t values = static_cast<std::size_t>(s.nHiddenNodes) * (s.nInputNodes + 1) +
                               static_cast<std::size_t>(s.nOutputNodes) * (s.nHiddenNodes + 1);
    std::istringstream words(generated);
    EXPECT_EQ(static_cast<std::size_t>(
                  std::distance(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>())),
              values);
}

// Each limit is tried from both sides. The numbers agree with one ceiling of 16383 for a row:
// 16382 inputs or hidden units need rows of 16383 weights, while outputs, which need no extra
// place, may themselves number 16383.
INSTANTIATE_TEST_SUITE_P(Sizes, WeightgenSizesTest,
                         ::testing::Values(Sizes{"Smallest", 1, 1, 1, true},
                                           Sizes{"InputRowsBreakAfterEightValues", 9, 3, 1, true},
                                           Sizes{"OutputRowSevenBreaksEveryValue", 2, 3, 9, true},
                                           Sizes{"MostInputs", 16382, 1, 1, true},
                                           Sizes{"TooManyInputs", 16383, 1, 1, false},
                                           Sizes{"MostHidden", 1, 16382, 1, true},
                                           Sizes{"TooManyHidden", 1, 16383, 1, false},
                                           Sizes{"MostOutputs", 1, 1, 16383, true},
                                           Sizes{"TooManyOutputs", 1, 1, 16384, false}),
                         SizeName);

// The documented generator, computed independently: a seed gives these bytes on every machine.
TEST_F(WeightgenTest, SeedGivesTheDocumentedBytesInAnyArgumentOrder) {
    // Nine weights, 2*3 + 1*3, for two inputs, two hidden units and one output. The blank after
    // the last one is part of the comparison.
    const std::string expected =
        "-0.18346 -0.147592 -0.190229 -0.161941 0.0034401 -0.0814827 -0.188674 -0.0342707 -0.010107 ";
    // The same seed and range in three spellings: values in their own words, values joined to the
    // option ahead of the sizes, and options given twice among the sizes, where the last one
    // counts (-s 12345 over -s 1, .25 over 9).
    for (const std::vector<std::string>& args : {std::vector<std::string>{"2", "2", "1", "-s", "12345", "-r", "0.25"},
                                                 {"-r0.25", "-s12345", "2", "2", "1"},
                                                 {"2", "-s", "1", "2", "-r", "9", "1", "-s", "12345", "-r", ".25"}}) {
        const Result o = Weightgen(args);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, expected);
        EXPECT_EQ(o.err, "");
    }
    // The next seed must give other weights, or a program that ignored -s would pass.
    EXPECT_NE(Weightgen({"2", "2", "1", "-s", "12346", "-r", "0.25"}).out, expected);
}

TEST_F(WeightgenTest, WeightsFillTheRangeOnBothSides) {
    for (const double range : {0.5, 0.01, 3.0}) {
        std::vector<std::string> args{"40", "40", "10", "-s", "7"};
        // 0.5 is the default range, so that round leaves out -r and tests the default itself.
        if (range != 0.5) args.insert(args.end(), {"-r", std::to_string(range)});
        const Result o = Weightgen(args);
        ASSERT_EQ(o.status, 0) << o.err;
        std::istringstream in(o.out);
        // Starting from the infinities lets the first weight replace both limits.
        double lowest = INFINITY, highest = -INFINITY, sum = 0;
        int count = 0;
        for (double w; in >> w; ++count) lowest = std::min(lowest, w), highest = std::max(highest, w), sum += w;
        EXPECT_EQ(count, 40 * 41 + 10 * 41);
        EXPECT_GE(lowest, -range);
        EXPECT_LE(highest, range);
        EXPECT_LT(lowest, -0.99 * range) << "range " << range;
        EXPECT_GT(highest, 0.99 * range) << "range " << range;
        // For an even spread over the range, the mean of 2050 weights strays by about range /
        // sqrt(3 * 2050), or 0.013 * range, so 0.05 leaves nearly four times that.
        EXPECT_LT(std::fabs(sum / count), 0.05 * range) << "range " << range;
    }
}

TEST_F(WeightgenTest, ClockSeedIsReportedAndRepeatsTheFile) {
    const Result first = Run(kWeightgen, {"3", "4", "2"});
    ASSERT_EQ(first.status, 0);
    std::smatch seed;
    // regex_match must cover the whole text, so the seed line has to be the one thing on standard
    // error.
    ASSERT_TRUE(std::regex_match(first.err, seed, std::regex("weightgen: seed ([0-9]+)\n"))) << first.err;
    const Result again = Weightgen({"3", "4", "2", "-s", seed[1].str()});
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(again.err, "");
}

struct BadArguments {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const BadArguments& b, std::ostream* os) { *os << b.name; }

class WeightgenRefusalTest : public WeightgenTest, public ::testing::WithParamInterface<BadArguments> {};

// What the refusals have in common: status 1, no weights on standard output, and a reason followed
// by the usage.
TEST_P(WeightgenRefusalTest, ShowsUsageAndFails) {
    const Result o = Run(kWeightgen, GetParam().args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // rfind from position 0 can match at the very start alone, which makes this a test of the
    // prefix.
    EXPECT_EQ(o.err.rfind("weightgen: ", 0), 0u) << o.err;
    // The line break before "Usage:" demands that the reason stands on a line before it.
    EXPECT_NE(o.err.find("\nUsage: weightgen nInputNodes nHiddenNodes nOutputNodes"), std::string::npos) << o.err;
}

// Several values lie just past a limit: 18446744073709551616 is 2 to the power 64, one more than
// 64 bits hold, 70000 is above 65535, and 1e39 is a good double but beyond the largest float,
// about 3.4e38.
INSTANTIATE_TEST_SUITE_P(Arguments, WeightgenRefusalTest,
                         ::testing::Values(BadArguments{"None", {}},
                                           BadArguments{"TwoSizes", {"1", "2"}},
                                           BadArguments{"FourSizes", {"1", "2", "3", "4"}},
                                           BadArguments{"ZeroSize", {"1", "0", "1"}},
                                           BadArguments{"SizeWithLetters", {"3x", "1", "1"}},
                                           BadArguments{"SignedSize", {"+3", "1", "1"}},
                                           BadArguments{"SizeBeyond16Bits", {"1", "1", "70000"}},
                                           BadArguments{"RangeMissing", {"1", "1", "1", "-r"}},
                                           BadArguments{"RangeZero", {"1", "1", "1", "-r", "0"}},
                                           BadArguments{"RangeNegative", {"1", "1", "1", "-r", "-1"}},
                                           BadArguments{"RangeNan", {"1", "1", "1", "-r", "nan"}},
                                           BadArguments{"RangeInf", {"1", "1", "1", "-r", "inf"}},
                                           BadArguments{"RangeHex", {"1", "1", "1", "-r", "0x10"}},
                                           BadArguments{"RangeBeyondFloat", {"1", "1", "1", "-r", "1e39"}},
                                           BadArguments{"RangeTrailingText", {"1", "1", "1", "-r", "0.5x"}},
                                           BadArguments{"SeedNegative", {"1", "1", "1", "-s", "-1"}},
                                           BadArguments{"SeedBeyond64Bits", {"-s18446744073709551616", "1", "1", "1"}},
                                           BadArguments{"SeedFraction", {"1", "1", "1", "-s", "1.5"}},
                                           BadArguments{"UnknownOption", {"1", "1", "1", "-q"}}),
                         [](const ::testing::TestParamInfo<BadArguments>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(WeightgenTest, FullDiskIsAFailure) {
    Launch generate = Start(kWeightgen, {"4", "6", "1", "-s", "1"});
    // /dev/full opens normally and fails on writing. The 6*5 + 1*7 = 37 weights are few enough to
    // wait in an output buffer until the end, so the last flush has to be checked as well.
    generate.stdoutPath = "/dev/full";
    const Result o = Run(generate);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "weightgen: can't write the weights: No space left on device\n");
}

}  // namespace
}  // namespace bp::tools_test
