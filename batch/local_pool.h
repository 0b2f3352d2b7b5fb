#pragma once

// Runs jobs on this machine, a fixed number at a time: each trainer with standard input on
// /dev/null, in a process group of its own (so it takes no keys from the terminal and the
// terminal's Ctrl-C reaches only this program), its console lines kept in the job's log.
// Ctrl-C, a hang-up or a termination request stops starting jobs and stops the running ones;
// a second one kills them.

#include <string>
#include <vector>

#include "batch/outcome.h"
#include "batch/progress.h"

namespace bp::batch {

struct Launch {
    std::vector<std::string> argv;  // the trainer and its words
    std::string log;                // where its console lines go
    std::string label;              // how progress names it
};

struct PoolResult {
    std::vector<JobOutcome> jobs;
    int interruptedBy = 0;  // the first stopping signal, 0 when none came
    bool startsKnown = true;  // false where an engine tells only of jobs that ended
};

PoolResult RunLocally(const std::vector<Launch>& launches, int workers, Progress& progress);

// A child's wait status as a shell gives it: its exit status, or 128 + the signal that ended it.
int ShellStatus(int wait);

}  // namespace bp::batch
