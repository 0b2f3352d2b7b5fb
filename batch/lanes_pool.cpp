/*
 * Trains the jobs in forked children that call the trainer's run code directly, with no exec. The
 * jobs are first cut into shares, and a share gets one child, one pipe and one start time. The
 * child sends fixed-size records up its pipe as runs and jobs end. A single loop in the parent
 * polls the pipes and a signalfd, turns the records into outcomes and progress, and reaps the
 * children. A job that has no end record is settled from its child's wait status.
 */
#include "batch/lanes_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <string_view>
#include <tuple>

#include "batch/batch_error.h"
#include "core/activation.h"
#include "formats/fatal.h"
#include "trainer/lane_runs.h"

namespace bp::batch {

// The null test comes first because a string_view can't be built from a null pointer. The match is
// on the exact text, so "01" or "yes" throws.
bool InProcessChosen(const char* value) {
    if (value == nullptr || *value == '\0' || std::string_view(value) == "1") return true;
    if (std::string_view(value) == "0") return false;
    throw BatchError(Format("bpbatch: BPTRAIN_BATCH_LANES must be 0 or 1, not \"%s\"\n", value));
}

// Takes launches[k] for the job which[k], so launches must be at least as long as which. A job
// without runs gets no size, and Shares then gives it a share of its own.
std::vector<InProcessJob> InProcessJobs(const Plan& plan, const std::vector<std::size_t>& which,
                                        std::vector<Launch> launches) {
    std::vector<InProcessJob> jobs;
    for (std::size_t k = 0; k < which.size(); ++k) {
        const Job& job = plan.jobs[which[k]];
        InProcessJob in{std::move(launches[k]), std::nullopt};
        if (!job.runs.empty()) {
            const RunRecord& r = plan.files[job.file].runs[job.runs.front()];
            in.size = Dimensions{r.nPatterns, r.nInputNodes, r.nHiddenNodes, r.nOutputNodes};
        }
        jobs.push_back(std::move(in));
    }
    return jobs;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Seconds on the monotonic clock, which parent and child read alike; a time taken in a worker can
// therefore be subtracted from a start taken in the parent.
double Now() { return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count(); }

// What a worker tells: a run of a job made its final line (status kRunEnded), or the job ended.
struct Event {
    // Index into the whole list of jobs, not the place within the share.
    int job;
    int status;
    double at;  // Now()
};
// Negative, to stay apart from exit statuses, which are 0 or more.
constexpr int kRunEnded = -1;

// Up to eight jobs of one size where lanes pay, or one job, in the order given; shares small
// enough that every worker has one while there are enough.
std::vector<std::vector<int>> Shares(const std::vector<InProcessJob>& jobs, int workers) {
    using Key = std::tuple<int, int, int, int>;
    // Counted before any share is made, since the width of a share depends on how many jobs have
    // its size.
    std::map<Key, int> count;
    for (const InProcessJob& j : jobs)
        if (j.size && LanesPay(*j.size)) ++count[{j.size->nPatterns, j.size->nInputNodes, j.size->nHiddenNodes, j.size->nOutputNodes}];
    std::vector<std::vector<int>> shares;
    std::map<Key, std::size_t> open;  // the share each size is filling
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const InProcessJob& j = jobs[i];
        if (!j.size || !LanesPay(*j.size)) {
            shares.push_back({static_cast<int>(i)});
            continue;
        }
        const Key key{j.size->nPatterns, j.size->nInputNodes, j.size->nHiddenNodes, j.size->nOutputNodes};
        // The jobs of this size divided by the workers, rounded up: 10 jobs for 4 workers give (10
        // + 3) / 4 = 3, so shares of 3, 3, 3 and 1. 40 jobs would give 10 and are cut to kLanes.
        // workers must not be 0 here; the caller passes at least 1.
        const int width = std::clamp((count[key] + workers - 1) / workers, 1, LaneGroup<OffsetShape>::kLanes);
        const auto it = open.find(key);
        if (it != open.end() && static_cast<int>(shares[it->second].size()) < width) {
            shares[it->second].push_back(static_cast<int>(i));
        } else {
            // The size's earlier share, if any, is full and stays as it is; later jobs of the size
            // go to this one. The map holds an index because push_back may move the shares.
            open[key] = shares.size();
            shares.push_back({static_cast<int>(i)});
        }
    }
    return shares;
}

// Turns the run code's job numbers, which count within the share, into indexes of the whole list.
// It keeps references to share and consoles, so both must outlive it.
class PipeEvents final : public JobEvents {
public:
    PipeEvents(int pipe, const std::vector<int>& share, std::vector<std::FILE*>& consoles)
        : pipe_(pipe), share_(share), consoles_(consoles) {}
    void RunEnded(int j) override { Send({share_[j], kRunEnded, Now()}); }
    void JobEnded(int j, int status) override {
        // Its console is through: closed before the job is told ended, so that its log is whole.
        std::fclose(consoles_[j]);
        consoles_[j] = nullptr;
        Send({share_[j], status, Now()});
    }

private:
    // An Event is far smaller than PIPE_BUF, so it is not split on its way into the pipe. With
    // SIGPIPE ignored in main, a write after the parent has gone returns an error instead of
    // ending the worker.
    void Send(const Event& e) { (void)!write(pipe_, &e, sizeof e); }
    int pipe_;
    const std::vector<int>& share_;
    std::vector<std::FILE*>& consoles_;
};

// In the worker, after fork: the share's jobs, then exit.
[[noreturn]] void Work(const std::vector<InProcessJob>& jobs, const std::vector<int>& share, const std::vector<int>& logs,
                       char shape, int pipe, const sigset_t& mask, pid_t parent) {
    // Parent and child both set the group, so it exists whichever runs first, before a stop is
    // sent to it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have ended before prctl took effect, and then no death signal would come; a
    // changed parent id shows that.
    if (getppid() != parent) _exit(128 + SIGTERM);
    // The fork inherited the parent's blocked signals; without this a SIGTERM would stay pending
    // and the worker would train on.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    // As the trainer's own program: a file-size limit is a failed write, not the end.
    std::signal(SIGXFSZ, SIG_IGN);
    const int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    std::vector<RunFileJob> runFiles;
    std::vector<std::FILE*> consoles;
    for (std::size_t i = 0; i < share.size(); ++i) {
        // Unbuffered, as a trainer's console is: a job stopped midway leaves the lines it made.
        std::FILE* console = fdopen(logs[i], "w");
        // The parent gets no end record for the share, so each of its jobs ends with this 127.
        if (console == nullptr) _exit(127);
        std::setvbuf(console, nullptr, _IONBF, 0);
        consoles.push_back(console);
        runFiles.push_back({jobs[share[i]].launch.argv, console});
    }
    PipeEvents events(pipe, share, consoles);
    // Shares puts several jobs together only when their sizes are equal, so the first job's size
    // holds for the whole share. A job on its own is passed without a size.
    const std::optional<Dimensions> size = share.size() > 1 ? jobs[share[0]].size : std::nullopt;
    if (shape == 'b')
        TrainRunFiles<SymmetricShape>(runFiles, size, events);
    else
        TrainRunFiles<OffsetShape>(runFiles, size, events);
    // Skips the exit handlers and stdio buffers copied from the parent. The consoles are
    // unbuffered, so their lines are already in the logs.
    _exit(0);
}

// One worker as the parent sees it. Its exit and the end of its pipe are noticed separately and in
// either order; it leaves the list once both have come.
struct Running {
    std::vector<int> jobs;
    pid_t pid = -1;
    int pipe = -1;  // -1 once closed
    bool reaped = false;
    int status = 0;
    // Shared by the whole share, so the times of its jobs and runs all count from the worker's
    // start.
    double start = 0;
    std::string pending;  // a part of an event read so far
};

}  // namespace

