#pragma once

// Runs the jobs on other machines through GNU parallel and its ssh login file: parallel
// chooses the machine, copies each job's input files there and its output files back (or, with
// a shared folder, runs each job in that folder), and keeps its job log, which says how each
// job ended. Nothing of scheduling, transport or retry is done here.

#include <string>
#include <vector>

#include "batch/local_pool.h"
#include "batch/progress.h"

namespace bp::batch {

struct HostJob {
    std::string script;                 // the job's own script (runs the trainer)
    std::vector<std::string> inputs;    // copied there before it runs
    std::vector<std::string> outputs;   // copied back after it ran, its console log first
    std::string label;
};

struct HostSettings {
    std::string parallel = "parallel";
    std::string sshLoginFile;
    std::string sharedDir;   // when set: the folder every machine sees, where jobs run; no copies
    int jobsPerHost = 0;     // 0: parallel's own choice
    std::string jobList, jobLog;  // the files handed to parallel and kept by it
};

// The words that start parallel; the job list's lines are jobLines().
std::vector<std::string> ParallelCommand(const std::vector<HostJob>& jobs, const HostSettings& settings);
std::string JobLines(const std::vector<HostJob>& jobs, bool sharedDir);

PoolResult RunOnHosts(const std::vector<HostJob>& jobs, const HostSettings& settings, Progress& progress);

}  // namespace bp::batch
