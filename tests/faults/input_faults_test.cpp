// Inputs as people and other tools leave them: CRLF line ends, megabyte lines and numbers,
// text cut off mid-number or mid-record, NUL bytes, binary garbage, folders, enormous names,
// many records. None may crash the trainers; each reads as the plain input it amounts
// to, or is refused with the system's own message.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "formats/fatal.h"
#include "formats/messages.h"
#include "trainer/messages.h"
#include "support/support.h"

namespace bp::faults {
namespace {

using namespace bp::support;

std::string WithCrlf(const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// Bytes of every value, NUL included, after one that cannot begin a number.
std::string Garbage(std::size_t size) {
    std::string bytes(1, '\xff');
    std::uint32_t state = 12345;
    while (bytes.size() < size) {
        state = state * 1103515245u + 12345u;
        bytes += static_cast<char>(state >> 24);
    }
    return bytes;
}

const std::string kMegabyte(1 << 20, ' ');
const std::string kRun = RunFile({Record{}});

struct Inputs {
    std::string run = kRun, pattern = kSmall.pattern.content, weights = kSmall.weights.content;
};

Result RunWith(const Program& program, const Inputs& in, Sandbox& box) {
    box.Write("run", in.run);
    box.Write("p.pat", in.pattern);
    box.Write("w.wts", in.weights);
    return box.Run(program, {"run"});
}

// An odd input and the plain one it amounts to.
struct SameAs {
    const char* name;
    Inputs odd;
    Inputs plain;
};

void PrintTo(const SameAs& c, std::ostream* os) { *os << c.name; }

const SameAs kSameAs[] = {
    {"PatternCrlf", {.pattern = WithCrlf(kSmall.pattern.content)}, {}},
    {"PatternMegabyteLine", {.pattern = "1 0 0.5\t" + kMegabyte + "\t1\n0.8 2\n0.2 3\n0.6 4\n"}, {}},
    {"PatternMegabyteNumber", {.pattern = "1 0\n" + std::string(1 << 20, '0') + "0.5 1\n0.8 2\n0.2 3\n0.6 4\n"}, {}},
    {"PatternCutInExponent", {.pattern = "1 0\n0.5 1\n0.8 2\n0.2 3\n0.6 4e+"}, {}},
    {"PatternCutAfterSign", {.pattern = "1 0\n0.5 1\n0.8 2\n0.2 3\n0.6 -"}, {.pattern = "1 0\n0.5 1\n0.8 2\n0.2 3\n0.6"}},
    {"PatternNulEndsReading", {.pattern = std::string("1 0\n0.5 1\n0.8\0 2\n0.2 3\n", 20)}, {.pattern = "1 0\n0.5 1\n0.8"}},
    {"PatternBinaryTail", {.pattern = "1 0\n0.5 1\n0.8 2\n" + Garbage(4096)}, {.pattern = "1 0\n0.5 1\n0.8 2\n"}},
    {"WeightsCrlf", {.weights = "0.1\r\n-0.2\r\n0.3\r\n0.4\r\n-0.5\r\n0.6\r\n0.2\r\n"}, {}},
    {"WeightsMegabyteLine", {.weights = "0.1 -0.2 0.3" + kMegabyte + "0.4 -0.5 0.6 0.2"}, {}},
    {"WeightsCutInExponent", {.weights = "0.1 -0.2 0.3 0.4 -0.5 0.6 0.2e-"}, {}},
    {"WeightsCutAfterPoint", {.weights = "0.1 -0.2 0.3 0.4 -0.5 0.6 ."}, {.weights = "0.1 -0.2 0.3 0.4 -0.5 0.6"}},
    {"WeightsNulEndsReading", {.weights = std::string("0.1 -0.2 0.3\0 0.4 -0.5 0.6 0.2", 30)}, {.weights = "0.1 -0.2 0.3"}},
    {"WeightsEmptyAreZero", {.weights = ""}, {.weights = "0 0 0 0 0 0 0"}},
    {"WeightsBinaryGarbageAreZero", {.weights = Garbage(4096)}, {.weights = "0 0 0 0 0 0 0"}},
    {"RunFileCrlf", {.run = WithCrlf(kRun)}, {}},
    {"RunFileMegabyteOfBlanks", {.run = "1 0\nr.res r.err p.pat\n" + kMegabyte + "\n\t w.wts r.out 5 3 1 2 1 0.2 0.1\n"}, {}},
    // Alpha cannot be read and keeps its start-up value.
    {"RunFileNulEndsRecord",
     {.run = std::string("1 0\nr.res r.err p.pat w.wts r.out 5 3 1 2 1 0.2\0 0.1\n", 50)},
     {.run = "1 0\nr.res r.err p.pat w.wts r.out 5 3 1 2 1 0.2\n"}},
    {"RunFileCutAfterPoint", {.run = "1 0\nr.res r.err p.pat w.wts r.out 5 3 1 2 1 0.2 0."},
     {.run = "1 0\nr.res r.err p.pat w.wts r.out 5 3 1 2 1 0.2 0"}},
};

class OddInputTest : public ::testing::TestWithParam<std::tuple<Program, SameAs>> {};

TEST_P(OddInputTest, ReadsAsThePlainInput) {
    const Program& program = std::get<0>(GetParam());
    const SameAs& c = std::get<1>(GetParam());
    Sandbox plainBox, oddBox;
    const Result plain = RunWith(program, c.plain, plainBox);
    ASSERT_TRUE(plain.exited && plain.status == 0) << plain.err;
    const Result odd = RunWith(program, c.odd, oddBox);
    EXPECT_TRUE(odd.exited);
    EXPECT_EQ(odd.status, 0);
    EXPECT_TRUE(SameContent(odd.err, plain.err));
    EXPECT_EQ(odd.out, "");
    for (const char* output : {"r.res", "r.err", "r.out"}) {
        ASSERT_TRUE(plainBox.Read(output)) << output;
        EXPECT_TRUE(SameContent(oddBox.Read(output), plainBox.Read(output))) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, OddInputTest,
                         ::testing::Combine(::testing::Values(kTrainerA, kTrainerB), ::testing::ValuesIn(kSameAs)),
                         ProgramAndCaseName());

// Inputs that end the program before any output of the run exists: the message, status 1, and
// nothing in the folder but the inputs.
struct Refusal {
    const char* name;
    Inputs in;
    const char* message;  // a format of messages.h: the program, then `subject`
    std::string subject;
    const char* folder = nullptr;  // made before the run, in place of that input
    std::string runFile = "run";   // the name on the command line
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

const std::string kLongName(1 << 20, 'n');

using namespace bp::messages;

const Refusal kRefusals[] = {
    // An input that is missing or a folder.
    {"RunFileMissing", {}, kCantOpenRunFile, "nosuch.run", nullptr, "nosuch.run"},
    {"RunFileIsFolder", {}, kCantOpenRunFile, "run", "run"},
    {"PatternFileMissing", {.run = RunFile({Record{.pat = "nosuch.pat"}})}, kCantOpenPatterns, "nosuch.pat"},
    {"PatternFileIsFolder", {.run = RunFile({Record{.pat = "pdir"}})}, kCantOpenPatterns, "pdir", "pdir"},
    {"WeightsFileMissing", {.run = RunFile({Record{.wts = "nosuch.wts"}})}, kCantOpenWeights, "nosuch.wts"},
    {"WeightsFileIsFolder", {.run = RunFile({Record{.wts = "wdir"}})}, kCantOpenWeights, "wdir", "wdir"},
    // A first record that is not whole: cut off after its hidden or its input count, a count that
    // is not a number, no record at all.
    {"RunFileCutInFirstRecord", {.run = "1 0\nr.res r.err p.pat w.wts r.out 5 3 1 2"}, kIncompleteRecord, "run"},
    {"RunFileCutAfterInputCount", {.run = "1 0\nr.res r.err p.pat w.wts r.out 5 3 1\n"}, kIncompleteRecord, "run"},
    {"FirstRecordCountNotANumber", {.run = RunFile({Record{.counts = "5 zero 1 2 1"}})}, kIncompleteRecord, "run"},
    {"NoRecord", {.run = "1 0\n"}, kIncompleteRecord, "run"},
    // No run count to read.
    {"RunFileEmpty", {.run = ""}, kNoRunCount, "run"},
    {"RunCountNotANumber", {.run = "abc 0.1\n" + Record{}.Text()}, kNoRunCount, "run"},
    {"RunFileBinaryGarbage", {.run = Garbage(4096)}, kNoRunCount, "run"},
    {"RunFileNulBytes", {.run = std::string(64, '\0')}, kNoRunCount, "run"},
    // An amplitude of 0, as rampgen's exp.pat has, or read from no number at all.
    {"AmplitudeZero", {.run = RunFile({Record{.counts = "30 10 1 2 1"}}), .pattern = "0.000000\n1\n0.033333\n2\n0.066667\n3\n"},
     kAmplitudeZero, "p.pat"},
    {"PatternFileBinaryGarbage", {.pattern = Garbage(4096)}, kAmplitudeZero, "p.pat"},
    {"PatternFileNulBytes", {.pattern = std::string(64, '\0') + " 1 0 0.5 1"}, kAmplitudeZero, "p.pat"},
    // Longer than any path the system opens: refused, and shown by its first 4,096 bytes.
    {"PatternNameOfAMegabyte", {.run = RunFile({Record{.pat = kLongName}})}, kCantOpenPatterns,
     kLongName.substr(0, 4096) + "..."},
};

class RefusedInputTest : public ::testing::TestWithParam<std::tuple<Program, Refusal>> {};

TEST_P(RefusedInputTest, EndsWithItsMessageAndWritesNothing) {
    const Program& program = std::get<0>(GetParam());
    const Refusal& c = std::get<1>(GetParam());
    Sandbox box;
    if (c.folder != nullptr) box.MakeDir(c.folder);
    if (c.folder == nullptr || std::string_view(c.folder) != "run") box.Write("run", c.in.run);
    box.Write("p.pat", c.in.pattern);
    box.Write("w.wts", c.in.weights);
    const Contents before = box.List();

    const Result result = box.Run(program, {c.runFile});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(SameContent(result.err, Format(c.message, program.name, c.subject.c_str())));
    EXPECT_EQ(result.out, "");
    const Contents after = box.List();
    EXPECT_EQ(after.files, before.files);
    EXPECT_EQ(after.others, before.others);
}

INSTANTIATE_TEST_SUITE_P(Inputs, RefusedInputTest,
                         ::testing::Combine(::testing::Values(kTrainerA, kTrainerB), ::testing::ValuesIn(kRefusals)),
                         ProgramAndCaseName());

// A hundred one-epoch runs over three sets of output names under a limit of 16 open files,
// where one run needs 5 (three streams, the run file and one file of the run): a run that leaves
// a single descriptor open makes a later one fail to open its files. Every run is made, each as
// it would be alone.
TEST(ManyRecordsTest, RunsLeaveNoFileOpen) {
    constexpr int kRuns = 100;
    Sandbox single;
    const Record one = Record::Named(0, "5 1 1 2 1");
    single.Add({{"run", RunFile({one})}, kSmall.pattern, kSmall.weights});
    const Result alone = single.Run(kTrainerA, {"run"});
    ASSERT_TRUE(alone.exited && alone.status == 0) << alone.err;

    std::vector<Record> records;
    for (int i = 0; i < kRuns; ++i) records.push_back(Record::Named(i % 3, "5 1 1 2 1"));
    Sandbox box;
    box.Add({{"run", RunFile(records)}, kSmall.pattern, kSmall.weights});
    Launch launch = Start(kTrainerA, {"run"});
    launch.maxOpenFiles = 16;
    const Result result = box.Run(launch);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(Count(result.err, messages::kTesting), static_cast<std::size_t>(kRuns));
    EXPECT_TRUE(SameContent(result.err, Repeat(alone.err, kRuns)));
    for (const char* name : {"r0", "r1", "r2"}) {
        for (const char* suffix : {".res", ".err", ".out"}) {
            EXPECT_TRUE(SameContent(box.Read(std::string(name) + suffix), single.Read(std::string("r0") + suffix))) << name << suffix;
        }
    }
}

}  // namespace
}  // namespace bp::faults