// Settles each job that is started or fails to start exactly once, with ended as the mark; jobs
// left over after a stop keep the outcome they were made with.
PoolResult RunInProcess(const std::vector<InProcessJob>& jobs, char shape, int workers, Progress& progress) {
    PoolResult result;
    result.jobs.resize(jobs.size());
    const std::vector<std::vector<int>> shares = Shares(jobs, std::max(workers, 1));

    sigset_t stopping, old;
    sigemptyset(&stopping);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stopping, s);
    // A signalfd delivers only what is blocked; unblocked, Ctrl-C would end the program at once.
    // Blocking before the first fork also means that no worker's SIGCHLD is missed.
    sigprocmask(SIG_BLOCK, &stopping, &old);
    const int signals = signalfd(-1, &stopping, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) throw BatchError(Format("bpbatch: can't watch signals: %s\n", std::strerror(errno)));

    std::vector<Running> running;
    std::vector<bool> ended(jobs.size(), false);
    std::size_t next = 0;
    int stops = 0;
    const pid_t self = getpid();

    // Fills the outcome in place, since runSeconds may already hold times. After a stop, a job
    // that ends with 143 counts as stopped, but one that still ends with 0 counts as finished.
    const auto end = [&](int j, int status, double at, double start) {
        JobOutcome& outcome = result.jobs[j];
        outcome.state = stops > 0 && status != 0 ? JobOutcome::kStopped : JobOutcome::kFinished;
        outcome.status = status;
        outcome.seconds = at - start;
        outcome.timedRuns = true;
        ended[j] = true;
        progress.JobDone(jobs[j].launch.label, status);
    };

    const auto start = [&](const std::vector<int>& share) {
        Running r;
        std::vector<int> logs;
        // A log that can't be opened fails its own job with 127 and the rest of the share goes on.
        // logs and r.jobs grow together, so equal places belong to one job.
        for (const int j : share) {
            const Launch& launch = jobs[j].launch;
            const int log = open(launch.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (log < 0) {
                progress.Say(Format("bpbatch: can't write %s: %s", launch.log.c_str(), std::strerror(errno)));
                result.jobs[j] = NotStartable();
                ended[j] = true;
                progress.JobDone(launch.label, 127);
                continue;
            }
            logs.push_back(log);
            r.jobs.push_back(j);
        }
        if (r.jobs.empty()) return;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw BatchError(Format("bpbatch: pipe: %s\n", std::strerror(errno)));
        r.start = Now();
        // Output still buffered here would be copied into the child and could be written twice.
        std::fflush(nullptr);
        r.pid = fork();
        if (r.pid == 0) {
            // Descriptors opened with O_CLOEXEC stay open here because the worker does not exec,
            // so the parent's ends are closed by hand.
            close(ends[0]);
            close(signals);
            for (const Running& other : running)
                if (other.pipe >= 0) close(other.pipe);
            Work(jobs, r.jobs, logs, shape, ends[1], old, self);
        }
        // While the parent held this write end, the pipe would not reach end of file and the
        // worker would stay in the list for good.
        close(ends[1]);
        for (const int log : logs) close(log);
        if (r.pid < 0) {
            close(ends[0]);
            progress.Say(Format("bpbatch: can't start %s: %s", jobs[r.jobs[0]].launch.label.c_str(), std::strerror(errno)));
            for (const int j : r.jobs) {
                result.jobs[j] = NotStartable();
                ended[j] = true;
                progress.JobDone(jobs[j].launch.label, 127);
            }
            return;
        }
        setpgid(r.pid, r.pid);
        r.pipe = ends[0];
        running.push_back(std::move(r));
    };

    const auto readEvents = [&](Running& r) {
        char buffer[64 * sizeof(Event)];
        const ssize_t got = read(r.pipe, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (got <= 0) {
            close(r.pipe);
            r.pipe = -1;
            return;
        }
        // A read may stop inside an event, so the rest waits for the next read: with 16-byte
        // events, 40 bytes give two events and leave 8 pending.
        r.pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t used = 0;
        for (; used + sizeof(Event) <= r.pending.size(); used += sizeof(Event)) {
            Event e;
            std::memcpy(&e, r.pending.data() + used, sizeof e);
            if (e.job < 0 || e.job >= static_cast<int>(jobs.size())) continue;
            if (e.status == kRunEnded)
                result.jobs[e.job].runSeconds.push_back(e.at - r.start);
            else
                end(e.job, e.status, e.at, r.start);
        }
        r.pending.erase(0, used);
    };

    // Counts jobs rather than workers, as a worker may hold several and have ended some of them.
    const auto unfinished = [&] {
        std::size_t n = 0;
        for (const Running& r : running)
            for (const int j : r.jobs) n += ended[j] ? 0 : 1;
        return n;
    };
    // A negative pid addresses the worker's whole group. Reaped workers are passed over because
    // their pid may already belong to another process.
    const auto stopAll = [&](int signal) {
        for (const Running& r : running)
            if (!r.reaped) kill(-r.pid, signal);
    };

    while (!running.empty() || (next < shares.size() && stops == 0)) {
        while (stops == 0 && next < shares.size() && static_cast<int>(running.size()) < workers) start(shares[next++]);
        if (running.empty()) continue;

        std::vector<pollfd> fds{{signals, POLLIN, 0}};
        for (const Running& r : running)
            if (r.pipe >= 0) fds.push_back({r.pipe, POLLIN, 0});
        // The 250 ms limit keeps progress ticking while nothing happens.
        if (poll(fds.data(), fds.size(), 250) < 0 && errno != EINTR)
            throw BatchError(Format("bpbatch: poll: %s\n", std::strerror(errno)));

        // The descriptor is non-blocking, so this drains it and stops. SIGCHLD serves only to wake
        // the poll; several may merge into one, which is why the workers are asked one by one
        // below.
        for (signalfd_siginfo info; read(signals, &info, sizeof info) == sizeof info;) {
            if (info.ssi_signo == SIGCHLD) continue;
            if (++stops == 1) {
                result.interruptedBy = static_cast<int>(info.ssi_signo);
                progress.Say(Format("bpbatch: %s: starting no more jobs, stopping %zu running", strsignal(info.ssi_signo),
                                    unfinished()));
                stopAll(SIGTERM);
            } else {
                stopAll(SIGKILL);
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            for (Running& r : running)
                if (r.pipe == fds[i].fd) readEvents(r);
        }
        for (Running& r : running) {
            int wait = 0;
            if (!r.reaped && waitpid(r.pid, &wait, WNOHANG) == r.pid) {
                r.reaped = true;
                r.status = ShellStatus(wait);
            }
        }
        // A worker can exit with records still in its pipe. Settling its jobs on the exit alone
        // would count a finished job as failed, so the pipe must be read to its end first.
        for (auto it = running.begin(); it != running.end();) {
            if (!it->reaped || it->pipe >= 0) {
                ++it;
                continue;
            }
            // Jobs that the worker did not see through end as it ended: stopped by a signal, or
            // failed with it.
            for (const int j : it->jobs)
                if (!ended[j]) end(j, it->status != 0 ? it->status : 127, Now(), it->start);
            it = running.erase(it);
        }
        progress.Tick();
    }
    close(signals);
    // Only after the loop, when no worker is left: a stop signal still pending takes its former
    // effect here.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return result;
}

}  // namespace bp::batch
