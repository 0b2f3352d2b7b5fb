#pragma once

// What a batch is: a digest of each job's run file, the bytes of the files it reads, the
// trainer's words and the BPTRAIN_* settings, and, for the whole batch, the digest of those
// with the time it was made. A status file counts for a batch only when it carries the batch's
// identity and its job's digest; a job is done again when anything it depends on changed.

#include <string>
#include <utility>
#include <vector>

#include "batch/jobs.h"

namespace bp::batch {

using Settings = std::vector<std::pair<std::string, std::string>>;

// 64 bits of FNV-1a over the bytes, as 16 hex digits: enough to tell batches apart, not a seal.
class Digest {
public:
    Digest& Add(const std::string& bytes);  // each piece framed by its length
    std::string Hex() const;

private:
    unsigned long long state_ = 14695981039346656037ull;
};

struct BatchIdentity {
    std::string id;                       // "DIGEST-YYYYMMDDTHHMMSSZ"
    std::vector<std::string> jobDigests;  // one per job of the plan
};

// runTexts[j]: job j's run file as its trainer reads it. An input that cannot be read counts as
// empty, as the trainer will fail on it anyway. made: seconds since the epoch.
BatchIdentity Identify(const Plan& plan, const std::vector<std::string>& runTexts,
                       const std::vector<std::string>& trainerWords, const Settings& env, long long made);

// The batch file in the work folder: its identity, the settings its jobs were given, and for a
// job array its script and how its tasks were split.
struct BatchFile {
    std::string id;
    Settings env;
    std::string arrayScript;  // empty unless --slurm wrote one
    int arrayPart = 0;        // jobs per submission of the array
    int throttle = 0;         // tasks at a time, 0 for the scheduler's choice
};
std::string BatchFileText(const BatchFile& file);
// False when the file is missing or is not one.
bool ReadBatchFile(const std::string& name, BatchFile& file);

}  // namespace bp::batch
