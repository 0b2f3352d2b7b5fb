#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bp::batch {

struct BatchOptions {
    char shape = 'a';                      // -a or -b: which trainer
    int workers = 0;                       // -j N; 0: one per core
    std::optional<std::string> period;     // -eN, handed to every trainer
    std::optional<std::string> threshold;  // -dF, handed to every trainer
    std::optional<float> ErrorLevel;       // the value of -dF as the trainers read it
    std::string workDir = "bpbatch.d";     // --work DIR: job files and logs
    std::optional<std::string> summary;    // --summary FILE; default WORK/summary.csv
    std::optional<std::string> hosts;      // --hosts FILE: GNU parallel's ssh login file
    bool sharedDir = false;                // --shared-dir: the machines see this folder at its path
    std::optional<std::string> slurm;      // --slurm FILE: write a job-array script instead
    bool collect = false;                  // --collect: only the summary of jobs run before
    std::optional<int> retries;            // --retries N: tries after the first, with --hosts (default 1)
    bool filterHosts = false;              // --filter-hosts: parallel drops machines that do not answer
    bool resume = false;                   // --resume: jobs done with the same identity are not run again
    bool submit = false;                   // --submit: --slurm submits the array and its collect step
    std::vector<std::string> slurmOptions; // --slurm-opt WORD: a scheduler setting, one #SBATCH line
    int throttle = 0;                      // --throttle N: the array's tasks at a time
    int Retries() const { return retries.value_or(hosts ? 1 : 0); }
    std::optional<std::string> trainer;    // --trainer PATH
    std::vector<std::string> runFiles;
};

// Throws Fatal with a message (and the usage) for a command line that cannot be followed.
BatchOptions ParseBatchOptions(int argc, const char* const* argv);

extern const char* const kBatchUsage;

}  // namespace bp::batch
