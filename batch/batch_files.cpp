/*
 * Turns a plan and its options into the names of the files the batch writes, checks those names
 * before a job runs, and writes the run files and scripts. NameFiles comes first; Refusals holds
 * its `own` list against what the batch reads, and WriteJobFiles then writes to the same names.
 * plan.jobs, files.jobs and identity.jobDigests are matched by index, so they must come from one
 * plan in one order.
 */
#include "batch/batch_files.h"

#include <cstring>
#include <filesystem>
#include <iterator>

#include "batch/batch_error.h"
#include "batch/file_text.h"
#include "batch/scripts.h"
#include "batch/trainer_path.h"
#include "batch/work_lock.h"
#include "formats/escaped_text.h"
#include "formats/format.h"
#include "formats/replaced_file.h"
#include "formats/text_file.h"

namespace bp::batch {
namespace {

namespace fs = std::filesystem;

// Without a shared folder each job runs in a folder of its own there, so its files must lie
// below this one.
std::optional<std::string> NotCopyable(const std::string& name) {
    const fs::path path(name);
    if (path.is_absolute()) return name + " is an absolute name";
    // Parts are compared whole and the disk is not asked: "a/../b" is refused although it ends
    // below this folder, while "..data/x" passes.
    for (const fs::path& part : path)
        if (part == "..") return name + " leads out of this folder";
    return std::nullopt;
}

}  // namespace

BatchFiles NameFiles(const Plan& plan, const BatchOptions& o) {
    BatchFiles f;
    // At least four digits, more when the job count needs them: among 250 jobs number 7 is
    // job-0007, among 12345 it is job-00007.
    const int width = std::max<int>(4, static_cast<int>(std::to_string(plan.jobs.size()).size()));
    const fs::path work(o.workDir);
    for (const Job& job : plan.jobs) {
        const std::string stem = (work / Format("job-%0*d", width, job.number)).string();
        // The values follow the order in which JobFiles declares its fields. All are strings, so
        // reordering the struct would swap names without an error from the compiler.
        JobFiles j{job.whole ? plan.files[job.file].name : stem + ".run", stem + ".log", stem + ".sh", stem + ".in",
                   stem + ".status", stem + ".back"};
        // A whole job's run file is the user's and only read. Listed in `own`, it would match
        // itself in plan.files, and Refusals would turn the batch down.
        if (!job.whole) f.own.push_back(j.runFile);
        f.own.push_back(j.log);
        if (o.hosts || o.slurm) f.own.push_back(j.script);
        f.own.push_back(j.status);
        // The stage and back folders are used only when files are copied to other machines. Their
        // names are set in any case; only their place in `own` depends on the options.
        if (o.hosts && !o.sharedDir) f.own.insert(f.own.end(), {j.stage, j.back});
        f.jobs.push_back(j);
    }
    f.summary = o.summary ? *o.summary : (work / "summary.csv").string();
    f.jobList = (work / "parallel.jobs").string();
    f.jobLog = (work / "parallel.joblog").string();
    f.hostList = (work / "parallel.hosts").string();
    f.batchFile = (work / "batch.id").string();
    f.own.push_back(f.batchFile);
    // With o.slurm its file takes the summary's place in this list, though f.summary keeps its
    // name.
    f.own.push_back(o.slurm ? *o.slurm : f.summary);
    f.own.push_back((work / kLockName).string());
    if (o.hosts) f.own.insert(f.own.end(), {f.jobList, f.jobLog, f.hostList});
    return f;
}

std::vector<std::string> Refusals(const Plan& plan, const BatchOptions& o, const BatchFiles& files) {
    std::vector<std::string> refusals = FindCollisions(plan, files.own);
    // What bpbatch writes itself must not be what the batch reads: a run file, or a job's input.
    std::vector<std::string> read;
    for (const PlannedFile& file : plan.files) read.push_back(file.name);
    for (const Job& job : plan.jobs) read.insert(read.end(), job.inputs.begin(), job.inputs.end());
    // One refusal per written file: the inner loop stops at the first input that matches, by its
    // key or by being the same file on disk.
    for (const std::string& own : files.own)
        for (const std::string& input : read)
            if (FileKey(own) == FileKey(input) || SameFile(own, input)) {
                refusals.push_back(own + " would replace " + input + ", which the batch reads");
                break;
            }
    // The checks below concern copying alone; here or in a shared folder, absolute names and ".."
    // still lead to the right file.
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

std::string WriteFailure(const std::string& name, const std::string& text) {
    // ReplaceWhole gives zero or an errno value. The "bpbatch: " in front and the newline at the
    // end matter to RunHere, which cuts both off to fit the message into an outcome.
    const int error = ReplaceWhole(name, text);
    return error == 0 ? std::string() : "bpbatch: can't write " + Escaped(name) + ": " + std::strerror(error) + "\n";
}

void WriteFile(const std::string& name, const std::string& text) {
    if (std::string failure = WriteFailure(name, text); !failure.empty()) throw BatchError(failure);
}

std::vector<std::string> RunTexts(const Plan& plan) {
    std::vector<std::string> texts;
    for (const Job& job : plan.jobs) {
        if (!job.whole) {
            texts.push_back(JobRunText(plan, job));
            continue;
        }
        texts.push_back(FileText(plan.files[job.file].name));
    }
    return texts;
}

std::vector<std::string> Expected(const Job& job, const JobFiles& files) {
    std::vector<std::string> names{files.log};
    names.insert(names.end(), job.outputs.begin(), job.outputs.end());
    return names;
}

std::vector<std::string> WriteJobFiles(const Plan& plan, const BatchOptions& o, const BatchFiles& files,
                                       const std::vector<std::string>& trainerWords, const BatchIdentity& identity) {
    const auto env = TrainerEnvironment();
    std::vector<std::string> scripts;
    for (std::size_t j = 0; j < plan.jobs.size(); ++j) {
        const Job& job = plan.jobs[j];
        const JobFiles& f = files.jobs[j];
        if (!job.whole) WriteFile(f.runFile, JobRunText(plan, job));
        // Jobs run here need no script, so the returned list stays empty for them.
        if (!o.hosts && !o.slurm) continue;
        JobCommand command;
        command.title = Describe(plan, job);
        command.env = env;
        command.argv = trainerWords;
        command.argv.push_back(f.runFile);
        command.log = f.log;
        command.status = f.status;
        command.batch = identity.id;
        command.digest = identity.jobDigests[j];
        command.expected = Expected(job, f);
        // "work/job-0007.log" gives "job-0007.pid". StopOnHosts looks for *.pid and prints the
        // name without its ending, so the user sees which job was stopped.
        command.pidName = fs::path(f.log).stem().string() + ".pid";
        if (o.hosts && !o.sharedDir) {
            command.back = f.back;
            // Copied there, a job finds only the folders that its files bring; make those its
            // outputs go to, where they exist here.
            for (const std::string& name : job.outputs) {
                const fs::path folder = fs::path(name).parent_path();
                // "runs/a/out.csv" asks for "runs/a"; "out.csv" has no folder part and needs none.
                if (!folder.empty() && fs::is_directory(folder)) command.folders.push_back(folder.string());
            }
        }
        WriteFile(f.script, JobScript(command));
        scripts.push_back(f.script);
    }
    return scripts;
}

}  // namespace bp::batch
