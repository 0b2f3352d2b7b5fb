// Runs a program as a child process, the way a shell would start it, and collects what it says.
//
//   Result r = Run({.path = kTrainerA.path, .args = {"r.run"}, .dir = box.dir()});
//   Process p(launch);  p.ReadUntil("Iteration", 10s);  p.Signal(SIGINT);  p.Wait(10s);
//
// The child starts with default signal dispositions and no signal mask, in `dir`, with this
// process's environment less every BPTRAIN_* setting and COLUMNS (a test states the ones it
// wants in `env`), so that no setting of whoever runs the tests reaches a program.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/programs.h"

namespace bp::support {

struct Launch {
    std::string path;                        // the file to run
    std::vector<std::string> args = {};      // after argv[0]
    std::optional<std::string> argv0 = {};   // default: path
    std::string dir = ".";                   // the working folder
    std::map<std::string, std::optional<std::string>> env = {};  // set, or removed when empty
    // Standard input: /dev/null by default; otherwise a pipe holding these bytes, whose writer
    // is closed before the program starts unless `holdInputOpen`, which keeps it open to the end.
    std::optional<std::string> input = {};
    bool holdInputOpen = false;
    std::optional<std::string> stdoutPath = {};  // standard output into this file; default: collected
    bool mergeOutputs = false;  // standard output and error on one pipe, as 2>&1 does
    bool closeOutputs = false;  // standard output and error closed, as >&- 2>&- leaves them
    // A pseudo-terminal with these modes as the controlling terminal and all three streams.
    // What the program writes to it reads as its console; Type() sends keys. Without one the
    // program runs in a session of its own with no controlling terminal, as under CI, so that
    // it never reaches the terminal of whoever runs the tests.
    std::optional<termios> terminal = {};
    std::string typeAhead = {};  // with a terminal: typed before the program starts
    std::optional<unsigned> maxOpenFiles = {};  // RLIMIT_NOFILE in the child
    // As `ulimit -f` and `ulimit -v` set them in the child, in bytes.
    std::optional<unsigned long> maxFileSize = {};     // RLIMIT_FSIZE
    std::optional<unsigned long> maxAddressSpace = {};  // RLIMIT_AS
};

// The program with its usual name as argv[0].
Launch Start(const Program& program, std::vector<std::string> args = {});

// How a process ended, and what it wrote.
struct Result {
    bool exited = false;
    int status = -1;  // the exit status when it exited
    int signal = 0;   // the signal that ended it otherwise
    bool timedOut = false;
    std::string err;  // standard error (with a terminal: everything it showed)
    std::string out;  // standard output, unless it went to a file
};

// A running program.
class Process {
public:
    explicit Process(const Launch& launch);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads the console until it holds `marker` `times` times or ends; false if the time ran out.
    bool ReadUntil(std::string_view marker, std::chrono::milliseconds limit, int times = 1);
    // Closes our end of the console: the program's later writes meet a pipe without a reader.
    void CloseConsole();
    // Sends bytes to the terminal or to the standard input pipe.
    void Type(std::string_view keys);
    void Signal(int signal) const;
    // The terminal's modes as they stand now.
    termios TerminalModes() const;
    // Reads whatever is left and waits; a process still running at the deadline is killed.
    Result Wait(std::chrono::milliseconds limit);

    const std::string& console() const { return err_; }

private:
    bool Pump(std::chrono::steady_clock::time_point deadline, std::string_view marker, int times);

    pid_t pid_ = -1;
    int errFd_ = -1;  // with a terminal: a second descriptor of its master side, closed at the end
    int outFd_ = -1;
    int inFd_ = -1;
    int masterFd_ = -1;  // a terminal's master side, kept to type at and read its modes
    bool terminal_ = false;
    std::string err_;
    std::string out_;
};

// Runs a program to its end.
Result Run(const Launch& launch, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The first program of that name on the PATH, or nothing.
std::optional<std::string> FindOnPath(const std::string& name);
// Why a test that needs the program on the PATH cannot run (for GTEST_SKIP), or nothing when it can.
std::optional<std::string> Missing(const std::string& name, const std::string& package);

}  // namespace bp::support
