// Every output name of a run pointed at a full device, into a folder that does not exist, at a
// path under a regular file (which fails even for root) and at a folder: the message, the exit
// status, and which outputs of this run and of the runs around it are still written, whole and
// as they would have been, with nothing else left in the folder.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include "formats/fatal.h"
#include "formats/messages.h"
#include "support/support.h"

namespace bp::faults {
namespace {

using namespace bp::support;

enum Field { kResults, kErrorLog, kWeightsOut };

struct OutputCase {
    const char* name;
    Field field;                  // which output name of the second of three runs is bad
    std::string target;           // what that name becomes
    const char* message;          // format of the message: program, then target
    bool secondRunTrains;         // the second run gets as far as its console lines
    bool resultsOnConsole;        // its results then follow the message on the console
    const char* secondRunWrites;  // which of its outputs are written: "res", "err", "out"
    int status;                   // the third run is made exactly when this is 0
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

using messages::kCantWrite;
constexpr const char* kCantOpen = messages::kCantOpenLog;

// The results have the console to fall back on; the run's other outputs do not.
const OutputCase kCases[] = {
    {"ResultsOnFullDevice", kResults, "/dev/full", kCantWrite, true, false, "err out", 1},
    {"ResultsInMissingFolder", kResults, "nodir/out", kCantWrite, true, true, "err out", 0},
    {"ResultsUnderRegularFile", kResults, "x.txt/out", kCantWrite, true, true, "err out", 0},
    {"ResultsAtFolder", kResults, "adir", kCantWrite, true, true, "err out", 0},
    {"ErrorLogOnFullDevice", kErrorLog, "/dev/full", kCantWrite, true, false, "res out", 1},
    {"ErrorLogInMissingFolder", kErrorLog, "nodir/out", kCantOpen, false, false, "", 1},
    // Held whole, though longer than a name the system accepts.
    {"ErrorLogNameTooLong", kErrorLog, std::string(300, 'e'), kCantOpen, false, false, "", 1},
    {"ErrorLogUnderRegularFile", kErrorLog, "x.txt/out", kCantOpen, false, false, "", 1},
    {"ErrorLogAtFolder", kErrorLog, "adir", kCantOpen, false, false, "", 1},
    {"WeightsOnFullDevice", kWeightsOut, "/dev/full", kCantWrite, true, false, "err", 1},
    {"WeightsInMissingFolder", kWeightsOut, "nodir/out", kCantWrite, true, false, "err", 1},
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
        it->second.files[suffix] = box.Read(Format("r%d.%s", k, suffix)).value_or("(missing)");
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
    console += Format(c.message, program.name, c.target.c_str());
    if (c.resultsOnConsole) console += ReferenceOf(program, 2).files.at("res");
    if (c.status == 0) console += ReferenceOf(program, 3).console;
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(SameContent(result.err, console));
    EXPECT_EQ(result.out, "");

    // The bad name replaces one of the second run's, so no file of that name is expected.
    std::set<std::string> expected{"run", "p.pat", "w.wts", "x.txt", "adir"};
    for (int k = 1; k <= 3; ++k) {
        for (const char* suffix : {"res", "err", "out"}) {
            const std::string name = Format("r%d.%s", k, suffix);
            const bool written = k == 1 || (k == 3 && c.status == 0) ||
                                 (k == 2 && std::string_view(c.secondRunWrites).find(suffix) != std::string_view::npos);
            if (written) {
                expected.insert(name);
                EXPECT_TRUE(SameContent(box.Read(name), ReferenceOf(program, k).files.at(suffix))) << name;
            } else {
                EXPECT_FALSE(box.Read(name)) << name << " should not be created";
            }
        }
    }
    EXPECT_EQ(box.Read("x.txt"), "x\n");
    const Contents left = box.List();
    std::set<std::string> found;
    for (const auto& [name, bytes] : left.files) found.insert(name);
    for (const auto& [name, kind] : left.others) found.insert(name);
    EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(AllOutputs, OutputFaultTest,
                         ::testing::Combine(::testing::Values(kTrainerA, kTrainerB), ::testing::ValuesIn(kCases)),
                         ProgramAndCaseName());

}  // namespace
}  // namespace bp::faults
