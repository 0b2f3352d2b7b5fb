/*
 * Starts a program with fork and execve on prepared streams, environment and limits, then collects
 * its output and reaps it. The Process constructor builds all strings and descriptors before the
 * fork, and the child only wires them up and executes. The parent keeps its ends in the descriptor
 * members, where -1 means closed or not in use. ReadUntil and Wait both read through Pump, which
 * adds to err_ and out_. Wait must come last, since it reaps the child and clears pid_; the
 * destructor kills a child that was not waited for.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace bp::support {
namespace {

// The message is taken from errno, so the condition has to be the failing call itself or follow it
// directly.
void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The launch's own settings are applied after the filter, so a test can still pass a BPTRAIN_
// variable or COLUMNS. The map leaves one entry for a key, and a setting without a value removes
// the inherited one.
std::vector<std::string> Environment(const Launch& launch) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        // The split is at the first '=', so "A=b=c" gives the key A and the value "b=c".
        const std::string key = entry.substr(0, eq);
        if (key.rfind("BPTRAIN_", 0) == 0 || key == "COLUMNS") continue;
        env[key] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : launch.env) {
        if (value) env[key] = *value;
        else env.erase(key);
    }
    std::vector<std::string> text;
    for (const auto& [key, value] : env) text.push_back(key + "=" + value);
    return text;
}

// The pointers lead into the strings of `words`, which must outlive the result and stay unchanged.
// execve finds the end of the list by the closing null.
std::vector<char*> Pointers(std::vector<std::string>& words) {
    std::vector<char*> p;
    for (std::string& w : words) p.push_back(w.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

Launch Start(const Program& program, std::vector<std::string> args) {
    return {.path = program.path, .args = std::move(args), .argv0 = program.name};
}

Process::Process(const Launch& launch) : terminal_(launch.terminal.has_value()) {
    std::vector<std::string> words{launch.argv0.value_or(launch.path)};
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> envText = Environment(launch);
    std::vector<char*> argv = Pointers(words), envp = Pointers(envText);

    int err[2] = {-1, -1}, out[2] = {-1, -1}, in[2] = {-1, -1}, slave = -1;
    if (terminal_) {
        termios modes = *launch.terminal;
        Check(openpty(&masterFd_, &slave, nullptr, &modes, nullptr) == 0, "openpty");
        // openpty sets no close-on-exec flag, so it is added here.
        Check(fcntl(masterFd_, F_SETFD, FD_CLOEXEC) == 0, "fcntl");
        // Pump closes errFd_ when the console ends; a separate descriptor leaves masterFd_ usable
        // for Type and TerminalModes.
        errFd_ = fcntl(masterFd_, F_DUPFD_CLOEXEC, 0);
        Check(errFd_ != -1, "dup");
        const std::string& typed = launch.typeAhead;
        Check(typed.empty() || write(masterFd_, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size()),
              "type ahead");
    } else {
        // The copies that dup2 makes at 0, 1 and 2 lose the close-on-exec flag, so they alone
        // outlive the execve.
        Check(pipe2(err, O_CLOEXEC) == 0, "pipe");
        Check(pipe2(out, O_CLOEXEC) == 0, "pipe");
        if (launch.input) {
            Check(pipe2(in, O_CLOEXEC) == 0, "pipe");
            // The bytes wait in the pipe before the program starts, so they must fit in it.
            if (launch.input->size() >= 65536) throw std::runtime_error("more input than a pipe holds");
            const std::string& bytes = *launch.input;
            Check(bytes.empty() || write(in[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
                  "write the input");
            if (!launch.holdInputOpen) {
                close(in[1]);
                // inFd_ takes this value below, so Type then throws instead of writing to a closed
                // descriptor.
                in[1] = -1;
            }
        }
    }

    pid_ = fork();
    Check(pid_ != -1, "fork");
    if (pid_ == 0) {
        // Ignored signals and the signal mask both survive execve, so the child has to reset them
        // itself.
        for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (terminal_) {
            // setsid comes first because only a session leader can take a controlling terminal
            // with TIOCSCTTY.
            if (setsid() == -1 || ioctl(slave, TIOCSCTTY, 0) == -1 || dup2(slave, 0) == -1 || dup2(slave, 1) == -1 ||
                dup2(slave, 2) == -1)
                _exit(126);
        } else {
            if (setsid() == -1) _exit(126);
            const int input = launch.input ? in[0] : open("/dev/null", O_RDONLY);
            // A file wins over mergeOutputs. It is opened before the chdir, so a relative
            // stdoutPath starts from this process's folder and not from launch.dir. When merged,
            // both streams use the err pipe and out_ stays empty.
            const int output = launch.stdoutPath ? open(launch.stdoutPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                                 : (launch.mergeOutputs ? err[1] : out[1]);
            if (input == -1 || output == -1 || dup2(input, 0) == -1 || dup2(err[1], 2) == -1 || dup2(output, 1) == -1)
                _exit(126);
            if (launch.closeOutputs) {
                close(1);
                close(2);
            }
        }
        if (chdir(launch.dir.c_str()) != 0) _exit(126);
        // Nothing of this process but the three streams reaches the program.
        close_range(3, ~0U, 0);
        // Soft and hard limit get the same value, so an unprivileged program cannot raise it
        // again. A limit without a value is left as inherited; the 0 put in its place is never
        // applied.
        const std::pair<int, std::optional<unsigned long>> limits[] = {
            {RLIMIT_NOFILE, launch.maxOpenFiles}, {RLIMIT_FSIZE, launch.maxFileSize}, {RLIMIT_AS, launch.maxAddressSpace}};
        for (const auto& [resource, value] : limits) {
            const rlimit limit{value.value_or(0), value.value_or(0)};
            if (value && setrlimit(resource, &limit) != 0) _exit(126);
        }
        // This runs after the chdir, so a relative path is looked up from launch.dir. Status 127
        // means that execve failed, 126 that an earlier step did; _exit leaves the parent's copied
        // stdio buffers unflushed.
        execve(launch.path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (terminal_) {
        close(slave);
        return;
    }
    // While the parent held a write end, its reads would never see the end of the stream.
    close(err[1]);
    close(out[1]);
    errFd_ = err[0];
    outFd_ = out[0];
    if (launch.input) {
        close(in[0]);
        inFd_ = in[1];
    }
}

Process::~Process() {
    // Wait sets pid_ to -1 after reaping. The test matters because kill with -1 addresses every
    // process the caller may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {errFd_, outFd_, inFd_, masterFd_})
        if (fd != -1) close(fd);
}

// Reads both streams until the marker is found, the deadline passes or both have ended. An empty
// marker means read to the end. Only err_ is searched, so text on standard output counts only with
// a terminal or mergeOutputs.
bool Process::Pump(std::chrono::steady_clock::time_point deadline, std::string_view marker, int times) {
    const auto seen = [&] {
        int n = 0;
        // Counting starts at the beginning of err_, so text from earlier calls counts too.
        // Stepping by one finds overlapping matches: "aa" occurs twice in "aaa".
        for (auto at = err_.find(marker); at != std::string::npos && n < times; at = err_.find(marker, at + 1)) ++n;
        return n >= times;
    };
    while (errFd_ != -1 || outFd_ != -1) {
        if (!marker.empty() && seen()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // poll skips a negative descriptor, so a stream that has ended can stay in the array.
        pollfd fds[2] = {{errFd_, POLLIN, 0}, {outFd_, POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        Check(ready >= 0, "poll");
        int* const owners[2] = {&errFd_, &outFd_};
        std::string* const sinks[2] = {&err_, &out_};
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hangup without data must reach the
            // read that returns 0 and closes the stream.
            if (fds[i].fd == -1 || fds[i].revents == 0) continue;
            char chunk[65536];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // A terminal whose last writer is gone reads as an error (EIO), not as an end.
                close(*owners[i]);
                *owners[i] = -1;
            }
        }
    }
    // The last chunk may have brought the marker just before the streams ended, so it is looked
    // for once more.
    return marker.empty() || seen();
}

bool Process::ReadUntil(std::string_view marker, std::chrono::milliseconds limit, int times) {
    return Pump(std::chrono::steady_clock::now() + limit, marker, times);
}

// With both descriptors at -1, Pump returns at once and a later Wait goes straight to reaping.
void Process::CloseConsole() {
    for (int* fd : {&errFd_, &outFd_}) {
        if (*fd != -1) close(*fd);
        *fd = -1;
    }
}

void Process::Type(std::string_view keys) {
    const int fd = terminal_ ? masterFd_ : inFd_;
    if (fd == -1) throw std::runtime_error("no terminal or open input to type at");
    Check(write(fd, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size()), "type");
}

void Process::Signal(int signal) const { kill(pid_, signal); }

termios Process::TerminalModes() const {
    termios now{};
    Check(tcgetattr(masterFd_, &now) == 0, "tcgetattr");
    return now;
}

// One deadline covers both the reading and the wait for the exit.
Result Process::Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Result result;
    if (!Pump(deadline, {}, 1)) {
        result.timedOut = true;
        kill(pid_, SIGKILL);
    }
    int status = 0;
    for (;;) {
        // A program can close its streams and run on, so the end of output does not prove an exit.
        // Until the deadline this asks every 2 ms; after SIGKILL it can block.
        const pid_t done = waitpid(pid_, &status, result.timedOut ? 0 : WNOHANG);
        if (done == pid_) break;
        Check(done == 0 || errno == EINTR, "waitpid");
        if (std::chrono::steady_clock::now() > deadline) {
            result.timedOut = true;
            kill(pid_, SIGKILL);
        } else {
            usleep(2000);
        }
    }
    pid_ = -1;
    if (inFd_ != -1) {
        close(inFd_);
        inFd_ = -1;
    }
    result.exited = WIFEXITED(status);
    if (result.exited) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.err = err_;
    result.out = out_;
    return result;
}

Result Run(const Launch& launch, std::chrono::milliseconds limit) {
    Process process(launch);
    return process.Wait(limit);
}

// Empty PATH entries are skipped. The S_ISREG test is needed because access with X_OK also
// succeeds on a folder that may be searched.
std::optional<std::string> FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        struct stat info {};
        if (!dir.empty() && stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> Missing(const std::string& name, const std::string& package) {
    if (FindOnPath(name)) return std::nullopt;
    return name + " is not on the PATH, and this test needs it (Debian package: " + package + ")";
}

}  // namespace bp::support
