#pragma once

// The shell scripts a batch writes for other machines: one per job, which runs its trainer
// as bpbatch would run it here, and the job-array script for a cluster's scheduler.

#include <string>
#include <utility>
#include <vector>

namespace bp::batch {

// A word for a POSIX shell, in single quotes where it needs them.
std::string ShellQuote(const std::string& word);

struct JobCommand {
    std::string title;                                      // a comment: which runs
    std::vector<std::pair<std::string, std::string>> env;   // exported before the trainer starts
    std::vector<std::string> folders;                       // made first: where its outputs go
    std::vector<std::string> argv;                          // the trainer and its words
    std::string log;                                        // its console lines
    std::string status;  // when set: the trainer's exit status is written here, for --collect
};

std::string JobScript(const JobCommand& command);

// Task i (from 1) of the array runs scripts[i - 1] from folder.
std::string ArrayScript(const std::vector<std::string>& scripts, const std::string& folder,
                        const std::string& output, const std::string& title);

}  // namespace bp::batch
