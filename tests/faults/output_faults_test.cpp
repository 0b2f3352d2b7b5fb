// Every output name of a run pointed at a full device, at a path under a regular file (which
// fails even for root) and at a folder: the message, the exit status, and which outputs of this
// run and of the runs around it are still written, whole and as they would have been.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include "formats/fatal.h"
#include "support/support.h"

namespace bp::faults {
namespace {

using namespace bp::support;

enum Field { kResults, kErrorLog, kWeightsOut };

struct OutputCase {
    const char* name;
    Field field;                  // which output name of the second of three runs is bad
    const char* target;           // what that name becomes
    const char* message;          // format of the message: program, then target
    bool secondRunTrains;         // the second run gets as far as its console lines
    bool resultsOnConsole;        // its results then follow the message on the console
    const char* secondRunWrites;  // which of its outputs are written: "res", "err", "out"
    int status;                   // the third run is made exactly when this is 0
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kCantWrite = " %s:  Can't write file %s \n";
constexpr const char* kCantOpen = " %s:  Can't open file %s \n";

const OutputCase kCases[] = {
    {"ResultsOnFullDevice", kResults, "/dev/full", kCantWrite, true, false, "err out", 1},
    {"ResultsUnderRegularFile", kResults, "x.txt/out", kCantWrite, true, true, "err out", 0},
    {"ResultsAtFolder", kResults, "adir", kCantWrite, true, true, "err out", 0},
    {"ErrorLogOnFullDevice", kErrorLog, "/dev/full", kCantWrite, true, false, "res out", 1},
    {"ErrorLogUnderRegularFile", kErrorLog, "x.txt/out", kCantOpen, false, false, "", 1},
    {"ErrorLogAtFolder", kErrorLog, "adir", kCantOpen, false, false, "", 1},
    {"WeightsOnFullDevice", kWeightsOut, "/dev/full", kCantWrite, true, false, "err", 1},
    {"WeightsUnderRegularFile", kWeightsOut, "x.txt/out", kCantWrite, true, false, "err", 1},
    {"WeightsAtFolder", kWeightsOut, "adir", kCantWrite, true, false, "err", 1},
};

// Three runs that differ in their epochs, so that each one's files are told apart.
Record RunRecord(int k) { return Record::Named(k, "5 " + std::to_string(k + 1) + " 1 2 1"); }

struct Reference {
    std::string console;
    std::map<std::string, std::string> files;  // by suffix: res, err, out
};

// Each run alone, with every name sound.
const Reference& ReferenceOf(const Program& program, int k) {
    static std::map<std::pair<std::string, int>, Reference> cache;
    auto [it, fresh] = cache.try_emplace({program.name, k});
    if (!fresh) return it->second;
    Sandbox box;
    box.Write("run", RunFile({RunRecord(k)}));
    box.Write("p.pat", kSmall.pattern.content);
    box.Write("w.wts", kSmall.weights.content);
    const Result result = box.Run(program, {"run"});
    EXPECT_TRUE(result.exited && result.status == 0) << result.err;
    it->second.console = result.err;
    for (const char* suffix : {"res", "err", "out"})
        it->second.files[suffix] = box.Read("r" + std::to_string(k) + "." + suffix).value_or("(missing)");
    return it->second;
}

class OutputFaultTest : public ::testing::TestWithParam<std::tuple<Program, OutputCase>> {};

TEST_P(OutputFaultTest, ReportsAndKeepsWhatShouldBeWritten) {
    const Program& program = std::get<0>(GetParam());
    const OutputCase& c = std::get<1>(GetParam());
    Sandbox box;
    box.Write("x.txt", "x\n");
    box.MakeDir("adir");
    Record second = RunRecord(2);
    std::string* const names[] = {&second.res, &second.err, &second.out};
    *names[c.field] = c.target;
    box.Write("run", RunFile({RunRecord(1), second, RunRecord(3)}));
    box.Write("p.pat", kSmall.pattern.content);
    box.Write("w.wts", kSmall.weights.content);

    const Result result = box.Run(program, {"run"});

    std::string console = ReferenceOf(program, 1).console;
    if (c.secondRunTrains) console += ReferenceOf(program, 2).console;
    console += Format(c.message, program.name, c.target);
    if (c.resultsOnConsole) console += ReferenceOf(program, 2).files.at("res");
    if (c.status == 0) console += ReferenceOf(program, 3).console;
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(SameContent(result.err, console));
    EXPECT_EQ(result.out, "");

    // The bad name replaces one of the second run's, so no file of that name is expected.
    for (int k = 1; k <= 3; ++k) {
        for (const char* suffix : {"res", "err", "out"}) {
            const std::string name = "r" + std::to_string(k) + "." + suffix;
            const bool written = k == 1 || (k == 3 && c.status == 0) ||
                                 (k == 2 && std::string_view(c.secondRunWrites).find(suffix) != std::string_view::npos);
            if (written) {
                EXPECT_TRUE(SameContent(box.Read(name), ReferenceOf(program, k).files.at(suffix))) << name;
            } else {
                EXPECT_FALSE(box.Read(name)) << name << " should not be created";
            }
        }
    }
    EXPECT_EQ(box.Read("x.txt"), "x\n");
}

INSTANTIATE_TEST_SUITE_P(AllOutputs, OutputFaultTest,
                         ::testing::Combine(::testing::Values(kTrainerA, kTrainerB), ::testing::ValuesIn(kCases)),
                         ProgramAndCaseName());

// The generator's one output, exp.pat, made unwritable in two ways.
TEST(RampgenFaultTest, UnwritableExpPatIsReported) {
    for (const bool folder : {true, false}) {
        Sandbox box;
        if (folder) {
            box.MakeDir("exp.pat");
        } else {
            box.Link("exp.pat", "/dev/full");
        }
        const Result result = box.Run(kRampgen, {});
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 1) << (folder ? "folder" : "full device");
        EXPECT_EQ(result.err, Format("%s: Can't write file exp.pat \n", kRampgen.name));
    }
}

}  // namespace
}  // namespace bp::faults
