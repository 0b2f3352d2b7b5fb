#pragma once

// The jobs of a plan handed to the engine that runs them: this machine's pool, or GNU parallel
// over other machines with each job's files staged for the copy there and checked on return.
// Either way every job that ended has its status file, and its outcome says whether it
// completed (job_status.h).

#include <string>
#include <vector>

#include "batch/batch_files.h"
#include "batch/identity.h"
#include "batch/local_pool.h"
#include "batch/progress.h"

namespace bp::batch {

// The jobs of `which` (indexes into plan.jobs) here, trainerWords and each one's run file,
// o.workers at a time (default: the usable CPUs). The result has one outcome per job of the
// plan; the others are left not started.
PoolResult RunHere(const Plan& plan, const BatchOptions& o, const BatchFiles& files, const BatchIdentity& identity,
                   const std::vector<std::size_t>& which, const std::vector<std::string>& trainerWords,
                   bool inProcess, Progress& progress);

// The same on the machines of o.hosts, with o.Retries() more tries for the jobs whose machine
// was lost or whose files did not come back, the machines that do not answer dropped first.
// Preconditions: WriteJobFiles wrote the scripts.
PoolResult RunElsewhere(const Plan& plan, const BatchOptions& o, const BatchFiles& files,
                        const BatchIdentity& identity, const std::vector<std::size_t>& which, Progress& progress);

// The jobs whose status file says this identity's job completed and whose files are all here at
// the sizes it records: their outcomes (resumed) are set in result; returns the others.
std::vector<std::size_t> Resume(const Plan& plan, const BatchFiles& files, const BatchIdentity& identity,
                                PoolResult& result);

}  // namespace bp::batch
