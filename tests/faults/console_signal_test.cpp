// The console going away under a running trainer, and signals during training.
#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "formats/fatal.h"
#include "support/support.h"

namespace bp::faults {
namespace {

using namespace bp::support;

using std::chrono::seconds;

const char* const kOutputs[] = {"r1.res", "r1.err", "r1.out", "r2.res", "r2.err", "r2.out"};

struct ConsoleCase {
    const char* name;
    std::vector<Record> records;
    int status;
    enum Gone {
        kAfterFirstLine,  // as `2>&1 | head -1`
        kBeforeStart,     // the reader is gone before the first write
        kClosed,          // standard output and error closed: the files opened next take them
    } gone;
    // Results lost with their console are a failure: the status, and no further run.
    bool resultsLost = false;
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

// A progress line every epoch: far more console than a pipe holds together with what the test's
// first read may have drained (a pipe's worth each), so the program is still writing when its
// reader leaves, however late the test gets to close it.
Record Chatty(int k) { return Record::Named(k, "5 12000 1 2 1"); }

Record WithResults(Record r, const char* name) {
    r.res = name;
    return r;
}

Record WithLog(Record r, const char* name) {
    r.err = name;
    return r;
}

const ConsoleCase kConsoleCases[] = {
    {"ReaderLeavesAfterFirstLine", {Chatty(1), Chatty(2)}, 0, ConsoleCase::kAfterFirstLine},
    {"ReaderGoneFromTheStart", {Chatty(1), Chatty(2)}, 0, ConsoleCase::kBeforeStart},
    {"StreamsClosed", {Chatty(1), Chatty(2)}, 0, ConsoleCase::kClosed},
    // The results that cannot go to their file go to the console, which is gone too.
    {"ResultsFallBackToTheGoneConsole", {WithResults(Chatty(1), "x.txt/out"), Chatty(2)}, 0, ConsoleCase::kAfterFirstLine,
     true},
    {"ResultsFallBackToTheClosedConsole", {WithResults(Chatty(1), "x.txt/out"), Chatty(2)}, 0, ConsoleCase::kClosed},
    {"FailureStillEndsWithOne", {Chatty(1), WithLog(Chatty(2), "x.txt/out")}, 1, ConsoleCase::kAfterFirstLine},
};

class GoneConsoleTest : public ::testing::TestWithParam<std::tuple<Program, ConsoleCase>> {};

TEST_P(GoneConsoleTest, RunWritesItsFilesAndEndsAsItWouldHave) {
    const Program& program = std::get<0>(GetParam());
    const ConsoleCase& c = std::get<1>(GetParam());
    Sandbox live, gone;
    for (const Sandbox* box : {&live, &gone}) {
        box->Write("run", RunFile(c.records));
        box->Write("p.pat", kSmall.pattern.content);
        box->Write("w.wts", kSmall.weights.content);
        box->Write("x.txt", "x\n");
    }
    const Result reference = live.Run(program, {"-e1", "run"});
    ASSERT_TRUE(reference.exited);
    ASSERT_EQ(reference.status, c.status) << reference.err.substr(0, 500);
    ASSERT_GT(reference.err.size(), 100000u);

    Launch launch = Start(program, {"-e1", "run"});
    launch.dir = gone.dir();
    launch.mergeOutputs = true;
    launch.closeOutputs = c.gone == ConsoleCase::kClosed;
    Process process(launch);
    if (c.gone == ConsoleCase::kAfterFirstLine) {
        ASSERT_TRUE(process.ReadUntil("\n", seconds(30)));
    }
    process.CloseConsole();
    const Result ending = process.Wait(seconds(60));
    EXPECT_TRUE(ending.exited) << "killed by signal " << ending.signal;
    EXPECT_EQ(ending.status, c.resultsLost ? 1 : c.status);
    for (const char* output : kOutputs) {
        const bool secondRun = output[1] == '2';
        if (c.resultsLost && secondRun) {
            EXPECT_FALSE(gone.Read(output)) << output;
        } else {
            EXPECT_TRUE(SameContent(gone.Read(output), live.Read(output))) << output;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Console, GoneConsoleTest,
                         ::testing::Combine(::testing::Values(kTrainerA, kTrainerB), ::testing::ValuesIn(kConsoleCases)),
                         ProgramAndCaseName());

// A signal while the second of two runs trains. Its weights file is named as both its input
// and its output, so a run cut short must leave it as it was.
class SignalTest : public ::testing::TestWithParam<std::tuple<Program, int>> {};

TEST_P(SignalTest, EndsByTheSignalAndKeepsCompleteFiles) {
    const Program& program = std::get<0>(GetParam());
    const int signal = std::get<1>(GetParam());
    std::string pattern;
    for (int P = 0; P < 500; ++P) pattern += Format("%f %d\n", 0.5 + 0.4 * std::sin(P / 7.0), P);
    std::string weights;
    for (int i = 0; i < 40 * 11 + 41; ++i) weights += Format("%g ", 0.05 * std::sin(i * 1.7));
    Record first = Record::Named(1, "5 1 1 2 1");
    Record second = Record::Named(2, "500 32767 10 40 1");
    second.pat = "long.pat";
    second.wts = second.out = "w2.wts";

    Sandbox alone, box;
    for (const Sandbox* b : {&alone, &box}) {
        b->Write("p.pat", kSmall.pattern.content);
        b->Write("w.wts", kSmall.weights.content);
    }
    alone.Write("run", RunFile({first}));
    const Result reference = alone.Run(program, {"run"});
    ASSERT_TRUE(reference.exited && reference.status == 0) << reference.err;
    box.Write("run", RunFile({first, second}));
    box.Write("long.pat", pattern);
    box.Write("w2.wts", weights);

    // Standard input stays an open pipe with nothing in it, as under a script that never types.
    Launch launch = Start(program, {"run"});
    launch.dir = box.dir();
    launch.input = "";
    launch.holdInputOpen = true;
    Process process(launch);
    ASSERT_TRUE(process.ReadUntil("Iteration     0/32767", seconds(60))) << process.console();
    process.Signal(signal);
    const Result ending = process.Wait(seconds(30));
    EXPECT_FALSE(ending.exited) << "exit status " << ending.status;
    EXPECT_EQ(ending.signal, signal);
    for (const char* output : {"r1.res", "r1.err", "r1.out"}) EXPECT_TRUE(SameContent(box.Read(output), alone.Read(output))) << output;
    EXPECT_TRUE(SameContent(box.Read("w2.wts"), weights));
    EXPECT_FALSE(box.Read("r2.res"));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         ::testing::Combine(::testing::Values(kTrainerA, kTrainerB),
                                            ::testing::Values(SIGINT, SIGTERM, SIGHUP)),
                         [](const auto& info) {
                             const int s = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    (s == SIGINT ? "SIGINT" : s == SIGTERM ? "SIGTERM" : "SIGHUP");
                         });

}  // namespace
}  // namespace bp::faults
