/*
 * Hands the jobs to GNU parallel and turns its job log back into one outcome per job. RunOnHosts
 * writes the list made by JobLines, starts the words made by ParallelCommand, then loops until
 * that process ends, reading new log lines and passing signals on. JobLines and ParallelCommand
 * must agree on the columns: number, script, inputs, outputs. The log's sequence number is the
 * line number in the list, which leads each outcome back to its job.
 */
#include "batch/hosts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include "batch/batch_error.h"
#include "formats/fatal.h"

namespace bp::batch {
namespace {

// At least 1, so each kind of file has a column even when no job names one. Jobs with 1, 3 and 2
// outputs give 3.
std::size_t MostOf(const std::vector<HostJob>& jobs, std::vector<std::string> HostJob::*files) {
    std::size_t most = 1;
    for (const HostJob& job : jobs) most = std::max(most, (job.*files).size());
    return most;
}

// How parallel's job log says a job ended: its number in the list, and its status as a shell
// gives it.
struct LoggedJob {
    int seq = 0;
    double seconds = 0;
    int status = 0;
};

// After the sequence number come host, start, run time, bytes sent, bytes received, exit value and
// signal; the command that follows is not read. The heading, a short line or a number that does
// not parse gives false, and job may then be partly filled.
bool ParseLogLine(const std::string& line, LoggedJob& job) {
    std::istringstream in(line);
    std::string host, start, send, receive;
    int exitval = 0, signal = 0;
    std::string seq;
    if (!std::getline(in, seq, '\t') || seq == "Seq") return false;
    std::string fields[7];
    for (std::string& field : fields)
        if (!std::getline(in, field, '\t')) return false;
    try {
        job.seq = std::stoi(seq);
        job.seconds = std::stod(fields[2]);
        exitval = std::stoi(fields[5]);
        signal = std::stoi(fields[6]);
    } catch (const std::exception&) {
        return false;
    }
    // A job killed by signal 9 gives 137; one that exits with 2 gives 2.
    job.status = signal != 0 ? 128 + signal : exitval;
    return true;
}

// parallel's name for a column of the job list.
std::string Column(std::size_t n) { return std::string("{").append(std::to_string(n)).append("}"); }

}  // namespace

// With at most two inputs and one output a line holds five columns: number, script, input, input,
// output. Unless the folder is shared, each job needs at least one output, since the first one
// fills the gaps.
std::string JobLines(const std::vector<HostJob>& jobs, bool sharedDir) {
    const std::size_t inputs = MostOf(jobs, &HostJob::inputs), outputs = MostOf(jobs, &HostJob::outputs);
    std::string text;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const HostJob& job = jobs[j];
        text += std::to_string(j + 1) + "\t" + job.script;
        if (!sharedDir) {
            // Every line has as many columns as the longest; the job's own script fills the gaps,
            // since copying a file twice is harmless.
            for (std::size_t i = 0; i < inputs; ++i) text += "\t" + (i < job.inputs.size() ? job.inputs[i] : job.script);
            for (std::size_t i = 0; i < outputs; ++i)
                text += "\t" + (i < job.outputs.size() ? job.outputs[i] : job.outputs.front());
        }
        text += "\n";
    }
    return text;
}

std::vector<std::string> ParallelCommand(const std::vector<HostJob>& jobs, const HostSettings& s) {
    std::vector<std::string> words{s.parallel, "--will-cite", "--sshloginfile", s.sshLoginFile, "--joblog", s.jobLog,
                                   "--colsep", "\t", "--arg-file", s.jobList};
    // Left out at 0, so that parallel uses its own default.
    if (s.jobsPerHost > 0) words.insert(words.end(), {"--jobs", std::to_string(s.jobsPerHost)});
    if (!s.sharedDir.empty()) {
        words.insert(words.end(), {"--workdir", s.sharedDir});
    } else {
        // To parallel, "..." means a temporary folder for the job on the other machine, and
        // --cleanup removes the transferred files afterwards.
        words.insert(words.end(), {"--workdir", "...", "--cleanup"});
        const std::size_t inputs = MostOf(jobs, &HostJob::inputs), outputs = MostOf(jobs, &HostJob::outputs);
        // Columns 1 and 2 are the number and the script, so with two inputs and one output the
        // inputs are {3} and {4} and the output is {5}.
        for (std::size_t i = 0; i < inputs; ++i) words.insert(words.end(), {"--transferfile", Column(3 + i)});
        for (std::size_t i = 0; i < outputs; ++i)
            words.insert(words.end(), {"--return", Column(3 + inputs + i)});
    }
    words.insert(words.end(), {"sh", "{2}"});
    return words;
}

