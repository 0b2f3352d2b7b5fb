/*
 * Runs the jobs of a batch on this machine or on others and gives each job of the plan an outcome.
 * Resume finds the jobs still to do, and RunHere or RunElsewhere runs the ones it is handed. The
 * engines below number only those jobs, so their results are mapped back to plan indexes through
 * `which` or `pending`. The status file ties it together: removed before each try, written by
 * RunHere or by the job's script, then judged by Verdict, which Resume also uses.
 */
#include "batch/engines.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "batch/batch_error.h"
#include "batch/hosts.h"
#include "batch/job_status.h"
#include "batch/lanes_pool.h"
#include "formats/format.h"
#include "platform/usable_cpus.h"

namespace bp::batch {
namespace {

namespace fs = std::filesystem;

// A job's inputs at their names below one folder of their own, so that one transfer takes them
// all there; "FOLDER/./" is how parallel is told to place the folder's contents, not the folder.
std::string Stage(const std::vector<std::string>& inputs, const std::string& folder) {
    // Emptied first, so that nothing staged for an earlier try travels with this one. Errors of
    // this step and of making folders are not looked at by themselves: a folder that could not be
    // made shows as a failed copy below, which throws.
    std::error_code error;
    fs::remove_all(folder, error);
    for (const std::string& name : inputs) {
        // "./data//a.txt" is staged as data/a.txt. The name must be relative, which Refusals has
        // checked: joined to an absolute path, the folder would be dropped and the target would be
        // the input itself.
        const fs::path target = fs::path(folder) / fs::path(name).lexically_normal();
        fs::create_directories(target.parent_path(), error);
        // A link takes no time or space however large the input; where the file system refuses
        // one, for instance across two of them, the file is copied.
        fs::create_hard_link(name, target, error);
        if (error) fs::copy_file(name, target, fs::copy_options::overwrite_existing, error);
        if (error) throw BatchError("bpbatch: can't stage " + name + " in " + folder + ": " + error.message() + "\n");
    }
    return folder + "/./";
}

// The files a job's script gathered below one folder there, come back in one copy, put at
// their names here.
void Gather(const std::string& back) {
    // The paths are collected before a file is moved, so the walk does not run over a tree that is
    // changing. A folder that never came back yields no paths and no error here; the Verdict taken
    // after Gather checks the expected files.
    std::error_code error;
    std::vector<fs::path> found;
    for (auto it = fs::recursive_directory_iterator(back, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        if (it->is_regular_file(error)) found.push_back(it->path());
    for (const fs::path& file : found) {
        // From work/job-0001.back, the file work/job-0001.back/runs/a.csv goes to runs/a.csv,
        // replacing one already there.
        const fs::path name = file.lexically_relative(back);
        if (!name.parent_path().empty()) fs::create_directories(name.parent_path(), error);
        fs::rename(file, name, error);
    }
    fs::remove_all(back, error);
}

// Wall clock time, because the status files outlive this process and a steady clock's values mean
// nothing to a later one.
double Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// No status of an earlier try may stand for this one.
void ForgetStatus(const BatchFiles& files, const std::vector<std::size_t>& which) {
    for (const std::size_t j : which) std::remove(files.jobs[j].status.c_str());
}

// Only losses on the way are tried again, not a job that failed by itself, was stopped or never
// started. The two texts must stay equal to those Verdict gives, or retries end without notice.
bool Retried(const JobOutcome& outcome) {
    return outcome.state == JobOutcome::kFinished &&
           (outcome.failure == "host lost" || outcome.failure == "outputs missing");
}

// Each job's lines from ssh and rsync at the end of its log, and one line per machine here.
void KeepTransportLines(const Plan& plan, const BatchFiles& files, const std::map<std::size_t, std::vector<std::string>>& lines,
                        const std::map<std::string, std::set<int>>& byHost, const std::map<std::string, int>& counts,
                        Progress& progress) {
    for (const auto& [j, kept] : lines) {
        // Appended once all tries are over: without a shared folder each returning log replaces
        // the one here, and lines added earlier would go with it.
        std::ofstream log(files.jobs[j].log, std::ios::binary | std::ios::app);
        log << "bpbatch: what ssh and rsync said for " << Describe(plan, plan.jobs[j]) << ":\n";
        for (const std::string& line : kept) log << line << "\n";
    }
    for (const auto& [host, jobs] : byHost) {
        std::string numbers;
        // The set keeps the numbers sorted and single over several tries, as in "3, 7, 12", while
        // counts adds up the lines of every try.
        for (const int number : jobs) numbers += (numbers.empty() ? "" : ", ") + std::to_string(number);
        const int n = counts.at(host);
        progress.Say(Format("bpbatch: %s: %d line%s from ssh and rsync, kept in the log%s of job%s %s", host.c_str(), n,
                            n == 1 ? "" : "s", jobs.size() == 1 ? "" : "s", jobs.size() == 1 ? "" : "s",
                            numbers.c_str()));
    }
}

}  // namespace

PoolResult RunHere(const Plan& plan, const BatchOptions& o, const BatchFiles& files, const BatchIdentity& identity,
                   const std::vector<std::size_t>& which, const std::vector<std::string>& trainerWords,
                   bool inProcess, Progress& progress) {
    ForgetStatus(files, which);
    std::vector<Launch> launches;
    for (const std::size_t j : which) {
        Launch launch{trainerWords, files.jobs[j].log, Describe(plan, plan.jobs[j])};
        launch.argv.push_back(files.jobs[j].runFile);
        launches.push_back(std::move(launch));
    }
    const double began = Now();
    const int workers = o.workers > 0 ? o.workers : UsableCpus();
    // In-process (the trainer's own run code in workers of this program) unless told otherwise or
    // the trainer is one of the user's.
    PoolResult ran = inProcess && !o.trainer
                         ? RunInProcess(InProcessJobs(plan, which, std::move(launches)), o.shape, workers, progress)
                         : RunLocally(launches, workers, progress);
    // Sized for the whole plan, while ran.jobs holds only the jobs launched: with `which` {2, 5},
    // ran.jobs[1] becomes result.jobs[5]. The others keep their default outcome.
    PoolResult result{std::vector<JobOutcome>(plan.jobs.size()), ran.interruptedBy, ran.startsKnown};
    for (std::size_t k = 0; k < which.size(); ++k) {
        const std::size_t j = which[k];
        JobOutcome& outcome = result.jobs[j] = std::move(ran.jobs[k]);
        if (outcome.state == JobOutcome::kNotStarted) continue;
        const std::vector<std::string> expected = Expected(plan.jobs[j], files.jobs[j]);
        const JobStatus status{identity.id, identity.jobDigests[j], outcome.status, began, Now(), OutputSizes(expected)};
        // A job whose console lines are lost has no record of its runs: it did not complete.
        const bool logLost = !outcome.lost.empty();
        // Without its status file a later --resume runs the job again; this batch lacks its record.
        if (std::string failure = WriteFailure(files.jobs[j].status, JobStatusText(status)); !failure.empty()) {
            // Takes off the closing newline and the "bpbatch: " in front, so that the message can
            // stand inside a longer line, after "; " when the log was lost as well.
            failure.pop_back();
            outcome.lost += (logLost ? "; " : "") + failure.substr(std::string("bpbatch: ").size());
        }
        // A stopped job has had its status file written above but gets no verdict; its state
        // already tells how it ended.
        if (outcome.state != JobOutcome::kFinished) continue;
        outcome.failure = Verdict(outcome.status, false, status, identity.id, identity.jobDigests[j], expected);
        // logLost was read before a failed status write could add to outcome.lost, so only a lost
        // log turns a completed job into a failed one.
        if (outcome.failure.empty() && logLost) outcome.failure = "log lost";
    }
    return result;
}

PoolResult RunElsewhere(const Plan& plan, const BatchOptions& o, const BatchFiles& files,
                        const BatchIdentity& identity, const std::vector<std::size_t>& which, Progress& progress) {
    ForgetStatus(files, which);
    HostSettings settings;
    settings.sshLoginFile = *o.hosts;
    // Jobs then work in this same folder on every machine, so the names used here hold there and
    // nothing is staged.
    if (o.sharedDir) settings.sharedDir = fs::current_path().string();
    settings.jobsPerHost = o.workers;
    settings.jobList = files.jobList;
    settings.jobLog = files.jobLog;

    PoolResult result{std::vector<JobOutcome>(plan.jobs.size()), 0, false};
    std::map<std::size_t, std::vector<std::string>> transport;  // by job, every try's
    std::map<std::string, std::set<int>> byHost;
    std::map<std::string, int> counts;
    std::vector<std::size_t> pending = which;
    for (int round = 0; !pending.empty(); ++round) {
        std::vector<HostJob> jobs;
        for (const std::size_t j : pending) {
            const Job& job = plan.jobs[j];
            const JobFiles& f = files.jobs[j];
            HostJob h{f.script, {}, {}, Describe(plan, job)};
            if (!o.sharedDir) {
                // All that comes back is this one folder, so the log, the outputs and the status
                // file must all be gathered in it.
                h.outputs = {f.back};
                std::vector<std::string> inputs{f.script};
                if (!job.whole) inputs.push_back(f.runFile);
                inputs.insert(inputs.end(), job.inputs.begin(), job.inputs.end());
                h.inputs = {Stage(inputs, f.stage)};
            }
            jobs.push_back(std::move(h));
        }
        // After a lost machine, the next try goes only to machines that answer.
        if (o.filterHosts || round > 0) {
            // KeepAnsweringHosts reads this list and writes files.hostList. Starting from the
            // user's list each round gives a machine that was silent once another chance.
            settings.sshLoginFile = *o.hosts;
            // With no machine left, the pending jobs keep the outcome they have: not started in
            // the first round, the last failure in a later one.
            if (KeepAnsweringHosts(settings, files.hostList, progress) == 0) {
                progress.Say("bpbatch: no machine answers");
                break;
            }
            settings.sshLoginFile = files.hostList;
        }
        // Called while RunOnHosts runs, with k counting within this round's pending, which is
        // replaced only after that call returns. Gather has to come before ReadJobStatus, since
        // the copied status file is in the folder it empties.
        settings.check = [&](std::size_t k, int status) {
            const std::size_t j = pending[k];
            if (!o.sharedDir) Gather(files.jobs[j].back);
            return Verdict(status, true, ReadJobStatus(files.jobs[j].status), identity.id, identity.jobDigests[j],
                           Expected(plan.jobs[j], files.jobs[j]));
        };
        std::vector<std::vector<std::string>> lines;
        const PoolResult ran = RunOnHosts(jobs, settings, progress, lines);
        std::vector<std::size_t> again;
        int againFailed = 0;
        for (std::size_t k = 0; k < pending.size(); ++k) {
            const std::size_t j = pending[k];
            // A later try's outcome replaces the earlier one, while the lines from ssh and rsync
            // are kept from every try.
            result.jobs[j] = ran.jobs[k];
            const std::string host = ran.jobs[k].host.empty() ? "a machine not known" : ran.jobs[k].host;
            for (const std::string& line : lines[k]) {
                transport[j].push_back("try " + std::to_string(round + 1) + " on " + host + ": " + line);
                byHost[host].insert(plan.jobs[j].number);
                ++counts[host];
            }
            if (Retried(ran.jobs[k])) again.push_back(j), ++againFailed;
        }
        if (ran.interruptedBy != 0) {
            result.interruptedBy = ran.interruptedBy;
            // Ending parallel here does not prove that its jobs ended there, so the machines of
            // this round's login file are asked to stop them.
            const std::vector<std::string> silent = StopOnHosts(settings, identity.id, progress);
            for (const std::string& host : silent)
                progress.Say(Format("bpbatch: %s did not answer: the jobs that ran there may still run", host.c_str()));
            break;
        }
        // Rounds count from 0: with Retries() at 2, rounds 0, 1 and 2 may run, three tries in all.
        if (again.empty() || round >= o.Retries()) break;
        progress.Say(Format("bpbatch: trying again %zu job%s whose machine was lost or whose files did not come back",
                            again.size(), again.size() == 1 ? "" : "s"));
        progress.Again(static_cast<int>(again.size()), againFailed);
        ForgetStatus(files, again);
        pending = std::move(again);
    }
    std::error_code error;
    // What is staged is a link or a copy, so the inputs themselves stay. The folders are kept
    // until now because each round stages into them again.
    for (const JobFiles& f : files.jobs) fs::remove_all(f.stage, error);
    KeepTransportLines(plan, files, transport, byHost, counts, progress);
    return result;
}

std::vector<std::size_t> Resume(const Plan& plan, const BatchFiles& files, const BatchIdentity& identity,
                                PoolResult& result) {
    result.jobs.resize(plan.jobs.size());
    std::vector<std::size_t> left;
    for (std::size_t j = 0; j < plan.jobs.size(); ++j) {
        const std::optional<JobStatus> status = ReadJobStatus(files.jobs[j].status);
        // Done by any batch, as long as this job is the same job: its digest, not the batch's.
        const bool done = status && status->job == identity.jobDigests[j] &&
                          Verdict(0, false, status, status->batch, identity.jobDigests[j],
                                  Expected(plan.jobs[j], files.jobs[j])).empty();
        if (!done) {
            left.push_back(j);
            continue;
        }
        JobOutcome& outcome = result.jobs[j];
        outcome.state = JobOutcome::kFinished;
        outcome.status = 0;
        // A start of 100 and an end of 130 give 30 seconds; a missing start, or an end before it
        // because the clock was set back, gives -1 for not known.
        outcome.seconds = status->start >= 0 && status->end >= status->start ? status->end - status->start : -1;
        outcome.resumed = true;
    }
    return left;
}

}  // namespace bp::batch
