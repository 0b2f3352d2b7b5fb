/*
 * Runs each job as a trainer process of its own, up to the given number at once. The parent forks
 * and execs the trainer with its output on a pipe, copies what arrives into the job's log and
 * notes when a run's final line passes. One poll loop serves the pipes and a signalfd, starts the
 * next job when a place is free and settles a job once its process is reaped and its console
 * closed.
 */
#include "batch/local_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "batch/batch_error.h"
#include "formats/fatal.h"

namespace bp::batch {
namespace {

using SteadyClock = std::chrono::steady_clock;

double Since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

// One trainer under way. The parent owns both descriptors: the pipe closes at end of file, the log
// when the job is settled.
struct Running {
    int job = -1;
    pid_t pid = -1;
    int pipe = -1;   // the trainer's console; -1 once it has closed
    int log = -1;
    int logError = 0;  // the errno of the log's first failed write; nothing more is written then
    bool reaped = false;
    int status = 0;
    SteadyClock::time_point start;
    std::string line;  // the console line being written, for telling where each run ends
};

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void Exec(char* const* argv, int console, const sigset_t& mask, pid_t parent) {
    // Also done by the parent after fork, so that the group exists before either side relies on
    // it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Catches a parent that ended before prctl was in force, when no death signal would follow.
    if (getppid() != parent) _exit(128 + SIGTERM);
    // A signal mask survives exec, so the trainer would otherwise start with SIGTERM and SIGINT
    // blocked.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    // bpbatch ignores SIGPIPE and SIGXFSZ; an ignored signal would stay ignored across exec.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &standard, nullptr);
    sigaction(SIGXFSZ, &standard, nullptr);
    const int in = open("/dev/null", O_RDONLY);
    // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 stay open in the trainer
    // while the pipe's own descriptors close.
    if (in < 0 || dup2(in, 0) < 0 || dup2(console, 1) < 0 || dup2(console, 2) < 0) _exit(127);
    execv(argv[0], argv);
    // Reached only when execv fails. Descriptor 2 is the pipe by now, so the message ends up in
    // the job's log, and 127 is what a shell gives for a command it can't run.
    const char* what = "bpbatch: can't run ";
    (void)!write(2, what, std::strlen(what));
    (void)!write(2, argv[0], std::strlen(argv[0]));
    (void)!write(2, "\n", 1);
    _exit(127);
}

}  // namespace

// An exit with 3 gives 3; an end by SIGTERM, signal 15, gives 143. Meant for a child that has
// ended, not one that is merely stopped.
int ShellStatus(int wait) { return WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait); }

