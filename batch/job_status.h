#pragma once

// A job's status file: which batch and job it belongs to, how its trainer ended, when it ran,
// and the size of every file it wrote, as seen where it ran. Written by the job's script on the
// machine that ran it (then copied back with its outputs), or here by bpbatch; read back to tell
// a job that is done from one whose files did not all come back.
//
//   bpbatch job status
//   batch ID
//   job DIGEST
//   status N
//   start SECONDS      (since the epoch; "end" likewise)
//   end SECONDS
//   output SIZE NAME   (one per file written, its console log included)

#include <optional>
#include <string>
#include <vector>

namespace bp::batch {

struct JobStatus {
    std::string batch, job;
    int status = -1;
    double start = -1, end = -1;  // below 0 when not known
    std::vector<std::pair<long long, std::string>> outputs;  // size, name
};

std::string JobStatusText(const JobStatus& status);
std::optional<JobStatus> ReadJobStatus(const std::string& name);

// The size of each of names that is a regular file here; none for one that is missing.
std::vector<std::pair<long long, std::string>> OutputSizes(const std::vector<std::string>& names);

// The expected files (a job's outputs and its log) that are not here at the size the status
// records, or not recorded at all; devices and folders are not checked.
std::vector<std::string> MissingOutputs(const JobStatus& status, const std::vector<std::string>& expected);

// Why a job that ended did not complete, or empty when it did: its engine's status (255 from
// ssh when `remote`: "host lost"), then its status file (none of this batch and job, or files
// not back at their size: "outputs missing"; the trainer's status: "trainer failed N").
std::string Verdict(int engineStatus, bool remote, const std::optional<JobStatus>& status, const std::string& batch,
                    const std::string& job, const std::vector<std::string>& expected);

// The lines of a POSIX shell script that write such a file for the trainer's exit status in
// $status and its start time in $start, for the files of expected; it takes the place of the
// old status file only once whole.
std::string StatusScript(const std::string& file, const std::string& batch, const std::string& job,
                         const std::vector<std::string>& expected);

}  // namespace bp::batch
