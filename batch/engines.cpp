#include "batch/engines.h"

#include <filesystem>

#include "batch/batch_error.h"
#include "batch/hosts.h"
#include "platform/usable_cpus.h"

namespace bp::batch {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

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

}  // namespace bp::batch
