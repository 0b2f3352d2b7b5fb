#pragma once

// The jobs of a plan handed to the engine that runs them: this machine's pool, or GNU parallel
// over other machines with each job's files staged for the copy there.

#include <string>
#include <vector>

#include "batch/batch_files.h"
#include "batch/local_pool.h"
#include "batch/progress.h"

namespace bp::batch {

// Every job here, trainerWords and its run file, o.workers at a time (default: the usable CPUs).
PoolResult RunHere(const Plan& plan, const BatchOptions& o, const BatchFiles& files,
                   const std::vector<std::string>& trainerWords, Progress& progress);

// Every job's script on the machines of o.hosts; preconditions: WriteJobFiles wrote the scripts.
PoolResult RunElsewhere(const Plan& plan, const BatchOptions& o, const BatchFiles& files, Progress& progress);

}  // namespace bp::batch
