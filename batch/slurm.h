#pragma once

// A batch as a cluster's job array: the array script, split into submissions that fit the
// cluster's largest array, submitted with its collect step when asked, and the command that
// submits again only the tasks that did not complete.

#include <string>
#include <vector>

#include "batch/batch_files.h"
#include "batch/identity.h"

namespace bp::batch {

// The cluster's MaxArraySize as `scontrol show config` gives it, when it answers within a few
// seconds; else the scheduler's default, 1001.
int MaxArraySize();

// Jobs per submission for a largest array of maxArraySize: the tasks number from 1, below it.
inline int ArrayPart(int maxArraySize) { return maxArraySize > 1 ? maxArraySize - 1 : 1; }

// Writes o.slurm for the scripts (the array of batch, split as it says) and says how to submit
// it; with o.submit submits it, then `bpbatch --collect` with the words of argv as a job that
// waits for all its tasks. Returns the exit status.
int WriteArray(const BatchOptions& o, const BatchFiles& files, const std::vector<std::string>& scripts,
               const BatchFile& batch, int argc, char** argv);

// After --collect: the commands that submit again the given jobs (numbers from 1).
void PrintResubmission(const BatchFile& batch, const std::vector<int>& jobs);

}  // namespace bp::batch
