#pragma once

// Another program run to its end, bounded in time: what it printed and how it ended.

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace bp::batch {

// Starts words (argv[0] looked up on the PATH) in a process group of its own, with standard
// input on /dev/null, its output to the descriptor out and its errors to err, and the signal
// mask `mask`; returns its process number, or -1 when it could not be made.
pid_t StartInGroup(const std::vector<std::string>& words, int out, int err, const sigset_t& mask);

struct CommandResult {
    bool ran = false;      // false when it could not start, or had to be stopped at the limit
    int status = -1;       // as a shell gives it
    std::string out, err;  // all it wrote to each
};

// argv[0] is looked up on the PATH; standard input is /dev/null. A program still running after
// seconds is killed (with its process group) and counts as not run.
CommandResult RunCommand(const std::vector<std::string>& argv, double seconds);

}  // namespace bp::batch
