#pragma once

// How the batch ended: its summary written and shown, a line for what did not complete, and
// the batch's exit status.

#include "batch/batch_files.h"
#include "batch/local_pool.h"

namespace bp::batch {

// How the jobs of an earlier batch (a job array's tasks) ended, from their status files; a job
// whose status is not there has not finished.
PoolResult Collected(const BatchFiles& files);

// Writes the summary of ran (one outcome per job of plan), prints its table and the batch's
// last words; returns the exit status: 0, 1 for a job failed or not run, 128 + the signal.
int Report(const Plan& plan, const BatchOptions& o, const BatchFiles& files, const PoolResult& ran);

}  // namespace bp::batch
