/*
 * Fingerprints a plan's jobs and keeps the result as a small text file. Identify digests each job
 * by itself, then digests those digests for the batch, so a change that touches one job alone
 * leaves the other jobs' digests as they were. BatchFileText and ReadBatchFile must change
 * together, since one parses the keys and field order the other writes.
 */
#include "batch/identity.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include "batch/file_text.h"
#include "formats/format.h"

namespace bp::batch {
namespace {

constexpr const char* kBatchFileHead = "bpbatch batch";

}  // namespace

// The length in front keeps the borders between pieces in the digest: "ab" then "c" goes in as
// 2:ab1:c, "a" then "bc" as 1:a2:bc, though the joined bytes are the same.
Digest& Digest::Add(const std::string& bytes) {
    const std::string framed = std::to_string(bytes.size()) + ":" + bytes;
    for (const char c : framed) {
        state_ ^= static_cast<unsigned char>(c);
        state_ *= 1099511628211ull;
    }
    return *this;
}

std::string Digest::Hex() const { return Format("%016llx", state_); }

BatchIdentity Identify(const Plan& plan, const std::vector<std::string>& runTexts,
                       const std::vector<std::string>& trainerWords, const Settings& env, long long made) {
    BatchIdentity identity;
    Digest batch;
    for (std::size_t j = 0; j < plan.jobs.size(); ++j) {
        Digest job;
        job.Add(runTexts[j]);
        for (const std::string& name : plan.jobs[j].inputs) job.Add(name).Add(FileText(name));
        for (const std::string& word : trainerWords) job.Add(word);
        for (const auto& [name, value] : env)
            if (value.find('\n') == std::string::npos) job.Add(name).Add(value);  // as the batch file keeps them
        identity.jobDigests.push_back(job.Hex());
        batch.Add(identity.jobDigests.back());
    }
    const std::time_t when = static_cast<std::time_t>(made);
    std::tm utc{};
    gmtime_r(&when, &utc);
    // The stamp takes 16 characters and the closing null; a time of 0 gives 19700101T000000Z.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    identity.id = batch.Hex() + "-" + stamp;
    return identity;
}

std::string BatchFileText(const BatchFile& file) {
    std::string text = std::string(kBatchFileHead) + "\nid " + file.id + "\n";
    for (const auto& [name, value] : file.env)
        if (value.find('\n') == std::string::npos) text += "env " + name + "=" + value + "\n";
    if (!file.arrayScript.empty())
        text += Format("array %d %d %s\n", file.arrayPart, file.throttle, file.arrayScript.c_str());
    return text;
}

bool ReadBatchFile(const std::string& name, BatchFile& file) {
    std::istringstream in(FileText(name));
    std::string line;
    if (!std::getline(in, line) || line != kBatchFileHead) return false;
    // Cleared only after the head line matched, so a file of another kind leaves the caller's
    // struct as it was.
    file = {};
    while (std::getline(in, line)) {
        if (line.rfind("id ", 0) == 0) file.id = line.substr(3);
        if (line.rfind("env ", 0) == 0) {
            // The first equals sign ends the name, so a value may hold more of them: "env A=b=c"
            // gives A and "b=c".
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos) file.env.emplace_back(line.substr(4, equals - 4), line.substr(equals + 1));
        }
        if (line.rfind("array ", 0) == 0) {
            std::istringstream words(line.substr(6));
            if (words >> file.arrayPart >> file.throttle && words.get() == ' ') std::getline(words, file.arrayScript);
        }
    }
    return !file.id.empty();
}

}  // namespace bp::batch
