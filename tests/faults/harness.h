// Runs the built programs as child processes in a folder of their own, under conditions a shell
// would rarely give them: a console that goes away, signals mid-run, a memory checker.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "formats/fatal.h"

namespace bp::faults {

// The programs under test, as built.
extern const char* const kTrainerA;
extern const char* const kTrainerB;
extern const char* const kRampgen;
const char* ProgramName(const std::string& path);  // for test names

// Names a test whose parameters are a program and a case with a name: program_case.
struct ProgramAndCaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return std::string(ProgramName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    }
};

// A fresh temporary folder, removed with everything in it at the end of the test.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& dir() const { return dir_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    void Write(const std::string& name, std::string_view content) const;
    void MakeDir(const std::string& name) const;
    void Link(const std::string& name, const std::string& target) const;
    // The file's bytes, or nothing when there is no regular file of that name.
    std::optional<std::string> Read(const std::string& name) const;

private:
    std::string dir_;
};

// How a process ended.
struct Ending {
    bool exited = false;
    int status = -1;  // the exit status when it exited
    int signal = 0;   // the signal that killed it otherwise
    bool timedOut = false;
};

// A running program. Its standard error (and standard output, which should stay empty) come
// through a pipe to this process; its standard input is /dev/null or a pipe kept open.
class Process {
public:
    struct Options {
        std::string dir;
        bool stdinPipe = false;      // a pipe whose writer stays open until the end
        bool mergeOutputs = false;   // standard output and error on one pipe, as 2>&1 does
        bool closeOutputs = false;   // standard output and error closed, as >&- 2>&- leaves them
    };
    Process(const std::vector<std::string>& argv, const Options& options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads the console until it holds `marker` or ends; false if the deadline passed first.
    bool ReadUntil(std::string_view marker, std::chrono::seconds limit);
    // Closes our end of the console: the program's later writes meet a pipe without a reader.
    void CloseConsole();
    void Signal(int signal) const;
    // Reads whatever is left and waits; a process still running at the deadline is killed.
    Ending Wait(std::chrono::seconds limit);

    const std::string& console() const { return err_; }
    const std::string& out() const { return out_; }

private:
    bool Pump(std::chrono::steady_clock::time_point deadline, std::string_view marker);

    pid_t pid_ = -1;
    int errFd_ = -1;
    int outFd_ = -1;
    int inFd_ = -1;
    std::string err_;
    std::string out_;
};

struct Result {
    Ending ending;
    std::string console;
    std::string out;
};

// Runs a program to its end with standard input /dev/null.
Result RunProgram(const std::vector<std::string>& argv, const std::string& dir,
           std::chrono::seconds limit = std::chrono::seconds(60));

// Two files' bytes (nothing: no such file), told apart by where they first differ rather than
// by printing both whole.
::testing::AssertionResult SameContent(const std::optional<std::string>& got, const std::optional<std::string>& expected);

std::string Repeat(std::string_view text, std::size_t times);
std::size_t Count(std::string_view text, std::string_view what);
// printf-style, for expected messages: the trainers' own.
using bp::Format;

}  // namespace bp::faults
