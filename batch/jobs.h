#pragma once

// Turning run files into jobs that can run at the same time: each run file is read as the
// trainers read it, and its runs are grouped so that no two jobs touch a file that either of them
// writes. A job of several runs keeps them in their order; a run file whose split would be in any
// doubt stays one job, run as it stands.

#include <optional>
#include <string>
#include <vector>

#include "formats/run_list.h"

namespace bp::batch {

struct Job {
    int number = 0;              // from 1, in the order the run files were given
    int file = 0;                // index into Plan::files
    std::vector<int> runs;       // indexes into that file's PlannedFile::runs, in order
    bool whole = false;          // the run file itself, as given, is the job's run file
    std::string whyWhole;        // when whole and the file has several runs: why it was not split
    std::vector<std::string> inputs;   // files it reads that none of its runs wrote before, as named
    std::vector<std::string> outputs;  // files it writes, each once, as named
};

struct PlannedFile {
    std::string name;
    RunList list;
    std::vector<RunRecord> runs;  // every run the trainers would carry out, repeats included
};

struct Plan {
    std::vector<PlannedFile> files;
    std::vector<Job> jobs;
};

// What a program of this batch reads before the jobs run (its own options).
struct SplitOptions {
    std::optional<float> ErrorLevel;  // the trainers' -d
};

// Reads every run file and groups its runs. A run file that cannot be opened is an error
// (returned, nothing planned), since the trainer would stop at once.
struct SplitResult {
    Plan plan;
    std::vector<std::string> errors;
};
SplitResult SplitRunFiles(const std::vector<std::string>& runFiles, const SplitOptions& options);

// The run file of a job that is not whole: the header with the threshold written out, then one
// record per run with every field, carried-over values included.
std::string JobRunText(const Plan& plan, const Job& job);

// Whether text reads back, through the trainers' readers, as exactly the runs of job.
bool ReadsBackAs(const std::string& text, const Plan& plan, const Job& job, const SplitOptions& options);

// "job 3 (a.run run 2)", "job 1 (a.run runs 1-3, 5)".
std::string Describe(const Plan& plan, const Job& job);

// Every pair of jobs that would write one file, or where one writes what the other reads, and
// every job that would write one of `own` (the files this program writes itself); one message
// each, naming both.
std::vector<std::string> FindCollisions(const Plan& plan, const std::vector<std::string>& own);

// The identity of a file as named from the current folder: the same for every spelling of it
// that the system resolves alike.
std::string FileKey(const std::string& name);

}  // namespace bp::batch
