/*
 * Records how a job ended and judges from that record whether the job is complete. The record is
 * written either by JobStatusText or by the shell lines of StatusScript, and ReadJobStatus parses
 * both, so the three must agree on the format. Verdict then weighs the engine's status against the
 * record and has MissingOutputs compare the recorded sizes with the files found here.
 */
#include "batch/job_status.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "batch/scripts.h"

namespace bp::batch {
namespace {

constexpr const char* kHead = "bpbatch job status";

// Only regular files have a size that tells whether all of one came back.
bool Checked(const std::string& name, long long& size) {
    struct stat info {};
    if (stat(name.c_str(), &info) != 0) return true;  // missing: checked, and found wanting
    if (!S_ISREG(info.st_mode)) return false;
    size = static_cast<long long>(info.st_size);
    return true;
}

}  // namespace

std::string JobStatusText(const JobStatus& s) {
    std::ostringstream text;
    // 17 significant digits bring a double back exactly; the default of 6 would round epoch
    // seconds to thousands or worse.
    text.precision(17);
    text << kHead << "\nbatch " << s.batch << "\njob " << s.job << "\nstatus " << s.status << "\n";
    if (s.start >= 0) text << "start " << s.start << "\n";
    if (s.end >= 0) text << "end " << s.end << "\n";
    for (const auto& [size, name] : s.outputs) text << "output " << size << " " << name << "\n";
    return text.str();
}

std::optional<JobStatus> ReadJobStatus(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != kHead) return std::nullopt;
    JobStatus s;
    // Set only when a number follows the status key, so a line cut off after the key counts as no
    // status.
    bool ended = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "batch") words >> s.batch;
        else if (key == "job") words >> s.job;
        else if (key == "status") ended = static_cast<bool>(words >> s.status);
        else if (key == "start" && !(words >> s.start)) s.start = -1;
        else if (key == "end" && !(words >> s.end)) s.end = -1;
        else if (key == "output") {
            long long size = 0;
            // Takes just the one space after the size; getline then keeps the whole rest, so a
            // name may hold spaces.
            if (words >> size && words.get() == ' ') {
                std::string file;
                std::getline(words, file);
                s.outputs.emplace_back(size, file);
            }
        }
    }
    // A file cut short lacks its last lines: without a status it tells nothing.
    if (!ended || s.batch.empty()) return std::nullopt;
    return s;
}

std::vector<std::pair<long long, std::string>> OutputSizes(const std::vector<std::string>& names) {
    std::vector<std::pair<long long, std::string>> sizes;
    for (const std::string& name : names) {
        struct stat info {};
        if (stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            sizes.emplace_back(static_cast<long long>(info.st_size), name);
    }
    return sizes;
}

std::vector<std::string> MissingOutputs(const JobStatus& status, const std::vector<std::string>& expected) {
    std::vector<std::string> missing;
    for (const std::string& name : expected) {
        // Stays -1 for a missing file, which matches no recorded size, so the file is reported
        // even when the status lists it.
        long long here = -1;
        if (!Checked(name, here)) continue;
        bool found = false;
        for (const auto& [size, recorded] : status.outputs) found = found || (recorded == name && size == here);
        if (!found) missing.push_back(name);
    }
    return missing;
}

std::string Verdict(int engineStatus, bool remote, const std::optional<JobStatus>& status, const std::string& batch,
                    const std::string& job, const std::vector<std::string>& expected) {
    if (remote && engineStatus == 255) return "host lost";
    // A status file left by an earlier batch, or by the job before its inputs changed, fails this
    // test and is treated like none.
    const bool ours = status && status->batch == batch && status->job == job;
    // The trainer's own status is preferred to the engine's: engine 1 with a recorded 3 gives
    // "trainer failed 3", and without a record of this job "trainer failed 1".
    if (engineStatus != 0) return "trainer failed " + std::to_string(ours && status->status != 0 ? status->status : engineStatus);
    if (!ours) return "outputs missing";
    if (status->status != 0) return "trainer failed " + std::to_string(status->status);
    return MissingOutputs(*status, expected).empty() ? "" : "outputs missing";
}

std::string StatusScript(const std::string& file, const std::string& batch, const std::string& job,
                         const std::vector<std::string>& expected) {
    // The part file lies beside the final one, so mv is a rename within one folder and a reader
    // never sees a half-written status.
    const std::string part = ShellQuote(file + ".part");
    // Batch and job go between single quotes as they are, so they must hold no quote themselves;
    // the digests and ids from Identify don't. $status and $start are expanded when the script
    // runs.
    std::string text = "{\n  echo '" + std::string(kHead) + "'\n  echo 'batch " + batch + "'\n  echo 'job " + job +
                       "'\n  echo \"status $status\"\n  echo \"start $start\"\n  echo \"end $(date +%s.%N)\"\n";
    text += "  for f in";
    for (const std::string& name : expected) text.append(" ").append(ShellQuote(name));
    text += "; do\n    if [ -f \"$f\" ]; then echo \"output $(wc -c <\"$f\" | tr -d ' ') $f\"; fi\n  done\n";
    text += "} >" + part + " && mv -f " + part + " " + ShellQuote(file) + "\n";
    return text;
}

}  // namespace bp::batch
