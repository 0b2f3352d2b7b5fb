// bpbatch: many run files, or the many runs of one, on every core of this machine or on many
// machines, with progress, a summary, and no two jobs writing one file.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "batch/batch_error.h"
#include "batch/hosts.h"
#include "batch/jobs.h"
#include "batch/local_pool.h"
#include "batch/options.h"
#include "batch/progress.h"
#include "batch/scripts.h"
#include "batch/summary.h"
#include "batch/work_lock.h"
#include "formats/escaped_text.h"
#include "formats/fatal.h"
#include "formats/output_stream.h"
#include "formats/replaced_file.h"
#include "formats/text_file.h"
#include "platform/usable_cpus.h"

extern char** environ;

namespace bp::batch {
namespace {

namespace fs = std::filesystem;

bool Executable(const fs::path& path) { return access(path.c_str(), X_OK) == 0 && !fs::is_directory(path); }

// The trainer beside this program (a build folder, an installed bin/), else on the PATH.
std::string FindTrainer(const BatchOptions& o) {
    const std::string name = o.trainer ? *o.trainer : std::string("bptrain_") + o.shape;
    if (name.find('/') != std::string::npos) {
        if (!Executable(name)) throw BatchError("bpbatch: can't run the trainer " + name + "\n");
        return fs::absolute(name).lexically_normal().string();
    }
    std::error_code error;
    if (!o.trainer) {
        const fs::path self = fs::read_symlink("/proc/self/exe", error);
        if (!error && Executable(self.parent_path() / name)) return (self.parent_path() / name).string();
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t begin = 0; begin <= dirs.size();) {
        std::size_t end = dirs.find(':', begin);
        if (end == std::string::npos) end = dirs.size();
        const fs::path dir = dirs.substr(begin, end - begin);
        if (!dir.empty() && Executable(dir / name)) return fs::absolute(dir / name).string();
        begin = end + 1;
    }
    throw BatchError("bpbatch: can't find the trainer " + name + " beside bpbatch or on the PATH\n");
}

std::vector<std::pair<std::string, std::string>> TrainerEnvironment() {
    std::vector<std::pair<std::string, std::string>> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t equals = entry.find('=');
        if (entry.rfind("BPTRAIN_", 0) == 0 && equals != std::string::npos)
            env.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return env;
}

// Whole or not at all, as the trainers write theirs; the message gives the system's reason.
std::string WriteFailure(const std::string& name, const std::string& text) {
    const int error = ReplaceWhole(name, text);
    return error == 0 ? std::string() : "bpbatch: can't write " + Escaped(name) + ": " + std::strerror(error) + "\n";
}

void WriteFile(const std::string& name, const std::string& text) {
    if (std::string failure = WriteFailure(name, text); !failure.empty()) throw BatchError(failure);
}

// Without a shared folder each job runs in a folder of its own there, so its files must lie
// below this one.
std::optional<std::string> NotCopyable(const std::string& name) {
    const fs::path path(name);
    if (path.is_absolute()) return name + " is an absolute name";
    for (const fs::path& part : path)
        if (part == "..") return name + " leads out of this folder";
    return std::nullopt;
}

struct JobFiles {
    std::string runFile, log, script, stage, status;
};

// A job's inputs at their names below one folder of their own, so that one transfer takes them
// all there; "FOLDER/./" is how parallel is told to place the folder's contents, not the folder.
std::string Stage(const std::vector<std::string>& inputs, const std::string& folder) {
    std::error_code error;
    fs::remove_all(folder, error);
    for (const std::string& name : inputs) {
        const fs::path target = fs::path(folder) / fs::path(name).lexically_normal();
        fs::create_directories(target.parent_path(), error);
        fs::create_hard_link(name, target, error);
        if (error) fs::copy_file(name, target, fs::copy_options::overwrite_existing, error);
        if (error) throw BatchError("bpbatch: can't stage " + name + " in " + folder + ": " + error.message() + "\n");
    }
    return folder + "/./";
}

// Every file this program writes itself, by job and for the whole batch.
struct BatchFiles {
    std::vector<JobFiles> jobs;
    std::string summary, jobList, jobLog;
    std::vector<std::string> own;
};

BatchFiles NameFiles(const Plan& plan, const BatchOptions& o) {
    BatchFiles f;
    const int width = std::max<int>(4, static_cast<int>(std::to_string(plan.jobs.size()).size()));
    const fs::path work(o.workDir);
    for (const Job& job : plan.jobs) {
        const std::string stem = (work / Format("job-%0*d", width, job.number)).string();
        JobFiles j{job.whole ? plan.files[job.file].name : stem + ".run", stem + ".log", stem + ".sh", stem + ".in",
                   stem + ".status"};
        if (!job.whole) f.own.push_back(j.runFile);
        f.own.push_back(j.log);
        if (o.hosts || o.slurm) f.own.push_back(j.script);
        if (o.slurm || o.collect) f.own.push_back(j.status);
        if (o.hosts && !o.sharedDir) f.own.push_back(j.stage);
        f.jobs.push_back(j);
    }
    f.summary = o.summary ? *o.summary : (work / "summary.csv").string();
    f.jobList = (work / "parallel.jobs").string();
    f.jobLog = (work / "parallel.joblog").string();
    f.own.push_back(o.slurm ? *o.slurm : f.summary);
    f.own.push_back((work / kLockName).string());
    if (o.hosts) f.own.insert(f.own.end(), {f.jobList, f.jobLog});
    return f;
}

// Why the batch cannot run as planned: colliding jobs, and names that cannot be copied.
std::vector<std::string> Refusals(const Plan& plan, const BatchOptions& o, const BatchFiles& files) {
    std::vector<std::string> refusals = FindCollisions(plan, files.own);
    // What bpbatch writes itself must not be what the batch reads: a run file, or a job's input.
    std::vector<std::string> read;
    for (const PlannedFile& file : plan.files) read.push_back(file.name);
    for (const Job& job : plan.jobs) read.insert(read.end(), job.inputs.begin(), job.inputs.end());
    for (const std::string& own : files.own)
        for (const std::string& input : read)
            if (FileKey(own) == FileKey(input) || SameFile(own, input)) {
                refusals.push_back(own + " would replace " + input + ", which the batch reads");
                break;
            }
    if (!o.hosts || o.sharedDir) return refusals;
    if (const auto why = NotCopyable(o.workDir)) refusals.push_back("--work: " + *why);
    for (const Job& job : plan.jobs)
        for (const auto* names : {&job.inputs, &job.outputs})
            for (const std::string& name : *names)
                if (const auto why = NotCopyable(name))
                    refusals.push_back(Describe(plan, job) + ": " + *why +
                                       "; with --hosts its files are copied, so use names below this folder, or "
                                       "--shared-dir");
    return refusals;
}

// Each job's run file and, for other machines, its script; returns the scripts' names.
std::vector<std::string> WriteJobFiles(const Plan& plan, const BatchOptions& o, const BatchFiles& files,
                                       const std::vector<std::string>& trainerWords) {
    const auto env = TrainerEnvironment();
    std::vector<std::string> scripts;
    for (std::size_t j = 0; j < plan.jobs.size(); ++j) {
        const Job& job = plan.jobs[j];
        const JobFiles& f = files.jobs[j];
        if (!job.whole) WriteFile(f.runFile, JobRunText(plan, job));
        if (!o.hosts && !o.slurm) continue;
        JobCommand command{Describe(plan, job), env, {}, trainerWords, f.log, o.slurm ? f.status : ""};
        command.argv.push_back(f.runFile);
        if (o.hosts && !o.sharedDir) {
            // Copied there, a job finds only the folders that its files bring; make those its
            // outputs go to, where they exist here.
            for (const std::string& name : job.outputs) {
                const fs::path folder = fs::path(name).parent_path();
                if (!folder.empty() && fs::is_directory(folder)) command.folders.push_back(folder.string());
            }
        }
        WriteFile(f.script, JobScript(command));
        scripts.push_back(f.script);
    }
    return scripts;
}

PoolResult RunHere(const Plan& plan, const BatchOptions& o, const BatchFiles& files,
                   const std::vector<std::string>& trainerWords, Progress& progress) {
    std::vector<Launch> launches;
    for (std::size_t j = 0; j < plan.jobs.size(); ++j) {
        Launch launch{trainerWords, files.jobs[j].log, Describe(plan, plan.jobs[j])};
        launch.argv.push_back(files.jobs[j].runFile);
        launches.push_back(std::move(launch));
    }
    return RunLocally(launches, o.workers > 0 ? o.workers : UsableCpus(), progress);
}

PoolResult RunElsewhere(const Plan& plan, const BatchOptions& o, const BatchFiles& files, Progress& progress) {
    std::vector<HostJob> jobs;
    for (std::size_t j = 0; j < plan.jobs.size(); ++j) {
        const Job& job = plan.jobs[j];
        const JobFiles& f = files.jobs[j];
        HostJob h{f.script, {}, {f.log}, Describe(plan, job)};
        if (!o.sharedDir) {
            std::vector<std::string> inputs{f.script};
            if (!job.whole) inputs.push_back(f.runFile);
            inputs.insert(inputs.end(), job.inputs.begin(), job.inputs.end());
            h.inputs = {Stage(inputs, f.stage)};
        }
        h.outputs.insert(h.outputs.end(), job.outputs.begin(), job.outputs.end());
        jobs.push_back(std::move(h));
    }
    HostSettings settings;
    settings.sshLoginFile = *o.hosts;
    if (o.sharedDir) settings.sharedDir = fs::current_path().string();
    settings.jobsPerHost = o.workers;
    settings.jobList = files.jobList;
    settings.jobLog = files.jobLog;
    PoolResult ran = RunOnHosts(jobs, settings, progress);
    std::error_code error;
    for (const JobFiles& f : files.jobs) fs::remove_all(f.stage, error);
    return ran;
}

// How the jobs of an earlier batch (a job array's tasks) ended, from their status files; a job
// whose status is not there has not finished.
PoolResult Collected(const BatchFiles& files) {
    PoolResult collected;
    for (const JobFiles& f : files.jobs) {
        JobOutcome outcome;
        std::ifstream in(f.status);
        if (int status = 0; in >> status) outcome = {JobOutcome::kFinished, status, -1, false, {}, {}};
        collected.jobs.push_back(outcome);
    }
    return collected;
}

// The summary, and what the batch as a whole says and returns.
int Report(const Plan& plan, const BatchOptions& o, const BatchFiles& files, const PoolResult& ran) {
    std::vector<std::string> logs;
    for (const JobFiles& f : files.jobs) logs.push_back(f.log);
    const std::vector<SummaryRow> rows = Summarise(plan, ran.jobs, logs);
    // A record that could not be written fails the batch; the table still shows what is known.
    const std::string summaryFailure = WriteFailure(files.summary, SummaryCsv(rows));
    PrintTable(stdout, rows);
    const bool tableWritten = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    const int tableError = errno;
    if (summaryFailure.empty()) std::fprintf(stderr, "bpbatch: summary in %s\n", Escaped(files.summary).c_str());
    else std::fputs(summaryFailure.c_str(), stderr);
    if (!tableWritten) std::fprintf(stderr, "bpbatch: can't write the table: %s\n", std::strerror(tableError));
    const bool recorded = summaryFailure.empty() && tableWritten;

    int failed = 0, notStarted = 0;
    std::string incomplete;
    for (std::size_t j = 0; j < plan.jobs.size(); ++j) {
        const JobOutcome& outcome = ran.jobs[j];
        if (outcome.state == JobOutcome::kNotStarted) ++notStarted;
        else if (outcome.state == JobOutcome::kStopped) incomplete += "\n  " + Escaped(Describe(plan, plan.jobs[j]));
        else if (outcome.status != 0 || !outcome.lost.empty()) ++failed;
        if (!outcome.lost.empty())
            std::fprintf(stderr, "bpbatch: %s: %s\n", Escaped(Describe(plan, plan.jobs[j])).c_str(),
                         Escaped(outcome.lost).c_str());
    }
    const char* const plural = notStarted == 1 ? "" : "s";
    if (ran.interruptedBy != 0) {
        if (!incomplete.empty()) std::fprintf(stderr, "bpbatch: interrupted; incomplete:%s\n", incomplete.c_str());
        else std::fprintf(stderr, "bpbatch: interrupted\n");
        if (notStarted > 0)
            std::fprintf(stderr, "bpbatch: %d job%s %s\n", notStarted, plural,
                         ran.startsKnown ? "not started" : "did not finish");
        return 128 + ran.interruptedBy;
    }
    if (notStarted > 0) {
        std::fprintf(stderr, "bpbatch: %d job%s %s\n", notStarted, plural, o.collect ? "not finished" : "did not run");
        return 1;
    }
    if (failed > 0) {
        std::fprintf(stderr, "bpbatch: %d of %zu jobs failed; their console lines are in %s\n", failed,
                     plan.jobs.size(), Escaped(o.workDir).c_str());
        return 1;
    }
    return recorded ? 0 : 1;
}

int Batch(int argc, char** argv) {
    const BatchOptions o = ParseBatchOptions(argc, argv);
    std::vector<std::string> trainerWords{FindTrainer(o)};
    if (o.period) trainerWords.push_back(*o.period);
    if (o.threshold) trainerWords.push_back(*o.threshold);
    // A job is one core's work: N jobs at a time must not each take a share of threads too. The
    // files are the same for any count.
    if (std::getenv("BPTRAIN_THREADS") == nullptr) setenv("BPTRAIN_THREADS", "1", 1);

    const SplitResult planned = SplitRunFiles(o.runFiles, {o.ErrorLevel});
    for (const std::string& error : planned.errors) std::fprintf(stderr, "%s\n", Escaped(error, true).c_str());
    if (!planned.errors.empty()) return 1;
    const Plan& plan = planned.plan;

    const BatchFiles files = NameFiles(plan, o);
    if (const std::vector<std::string> refusals = Refusals(plan, o, files); !refusals.empty()) {
        for (const std::string& refusal : refusals) std::fprintf(stderr, "bpbatch: %s\n", Escaped(refusal, true).c_str());
        std::fprintf(stderr, "bpbatch: nothing was run\n");
        return 1;
    }
    std::error_code error;
    fs::create_directories(o.workDir, error);
    if (error) throw BatchError("bpbatch: can't make the folder " + Escaped(o.workDir) + ": " + error.message() + "\n");
    const WorkLock lock(o.workDir);
    if (o.collect) return Report(plan, o, files, Collected(files));
    for (const Job& job : plan.jobs)
        if (job.whole && !job.whyWhole.empty())
            std::fprintf(stderr, "bpbatch: %s runs as one job: %s\n", Escaped(plan.files[job.file].name).c_str(),
                         Escaped(job.whyWhole).c_str());

    const std::vector<std::string> scripts = WriteJobFiles(plan, o, files, trainerWords);
    if (o.slurm) {
        const std::string output = (fs::absolute(o.workDir) / "slurm-%A_%a.out").lexically_normal().string();
        WriteFile(*o.slurm, ArrayScript(scripts, fs::current_path().string(), output,
                                        Format("bpbatch: %zu jobs", plan.jobs.size())));
        std::fprintf(stderr, "bpbatch: wrote %s, an array of %zu jobs; submit it with: sbatch %s\n", o.slurm->c_str(),
                     plan.jobs.size(), o.slurm->c_str());
        return 0;
    }
    Progress progress(stderr, isatty(2) != 0, static_cast<int>(plan.jobs.size()));
    const PoolResult ran = o.hosts ? RunElsewhere(plan, o, files, progress) : RunHere(plan, o, files, trainerWords, progress);
    progress.Finish();
    return Report(plan, o, files, ran);
}

}  // namespace
}  // namespace bp::batch

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Beyond a file-size limit (ulimit -f) a write fails with EFBIG and is reported like a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    // A closed standard error must not become the first file opened, where messages would land.
    bp::KeepStandardStreamsOpen();
    try {
        return bp::batch::Batch(argc, argv);
    } catch (const bp::batch::BatchError& failure) {
        std::fputs(bp::Escaped(failure.what(), true).c_str(), stderr);
        return 1;
    }
}
