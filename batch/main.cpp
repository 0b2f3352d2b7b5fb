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
#include "batch/batch_error.h"
#include "formats/fatal.h"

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

void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw BatchError("bpbatch: can't write " + name + "\n");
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
    std::string runFile, log, script, stage;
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

int Batch(int argc, char** argv) {
    const BatchOptions o = ParseBatchOptions(argc, argv);
    const std::string trainer = FindTrainer(o);

    // A job is one core's work: N jobs at a time must not each take a share of threads too. The
    // files are the same for any count.
    if (std::getenv("BPTRAIN_THREADS") == nullptr) setenv("BPTRAIN_THREADS", "1", 1);

    const SplitOptions split{o.ErrorLevel};
    SplitResult planned = SplitRunFiles(o.runFiles, split);
    for (const std::string& error : planned.errors) std::fprintf(stderr, "%s\n", error.c_str());
    if (!planned.errors.empty()) return 1;
    const Plan& plan = planned.plan;

    const bool scripts = o.hosts || o.slurm;
    const int width = std::max<int>(4, static_cast<int>(std::to_string(plan.jobs.size()).size()));
    const fs::path work(o.workDir);
    std::vector<JobFiles> files;
    std::vector<std::string> own;
    for (const Job& job : plan.jobs) {
        const std::string stem = (work / Format("job-%0*d", width, job.number)).string();
        JobFiles f{job.whole ? plan.files[job.file].name : stem + ".run", stem + ".log", stem + ".sh", stem + ".in"};
        if (!job.whole) own.push_back(f.runFile);
        own.push_back(f.log);
        if (scripts) own.push_back(f.script);
        if (o.hosts && !o.sharedDir) own.push_back(f.stage);
        files.push_back(f);
    }
    const std::string summary = o.summary ? *o.summary : (work / "summary.csv").string();
    const std::string jobList = (work / "parallel.jobs").string(), jobLog = (work / "parallel.joblog").string();
    if (o.slurm) own.push_back(*o.slurm);
    else own.push_back(summary);
    if (o.hosts) own.insert(own.end(), {jobList, jobLog});

    std::vector<std::string> refusals = FindCollisions(plan, own);
    if (o.hosts && !o.sharedDir) {
        for (const Job& job : plan.jobs) {
            for (const auto* names : {&job.inputs, &job.outputs})
                for (const std::string& name : *names)
                    if (const auto why = NotCopyable(name))
                        refusals.push_back(Describe(plan, job) + ": " + *why + "; with --hosts its files are copied, "
                                           "so use names below this folder, or --shared-dir");
            if (const auto why = NotCopyable(o.workDir)) refusals.push_back("--work: " + *why);
        }
    }
    if (!refusals.empty()) {
        for (const std::string& refusal : refusals) std::fprintf(stderr, "bpbatch: %s\n", refusal.c_str());
        std::fprintf(stderr, "bpbatch: nothing was run\n");
        return 1;
    }

    std::error_code error;
    fs::create_directories(work, error);
    if (error) throw BatchError("bpbatch: can't make the folder " + o.workDir + ": " + error.message() + "\n");
    for (const PlannedFile& file : plan.files) {
        int jobs = 0;
        const Job* whole = nullptr;
        for (const Job& job : plan.jobs)
            if (&plan.files[job.file] == &file) ++jobs, whole = job.whole ? &job : whole;
        if (whole != nullptr && !whole->whyWhole.empty())
            std::fprintf(stderr, "bpbatch: %s runs as one job: %s\n", file.name.c_str(), whole->whyWhole.c_str());
    }

    std::vector<std::string> trainerWords{trainer};
    if (o.period) trainerWords.push_back(*o.period);
    if (o.threshold) trainerWords.push_back(*o.threshold);
    const auto env = TrainerEnvironment();
    std::vector<std::string> scriptNames;
    for (std::size_t j = 0; j < plan.jobs.size(); ++j) {
        const Job& job = plan.jobs[j];
        if (!job.whole) WriteFile(files[j].runFile, JobRunText(plan, job));
        if (!scripts) continue;
        JobCommand command{Describe(plan, job), env, {}, trainerWords, files[j].log};
        command.argv.push_back(files[j].runFile);
        if (o.hosts && !o.sharedDir) {
            // Copied there, a job finds only the folders that its files bring; make those its
            // outputs go to, where they exist here.
            for (const std::string& name : job.outputs) {
                const fs::path folder = fs::path(name).parent_path();
                if (!folder.empty() && fs::is_directory(folder)) command.folders.push_back(folder.string());
            }
        }
        WriteFile(files[j].script, JobScript(command));
        scriptNames.push_back(files[j].script);
    }

    const std::string here = fs::current_path().string();
    if (o.slurm) {
        const std::string output = (fs::absolute(work) / "slurm-%A_%a.out").lexically_normal().string();
        WriteFile(*o.slurm, ArrayScript(scriptNames, here, output, Format("bpbatch: %zu jobs", plan.jobs.size())));
        std::fprintf(stderr, "bpbatch: wrote %s, an array of %zu jobs; submit it with: sbatch %s\n", o.slurm->c_str(),
                     plan.jobs.size(), o.slurm->c_str());
        return 0;
    }

    Progress progress(stderr, isatty(2) != 0, static_cast<int>(plan.jobs.size()));
    PoolResult ran;
    if (o.hosts) {
        std::vector<HostJob> jobs;
        for (std::size_t j = 0; j < plan.jobs.size(); ++j) {
            const Job& job = plan.jobs[j];
            HostJob h{files[j].script, {}, {files[j].log}, Describe(plan, job)};
            if (!o.sharedDir) {
                std::vector<std::string> inputs{files[j].script};
                if (!job.whole) inputs.push_back(files[j].runFile);
                inputs.insert(inputs.end(), job.inputs.begin(), job.inputs.end());
                h.inputs = {Stage(inputs, files[j].stage)};
            }
            h.outputs.insert(h.outputs.end(), job.outputs.begin(), job.outputs.end());
            jobs.push_back(std::move(h));
        }
        HostSettings settings;
        settings.sshLoginFile = *o.hosts;
        if (o.sharedDir) settings.sharedDir = here;
        settings.jobsPerHost = o.workers;
        settings.jobList = jobList;
        settings.jobLog = jobLog;
        ran = RunOnHosts(jobs, settings, progress);
        for (const JobFiles& f : files) fs::remove_all(f.stage, error);
    } else {
        std::vector<Launch> launches;
        for (std::size_t j = 0; j < plan.jobs.size(); ++j) {
            Launch launch{trainerWords, files[j].log, Describe(plan, plan.jobs[j])};
            launch.argv.push_back(files[j].runFile);
            launches.push_back(std::move(launch));
        }
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        ran = RunLocally(launches, o.workers > 0 ? o.workers : static_cast<int>(std::max(1L, cores)), progress);
    }
    progress.Finish();

    std::vector<std::string> logs;
    for (const JobFiles& f : files) logs.push_back(f.log);
    const std::vector<SummaryRow> rows = Summarise(plan, ran.jobs, logs);
    WriteFile(summary, SummaryCsv(rows));
    PrintTable(stdout, rows);
    std::fflush(stdout);

    int failed = 0;
    std::string incomplete;
    int notStarted = 0;
    for (std::size_t j = 0; j < plan.jobs.size(); ++j) {
        const JobOutcome& outcome = ran.jobs[j];
        if (outcome.state == JobOutcome::kNotStarted) ++notStarted;
        else if (outcome.state == JobOutcome::kStopped) incomplete += "\n  " + Describe(plan, plan.jobs[j]);
        else if (outcome.status != 0) ++failed;
    }
    std::fprintf(stderr, "bpbatch: summary in %s\n", summary.c_str());
    if (ran.interruptedBy != 0) {
        if (!incomplete.empty()) std::fprintf(stderr, "bpbatch: interrupted; incomplete:%s\n", incomplete.c_str());
        else std::fprintf(stderr, "bpbatch: interrupted\n");
        if (notStarted > 0)
            std::fprintf(stderr, "bpbatch: %d job%s %s\n", notStarted, notStarted == 1 ? "" : "s",
                         ran.startsKnown ? "not started" : "did not finish");
        return 128 + ran.interruptedBy;
    }
    if (notStarted > 0) {
        std::fprintf(stderr, "bpbatch: %d job%s did not run\n", notStarted, notStarted == 1 ? "" : "s");
        return 1;
    }
    if (failed > 0) {
        std::fprintf(stderr, "bpbatch: %d of %zu jobs failed; their console lines are in %s\n", failed,
                     plan.jobs.size(), o.workDir.c_str());
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace bp::batch

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return bp::batch::Batch(argc, argv);
    } catch (const bp::batch::BatchError& failure) {
        std::fputs(failure.what(), stderr);
        return 1;
    }
}
