#pragma once

// The names of every file bpbatch writes itself, by job and for the whole batch, the checks
// made on them before anything runs, and the job files written before the jobs start.

#include <optional>
#include <string>
#include <vector>

#include "batch/identity.h"
#include "batch/jobs.h"
#include "batch/options.h"

namespace bp::batch {

struct JobFiles {
    std::string runFile, log, script, stage, status;
    std::string back;  // on another machine: where its files gather to come back in one copy
};

struct BatchFiles {
    std::vector<JobFiles> jobs;  // one per job of the plan, in its order
    std::string summary, jobList, jobLog, hostList;  // hostList: the machines that answer
    std::string batchFile;  // the batch's identity (identity.h)
    std::vector<std::string> own;  // every file above that this batch writes
};

// The files of plan's jobs below the work folder of o.
BatchFiles NameFiles(const Plan& plan, const BatchOptions& o);

// Why the batch cannot run as planned: colliding jobs, and names that cannot be copied to
// other machines. Empty when it can run.
std::vector<std::string> Refusals(const Plan& plan, const BatchOptions& o, const BatchFiles& files);

// Writes text to name whole or not at all, as the trainers write theirs: empty when written,
// else the message giving the system's reason.
std::string WriteFailure(const std::string& name, const std::string& text);

// WriteFailure's write; throws BatchError with its message when it fails.
void WriteFile(const std::string& name, const std::string& text);

// Job j's run file as its trainer reads it: the whole run file's bytes, or the job's own text.
std::vector<std::string> RunTexts(const Plan& plan);

// The files a job writes that its status file records: its console log, then its outputs.
std::vector<std::string> Expected(const Job& job, const JobFiles& files);

// Each job's run file (for a job that is not a whole run file) and, for other machines, its
// script running trainerWords, which records its status for the batch of identity; returns the
// scripts' names, in the jobs' order.
std::vector<std::string> WriteJobFiles(const Plan& plan, const BatchOptions& o, const BatchFiles& files,
                                       const std::vector<std::string>& trainerWords, const BatchIdentity& identity);

}  // namespace bp::batch
