// Memory: many runs of different sizes leave nothing behind, whichever way the program ends,
// and every array's block limit holds exactly at 16,383 elements.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "formats/fatal.h"
#include "formats/messages.h"
#include "support/support.h"

namespace bp::faults {
namespace {

using namespace bp::support;

// Twelve sound runs, no two of the same shape.
std::vector<Record> RunsOfDifferentSizes() {
    std::vector<Record> runs;
    for (int i = 0; i < 12; ++i) {
        const std::string counts = Format("%d 3 %d %d %d", 2 + 7 * i % 30, 1 + i % 5, 1 + 3 * i % 7, 1 + i % 3);
        runs.push_back(Record::Named(i, counts));
        runs.back().pat = "many.pat";
        runs.back().wts = "many.wts";
    }
    return runs;
}

std::vector<Record> Then(Record last) {
    std::vector<Record> runs = RunsOfDifferentSizes();
    runs.push_back(std::move(last));
    return runs;
}

struct MemoryCase {
    const char* name;
    std::vector<Record> records;
    int status;
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

const MemoryCase kMemoryCases[] = {
    {"ManyRunsOfDifferentSizes", RunsOfDifferentSizes(), 0},
    // The window is allocated, large, before W1's rows are refused.
    {"EndsAtAFailedAllocation", Then(Record::Named(99, "5 3 16383 2 1")), 1},
    {"EndsAtAnUncreatableWeightsFile", Then(Record{.out = "x.txt/out"}), 1},
    {"EndsAtAMissingPatternFile", Then(Record{.pat = "missing.pat"}), 1},
};

class LeakTest : public ::testing::TestWithParam<std::tuple<Program, MemoryCase>> {};

TEST_P(LeakTest, NothingLeaks) {
    const Program& program = std::get<0>(GetParam());
    const MemoryCase& c = std::get<1>(GetParam());
    // A sanitized program checks itself at exit: LeakSanitizer reports on the console.
    Launch launch = Start(program, {"run"});
    if (!BP_PROGRAMS_SANITIZED) {
        if (const auto why = Missing("valgrind", "valgrind")) GTEST_SKIP() << *why;
        launch = {.path = *FindOnPath("valgrind"), .args = {"--quiet", "--leak-check=full", "--error-exitcode=99", program.path, "run"}};
    }

    Sandbox box;
    std::string pattern = "1 0 ", weights;
    for (int i = 1; i < 100; ++i) pattern += Format("%g %d ", 0.5 + 0.01 * (i % 37), i);
    for (int i = 0; i < 100; ++i) weights += Format("%g ", 0.1 - 0.002 * i);
    box.Write("run", RunFile(c.records));
    box.Write("many.pat", pattern);
    box.Write("many.wts", weights);
    box.Write("p.pat", kSmall.pattern.content);
    box.Write("w.wts", kSmall.weights.content);
    box.Write("x.txt", "x\n");
    const Result result = box.Run(launch, std::chrono::seconds(120));
    EXPECT_TRUE(result.exited);
    const std::string tail = result.err.substr(result.err.size() > 4000 ? result.err.size() - 4000 : 0);
    EXPECT_EQ(result.status, c.status) << tail;
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << tail;
}

INSTANTIATE_TEST_SUITE_P(Memory, LeakTest,
                         ::testing::Combine(::testing::Values(kTrainerA, kTrainerB), ::testing::ValuesIn(kMemoryCases)),
                         ProgramAndCaseName());

// Each array whose block limit can be the first one broken, in the order the arrays are
// allocated: the largest dimension that fits, and the smallest that does not. The arrays not
// named here have the shape of one that is, and come after it.
struct LimitCase {
    const char* name;
    const char* counts;  // nPatterns nIterations nInputNodes nHiddenNodes nOutputNodes
    bool fits;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

const LimitCase kLimits[] = {
    {"WindowRowsAtLimit", "16382 1 1 1 1", true},  // nPatterns+1 rows
    {"WindowRowsOver", "16383 1 1 1 1", false},
    {"WindowColumnsOver", "2 1 16384 1 1", false},
    {"HiddenOutputColumnsOver", "2 1 1 16384 1", false},
    {"OutputColumnsAtLimit", "2 1 1 1 16383", true},  // Out2, Delta2, target; W2 and Delw2 rows
    {"OutputColumnsOver", "2 1 1 1 16384", false},
    {"OutputWeightColumnsAtLimit", "2 1 1 16382 1", true},  // nHiddenNodes+1 in W2 and Delw2
    {"OutputWeightColumnsOver", "2 1 1 16383 1", false},
    {"HiddenWeightColumnsAtLimit", "2 1 16382 1 1", true},  // nInputNodes+1 in W1 and Delw1
    {"HiddenWeightColumnsOver", "2 1 16383 1 1", false},
    {"NoInputs", "2 1 0 1 1", false},
    {"NoOutputs", "2 1 1 1 0", false},
};

class AllocationLimitTest : public ::testing::TestWithParam<std::tuple<Program, LimitCase>> {};

TEST_P(AllocationLimitTest, FitsOrFailsBeforeTouchingAFile) {
    const Program& program = std::get<0>(GetParam());
    const LimitCase& c = std::get<1>(GetParam());
    int nPatterns = 0, nIterations = 0, nInputNodes = 0, nHiddenNodes = 0, nOutputNodes = 0;
    std::istringstream(c.counts) >> nPatterns >> nIterations >> nInputNodes >> nHiddenNodes >> nOutputNodes;
    Sandbox box;
    box.Write("p.pat", kSmall.pattern.content);
    box.Write("w.wts", kSmall.weights.content);

    if (c.fits) {
        Record r = Record::Named(1, c.counts);
        r.pat = "one.pat";
        r.wts = "zero.wts";
        box.Write("run", RunFile({r}));
        box.Write("one.pat", "1\n");
        box.Write("zero.wts", "");
        const Result result = box.Run(program, {"run"});
        EXPECT_TRUE(result.exited);
        ASSERT_EQ(result.status, 0) << result.err.substr(0, 300);
        const std::string results = box.Read("r1.res").value_or("");
        EXPECT_EQ(Count(results, "\n"), static_cast<std::size_t>(nPatterns - 1));
        std::istringstream weights(box.Read("r1.out").value_or(""));
        std::size_t values = 0;
        for (std::string value; weights >> value;) ++values;
        EXPECT_EQ(values, static_cast<std::size_t>(nHiddenNodes * (nInputNodes + 1) + nOutputNodes * (nHiddenNodes + 1)));
        EXPECT_NE(box.Read("r1.err").value_or("").find("Iteration     1 : "), std::string::npos);
        return;
    }

    // A sound run first; then the failing one, whose input files do not even exist: the
    // allocation must fail before either is looked for.
    Record failing = Record::Named(2, c.counts);
    failing.pat = "missing.pat";
    failing.wts = "missing.wts";
    box.Write("run", RunFile({Record::Named(1), failing}));
    for (const char* output : {"r2.res", "r2.err", "r2.out"}) box.Write(output, "untouched\n");
    Sandbox alone;
    alone.Write("run", RunFile({Record::Named(1)}));
    alone.Write("p.pat", kSmall.pattern.content);
    alone.Write("w.wts", kSmall.weights.content);
    const Result reference = alone.Run(program, {"run"});

    const Result result = box.Run(program, {"run"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(SameContent(result.err, reference.err + messages::kNoMemory));
    for (const char* output : {"r1.res", "r1.err", "r1.out"}) EXPECT_TRUE(SameContent(box.Read(output), alone.Read(output))) << output;
    for (const char* output : {"r2.res", "r2.err", "r2.out"}) EXPECT_TRUE(SameContent(box.Read(output), "untouched\n")) << output;
}

INSTANTIATE_TEST_SUITE_P(Limits, AllocationLimitTest,
                         ::testing::Combine(::testing::Values(kTrainerA, kTrainerB), ::testing::ValuesIn(kLimits)),
                         ProgramAndCaseName());

}  // namespace
}  // namespace bp::faults
