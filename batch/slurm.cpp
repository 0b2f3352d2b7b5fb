#include "batch/slurm.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "batch/batch_error.h"
#include "batch/command.h"
#include "batch/scripts.h"
#include "formats/format.h"

namespace bp::batch {
namespace {

namespace fs = std::filesystem;

constexpr int kDefaultMaxArraySize = 1001;
constexpr double kAnswerSeconds = 10;

std::string CommandText(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text.append(text.empty() ? "" : " ").append(ShellQuote(word));
    return text;
}

// The words of `bpbatch --collect` for this batch: those given, less the ones about the array.
std::vector<std::string> CollectWords(int argc, char** argv) {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    std::vector<std::string> words{error ? std::string(argv[0]) : self.string(), "--collect"};
    bool runFiles = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (!runFiles && (word == "--slurm" || word == "--slurm-opt" || word == "--throttle")) {
            ++i;
            continue;
        }
        if (!runFiles && word == "--submit") continue;
        runFiles = runFiles || word == "--";
        words.push_back(word);
    }
    return words;
}

// sbatch's job number, from its --parsable answer ("ID" or "ID;CLUSTER").
std::string Submit(std::vector<std::string> words) {
    words.insert(words.begin() + 1, "--parsable");
    const CommandResult r = RunCommand(words, kAnswerSeconds);
    std::string id = r.out.substr(0, r.out.find_first_of(";\n"));
    if (!r.ran || r.status != 0 || id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
        throw BatchError(Format("bpbatch: %s failed%s: %s", CommandText(words).c_str(),
                                r.ran ? Format(" with status %d", r.status).c_str() : "",
                                r.err.empty() ? "no job number\n" : r.err.c_str()));
    return id;
}

// ":12:13" as "12, 13".
std::string Listed(const std::string& ids) {
    std::string text;
    for (std::size_t i = 1; i < ids.size(); ++i) text += ids[i] == ':' ? std::string(", ") : std::string(1, ids[i]);
    return text;
}

}  // namespace

int MaxArraySize() {
    const CommandResult r = RunCommand({"scontrol", "show", "config"}, kAnswerSeconds);
    if (!r.ran || r.status != 0) return kDefaultMaxArraySize;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, equals;
        int value = 0;
        if (words >> key >> equals >> value && key == "MaxArraySize" && equals == "=" && value > 0) return value;
    }
    return kDefaultMaxArraySize;
}

int WriteArray(const BatchOptions& o, const BatchFiles& files, const std::vector<std::string>& scripts,
               const BatchFile& batch, int argc, char** argv) {
    const std::string output = (fs::absolute(o.workDir) / "slurm-%A_%a.out").lexically_normal().string();
    if (output.find_first_of("\"\n") != std::string::npos)
        throw BatchError("bpbatch: --slurm: the work folder's name may not hold a double quote or a line break\n");
    ArraySettings settings{fs::current_path().string(), output, Format("bpbatch: %zu jobs, batch %s", scripts.size(),
                                                                        batch.id.c_str()),
                           o.slurmOptions, batch.arrayPart, o.throttle};
    WriteFile(*o.slurm, ArrayScript(scripts, settings));
    std::vector<int> all;
    for (std::size_t i = 0; i < scripts.size(); ++i) all.push_back(static_cast<int>(i + 1));
    const auto commands = SubmitWords(*o.slurm, all, batch.arrayPart, o.throttle);
    std::string how;
    for (const auto& words : commands) how += (how.empty() ? "" : "; ") + CommandText(words);
    if (!o.submit) {
        std::fprintf(stderr, "bpbatch: wrote %s, an array of %zu jobs; submit it with: %s\n", o.slurm->c_str(),
                     scripts.size(), commands.size() == 1 ? ("sbatch " + ShellQuote(*o.slurm)).c_str() : how.c_str());
        return 0;
    }
    std::string ids;
    for (const auto& words : commands) ids.append(":").append(Submit(words));
    std::vector<std::string> collect{"sbatch", "--dependency=afterany" + ids, "--job-name=bpbatch-collect", "--ntasks=1",
                                     "--output=" + (fs::absolute(o.workDir) / "collect.out").lexically_normal().string(),
                                     "--chdir=" + fs::current_path().string()};
    for (const std::string& option : o.slurmOptions) {
        std::istringstream split(option);
        for (std::string word; split >> word;) collect.push_back(word);
    }
    collect.push_back("--wrap=" + CommandText(CollectWords(argc, argv)));
    const std::string collector = Submit(collect);
    std::fprintf(stderr, "bpbatch: submitted %s, an array of %zu jobs, as job%s %s; the collect step, job %s, writes %s\n",
                 o.slurm->c_str(), scripts.size(), commands.size() == 1 ? "" : "s", Listed(ids).c_str(),
                 collector.c_str(), files.summary.c_str());
    return 0;
}

void PrintResubmission(const BatchFile& batch, const std::vector<int>& jobs) {
    if (batch.arrayScript.empty() || jobs.empty()) return;
    std::string how;
    for (const auto& words : SubmitWords(batch.arrayScript, jobs, batch.arrayPart, batch.throttle))
        how += (how.empty() ? "" : "; ") + CommandText(words);
    std::fprintf(stderr, "bpbatch: tasks that did not complete: %s; to submit only them again: %s\n",
                 IndexList(jobs).c_str(), how.c_str());
}

}  // namespace bp::batch
