/*
 * Runs jobs on other machines through one GNU parallel process and asks those machines short
 * questions. RunOnHosts writes the job list, starts parallel, then follows its output, its job log
 * and this program's signals in one loop until it ends. A job's line number, counted from 1, ties
 * list, output tag and log together. AskHosts serves both StopOnHosts, which ends jobs left
 * running, and KeepAnsweringHosts, which drops silent machines from the login file.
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

#include <map>
#include <set>

#include "batch/batch_error.h"
#include "batch/batch_files.h"
#include "batch/command.h"
#include "batch/scripts.h"
#include "formats/fatal.h"

namespace bp::batch {
namespace {

// The member pointer chooses inputs or outputs. JobLines and ParallelCommand both size their
// columns with it, so the list and the options agree; the count is at least 1 even when no job has
// such files.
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
    std::string host;
};

bool ParseLogLine(const std::string& line, LoggedJob& job) {
    std::istringstream in(line);
    std::string host, start, send, receive;
    int exitval = 0, signal = 0;
    std::string seq;
    // The log's first line holds column titles and starts with "Seq"; it is no job.
    if (!std::getline(in, seq, '\t') || seq == "Seq") return false;
    // The seven columns after the number: host, start, run time, bytes sent, bytes received, exit
    // value and signal. The command that follows is not read, so tabs in it do no harm.
    std::string fields[7];
    for (std::string& field : fields)
        if (!std::getline(in, field, '\t')) return false;
    job.host = fields[0];
    try {
        job.seq = std::stoi(seq);
        job.seconds = std::stod(fields[2]);
        exitval = std::stoi(fields[5]);
        signal = std::stoi(fields[6]);
    } catch (const std::exception&) {
        return false;
    }
    // A signal outweighs the exit value: signal 9 gives 137, signal 0 with exit value 3 gives 3.
    job.status = signal != 0 ? 128 + signal : exitval;
    return true;
}

// parallel's name for a column of the job list.
std::string Column(std::size_t n) { return std::string("{").append(std::to_string(n)).append("}"); }

}  // namespace

std::string JobLines(const std::vector<HostJob>& jobs, bool sharedDir) {
    const std::size_t inputs = MostOf(jobs, &HostJob::inputs), outputs = MostOf(jobs, &HostJob::outputs);
    std::string text;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const HostJob& job = jobs[j];
        // Number, script, inputs, outputs, with tabs between. If job 1 has two inputs and job 2
        // only c, with script s2 and output r2, the second line reads 2, s2, c, s2, r2.
        text += std::to_string(j + 1) + "\t" + job.script;
        if (!sharedDir) {
            // Every line has as many columns as the longest; the job's own script fills the gaps,
            // since copying a file twice is harmless.
            for (std::size_t i = 0; i < inputs; ++i) text += "\t" + (i < job.inputs.size() ? job.inputs[i] : job.script);
            // A gap repeats the job's first output, so without a shared folder every job must name
            // at least one; RunElsewhere names its back folder.
            for (std::size_t i = 0; i < outputs; ++i)
                text += "\t" + (i < job.outputs.size() ? job.outputs[i] : job.outputs.front());
        }
        text += "\n";
    }
    return text;
}

std::vector<std::string> ParallelCommand(const std::vector<HostJob>& jobs, const HostSettings& s) {
    // The tag {1} puts the job's number and a tab before each line of its output, which is how
    // takeLine in RunOnHosts tells whose line it is.
    std::vector<std::string> words{s.parallel, "--will-cite", "--sshloginfile", s.sshLoginFile, "--joblog", s.jobLog,
                                   "--colsep", "\t", "--arg-file", s.jobList, "--tagstring", "{1}"};
    // Left out at zero, so that parallel applies its own default of one job per core.
    if (s.jobsPerHost > 0) words.insert(words.end(), {"--jobs", std::to_string(s.jobsPerHost)});
    if (!s.sharedDir.empty()) {
        words.insert(words.end(), {"--workdir", s.sharedDir});
    } else {
        // "..." gives each job a temporary folder on the other machine, and --cleanup removes what
        // was transferred.
        words.insert(words.end(), {"--workdir", "...", "--cleanup"});
        const std::size_t inputs = MostOf(jobs, &HostJob::inputs), outputs = MostOf(jobs, &HostJob::outputs);
        // Columns 1 and 2 are the number and the script, so inputs start at {3}; with two inputs
        // the outputs start at {5}. A change to the layout in JobLines must be made here too.
        for (std::size_t i = 0; i < inputs; ++i) words.insert(words.end(), {"--transferfile", Column(3 + i)});
        for (std::size_t i = 0; i < outputs; ++i)
            words.insert(words.end(), {"--return", Column(3 + inputs + i)});
    }
    words.insert(words.end(), {"sh", "{2}"});
    return words;
}

PoolResult RunOnHosts(const std::vector<HostJob>& jobs, const HostSettings& s, Progress& progress,
                      std::vector<std::vector<std::string>>& lines) {
    PoolResult result;
    result.jobs.resize(jobs.size());
    lines.assign(jobs.size(), {});
    int shown[2];
    if (pipe2(shown, O_CLOEXEC) != 0) throw BatchError(Format("bpbatch: can't make a pipe: %s\n", std::strerror(errno)));
    result.startsKnown = false;  // parallel's job log has a line for each job that ended, and only then
    WriteFile(s.jobList, JobLines(jobs, !s.sharedDir.empty()));
    // Every round uses the same log name; lines left from an earlier try would be read as this
    // one's results.
    std::remove(s.jobLog.c_str());

    sigset_t stopping, old;
    sigemptyset(&stopping);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stopping, sig);
    // Blocked before parallel starts, so that these signals wait for the signalfd and not even an
    // early SIGCHLD is missed. The child is given the old mask, or it would start with them
    // blocked.
    sigprocmask(SIG_BLOCK, &stopping, &old);
    const int signals = signalfd(-1, &stopping, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) throw BatchError(Format("bpbatch: can't watch signals: %s\n", std::strerror(errno)));

    // Its own process group: the terminal's Ctrl-C comes here, and is handed on below.
    const pid_t pid = StartInGroup(ParallelCommand(jobs, s), shown[1], shown[1], old);
    close(shown[1]);
    if (pid < 0) throw BatchError(Format("bpbatch: can't start %s: %s\n", s.parallel.c_str(), std::strerror(errno)));

    // A line tagged with a job's number is that job's; any other is parallel's own, shown.
    std::string partial;
    const auto takeLine = [&](const std::string& line) {
        const std::size_t tab = line.find('\t');
        // "12", a tab and "text" adds "text" to lines[11]. A number outside the list is not a
        // job's, and the whole line is shown.
        if (tab != std::string::npos && tab > 0 && line.find_first_not_of("0123456789") == tab) {
            const std::size_t k = std::stoul(line.substr(0, tab));
            if (k >= 1 && k <= jobs.size()) return lines[k - 1].push_back(line.substr(tab + 1));
        }
        if (!line.empty()) progress.Say(line);
    };
    const auto readShown = [&] {
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(shown[0], buffer, sizeof buffer);
            // True means the output is over or broken; false means nothing more for now, and the
            // main loop comes back later.
            if (got <= 0) return got == 0 || (errno != EAGAIN && errno != EINTR);
            partial.append(buffer, static_cast<std::size_t>(got));
            // What follows the last newline stays in partial until the rest of its line arrives.
            for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
                takeLine(partial.substr(0, end));
        }
    };
    // readShown reads until nothing is left; on a blocking pipe it would hang there and hold up
    // the signals and the job log.
    fcntl(shown[0], F_SETFL, O_NONBLOCK);

    std::size_t logRead = 0;  // bytes of the job log taken so far
    const auto readLog = [&] {
        std::ifstream in(s.jobLog, std::ios::binary);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(logRead));
        for (std::string line; std::getline(in, line);) {
            // logRead has not moved past this line, so the next call reads it again from its
            // start.
            if (in.eof()) break;  // a line still being written
            logRead += line.size() + 1;
            LoggedJob logged;
            if (!ParseLogLine(line, logged) || logged.seq < 1 || logged.seq > static_cast<int>(jobs.size())) continue;
            JobOutcome& outcome = result.jobs[logged.seq - 1];
            outcome.state = JobOutcome::kFinished;
            outcome.status = logged.status;
            outcome.seconds = logged.seconds;
            outcome.host = logged.host;
            // Runs before JobDone, so that the progress line can tell a job that ended with status
            // 0 but lacks its files from one that completed.
            if (s.check) outcome.failure = s.check(logged.seq - 1, logged.status);
            progress.JobDone(jobs[logged.seq - 1].label, logged.status, outcome.failure);
        }
    };

    int stops = 0, wait = 0;
    bool shownOpen = true;
    for (;;) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {shownOpen ? shown[0] : -1, POLLIN, 0}};
        // The job log is a plain file that poll cannot watch, so the wait ends after 250 ms at the
        // latest and the log is looked at again.
        poll(fds, 2, 250);
        if (shownOpen && fds[1].revents != 0 && readShown()) shownOpen = false;
        for (signalfd_siginfo info; read(signals, &info, sizeof info) == sizeof info;) {
            // SIGCHLD serves only to wake the loop; waitpid below finds out whether parallel has
            // ended.
            if (info.ssi_signo == SIGCHLD) continue;
            // The first signal sends SIGINT to parallel alone, the second SIGTERM to its whole
            // group, and any later one SIGKILL to the group.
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
    // What is left; not to the end, which a connection kept open for reuse holds back.
    if (shownOpen) readShown();
    if (!partial.empty()) takeLine(partial);
    close(shown[0]);
    // Picks up the lines parallel logged between the loop's last look and its end.
    readLog();
    close(signals);
    sigprocmask(SIG_SETMASK, &old, nullptr);

    const int status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        JobOutcome& outcome = result.jobs[j];
        // After an interrupt a non-zero status counts as stopped, not failed, and its failure text
        // is cleared; jobs that ended with 0 keep their verdict.
        if (outcome.state == JobOutcome::kFinished && stops > 0 && outcome.status != 0) {
            outcome.state = JobOutcome::kStopped;
            outcome.failure.clear();
        }
    }
    // parallel's status is non-zero for failed jobs too, so the number of jobs done decides
    // whether it gave up early.
    if (stops == 0 && status != 0 && progress.Done() < static_cast<int>(jobs.size()))
        progress.Say(Format("bpbatch: parallel ended with status %d before every job ran", status));
    return result;
}

namespace {

// Echoed after the shell text, so a machine that prints it was reached and got to the end of that
// text.
constexpr const char* kAnswered = "bpbatch-answered";

// The machine of a line of the login file, as parallel tags it: without its count of cores.
std::string HostOf(const std::string& login) {
    // "8/user@box" gives "user@box"; a login without a slash is taken as it stands.
    const std::size_t slash = login.find('/');
    return slash == std::string::npos ? login : login.substr(slash + 1);
}

struct Answers {
    std::map<std::string, std::vector<std::string>> lines;  // by machine, all but the last one
    std::set<std::string> answered;
};

// Runs the shell text on every machine once, each through a connection of its own.
Answers AskHosts(const HostSettings& s, const std::string& text) {
    // --nonall runs the text once per machine and --tag puts the machine's name and a tab before
    // each line. After 30 seconds the command is killed, but the answers received by then still
    // count, since r.ran is not asked.
    const CommandResult r =
        RunCommand({s.parallel, "--will-cite", "--nonall", "--tag", "--sshloginfile", s.sshLoginFile, "sh", "-c",
                    ShellQuote(text + "; echo " + kAnswered)},
                   30);
    Answers answers;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string host = HostOf(line.substr(0, tab)), word = line.substr(tab + 1);
        if (word == kAnswered) answers.answered.insert(host);
        else answers.lines[host].push_back(word);
    }
    return answers;
}

std::vector<std::string> Logins(const std::string& file) {
    std::vector<std::string> logins;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') logins.push_back(line);
    return logins;
}

}  // namespace

std::vector<std::string> StopOnHosts(const HostSettings& s, const std::string& batch, Progress& progress) {
    // The -f test skips the bare pattern the shell leaves when no file matches. A name is printed
    // only if kill succeeded, so a job that had already ended is not reported as stopped.
    const Answers answers = AskHosts(s, "for f in " + PidFolder(batch) +
                                            "/*.pid; do [ -f \"$f\" ] && kill $(cat \"$f\") 2>/dev/null && "
                                            "basename \"$f\" .pid; done");
    for (const auto& [host, names] : answers.lines) {
        std::string list;
        for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
        progress.Say(Format("bpbatch: stopped on %s: %s", host.c_str(), list.c_str()));
    }
    std::vector<std::string> silent;
    for (const std::string& login : Logins(s.sshLoginFile))
        if (!answers.answered.count(HostOf(login))) silent.push_back(HostOf(login));
    return silent;
}

int KeepAnsweringHosts(const HostSettings& s, const std::string& file, Progress& progress) {
    const Answers answers = AskHosts(s, "true");
    std::string kept;
    int answering = 0;
    for (const std::string& login : Logins(s.sshLoginFile)) {
        if (answers.answered.count(HostOf(login))) {
            // The whole login line is kept, count of cores included, so parallel treats the
            // machine as the user's file says.
            kept += login + "\n";
            ++answering;
        } else {
            progress.Say(Format("bpbatch: %s does not answer; no job goes there", HostOf(login).c_str()));
        }
    }
    // Written even when nobody answered; the caller has to look at the returned 0 before using the
    // list.
    WriteFile(file, kept);
    return answering;
}

}  // namespace bp::batch
