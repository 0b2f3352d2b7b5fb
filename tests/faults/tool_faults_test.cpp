// The tools and bpbatch under the faults the trainers' outputs are tried with: a full disk, a
// file-size limit, a SIGKILL in the middle of the write. Every file a program replaces is its old
// bytes or its new ones, whole; a failure ends with status 1 and the system's reason; the temporary
// file a kill leaves is removed by the next writer of that target. Beside them: results written to
// a full standard output, a work folder that another bpbatch holds, and a console log that cannot
// be written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "formats/fatal.h"
#include "formats/output_stream.h"
#include "support/faults.h"
#include "support/support.h"
#include "tools/cli.h"
#include "tools/import_column.h"

namespace bp::faults {
namespace {

using namespace bp::support;
using namespace std::chrono_literals;
using namespace std::string_literals;

constinit const Program kBpbatch{"bpbatch", BP_PROGRAM_BPBATCH};

std::string Samples(int count) {
    std::string text = "level\n";
    for (int i = 0; i < count; ++i) text += Format("%d.%02d\n", i % 97, i % 89);
    return text;
}

const Entry kWave{"wave.pat", "1 0\n0.5 1\n0.75 2\n0.93 3\n1 4\n0.93 5\n"};
const Entry kOneRun{"one.run", "1 0.0001\na.res a.err wave.pat zero.wts a.wts 6 40 1 2 1 0.3 0.5\n"};
const Entry kLog{"run.err", [] {
                     std::string log = "Learning all parameters:\n  epochs: 400\n\nepoch:\t\t\t\tSSE\t\t\tMSE\t\t\tSSE/o-units\n\n";
                     for (int Q = 0; Q <= 400; Q += 10)
                         log += Format("Iteration %5d : \t%.8f\t%.8f\t%.8f\n", Q, 1.0 / (Q + 1), 0.5 / (Q + 1), 1.0 / (Q + 1));
                     return log;
                 }()};

// A program and the files under disk/ that it replaces; each exists beforehand with old bytes.
struct Writer {
    const char* name;
    Program program;
    std::vector<std::string> args;
    std::vector<Entry> inputs;
    std::vector<std::string> outputs;  // below disk/; the first is the one watched for the kill
    std::string dir = "";              // where it runs, below the sandbox
    bool needsGnuplot = false;
    unsigned long fileLimit = 4096;    // below what it writes
    std::string limitReason = std::strerror(EFBIG);
    std::string fullReason = std::strerror(ENOSPC);
    bool timed = false;  // its output holds seconds: the same lines, not the same bytes, as alone
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

const Writer kWriters[] = {
    {"bpimport", kBpimport, {"-a", "-c", "level", "-o", "disk/s.pat", "s.csv"}, {{"s.csv", Samples(3000)}},
     {"s.pat", "s.pat.map"}},
    // gnuplot draws into a temporary file that the limit stops too: its picture is cut short.
    {"bpplot", kBpplot, {"-o", "disk/pic.png", "run.err"}, {kLog}, {"pic.png"}, "", true, 4096,
     "gnuplot's picture is cut short"},
    {"bpbatch", kBpbatch, {"-a", "--work", "w", "--summary", "disk/summary.csv", "one.run"}, {kWave, {"zero.wts", ""}, kOneRun},
     {"summary.csv"}, "", false, 100, std::strerror(EFBIG), std::strerror(ENOSPC), true},
    // The trainers' own message, letter for letter, which names no reason.
    {"rampgen", kRampgen, {}, {}, {"exp.pat"}, "disk", false, 100, "Can't write file exp.pat", "Can't write file exp.pat"},
};

enum class Fault { kFullDisk, kFileSizeLimit, kKilledAtWrite };

void PrintTo(Fault f, std::ostream* os) {
    *os << (f == Fault::kFullDisk ? "FullDisk" : f == Fault::kFileSizeLimit ? "FileSizeLimit" : "KilledAtWrite");
}

std::string Old(const std::string& name) { return "the old " + name + "\n"; }

Launch LaunchOf(const Sandbox& box, const Writer& w) {
    Launch launch = Start(w.program, w.args);
    launch.dir = w.dir.empty() ? box.dir() : box.Path(w.dir);
    launch.env = {{"BPTRAIN_SEED", "3"}};
    return launch;
}

void Prepare(const Sandbox& box, const Writer& w) {
    box.Add(w.inputs);
    for (const std::string& name : w.outputs) box.Write("disk/" + name, Old(name));
}

// What the outputs hold when nothing goes wrong.
const std::map<std::string, std::string>& NewOutputs(const Writer& w) {
    static std::map<std::string, std::map<std::string, std::string>> cache;
    auto [it, fresh] = cache.try_emplace(w.name);
    if (!fresh) return it->second;
    Sandbox box;
    box.MakeDir("disk");
    Prepare(box, w);
    const Result result = Run(LaunchOf(box, w));
    EXPECT_TRUE(result.exited && result.status == 0) << result.err;
    for (const std::string& name : w.outputs) it->second[name] = box.Read("disk/" + name).value_or("(missing)");
    return it->second;
}

// Fills what is left of a small disk, so that the next byte written to it fails.
void FillDisk(const Sandbox& box) {
    const int fd = open(box.Path("disk/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
}

// The bytes of a run alone; a file that holds seconds, the same lines.
bool IsNew(const Writer& w, const std::string& name, const std::string& now,
           const std::map<std::string, std::string>& fresh) {
    const std::string& expected = fresh.at(name);
    if (!w.timed) return now == expected;
    return Count(now, "\n") == Count(expected, "\n") && now.substr(0, now.find('\n')) == expected.substr(0, expected.find('\n'));
}

class ToolFaultTest : public ::testing::TestWithParam<std::tuple<Writer, Fault>> {};

TEST_P(ToolFaultTest, KeepsOldOrNewFilesWholeAndSaysWhy) {
    const Writer& w = std::get<0>(GetParam());
    const Fault fault = std::get<1>(GetParam());
    if (w.needsGnuplot) {
        if (const auto why = Missing("gnuplot", "gnuplot-nox")) GTEST_SKIP() << *why;
    }
    const std::map<std::string, std::string>& fresh = NewOutputs(w);
    for (int attempt = 1; attempt <= 20; ++attempt) {
        Sandbox box;
        std::optional<SmallDisk> disk;
        if (fault == Fault::kFullDisk) {
            disk.emplace(box, "disk", "256k");
            if (!disk->whyNot().empty()) GTEST_SKIP() << disk->whyNot();
        } else {
            box.MakeDir("disk");
        }
        Prepare(box, w);
        if (fault == Fault::kFullDisk) FillDisk(box);
        const auto outputsAreOld = [&] {
            for (const std::string& name : w.outputs) EXPECT_EQ(box.Read("disk/" + name), Old(name)) << name;
        };

        Launch launch = LaunchOf(box, w);
        if (fault != Fault::kKilledAtWrite) {
            if (fault == Fault::kFileSizeLimit) launch.maxFileSize = w.fileLimit;
            const Result result = support::Run(launch);
            EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
            EXPECT_EQ(result.status, 1);
            const std::string& reason = fault == Fault::kFullDisk ? w.fullReason : w.limitReason;
            EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
            outputsAreOld();
            EXPECT_EQ(Hidden(box, "disk"), std::vector<std::string>{});
            return;
        }

        // Stopped the moment its first temporary file appears, then killed: nothing can clean up.
        CreationWatch watch(box.Path("disk"));
        Process process(launch);
        const std::optional<std::string> temporary = watch.Wait("." + w.outputs[0] + ".", 60s);
        ASSERT_TRUE(temporary) << "no temporary file beside " << w.outputs[0];
        process.Signal(SIGSTOP);
        usleep(20000);
        if (!box.Read("disk/" + *temporary).has_value()) {  // the write ended before the stop
            process.Signal(SIGCONT);
            process.Wait(30s);
            continue;
        }
        process.Signal(SIGKILL);
        const Result killed = process.Wait(30s);
        EXPECT_EQ(killed.signal, SIGKILL);
        // Old, or (when the stop came late, after a rename) new, but whole either way.
        for (const std::string& name : w.outputs) {
            const std::string now = box.Read("disk/" + name).value_or("(missing)");
            EXPECT_TRUE(now == Old(name) || IsNew(w, name, now, fresh)) << name << ":\n" << now;
        }
        EXPECT_NE(Hidden(box, "disk"), std::vector<std::string>{}) << "a kill leaves its temporary file";

        // The next run replaces the files and removes what the killed one left.
        const Result again = support::Run(LaunchOf(box, w));
        EXPECT_TRUE(again.exited && again.status == 0) << again.err;
        for (const std::string& name : w.outputs) {
            const std::string now = box.Read("disk/" + name).value_or("(missing)");
            EXPECT_TRUE(IsNew(w, name, now, fresh)) << name << ":\n" << now;
        }
        EXPECT_EQ(Hidden(box, "disk"), std::vector<std::string>{});
        return;
    }
    // A small file's write can end between the temporary's creation and the stop every time on a
    // loaded machine; that says nothing of the program, and the other faults still ran.
    GTEST_SKIP() << "in twenty tries the stop never came before the write had ended";
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolFaultTest,
                         ::testing::Combine(::testing::ValuesIn(kWriters),
                                            ::testing::Values(Fault::kFullDisk, Fault::kFileSizeLimit,
                                                              Fault::kKilledAtWrite)),
                         [](const auto& info) {
                             std::ostringstream name;
                             PrintTo(std::get<1>(info.param), &name);
                             return std::string(std::get<0>(info.param).name) + "_" + name.str();
                         });

// ---- a write made to fail under bpimport's writer ----

// Fails the n-th call of one kind, as a device that fails would.
class FailingCall final : public OutputHook {
public:
    FailingCall(OutputCall call, int n) : call_(call), n_(n) {}
    bool Fails(OutputCall call, int, std::string_view) override { return call == call_ && ++seen_ == n_; }
    bool failed() const { return seen_ >= n_; }

private:
    OutputCall call_;
    int n_, seen_ = 0;
};

// Whichever call fails, of either file, the pattern file and its map are both old, or both new.
TEST(ImportWriterTest, AFailedCallLeavesBothOldFiles) {
    const std::string patterns = Repeat("0.5 1\n", 30000), mapLine = "2 3  (original units = 2 * value + 3)\n";
    for (const OutputCall call : {OutputCall::kWrite, OutputCall::kFlush, OutputCall::kClose}) {
        for (int n = 1;; ++n) {
            Sandbox box;
            box.Write("s.pat", "old patterns\n");
            box.Write("s.pat.map", "old map\n");
            FailingCall hook(call, n);
            SetOutputHook(&hook);
            std::optional<std::string> failure;
            try {
                import::WriteImport(box.Path("s.pat"), patterns, mapLine);
            } catch (const cli::Failure& f) {
                failure = f.text();
            }
            SetOutputHook(nullptr);
            if (!hook.failed()) {
                EXPECT_FALSE(failure) << *failure;
                EXPECT_EQ(box.Read("s.pat"), patterns);
                EXPECT_EQ(box.Read("s.pat.map"), mapLine);
                EXPECT_GT(n, 1) << "some call of each kind is made";
                break;
            }
            ASSERT_TRUE(failure) << "call " << static_cast<int>(call) << " #" << n;
            EXPECT_NE(failure->find(std::strerror(EIO)), std::string::npos) << *failure;
            EXPECT_EQ(box.Read("s.pat"), "old patterns\n");
            EXPECT_EQ(box.Read("s.pat.map"), "old map\n");
            EXPECT_EQ(Hidden(box), std::vector<std::string>{});
        }
    }
}

// ---- results on a full standard output ----

struct StdoutCase {
    const char* name;
    Program program;
    std::vector<std::string> args;
    std::vector<Entry> files;
    bool needsGnuplot = false;
};

void PrintTo(const StdoutCase& c, std::ostream* os) { *os << c.name; }

const StdoutCase kStdoutCases[] = {
    {"bpcheck", kBpcheck, {"one.run"}, {kOneRun, kWave, {"zero.wts", ""}}},
    {"bpforecast", kBpforecast, {"-a", "-n", "20000", "one.run"}, {kOneRun, kWave, {"a.wts", "0.1 0.2 0.3 0.4 0.5 0.6 0.7"}}},
    {"weightgen", kWeightgen, {"30", "30", "1", "-s", "1"}, {}},
    {"bpimport", kBpimport, {"-a", "s.csv"}, {{"s.csv", Samples(3000)}}},
    {"bpplot", kBpplot, {"run.err"}, {kLog}, true},
    {"bpbatch", kBpbatch, {"-a", "one.run"}, {kOneRun, kWave, {"zero.wts", ""}}},
};

class FullStdoutTest : public ::testing::TestWithParam<std::tuple<StdoutCase, bool>> {};

// With standard error open the message gives the reason; closed (2>&-), the status alone tells.
TEST_P(FullStdoutTest, FailsWithStatus1) {
    const StdoutCase& c = std::get<0>(GetParam());
    const bool stderrClosed = std::get<1>(GetParam());
    if (c.needsGnuplot) {
        if (const auto why = Missing("gnuplot", "gnuplot-nox")) GTEST_SKIP() << *why;
    }
    Sandbox box;
    box.Add(c.files);
    std::vector<std::string> args{"-c", std::string("exec \"$0\" \"$@\" >/dev/full") + (stderrClosed ? " 2>&-" : ""),
                                  c.program.path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = box.Run({.path = "/bin/sh", .args = args, .dir = box.dir()});
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    EXPECT_EQ(result.status, 1) << result.err;
    if (!stderrClosed) {
        EXPECT_NE(result.err.find(std::strerror(ENOSPC)), std::string::npos) << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, FullStdoutTest, ::testing::Combine(::testing::ValuesIn(kStdoutCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_StderrClosed" : "");
                         });

// ---- bytes that would drive a terminal ----

struct EscapeCase {
    const char* name;
    Program program;
    std::vector<std::string> args;
    std::vector<Entry> files;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

const std::string kClear = "\x1b[2J\x1b]0;title\x07";  // clears the screen, sets the title

const EscapeCase kEscapeCases[] = {
    {"bpcheck", kBpcheck, {"e.run"}, {{"e.run", "1 0\nr e " + kClear + ".pat w o 31 10 8 4 1 0.1 0\0.5\n"s}}},
    {"bpimport", kBpimport, {"-a", "x.csv"}, {{"x.csv", "1\n" + kClear + "\n"}}},
    {"bpforecast", kBpforecast, {"-a", "e.run"}, {{"e.run", "1 0\nr e p w " + kClear + " 3 1 1 1 1\n"}}},
    {"bpplot", kBpplot, {kClear + ".log"}, {}},
    {"bpbatch", kBpbatch, {"-a", "one.run", "two.run"},
     {kWave, {"zero.wts", ""}, {"one.run", "1 0\na.res a.err wave.pat zero.wts " + kClear + " 6 4 1 2 1 0.3 0.5\n"},
      {"two.run", "1 0\nb.res b.err wave.pat zero.wts " + kClear + " 6 4 1 2 1 0.3 0.5\n"}}},
};

class EscapedBytesTest : public ::testing::TestWithParam<EscapeCase> {};

// A message that quotes such bytes shows them escaped, and nothing after a NUL is lost.
TEST_P(EscapedBytesTest, NoFileDrivesTheTerminal) {
    const EscapeCase& c = GetParam();
    Sandbox box;
    box.Add(c.files);
    const Result result = box.Run(c.program, c.args);
    const std::string shown = result.err + result.out;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
    EXPECT_NE(shown.find("\\x1b[2J\\x1b]0;title\\x07"), std::string::npos) << shown;
    if (c.program.name == kBpcheck.name) {
        EXPECT_NE(shown.find("\"0\\0.5\" is not a number"), std::string::npos) << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, EscapedBytesTest, ::testing::ValuesIn(kEscapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- bpbatch's work folder and its console logs ----

// While another process holds the folder's lock, a batch is refused before it writes anything,
// naming the holder; once the holder has gone the same folder runs.
TEST(WorkLockTest, RefusesAFolderInUseAndNamesItsHolder) {
    Sandbox box;
    box.Add({kOneRun, kWave, {"zero.wts", ""}, {"w/bpbatch.lock", "4242\n"}});
    const int held = open(box.Path("w/bpbatch.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    const Result refused = box.Run(kBpbatch, {"-a", "--work", "w", "one.run"});
    EXPECT_TRUE(refused.exited && refused.status == 1);
    EXPECT_NE(refused.err.find("the work folder w is in use by another bpbatch, process 4242"), std::string::npos)
        << refused.err;
    EXPECT_EQ(box.List().files.size(), 4u) << "nothing written: no job file, log, output or summary";

    close(held);
    const Result ran = box.Run(kBpbatch, {"-a", "--work", "w", "one.run"});
    EXPECT_TRUE(ran.exited && ran.status == 0) << ran.err;
    EXPECT_TRUE(box.Read("a.wts").has_value());
}

// A file bpbatch writes itself that is one the batch reads, by name or link, is refused before
// anything runs.
TEST(BatchOutputTest, ThatIsAnInputIsRefused) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--summary", "one.run"}, "one.run would replace one.run, which the batch reads"},
        {{"--summary", "link"}, "link would replace wave.pat, which the batch reads"},
        {{"--slurm", "./one.run"}, "./one.run would replace one.run, which the batch reads"},
    };
    for (const auto& [options, message] : cases) {
        Sandbox box;
        box.Add({kOneRun, kWave, {"zero.wts", ""}, Link("link", "wave.pat")});
        std::vector<std::string> args{"-a"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("one.run");
        const Result result = box.Run(kBpbatch, args);
        EXPECT_TRUE(result.exited && result.status == 1) << message;
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
        EXPECT_EQ(box.Read("one.run"), kOneRun.content);
        EXPECT_EQ(box.Read("wave.pat"), kWave.content);
        EXPECT_FALSE(box.Read("a.wts")) << "nothing ran";
    }
}

// A console log that cannot be written is the job's record lost: the batch fails and says why,
// and the table does not claim the run never ran.
TEST(ConsoleLogTest, AFailedWriteFailsTheBatch) {
    Sandbox box;
    const SmallDisk disk(box, "disk", "64k");
    if (!disk.whyNot().empty()) GTEST_SKIP() << disk.whyNot();
    // The disk fills once the job has started, after bpbatch wrote the batch's own files there:
    // a trainer stand-in makes its outputs, fills it, then says what a run says.
    box.Add({kOneRun, kWave, {"zero.wts", ""},
             {"fill.sh", "#!/bin/sh\ntouch a.res a.err a.wts\ncat /dev/zero >disk/filler 2>/dev/null\necho 'Iteration 40/40 Error 0.5'\n"}});
    ASSERT_EQ(chmod(box.Path("fill.sh").c_str(), 0755), 0);
    box.MakeDir("disk/w");
    const Result result =
        box.Run(kBpbatch, {"--trainer", "./fill.sh", "--work", "disk/w", "--summary", "summary.csv", "one.run"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("can't write disk/w/job-0001.log: " + std::string(std::strerror(ENOSPC))),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("log lost"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("not run"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace bp::faults