// The outcomes keep the order of launches, whatever order the jobs end in. Jobs not started
// because of a stop keep the outcome they were made with.
PoolResult RunLocally(const std::vector<Launch>& launches, int workers, Progress& progress) {
    PoolResult result;
    result.jobs.resize(launches.size());

    sigset_t stopping, old;
    sigemptyset(&stopping);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stopping, s);
    // Blocked before the first fork, so that these signals arrive through the signalfd alone; the
    // old mask is kept for the children and for the return.
    sigprocmask(SIG_BLOCK, &stopping, &old);
    const int signals = signalfd(-1, &stopping, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) throw BatchError(Format("bpbatch: can't watch signals: %s\n", std::strerror(errno)));

    std::vector<Running> running;
    std::size_t next = 0;
    int stops = 0;
    const pid_t self = getpid();

    const auto start = [&](std::size_t j) {
        const Launch& launch = launches[j];
        Running r;
        r.job = static_cast<int>(j);
        r.log = open(launch.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        int ends[2];
        if (r.log < 0 || pipe2(ends, O_CLOEXEC) != 0) {
            progress.Say(Format("bpbatch: can't write %s: %s", launch.log.c_str(), std::strerror(errno)));
            if (r.log >= 0) close(r.log);
            result.jobs[j] = NotStartable();
            progress.JobDone(launch.label, 127);
            return;
        }
        // Built before fork, because allocating memory is not allowed in the child. The pointers
        // lead into launch.argv, which stays unchanged meanwhile.
        std::vector<char*> argv;
        for (const std::string& word : launch.argv) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        r.start = SteadyClock::now();
        r.pid = fork();
        if (r.pid == 0) Exec(argv.data(), ends[1], old, self);
        // Must go before the next fork and before reading: a write end left open here would hide
        // the trainer's end of file.
        close(ends[1]);
        if (r.pid < 0) {
            close(ends[0]);
            close(r.log);
            progress.Say(Format("bpbatch: can't start %s: %s", launch.label.c_str(), std::strerror(errno)));
            result.jobs[j] = NotStartable();
            progress.JobDone(launch.label, 127);
            return;
        }
        setpgid(r.pid, r.pid);
        r.pipe = ends[0];
        running.push_back(std::move(r));
    };

    // Does one read per call, so a talkative trainer can't hold up the others; what is left makes
    // the next poll return at once.
    const auto readConsole = [&](Running& r) {
        char buffer[4096];
        const ssize_t got = read(r.pipe, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (got <= 0) {
            close(r.pipe);
            r.pipe = -1;
            return;
        }
        // The log is the job's record (the summary reads its final lines): a failed write fails the job.
        for (ssize_t done = 0; r.logError == 0 && done < got;) {
            // write may take only part of the data, so the loop goes on from done. After an error
            // the console is still read, or the trainer would block on a full pipe.
            const ssize_t n = write(r.log, buffer + done, static_cast<std::size_t>(got - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) r.logError = n < 0 ? errno : EIO;
            else done += n;
        }
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer[i];
            // Counts a run only when a line starting with "Iteration" ends in a newline. One ended
            // by a carriage return, as a line to be overwritten is, gets cleared without counting.
            if (c == '\n' && r.line.rfind("Iteration", 0) == 0) result.jobs[r.job].runSeconds.push_back(Since(r.start));
            if (c == '\n' || c == '\r') {
                r.line.clear();
            } else if (r.line.size() < 16) {
                // Sixteen characters are plenty for the nine of "Iteration", so long lines cost no
                // memory. The line is kept between reads, as a read may end in its middle.
                r.line += c;
            }
        }
    };

    const auto stopAll = [&](int signal) {
        for (const Running& r : running)
            if (!r.reaped) kill(-r.pid, signal);
    };

    while (!running.empty() || (next < launches.size() && stops == 0)) {
        while (stops == 0 && next < launches.size() && static_cast<int>(running.size()) < workers) start(next++);
        // Happens when the starts just tried all failed; the loop condition then decides whether
        // any are left.
        if (running.empty()) continue;

        std::vector<pollfd> fds{{signals, POLLIN, 0}};
        for (const Running& r : running)
            if (r.pipe >= 0) fds.push_back({r.pipe, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 250) < 0 && errno != EINTR)
            throw BatchError(Format("bpbatch: poll: %s\n", std::strerror(errno)));

        for (signalfd_siginfo info; read(signals, &info, sizeof info) == sizeof info;) {
            if (info.ssi_signo == SIGCHLD) continue;
            if (++stops == 1) {
                result.interruptedBy = static_cast<int>(info.ssi_signo);
                // A trainer holds one job here, so the number of processes is the number of jobs.
                progress.Say(Format("bpbatch: %s: starting no more jobs, stopping %zu running", strsignal(info.ssi_signo),
                                    running.size()));
                stopAll(SIGTERM);
            } else {
                stopAll(SIGKILL);
            }
        }
        // Entry 0 is the signalfd, handled above. Matching by descriptor works because a closed
        // pipe is set to -1.
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            for (Running& r : running)
                if (r.pipe == fds[i].fd) readConsole(r);
        }
        for (Running& r : running) {
            int wait = 0;
            if (!r.reaped && waitpid(r.pid, &wait, WNOHANG) == r.pid) {
                r.reaped = true;
                r.status = ShellStatus(wait);
            }
        }
        // Waits for the console's end as well as the exit, since the last lines may still be in
        // the pipe when the process is gone.
        for (auto it = running.begin(); it != running.end();) {
            if (!it->reaped || it->pipe >= 0) {
                ++it;
                continue;
            }
            // Some file systems report a failed write only at close, so its error counts too,
            // unless an earlier one is known.
            if (close(it->log) != 0 && it->logError == 0) it->logError = errno;
            JobOutcome& outcome = result.jobs[it->job];
            if (it->logError != 0)
                outcome.lost = Format("can't write %s: %s; the job's console lines are lost", launches[it->job].log.c_str(),
                                      std::strerror(it->logError));
            // A trainer that finishes with 0 in spite of a stop keeps its result; only a nonzero
            // status after a stop counts as stopped.
            outcome.state = stops > 0 && it->status != 0 ? JobOutcome::kStopped : JobOutcome::kFinished;
            outcome.status = it->status;
            outcome.seconds = Since(it->start);
            outcome.timedRuns = true;
            progress.JobDone(launches[it->job].label, it->status);
            it = running.erase(it);
        }
        progress.Tick();
    }
    close(signals);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return result;
}

}  // namespace bp::batch