PoolResult RunOnHosts(const std::vector<HostJob>& jobs, const HostSettings& s, Progress& progress) {
    PoolResult result;
    result.jobs.resize(jobs.size());
    result.startsKnown = false;  // parallel's job log has a line for each job that ended, and only then
    {
        std::ofstream list(s.jobList, std::ios::binary);
        list << JobLines(jobs, !s.sharedDir.empty());
        if (!list) throw BatchError(Format("bpbatch: can't write %s\n", s.jobList.c_str()));
    }
    // A log left by an earlier batch would otherwise be read as this one's outcomes.
    std::remove(s.jobLog.c_str());

    sigset_t stopping, old;
    sigemptyset(&stopping);
    // Blocked before the fork, so these signals wait in the signalfd instead of ending bpbatch,
    // and an early SIGCHLD is not lost.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stopping, sig);
    sigprocmask(SIG_BLOCK, &stopping, &old);
    const int signals = signalfd(-1, &stopping, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) throw BatchError(Format("bpbatch: can't watch signals: %s\n", std::strerror(errno)));

    const std::vector<std::string> words = ParallelCommand(jobs, s);
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Its own process group: the terminal's Ctrl-C comes here, and is handed on below.
        setpgid(0, 0);
        // A blocked mask and an ignored SIGPIPE both survive exec, so parallel would inherit them.
        sigprocmask(SIG_SETMASK, &old, nullptr);
        std::signal(SIGPIPE, SIG_DFL);
        const int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "bpbatch: can't run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    if (pid < 0) throw BatchError(Format("bpbatch: can't start %s: %s\n", argv[0], std::strerror(errno)));
    // Set on both sides of the fork, so the group exists whichever process runs first.
    setpgid(pid, pid);

    std::size_t logRead = 0;  // bytes of the job log taken so far
    const auto readLog = [&] {
        std::ifstream in(s.jobLog, std::ios::binary);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(logRead));
        for (std::string line; std::getline(in, line);) {
            // logRead stays before this line, so the next call reads it again, whole.
            if (in.eof()) break;  // a line still being written
            logRead += line.size() + 1;
            LoggedJob logged;
            if (!ParseLogLine(line, logged) || logged.seq < 1 || logged.seq > static_cast<int>(jobs.size())) continue;
            JobOutcome& outcome = result.jobs[logged.seq - 1];
            outcome.state = JobOutcome::kFinished;
            outcome.status = logged.status;
            outcome.seconds = logged.seconds;
            progress.JobDone(jobs[logged.seq - 1].label, logged.status);
        }
    };

    int stops = 0, wait = 0;
    for (;;) {
        pollfd fd{signals, POLLIN, 0};
        poll(&fd, 1, 250);
        for (signalfd_siginfo info; read(signals, &info, sizeof info) == sizeof info;) {
            if (info.ssi_signo == SIGCHLD) continue;
            // The first signal sends SIGINT to parallel alone, the second SIGTERM to its whole
            // group, and later ones SIGKILL.
            ++stops;
            if (stops == 1) {
                result.interruptedBy = static_cast<int>(info.ssi_signo);
                progress.Say(Format("bpbatch: %s: stopping parallel and its jobs", strsignal(info.ssi_signo)));
            }
            // parallel itself stops its jobs on an interrupt; later signals press harder.
            kill(stops == 1 ? pid : -pid, stops == 1 ? SIGINT : stops == 2 ? SIGTERM : SIGKILL);
        }
        readLog();
        progress.Tick();
        if (waitpid(pid, &wait, WNOHANG) == pid) break;
    }
    // Takes the lines parallel wrote between the last look at the log and its end.
    readLog();
    close(signals);
    sigprocmask(SIG_SETMASK, &old, nullptr);

    const int status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        JobOutcome& outcome = result.jobs[j];
        // After a stop, a job that still ended with 0 counts as finished; any other status is
        // taken as the work of the stop.
        if (outcome.state == JobOutcome::kFinished && stops > 0 && outcome.status != 0) outcome.state = JobOutcome::kStopped;
    }
    if (stops == 0 && status != 0 && progress.Done() < static_cast<int>(jobs.size()))
        progress.Say(Format("bpbatch: parallel ended with status %d before every job ran", status));
    return result;
}

}  // namespace bp::batch
