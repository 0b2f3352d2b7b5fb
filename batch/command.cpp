/*
 * Starts a program by fork and exec and, in RunCommand, gathers its two outputs until both close
 * or the time is up. Reading comes before waitpid, because a program blocked on a full pipe would
 * never end. The process group made by StartInGroup lets kill(-pid) reach the program's own
 * children too.
 */
#include "batch/command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

namespace bp::batch {

pid_t StartInGroup(const std::vector<std::string>& words, int out, int err, const sigset_t& mask) {
    // Built before the fork, since the child may not allocate memory. The pointers borrow from
    // words.
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here.
        setpgid(0, 0);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for
        // the new program.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &standard, nullptr);
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        execvp(argv[0], argv.data());
        const char* what = "bpbatch: can't run ";
        (void)!write(2, what, std::strlen(what));
        (void)!write(2, argv[0], std::strlen(argv[0]));
        (void)!write(2, "\n", 1);
        _exit(127);
    }
    // Set on both sides of the fork: whichever runs first, the group exists before the caller
    // signals it.
    if (pid > 0) setpgid(pid, pid);
    return pid;
}

CommandResult RunCommand(const std::vector<std::string>& words, double seconds) {
    CommandResult result;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]), close(out[1]);
        return result;
    }
    sigset_t none;
    sigemptyset(&none);
    const pid_t pid = StartInGroup(words, out[1], err[1], none);
    // While this process holds the write ends, the reads below would never see the end of the
    // output.
    close(out[1]), close(err[1]);
    if (pid < 0) {
        close(out[0]), close(err[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&result.out, &result.err};
    bool late = false;
    for (int open = 2; open > 0;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips a negative descriptor, so the other pipe goes on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (late) kill(-pid, SIGKILL);
    for (const pollfd& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    int wait = 0;
    while (waitpid(pid, &wait, 0) < 0 && errno == EINTR) {
    }
    // A program killed by signal 9 gives 137; 127 is what the child exits with when exec fails.
    result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    result.ran = !late && result.status != 127;
    return result;
}

}  // namespace bp::batch
