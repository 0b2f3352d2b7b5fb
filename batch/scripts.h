#pragma once

// The shell scripts a batch writes for other machines: one per job, which runs its trainer
// as bpbatch would run it here, and the job-array script for a cluster's scheduler.

#include <string>
#include <utility>
#include <vector>

namespace bp::batch {

// A word for a POSIX shell, in single quotes where it needs them.
std::string ShellQuote(const std::string& word);

struct JobCommand {
    std::string title;                                      // a comment: which runs
    std::vector<std::pair<std::string, std::string>> env;   // exported before the trainer starts
    std::vector<std::string> folders;                       // made first: where its outputs go
    std::vector<std::string> argv;                          // the trainer and its words
    std::string log;                                        // its console lines
    std::string status;  // when set: the job's status file (see job_status.h), written here
    std::string batch, digest;           // the identities it records
    std::vector<std::string> expected;   // the files it records, its log included
    std::string pidName;  // the trainer's process number goes to ${TMPDIR:-/tmp}/bpbatch-BATCH/pidName
    std::string back;     // when set: at the end, the recorded files and the status move below it,
                          // at their names, so that one transfer takes them all back (then
                          // bpbatch puts them in their places)
};

// The folder where each machine keeps the process numbers of a batch's running trainers, so
// that a stop reaches them whatever became of the connection that started them.
std::string PidFolder(const std::string& batch);

std::string JobScript(const JobCommand& command);

struct ArraySettings {
    std::string folder;                // where the tasks run
    std::string output;                // the scheduler's file for each task's own lines
    std::string title;                 // a comment
    std::vector<std::string> options;  // scheduler settings, one #SBATCH line each, as given
    int part = 0;                      // jobs per submission; the whole array when it fits in one
    int throttle = 0;                  // tasks at a time, 0 for the scheduler's choice
};

// Task i (from 1) of the submission whose first argument is OFFSET (default 0) runs job
// OFFSET + i, scripts[OFFSET + i - 1], from the folder. Only when all the jobs fit in one
// submission does the script name its own array.
std::string ArrayScript(const std::vector<std::string>& scripts, const ArraySettings& settings);

// The words of sbatch that submit the given jobs (numbers from 1, ascending) of an array script
// split in parts of `part` jobs: one command for each part that has any of them.
std::vector<std::vector<std::string>> SubmitWords(const std::string& script, const std::vector<int>& jobs, int part,
                                                  int throttle);

// "1-4", "3,17", "1-3,7": the array indexes of a submission.
std::string IndexList(const std::vector<int>& indexes);

}  // namespace bp::batch
