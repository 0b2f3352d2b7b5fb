// The programs under the limits a shell or a shared machine sets: a file-size limit, an
// address-space limit, and inputs far larger than anything they should hold. None of them is
// killed or aborts: each failure is a message and status 1.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "formats/fatal.h"
#include "support/support.h"

namespace bp::faults {
namespace {

using namespace bp::support;

// ---- a file-size limit ----

// SIGXFSZ would end a program silently when a file outgrows `ulimit -f`; each one ignores it, so
// the write fails as on a full disk and takes that way out.
struct FileSizeCase {
    const char* name;
    Program program;
    std::vector<std::string> args;
    std::vector<Entry> files;
    unsigned long limit;  // bytes
    const char* message;  // after the program's name
};

void PrintTo(const FileSizeCase& c, std::ostream* os) { *os << c.name; }

const Record kLongLog{.counts = "5 300 1 2 1"};  // -e1: some 300 report lines, 20 KB of log

const FileSizeCase kFileSizeCases[] = {
    // The log outgrows the limit; the weights and results are still written, then status 1.
    {"TrainerA", kTrainerA, {"-e1", "run"}, {kSmall.pattern, kSmall.weights, {"run", RunFile({kLongLog})}}, 8192,
     ":  Can't write file r.err \n"},
    {"TrainerB", kTrainerB, {"-e1", "run"}, {kSmall.pattern, kSmall.weights, {"run", RunFile({kLongLog})}}, 8192,
     ":  Can't write file r.err \n"},
    {"Rampgen", kRampgen, {}, {}, 100, ": Can't write file exp.pat \n"},
    {"Weightgen", kWeightgen, {"300", "300", "1", "-s", "1"}, {}, 8192, ": can't write the weights: File too large\n"},
};

class FileSizeLimitTest : public ::testing::TestWithParam<FileSizeCase> {};

TEST_P(FileSizeLimitTest, IsAFailedWriteNotASignal) {
    const FileSizeCase& c = GetParam();
    Sandbox box;
    box.Add(c.files);
    Launch launch = Start(c.program, c.args);
    launch.maxFileSize = c.limit;
    launch.stdoutPath = box.Path("stdout");
    const Result limited = box.Run(launch);
    EXPECT_TRUE(limited.exited) << "ended by signal " << limited.signal;
    EXPECT_EQ(limited.status, 1);
    EXPECT_NE(limited.err.find(std::string(c.program.name) + c.message), std::string::npos) << limited.err;

    if (std::string(c.program.name).rfind("bptrain", 0) == 0) {
        // Everything but the log is as without the limit, and the log is its first 8 KB.
        Sandbox free;
        free.Add(c.files);
        ASSERT_EQ(free.Run(c.program, c.args).status, 0);
        for (const char* name : {"r.out", "r.res"}) EXPECT_TRUE(SameContent(box.Read(name), free.Read(name))) << name;
        EXPECT_TRUE(SameContent(box.Read("r.err"), free.Read("r.err").value_or("").substr(0, c.limit)));
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, FileSizeLimitTest, ::testing::ValuesIn(kFileSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- memory ----

// Words of many megabytes under an address-space limit far below them: a number is read in
// bounded memory and keeps its value, a name longer than any path the system opens is refused
// with its beginning shown. The trainer's own needs fit in the limit.
constexpr unsigned long kAddressSpace = 50000ul * 1024;

std::string TwentyMegabytes(char c) { return std::string(20 << 20, c); }

struct MemoryCase {
    const char* name;
    std::vector<Entry> (*files)();  // made when the test runs: the words are large
    int status;
    std::string message;  // the end of the console, after the program's name; empty: as the run in short
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

const MemoryCase kMemoryCases[] = {
    {"NumberInRunFile",
     [] {
         const Record r{.counts = "5 " + TwentyMegabytes('0') + "3 1 2 1"};
         return std::vector<Entry>{kSmall.pattern, kSmall.weights, {"run", RunFile({r})}};
     },
     0, ""},
    {"NumberInPatternFile",
     [] {
         const Entry pattern{"p.pat", "1 0\n0.5" + TwentyMegabytes('0') + " 1\n0.8 2\n0.2 3\n0.6 4\n"};
         return std::vector<Entry>{pattern, kSmall.weights, {"run", RunFile({Record{}})}};
     },
     0, ""},
    {"NumberInWeightsFile",
     [] {
         const Entry weights{"w.wts", "0.1 -0.2 " + TwentyMegabytes('0') + "0.3 0.4 -0.5 0.6 0.2"};
         return std::vector<Entry>{kSmall.pattern, weights, {"run", RunFile({Record{}})}};
     },
     0, ""},
    {"NameLongerThanAnyPath",
     [] {
         return std::vector<Entry>{kSmall.pattern, kSmall.weights, {"run", RunFile({Record{.pat = TwentyMegabytes('n')}})}};
     },
     1, ": Can't Open fi1e " + std::string(4096, 'n') + "... \n"},
    // Arrays within the block rule that the memory cannot hold: the storage message.
    {"ArraysBeyondTheMemory",
     [] {
         return std::vector<Entry>{kSmall.pattern, kSmall.weights, {"run", RunFile({Record{.counts = "16000 3 1 16000 1"}})}};
     },
     1, "Sorrt Not enough memory for nodes !\n"},
};

class MemoryLimitTest : public ::testing::TestWithParam<std::tuple<Program, MemoryCase>> {};

TEST_P(MemoryLimitTest, NeverAborts) {
    if (BP_PROGRAMS_SANITIZED) GTEST_SKIP() << "a sanitized program reserves more address space than the limit";
    const Program& program = std::get<0>(GetParam());
    const MemoryCase& c = std::get<1>(GetParam());
    Sandbox box;
    box.Add(c.files());
    Launch launch = Start(program, {"run"});
    launch.maxAddressSpace = kAddressSpace;
    const Result result = box.Run(launch);
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    EXPECT_EQ(result.status, c.status) << result.err.substr(0, 300);
    if (!c.message.empty()) {
        ASSERT_GE(result.err.size(), c.message.size());
        EXPECT_EQ(result.err.substr(result.err.size() - c.message.size()), c.message);
        return;
    }
    // The same run with every word short.
    Sandbox plain;
    plain.Add({kSmall.pattern, kSmall.weights, {"run", RunFile({Record{}})}});
    ASSERT_EQ(plain.Run(program, {"run"}).status, 0);
    for (const char* name : {"r.err", "r.out", "r.res"}) EXPECT_TRUE(SameContent(box.Read(name), plain.Read(name))) << name;
}

INSTANTIATE_TEST_SUITE_P(Words, MemoryLimitTest,
                         ::testing::Combine(::testing::Values(kTrainerA, kTrainerB), ::testing::ValuesIn(kMemoryCases)),
                         ProgramAndCaseName());

// ---- the plotter's inputs and output ----

class PlotFaultTest : public SandboxTest {
protected:
    void SetUp() override {
        if (!FindOnPath("gnuplot")) GTEST_SKIP() << "gnuplot is not installed";
        Add({kSixtyEpochs.pattern, kSixtyEpochs.weights, {"r.run", RunFile({kSixtyEpochs.record})}});
        ASSERT_EQ(Run(kTrainerA, {"r.run"}).status, 0);
    }
    Result Plot(std::vector<std::string> args) const { return Run(kBpplot, std::move(args)); }
};

TEST_F(PlotFaultTest, AFailedPictureIsReportedAndTheOldOneKept) {
    const Result full = Plot({"-o", "/dev/full", "err.log"});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("can't write /dev/full"), std::string::npos) << full.err;

    MakeDir("disk");
    if (geteuid() != 0 || mount("tmpfs", Path("disk").c_str(), "tmpfs", 0, "size=8k") != 0)
        GTEST_SKIP() << "a small file system needs root: " << std::strerror(errno);
    Write("disk/curve.png", "the old picture");
    const Result small = Plot({"-o", "disk/curve.png", "err.log", "res.txt", "n3.pat"});
    EXPECT_EQ(small.status, 1);
    EXPECT_NE(small.err.find("can't write disk/curve.png"), std::string::npos) << small.err;
    EXPECT_EQ(Read("disk/curve.png"), "the old picture");
    const auto files = List().files;
    umount2(Path("disk").c_str(), MNT_DETACH);
    for (const auto& [name, bytes] : files) EXPECT_EQ(name.find("disk/."), std::string::npos) << name;
}

TEST_F(PlotFaultTest, AnInputIsNeverThePicture) {
    const std::string log = Read("err.log").value();
    for (const char* input : {"err.log", "n3.pat"}) {
        const Result result = Plot({"-o", input, "err.log", "res.txt", "n3.pat"});
        EXPECT_EQ(result.status, 1) << input;
        EXPECT_NE(result.err.find("which it is drawn from"), std::string::npos) << result.err;
    }
    EXPECT_EQ(Read("err.log"), log);
    EXPECT_EQ(Read("n3.pat"), kSixtyEpochs.pattern.content);
}

TEST_F(PlotFaultTest, AnEndlessOrHugeInputIsRefused) {
    if (BP_PROGRAMS_SANITIZED) GTEST_SKIP() << "a sanitized program reserves more address space than the limit";
    for (const char* input : {"/dev/zero", "huge.err"}) {
        if (std::string(input) == "huge.err") Write(input, "Learning all parameters:\n" + std::string(65 << 20, ' '));
        Launch launch = Start(kBpplot, {input});
        // Well below what reading /dev/zero whole would take; a sanitized program needs far more.
        if (!BP_PROGRAMS_SANITIZED) launch.maxAddressSpace = 1ul << 30;
        const Result result = Run(launch);
        EXPECT_TRUE(result.exited) << input << ": ended by signal " << result.signal;
        EXPECT_EQ(result.status, 1) << input;
        EXPECT_NE(result.err.find(std::string(input) + " is larger than 64 MiB"), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace bp::faults
