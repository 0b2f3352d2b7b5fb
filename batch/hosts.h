#pragma once

// Runs the jobs on other machines through GNU parallel and its ssh login file: parallel
// chooses the machine, copies each job's input files there and its output files back (or, with
// a shared folder, runs each job in that folder), and keeps its job log, which says how each
// job ended. Every line parallel shows for a job (ssh's and rsync's, since the trainer's go to
// its log) is kept for that job, not shown. Nothing of scheduling or transport is done here.

#include <functional>
#include <string>
#include <vector>

#include "batch/local_pool.h"
#include "batch/progress.h"

namespace bp::batch {

struct HostJob {
    std::string script;                 // the job's own script (runs the trainer)
    std::vector<std::string> inputs;    // copied there before it runs
    std::vector<std::string> outputs;   // copied back after it ran
    std::string label;
};

struct HostSettings {
    std::string parallel = "parallel";
    std::string sshLoginFile;
    std::string sharedDir;   // when set: the folder every machine sees, where jobs run; no copies
    int jobsPerHost = 0;     // 0: parallel's own choice
    std::string jobList, jobLog;  // the files handed to parallel and kept by it
    // Why job k, ended with this status, did not complete (empty when it did); none: never.
    std::function<std::string(std::size_t, int)> check;
};

// The words that start parallel; the job list's lines are jobLines().
std::vector<std::string> ParallelCommand(const std::vector<HostJob>& jobs, const HostSettings& settings);
std::string JobLines(const std::vector<HostJob>& jobs, bool sharedDir);

// lines[k]: what parallel showed for job k. The outcomes name the machine of each job that ended.
PoolResult RunOnHosts(const std::vector<HostJob>& jobs, const HostSettings& settings, Progress& progress,
                      std::vector<std::vector<std::string>>& lines);

// Stops every trainer of the batch still running on the machines of the login file, through
// connections of their own, and names them; returns the machines that did not answer.
std::vector<std::string> StopOnHosts(const HostSettings& settings, const std::string& batch, Progress& progress);

// Writes to `file` the lines of the login file whose machines answer a login now, and names
// the others; returns how many answer.
int KeepAnsweringHosts(const HostSettings& settings, const std::string& file, Progress& progress);

}  // namespace bp::batch
