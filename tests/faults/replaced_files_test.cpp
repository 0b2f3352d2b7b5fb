// Outputs that fail or are cut short while they are written: a full disk, a file-size limit, a
// signal in the middle of the write. The weights and results files are replaced whole or not at
// all, so the file a run would replace keeps its old bytes and no temporary file stays; the error
// log grows in place and holds whole lines up to the last one written. An output named as the
// run file itself is refused before its run touches any file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "formats/fatal.h"
#include "support/faults.h"
#include "support/support.h"

namespace bp::faults {
namespace {

using namespace bp::support;
using namespace std::chrono_literals;

std::string Values(int count, double scale) {
    std::string text;
    for (int i = 0; i < count; ++i) text += Format("%g ", scale * std::sin(i * 1.7));
    return text;
}

std::string Patterns(int count) {
    std::string text;
    for (int P = 0; P < count; ++P) text += Format("%f %d\n", 0.5 + 0.4 * std::sin(P / 7.0), P);
    return text;
}

// ---- a failed write leaves the old file as it was ----

enum class Output { kWeights, kResults };
enum class Limit { kFullDisk, kFileSize };

struct FailedWriteCase {
    const char* name;
    Output output;
    Limit limit;
};

void PrintTo(const FailedWriteCase& c, std::ostream* os) { *os << c.name; }

const FailedWriteCase kFailedWrites[] = {
    // The weights named as the run's input and output, on a disk with room for one copy only.
    {"WeightsOnFullDisk", Output::kWeights, Limit::kFullDisk},
    {"WeightsBeyondFileSizeLimit", Output::kWeights, Limit::kFileSize},
    {"ResultsOnFullDisk", Output::kResults, Limit::kFullDisk},
    {"ResultsBeyondFileSizeLimit", Output::kResults, Limit::kFileSize},
};

class FailedWriteTest : public ::testing::TestWithParam<std::tuple<Program, FailedWriteCase>> {};

TEST_P(FailedWriteTest, KeepsTheOldFileAndLeavesNoTemporaryFile) {
    const Program& program = std::get<0>(GetParam());
    const FailedWriteCase& c = std::get<1>(GetParam());
    Sandbox box;
    const SmallDisk disk(box, "disk", c.output == Output::kWeights ? "64k" : "16k");
    if (c.limit == Limit::kFullDisk && !disk.whyNot().empty()) GTEST_SKIP() << disk.whyNot();
    const std::string folder = c.limit == Limit::kFullDisk ? "disk/" : "";

    // 40 inputs, 100 hidden units: 4,141 weights, about 43 KB, and as much again when rewritten.
    // 500 patterns: about 15 KB of results.
    Record r = c.output == Output::kWeights ? Record{.counts = "5 2 40 100 1"} : Record{.counts = "500 2 1 2 1"};
    const std::string oldWeights = Values(4141, 0.05), oldResults = Repeat("old results\n", 300);
    if (c.output == Output::kWeights) {
        r.wts = r.out = folder + "w.wts";
        box.Write(r.wts, oldWeights);
        box.Write("p.pat", kSmall.pattern.content);
    } else {
        r.res = folder + "r.res";
        box.Write(r.res, oldResults);
        box.Write("w.wts", kSmall.weights.content);
        box.Write("p.pat", Patterns(500));
    }
    box.Write("run", RunFile({r}));
    const std::string& target = c.output == Output::kWeights ? r.out : r.res;

    Launch launch = Start(program, {"run"});
    if (c.limit == Limit::kFileSize) launch.maxFileSize = c.output == Output::kWeights ? 40960 : 8192;
    const Result result = box.Run(launch);

    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(Format(" %s:  Can't write file %s \n", program.name, target.c_str())), std::string::npos)
        << result.err;
    EXPECT_TRUE(SameContent(box.Read(target), c.output == Output::kWeights ? oldWeights : oldResults));
    EXPECT_EQ(Hidden(box, folder.empty() ? "" : "disk"), std::vector<std::string>{});
    // The outputs before the failing one are written whole.
    EXPECT_TRUE(box.Read("r.err").has_value());
    if (c.output == Output::kResults) {
        EXPECT_TRUE(box.Read("r.out").has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, FailedWriteTest,
                         ::testing::Combine(::testing::Values(kTrainerA, kTrainerB), ::testing::ValuesIn(kFailedWrites)),
                         ProgramAndCaseName());

// A replaced file keeps what the old one had besides its bytes: its mode, and its place behind a
// symbolic link, which stays a link.
TEST(ReplacedFileTest, KeepsModeAndFollowsLinks) {
    Sandbox box;
    box.Add({kSmall.pattern, {"weights/w.wts", kSmall.weights.content}, Link("w.wts", "weights/w.wts")});
    chmod(box.Path("weights/w.wts").c_str(), 0640);
    box.Write("run", RunFile({Record{.out = "w.wts"}}));
    const Result result = box.Run(kTrainerA, {"run"});
    ASSERT_TRUE(result.exited && result.status == 0) << result.err;
    struct stat link {}, file {};
    ASSERT_EQ(lstat(box.Path("w.wts").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    ASSERT_EQ(stat(box.Path("weights/w.wts").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0640u);
    EXPECT_NE(box.Read("weights/w.wts"), kSmall.weights.content);  // the learnt weights
    EXPECT_EQ(Hidden(box, "weights"), std::vector<std::string>{});
}

// ---- files the system protects ----

// A file that the runner may not write, or that belongs to another user, is written in place as
// it always was: a rename would replace a write-protected file, be refused in a sticky folder such
// as /tmp, or take the file from its owner. Under root the run is made as nobody.
struct ProtectedCase {
    const char* name;
    const char* output;  // the run's weights output or results, existing with "old\n"
    mode_t folderMode, fileMode;
    bool othersFile;  // owned by root while nobody runs: needs root
    int status;
    bool written;  // the learnt content took the old one's place
};

void PrintTo(const ProtectedCase& c, std::ostream* os) { *os << c.name; }

const ProtectedCase kProtectedCases[] = {
    {"WriteProtectedWeights", "o/w.out", 0755, 0444, false, 1, false},
    {"WriteProtectedResults", "o/r.res", 0755, 0444, false, 0, false},
    {"OthersWeightsInStickyFolder", "o/w.out", 01777, 0666, true, 0, true},
    {"OthersResultsInWritableFolder", "o/r.res", 0777, 0666, true, 0, true},
};

// Why nobody cannot run the trainer from where it was built, or empty.
std::string WhyNobodyCannotRun(const std::string& program) {
    if (access("/usr/bin/setpriv", X_OK) != 0) return "running as nobody needs setpriv (util-linux)";
    for (std::string path = program; !path.empty(); path.resize(path.rfind('/'))) {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return path + " is closed to nobody";
        if (path.rfind('/') == 0 || path.rfind('/') == std::string::npos) break;
    }
    return "";
}

class ProtectedOutputTest : public ::testing::TestWithParam<ProtectedCase> {};

TEST_P(ProtectedOutputTest, IsWrittenInPlaceAsBefore) {
    const ProtectedCase& c = GetParam();
    const bool root = geteuid() == 0;
    if (c.othersFile && !root) GTEST_SKIP() << "a file of another user needs root to make";
    if (root && !WhyNobodyCannotRun(kTrainerA.path).empty()) GTEST_SKIP() << WhyNobodyCannotRun(kTrainerA.path);
    Sandbox box;
    box.Add({kSmall.pattern, kSmall.weights, {c.output, "old\n"}});
    const std::string out = c.output;
    box.Write("run", RunFile({Record{.res = out == "o/r.res" ? out : "r.res", .out = out == "o/w.out" ? out : "r.out"}}));
    Launch launch = Start(kTrainerA, {"run"});
    if (root) {
        const uid_t nobody = 65534;
        std::vector<std::string> ours = {"", "run", "p.pat", "w.wts"};
        if (!c.othersFile) ours.insert(ours.end(), {"o", out});
        for (const std::string& name : ours) {
            ASSERT_EQ(chown(box.Path(name).c_str(), nobody, nobody), 0) << name;
        }
        launch.args.insert(launch.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", launch.path});
        launch.path = "/usr/bin/setpriv";
    }
    ASSERT_EQ(chmod(box.Path(out).c_str(), c.fileMode), 0);
    ASSERT_EQ(chmod(box.Path("o").c_str(), c.folderMode), 0);
    struct stat before {};
    ASSERT_EQ(stat(box.Path(out).c_str(), &before), 0);

    const Result result = box.Run(launch);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.status, c.status) << result.err;
    const std::optional<std::string> now = box.Read(out);
    ASSERT_TRUE(now.has_value());
    if (c.written) {
        EXPECT_NE(*now, "old\n");
    } else {
        EXPECT_EQ(*now, "old\n");
        EXPECT_NE(result.err.find("Can't write file " + out), std::string::npos) << result.err;
    }
    struct stat after {};
    ASSERT_EQ(stat(box.Path(out).c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(Hidden(box, "o"), std::vector<std::string>{});
    chmod(box.Path("o").c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ProtectedOutputTest, ::testing::ValuesIn(kProtectedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a signal while a file is replaced ----

struct SignalCase {
    const char* name;
    Output output;
    int signal;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

const SignalCase kSignalCases[] = {
    {"WeightsTerm", Output::kWeights, SIGTERM},
    {"WeightsInterrupt", Output::kWeights, SIGINT},
    {"WeightsHangUp", Output::kWeights, SIGHUP},
    {"ResultsTerm", Output::kResults, SIGTERM},
};

class SignalWhileReplacingTest : public ::testing::TestWithParam<SignalCase> {};

// The program is stopped the moment its temporary file appears, so the signal lands in the
// middle of the write: the old file stays whole and the temporary file goes with the program. On a
// loaded machine the stop can come only after the write has ended (the temporary file is gone by
// then); such a try shows nothing and is made again.
TEST_P(SignalWhileReplacingTest, LeavesTheOldFileWholeAndNoTemporaryFile) {
    const SignalCase& c = GetParam();
    // Megabytes to write, in no epoch: a million weights (1000 inputs, 1000 hidden units), or the
    // results of 16,000 outputs for 99 patterns.
    Record r = c.output == Output::kWeights ? Record{.out = "big.wts", .counts = "3 0 1000 1000 1"}
                                            : Record{.res = "big.res", .counts = "100 0 1 1 16000"};
    const std::string target = c.output == Output::kWeights ? r.out : r.res;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        Sandbox box;
        box.Add({{"p.pat", "1 0\n"}, {"w.wts", ""}, {target, "the old file\n"}, {"run", RunFile({r})}});

        CreationWatch watch(box.dir());
        Launch launch = Start(kTrainerA, {"run"});
        launch.dir = box.dir();
        Process process(launch);
        const std::optional<std::string> temporary = watch.Wait("." + target + ".", 60s);
        ASSERT_TRUE(temporary) << "no temporary file beside " << target;
        process.Signal(SIGSTOP);
        usleep(20000);  // let the stop take hold
        if (!box.Read(*temporary).has_value()) {
            process.Signal(SIGCONT);
            process.Wait(30s);
            continue;
        }

        EXPECT_EQ(box.Read(target), "the old file\n");
        process.Signal(c.signal);
        process.Signal(SIGCONT);
        const Result result = process.Wait(30s);
        EXPECT_FALSE(result.exited) << "exit status " << result.status;
        EXPECT_EQ(result.signal, c.signal);
        EXPECT_EQ(box.Read(target), "the old file\n");
        EXPECT_EQ(Hidden(box), std::vector<std::string>{});
        return;
    }
    FAIL() << "in five tries the stop never came before the write had ended";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileReplacingTest, ::testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A pipe has no content to keep: the weights go into it directly, and a signal while the pipe's
// reader holds back ends the program with no file left behind.
TEST(SignalWhileReplacingTest, WeightsIntoAPipeTheReaderHolds) {
    Sandbox box;
    box.Add({{"p.pat", "1 0\n"}, {"w.wts", ""}, {"run", RunFile({Record{.out = "fifo", .counts = "3 0 1000 1000 1"}})}});
    ASSERT_EQ(mkfifo(box.Path("fifo").c_str(), 0600), 0);
    const int reader = open(box.Path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Launch launch = Start(kTrainerA, {"run"});
    launch.dir = box.dir();
    Process process(launch);

    // Take a little of the weights, then hold the pipe full.
    std::size_t taken = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    char buffer[4096];
    while (taken < 100000 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{reader, POLLIN, 0};
        poll(&p, 1, 20);
        const ssize_t n = read(reader, buffer, sizeof buffer);
        if (n > 0) taken += static_cast<std::size_t>(n);
    }
    ASSERT_GE(taken, 100000u) << process.console();
    process.Signal(SIGTERM);
    const Result result = process.Wait(30s);
    close(reader);
    EXPECT_FALSE(result.exited) << "exit status " << result.status;
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(Hidden(box), std::vector<std::string>{});
    EXPECT_FALSE(box.Read("r.res")) << "the run was cut short before its results";
}

// ---- the error log as it grows ----

// Every report line goes to the file as it is made: while the run trains the log already holds
// its lines, and a run that is killed leaves whole lines up to its last report.
TEST(LogWhileTrainingTest, HoldsWholeLinesUpToTheLastReport) {
    for (const Program& program : {kTrainerA, kTrainerB}) {
        Sandbox box;
        box.Add({{"p.pat", Patterns(500)}, {"w.wts", Values(40 * 2 + 41, 0.05)},
                 {"run", RunFile({Record{.counts = "500 32767 1 40 1"}})}});
        Launch launch = Start(program, {"-e1", "run"});
        launch.dir = box.dir();
        Process process(launch);
        ASSERT_TRUE(process.ReadUntil("Iteration   200/", 60s)) << program.name;
        const std::optional<std::string> during = box.Read("r.err");
        process.Signal(SIGINT);
        const Result result = process.Wait(30s);
        EXPECT_EQ(result.signal, SIGINT) << program.name;

        ASSERT_TRUE(during) << program.name;
        const std::optional<std::string> log = box.Read("r.err");
        ASSERT_TRUE(log);
        for (const std::string* text : {&*during, &*log}) {
            const std::size_t lines = text->find("epoch:\t\t\t\tSSE");
            ASSERT_NE(lines, std::string::npos) << program.name << ": the header is there";
            ASSERT_EQ(text->back(), '\n') << program.name << ": the last line is whole";
            // The report lines of epochs 0, 1, 2 ... in order, each one whole.
            std::size_t at = text->find('\n', text->find('\n', lines) + 1) + 1;
            int Q = 0;
            for (; at < text->size(); ++Q) {
                const std::size_t end = text->find('\n', at);
                const std::string start = Format("Iteration %5d : ", Q);
                ASSERT_EQ(text->compare(at, start.size(), start), 0) << program.name << " line " << Q;
                at = end + 1;
            }
            EXPECT_GE(Q, 200) << program.name;
        }
        EXPECT_GE(log->size(), during->size());
    }
}

// ---- an output named as the run file ----

enum class Field { kErrorLog, kWeightsOut, kResults };

struct RunFileAsOutputCase {
    const char* name;
    Field field;
    const char* as;         // how the output names the run file
    const char* linkForm;   // "symlink" or "hardlink" makes that name a link to the run file
};

void PrintTo(const RunFileAsOutputCase& c, std::ostream* os) { *os << c.name; }

const RunFileAsOutputCase kRunFileCases[] = {
    {"ErrorLog", Field::kErrorLog, "run", nullptr},
    {"WeightsOut", Field::kWeightsOut, "run", nullptr},
    {"Results", Field::kResults, "run", nullptr},
    {"ErrorLogByAnotherPath", Field::kErrorLog, "./sub/../run", nullptr},
    {"WeightsOutBySymlink", Field::kWeightsOut, "link", "symlink"},
    {"ResultsByHardLink", Field::kResults, "hard", "hardlink"},
};

class RunFileAsOutputTest : public ::testing::TestWithParam<std::tuple<Program, RunFileAsOutputCase>> {};

// The second of two runs names the run file as an output: the first run is complete, the second
// touches no file, and the run file is as it was.
TEST_P(RunFileAsOutputTest, IsRefusedBeforeTheRunTouchesAFile) {
    const Program& program = std::get<0>(GetParam());
    const RunFileAsOutputCase& c = std::get<1>(GetParam());
    Sandbox box;
    box.Add({kSmall.pattern, kSmall.weights, Dir("sub")});
    Record second = Record::Named(2);
    std::string* const fields[] = {&second.err, &second.out, &second.res};
    *fields[static_cast<int>(c.field)] = c.as;
    const std::string runText = RunFile({Record::Named(1), second});
    box.Write("run", runText);
    if (c.linkForm != nullptr && std::string(c.linkForm) == "symlink") box.Link(c.as, "run");
    if (c.linkForm != nullptr && std::string(c.linkForm) == "hardlink") link(box.Path("run").c_str(), box.Path(c.as).c_str());

    const Result result = box.Run(program, {"run"});

    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    const std::string message = Format(" %s: Output file %s is the run file \n", program.name, c.as);
    ASSERT_GE(result.err.size(), message.size()) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - message.size()), message);
    EXPECT_EQ(Count(result.err, "Training...") + Count(result.err, "Testing"), 1u) << "the second run shows no banner";
    EXPECT_EQ(box.Read("run"), runText);
    for (const char* name : {"r1.res", "r1.err", "r1.out"}) EXPECT_TRUE(box.Read(name).has_value()) << name;
    for (const char* name : {"r2.res", "r2.err", "r2.out"}) EXPECT_FALSE(box.Read(name).has_value()) << name;
    EXPECT_EQ(Hidden(box), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Outputs, RunFileAsOutputTest,
                         ::testing::Combine(::testing::Values(kTrainerA, kTrainerB), ::testing::ValuesIn(kRunFileCases)),
                         ProgramAndCaseName());

// ---- results with nowhere to go ----

// Results that find no file go to the console; when that fails too they are lost, and the run
// fails: status 1, and no further run.
TEST(ResultsFallbackTest, LostWithTheConsoleIsAFailure) {
    Sandbox box;
    box.Add({kSmall.pattern, kSmall.weights, {"x.txt", "x\n"}});
    Record first = Record::Named(1);
    first.res = "x.txt/out";
    box.Write("run", RunFile({first, Record::Named(2)}));
    const Result result =
        box.Run({.path = "/bin/sh", .args = {"-c", "exec \"$0\" run 2>/dev/full", kTrainerA.path}, .dir = box.dir()});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(box.Read("r1.out").has_value());
    EXPECT_FALSE(box.Read("r2.err").has_value()) << "no further run";
}

}  // namespace
}  // namespace bp::faults
