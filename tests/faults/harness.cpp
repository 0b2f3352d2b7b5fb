/*
 * Runs a program in a scratch directory and captures what it prints, how it ends and which files
 * it leaves. A Sandbox owns the directory and removes it when destroyed; a Process forks the child
 * with pipes on its output streams. ReadUntil and Wait both read through Pump, which adds to the
 * same two buffers, so text seen by one stays there for the other. Wait reaps the child and
 * forgets its pid, so it comes last and at most once; a Process destroyed without it kills the
 * child.
 */
#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bp::faults {

const char* const kTrainerA = BP_TRAINER_A;
const char* const kTrainerB = BP_TRAINER_B;
const char* const kRampgen = BP_RAMPGEN;

// Compares text, not pointers; a path that is neither trainer gets the last name.
const char* ProgramName(const std::string& path) {
    return path == kTrainerA ? "TrainerA" : path == kTrainerB ? "TrainerB" : "Rampgen";
}

namespace {

// The message is built from errno, so the call being checked must be the last one to have set it.
void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return std::remove(path); }

}  // namespace

Sandbox::Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bp-faults.XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real name only after this call.
    Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    dir_ = pattern;
}

// FTW_DEPTH visits a directory after its contents, so std::remove finds it empty. FTW_PHYS keeps
// the walk from following symbolic links, so only the link goes, not its target.
Sandbox::~Sandbox() { nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

void Sandbox::Write(const std::string& name, std::string_view content) const {
    std::ofstream file(Path(name), std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    Check(file.good(), "write a fixture");
}

void Sandbox::MakeDir(const std::string& name) const { Check(mkdir(Path(name).c_str(), 0755) == 0, "mkdir"); }

void Sandbox::Link(const std::string& name, const std::string& target) const {
    Check(symlink(target.c_str(), Path(name).c_str()) == 0, "symlink");
}

// lstat does not follow links, so a link or a directory reads as no file. An empty file gives an
// empty string, which differs from nullopt.
std::optional<std::string> Sandbox::Read(const std::string& name) const {
    struct stat info {};
    if (lstat(Path(name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::ifstream file(Path(name), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

Process::Process(const std::vector<std::string>& argv, const Options& options) {
    int err[2], out[2], in[2] = {-1, -1};
    // Close-on-exec drops the child's spare pipe ends, while the dup2 copies stay open. A child
    // still holding the read end of its own output would never notice its reader leaving.
    Check(pipe2(err, O_CLOEXEC) == 0, "pipe");
    Check(pipe2(out, O_CLOEXEC) == 0, "pipe");
    if (options.stdinPipe) Check(pipe2(in, O_CLOEXEC) == 0, "pipe");
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_ = fork();
    Check(pid_ != -1, "fork");
    if (pid_ == 0) {
        // The program starts as a shell's foreground job would: default dispositions, no mask,
        // whatever this test process inherited.
        for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int input = options.stdinPipe ? in[0] : open("/dev/null", O_RDONLY);
        // The directory changes before execv, so a relative program path resolves inside it. _exit
        // keeps the child from running the test process's exit handlers.
        if (input == -1 || dup2(input, 0) == -1 || dup2(err[1], 2) == -1 ||
            dup2(options.mergeOutputs ? err[1] : out[1], 1) == -1 || chdir(options.dir.c_str()) != 0)
            _exit(126);
        if (options.closeOutputs) {
            close(1);
            close(2);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    // While the parent held these write ends, read would never report end of file and Pump would
    // run to its deadline.
    close(err[1]);
    close(out[1]);
    errFd_ = err[0];
    outFd_ = out[0];
    if (options.stdinPipe) {
        close(in[0]);
        inFd_ = in[1];
    }
}

Process::~Process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {errFd_, outFd_, inFd_})
        if (fd != -1) close(fd);
}

// With a marker, returns true once err_ contains it, even from an earlier call; with none, true
// once both streams have ended. The deadline gives false. Text in out_ is not searched.
bool Process::Pump(std::chrono::steady_clock::time_point deadline, std::string_view marker) {
    while (errFd_ != -1 || outFd_ != -1) {
        if (!marker.empty() && err_.find(marker) != std::string::npos) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // poll skips negative descriptors, so an ended stream keeps its slot with revents at zero.
        pollfd fds[2] = {{errFd_, POLLIN, 0}, {outFd_, POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        Check(ready >= 0, "poll");
        int* const owners[2] = {&errFd_, &outFd_};
        std::string* const sinks[2] = {&err_, &out_};
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd == -1 || fds[i].revents == 0) continue;
            char chunk[65536];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(*owners[i]);
                *owners[i] = -1;
            }
        }
    }
    // The last read may have brought the marker just before both streams ended.
    return marker.empty() || err_.find(marker) != std::string::npos;
}

bool Process::ReadUntil(std::string_view marker, std::chrono::seconds limit) {
    return Pump(std::chrono::steady_clock::now() + limit, marker);
}

void Process::CloseConsole() {
    for (int* fd : {&errFd_, &outFd_}) {
        if (*fd != -1) close(*fd);
        *fd = -1;
    }
}

// Valid only before Wait, which sets pid_ to -1, and kill takes that as every process it may
// signal.
void Process::Signal(int signal) const { kill(pid_, signal); }

Ending Process::Wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Ending ending;
    // Draining comes first: a child with more output than a pipe holds would block and never exit.
    if (!Pump(deadline, {})) {
        ending.timedOut = true;
        kill(pid_, SIGKILL);
    }
    int status = 0;
    for (;;) {
        // Closed outputs do not mean the child has exited, so this polls until the deadline; after
        // SIGKILL it can block.
        const pid_t done = waitpid(pid_, &status, ending.timedOut ? 0 : WNOHANG);
        if (done == pid_) break;
        Check(done == 0 || errno == EINTR, "waitpid");
        if (std::chrono::steady_clock::now() > deadline) {
            ending.timedOut = true;
            kill(pid_, SIGKILL);
        } else {
            usleep(2000);
        }
    }
    pid_ = -1;
    ending.exited = WIFEXITED(status);
    if (ending.exited) ending.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
    return ending;
}

Result RunProgram(const std::vector<std::string>& argv, const std::string& dir, std::chrono::seconds limit) {
    Process process(argv, {dir});
    Result result;
    result.ending = process.Wait(limit);
    result.console = process.console();
    result.out = process.out();
    return result;
}

::testing::AssertionResult SameContent(const std::optional<std::string>& got, const std::optional<std::string>& expected) {
    if (got == expected) return ::testing::AssertionSuccess();
    if (!got || !expected) return ::testing::AssertionFailure() << (got ? "a file where none should be" : "no file");
    std::size_t at = 0;
    while (at < got->size() && at < expected->size() && (*got)[at] == (*expected)[at]) ++at;
    // A difference at byte 100 shows 120 bytes from byte 60; one at byte 10 shows them from 0.
    const std::size_t from = at > 40 ? at - 40 : 0;
    return ::testing::AssertionFailure() << "sizes " << got->size() << " and " << expected->size()
                                         << ", first difference at byte " << at << ":\n  got      ..."
                                         << ::testing::PrintToString(got->substr(from, 120)) << "\n  expected ..."
                                         << ::testing::PrintToString(expected->substr(from, 120));
}

std::string Repeat(std::string_view text, std::size_t times) {
    std::string all;
    all.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) all += text;
    return all;
}

// Matches do not overlap: "aa" counts twice in "aaaa". The sought text must not be empty, or the
// search would never advance.
std::size_t Count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace bp::faults
