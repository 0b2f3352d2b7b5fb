#pragma once

// How the batch ended: its summary written and shown, a line for what did not complete, and
// the batch's exit status.

#include <string>
#include <vector>

#include "batch/batch_files.h"
#include "batch/identity.h"
#include "batch/local_pool.h"

namespace bp::batch {

// How the jobs of an earlier batch (a job array's tasks) ended, from their status files: only
// those of the batch `batch` and of the job digests given count; any other has not run.
PoolResult Collected(const Plan& plan, const BatchFiles& files, const std::string& batch,
                     const std::vector<std::string>& jobDigests);

// Writes the summary of ran (one outcome per job of plan), prints its table and the batch's
// last words; returns the exit status: 0, 1 for a job failed or not run, 128 + the signal.
int Report(const Plan& plan, const BatchOptions& o, const BatchFiles& files, const PoolResult& ran);

// The jobs (numbers from 1) that did not complete: failed, stopped or not run.
std::vector<int> Incomplete(const Plan& plan, const PoolResult& ran);

}  // namespace bp::batch
