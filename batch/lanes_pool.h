#pragma once

// Runs jobs on this machine without a trainer process per run: each worker is a child of this
// program that trains a share of the jobs in-process with the trainer's own run code
// (trainer/lane_runs.h), jobs whose runs have one size side by side in the vector lanes. Every
// job's files, console lines (in its log) and status are what its trainer gives when run alone.
// A share is up to eight jobs of one size where lanes pay for it (LanesPay; fewer where that
// leaves a worker idle), or one job; a fault in one job's files fails that job alone. Signals as in the local pool: Ctrl-C, a hang-up or
// a termination request stops starting shares and stops the running ones (their jobs that had not
// ended count as stopped); a second one kills them.

#include <optional>
#include <vector>

#include "batch/jobs.h"
#include "batch/local_pool.h"
#include "storage/network.h"

namespace bp::batch {

struct InProcessJob {
    Launch launch;                   // the trainer's words (its path first), log and label
    std::optional<Dimensions> size;  // its first run's sizes, where its runs may share lanes
};

// The plan's jobs numbered in `which` with their launches (one each, in that order), each with its
// first run's sizes.
std::vector<InProcessJob> InProcessJobs(const Plan& plan, const std::vector<std::size_t>& which,
                                        std::vector<Launch> launches);

// shape: 'a' or 'b', the trainer whose run code runs.
PoolResult RunInProcess(const std::vector<InProcessJob>& jobs, char shape, int workers, Progress& progress);

// BPTRAIN_BATCH_LANES: unset, empty or 1, in-process; 0, a trainer process per job. Throws
// BatchError for another value.
bool InProcessChosen(const char* value);

}  // namespace bp::batch
