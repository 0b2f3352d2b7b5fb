/*
 * Splits run files into jobs that can run at the same time without changing what any run reads.
 * SplitRunFiles first reads every run file and stops if one can't be opened; then PlanFile groups
 * the runs of each file that depend on one another through a written file, or keeps the file
 * whole. JobRunText writes the run file of a split job, and ReadsBackAs proves that text before
 * the split is kept. FindCollisions then works on the finished plan and reports clashes between
 * jobs, including those of different run files. Files are compared by FileKey throughout, not by
 * the names the runs use.
 */
#include "batch/jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <set>

#include "formats/fatal.h"
#include "formats/run_file.h"

namespace bp::batch {
namespace {

constexpr const char* kProgram = "bpbatch";

// This list and the next decide what counts as read and as written; grouping, the jobs' file lists
// and the collision check all follow from them, so a new file field of a run belongs in one of the
// two.
std::vector<std::string> Inputs(const RunRecord& r) { return {r.szPattern, r.szWeights}; }
std::vector<std::string> Outputs(const RunRecord& r) { return {r.szResults, r.szError, r.szWeightsOut}; }

// Writing a device such as /dev/null from many jobs at once harms nothing.
bool SharedSafely(const std::string& key) {
    // A path that can't be examined, such as an output not made yet, gives false and is treated as
    // an ordinary file.
    struct stat info {};
    return stat(key.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

// The files a run reads and writes, by identity; a name met again is not resolved again.
struct Keys {
    std::vector<std::string> in, out;
};

// Remembers the key of each name, since the runs of one file tend to repeat the same names and
// each new key costs system calls. It lives for one PlanFile call, so no key outlasts the planning
// of its file.
class KeysOf {
public:
    Keys operator()(const RunRecord& r) {
        Keys k;
        for (const std::string& name : Inputs(r)) k.in.push_back(Key(name));
        for (const std::string& name : Outputs(r))
            if (const std::string key = Key(name); !SharedSafely(key)) k.out.push_back(key);
        return k;
    }

private:
    const std::string& Key(const std::string& name) {
        auto it = known_.find(name);
        if (it == known_.end()) it = known_.emplace(name, FileKey(name)).first;
        return it->second;
    }
    std::map<std::string, std::string> known_;
};

// Finds the representative of i's group by following parents until one is its own parent. Each
// step also points i at its grandparent, which keeps later walks short.
int Root(std::vector<int>& parent, int i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

// Two spellings of one file count once, and the list keeps the spelling met first.
void AddOnce(std::vector<std::string>& names, std::set<std::string>& keys, const std::string& name) {
    if (keys.insert(FileKey(name)).second) names.push_back(name);
}

// A job's files: what it reads that it has not written itself, and everything it writes.
void FillFiles(Job& job, const PlannedFile& file) {
    // Outputs gather run by run, so a file that run 1 writes and run 2 reads is only an output of
    // the job. A run's inputs are looked at before its own outputs are added: weights that a run
    // reads and then overwrites are in both lists, as they must exist beforehand.
    std::set<std::string> inKeys, outKeys;
    if (job.whole) AddOnce(job.inputs, inKeys, file.name);
    for (const int R : job.runs) {
        const RunRecord& r = file.runs[R];
        for (const std::string& name : Inputs(r))
            if (!outKeys.count(FileKey(name))) AddOnce(job.inputs, inKeys, name);
        for (const std::string& name : Outputs(r)) AddOnce(job.outputs, outKeys, name);
    }
}

// The shortest text that the trainers read back as the same float; nine digits always do.
std::string Real(float value) {
    for (int digits = 1; digits < 9; ++digits) {
        const std::string text = Format("%.*g", digits, static_cast<double>(value));
        Scanner in(text);
        float back = 0;
        if (in.ReadFloat(back) && in.AtEnd() && std::memcmp(&back, &value, sizeof value) == 0) return text;
    }
    return Format("%.9g", static_cast<double>(value));
}

// Unlike ==, this tells 0 from -0 and lets a NaN equal itself, so the check asks for the very same
// value.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool SameRecord(const RunRecord& a, const RunRecord& b) {
    return a.szResults == b.szResults && a.szError == b.szError && a.szPattern == b.szPattern &&
           a.szWeights == b.szWeights && a.szWeightsOut == b.szWeightsOut && a.nPatterns == b.nPatterns &&
           a.nIterations == b.nIterations && a.nInputNodes == b.nInputNodes && a.nHiddenNodes == b.nHiddenNodes &&
           a.nOutputNodes == b.nOutputNodes && SameBits(a.Eta, b.Eta) && SameBits(a.Alpha, b.Alpha);
}

// Turns ascending 0-based indexes into 1-based text; two neighbours are listed, three or more
// become a range: 0,1,2,4,6,7 gives "1-3, 5, 7, 8".
std::string RunRanges(const std::vector<int>& runs) {
    std::string text;
    for (std::size_t i = 0; i < runs.size();) {
        std::size_t j = i;
        while (j + 1 < runs.size() && runs[j + 1] == runs[j] + 1) ++j;
        if (!text.empty()) text += ", ";
        text += std::to_string(runs[i] + 1);
        if (j > i) text += (j == i + 1 ? ", " : "-") + std::to_string(runs[j] + 1);
        i = j + 1;
    }
    return text;
}

// Why a file's runs cannot be split, or nothing when they can be grouped.
std::optional<std::string> WhyWhole(const PlannedFile& file) {
    const RunList& list = file.list;
    if (list.failure)
        return Format("the trainers stop reading it at line %llu", static_cast<unsigned long long>(list.failureAt.line));
    // Runs that write their own run file keep it whole, since split jobs would each be given a
    // text of their own in its place.
    const std::string self = FileKey(file.name);
    for (const RunRecord& run : file.runs)
        for (const std::string& name : Outputs(run))
            if (FileKey(name) == self) return std::string("a run writes the run file itself");
    return std::nullopt;
}

void PlanFile(Plan& plan, int index, const SplitOptions& options) {
    // This reference stays valid while jobs are added because plan.files is complete before the
    // first PlanFile call; only plan.jobs grows here.
    const PlannedFile& file = plan.files[index];
    const int n = static_cast<int>(file.runs.size());
    const auto addJob = [&](std::vector<int> runs, bool whole, std::string why) {
        Job job;
        // Numbers start at 1 and go on across run files, following the length of plan.jobs.
        job.number = static_cast<int>(plan.jobs.size()) + 1;
        job.file = index;
        job.runs = std::move(runs);
        job.whole = whole;
        job.whyWhole = std::move(why);
        FillFiles(job, file);
        plan.jobs.push_back(std::move(job));
    };
    std::vector<int> all(n);
    std::iota(all.begin(), all.end(), 0);
    if (const auto why = WhyWhole(file)) return addJob(all, true, *why);
    if (n <= 1) return addJob(all, true, "");

    // All runs that touch a file which one of them writes keep their order, in one job.
    KeysOf keysOf;
    // For each file key, the runs that read or write it, in run order. A run that does both is in
    // the list twice, which does no harm to the joining below.
    std::map<std::string, std::vector<int>> touching;
    std::set<std::string> written;
    for (int R = 0; R < n; ++R) {
        const Keys keys = keysOf(file.runs[R]);
        for (const std::string& key : keys.in) touching[key].push_back(R);
        for (const std::string& key : keys.out) touching[key].push_back(R), written.insert(key);
    }
    // Each run starts as a group of its own. Files that are only read join nothing, so runs
    // sharing one pattern file can still be split. If run 0 writes a file that run 2 reads, and
    // run 1 touches neither's outputs nor has its own touched, the groups become {0, 2} and {1}.
    std::vector<int> parent(all);
    for (const auto& [key, runs] : touching)
        if (written.count(key))
            for (const int R : runs) parent[Root(parent, R)] = Root(parent, runs.front());

    std::map<int, std::vector<int>> groups;  // by root; listed by their first run below
    // Roots in the order their first run appears, so jobs follow the run file and not the root
    // numbers. Runs are added in ascending order, which keeps a writer and its readers in sequence
    // within the job.
    std::vector<int> order;
    for (int R = 0; R < n; ++R) {
        const int root = Root(parent, R);
        if (groups[root].empty()) order.push_back(root);
        groups[root].push_back(R);
    }
    if (order.size() == 1) return addJob(all, true, "each of its runs touches a file that another one writes");

    // Marks where this file's jobs begin. If one of them fails the read-back test, all of them are
    // dropped and the file becomes a single whole job; the numbering stays without gaps because it
    // is taken from the length of plan.jobs.
    const std::size_t first = plan.jobs.size();
    for (const int root : order) addJob(groups[root], false, "");
    for (std::size_t j = first; j < plan.jobs.size(); ++j) {
        if (ReadsBackAs(JobRunText(plan, plan.jobs[j]), plan, plan.jobs[j], options)) continue;
        plan.jobs.resize(first);
        return addJob(all, true, "its values cannot be written out so that the trainers read them back alike");
    }
}

}  // namespace

// Gives one absolute path for the different spellings of a file, with links resolved: in /work,
// "a.wts", "./a.wts" and "/work/a.wts" get the same key. The file needn't exist, as outputs often
// don't yet. When the path can't be resolved, the normalized absolute path is used, or the name
// itself if even that fails.
std::string FileKey(const std::string& name) {
    // A plain name in the current folder, not a link: the folder as the system gives it, which has
    // no links left, and the name. Every run's files are such names often, and the whole walk
    // below reads each component of the folder's path again.
    if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos) {
        struct stat info {};
        // A name that doesn't exist can't be a link, so it may take the short way too; other
        // errors go on to the full walk.
        if (lstat(name.c_str(), &info) == 0 ? !S_ISLNK(info.st_mode) : errno == ENOENT) {
            std::error_code cwdError;
            const std::filesystem::path folder = std::filesystem::current_path(cwdError);
            if (!cwdError) return (folder / name).string();
        }
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(name, error);
    if (error) return name;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
    return (error ? absolute.lexically_normal() : canonical).string();
}

SplitResult SplitRunFiles(const std::vector<std::string>& runFiles, const SplitOptions& options) {
    SplitResult result;
    for (const std::string& name : runFiles) {
        RunList list = ReadRunList(name, options.ErrorLevel);
        if (!list.opened)
            result.errors.push_back(Format("%s: Can't open run file %s", kProgram, name.c_str()));
        std::vector<RunRecord> runs;
        for (int R = 0; R < list.RunCount(); ++R) runs.push_back(list.Run(R).record);
        result.plan.files.push_back({name, std::move(list), std::move(runs)});
    }
    // All files are tried first, so the errors name each one that can't be opened. With an error
    // the plan has files but no jobs.
    if (!result.errors.empty()) return result;
    for (int i = 0; i < static_cast<int>(result.plan.files.size()); ++i) PlanFile(result.plan, i, options);
    return result;
}

// Writes the count and, only if the original gave one, the error level, then one line per run. The
// field order must be the one ReadRunOfFile expects. Callers can rely on the values only after
// ReadsBackAs has accepted the text.
std::string JobRunText(const Plan& plan, const Job& job) {
    const PlannedFile& file = plan.files[job.file];
    const RunList& list = file.list;
    std::string text = std::to_string(job.runs.size());
    if (list.ErrorLevel) text.append(" ").append(Real(*list.ErrorLevel));
    text += "\n";
    for (const int R : job.runs) {
        const RunRecord& r = file.runs[R];
        text += Format("%s %s %s %s %s %d %d %d %d %d %s %s\n", r.szResults.c_str(), r.szError.c_str(),
                       r.szPattern.c_str(), r.szWeights.c_str(), r.szWeightsOut.c_str(), r.nPatterns, r.nIterations,
                       r.nInputNodes, r.nHiddenNodes, r.nOutputNodes, Real(r.Eta).c_str(), Real(r.Alpha).c_str());
    }
    return text;
}

// Parses the text with the run file reader itself and compares each record with the planned one.
// Whether the error level is present must match as well, since leaving it out makes the reader
// fall back on the option.
bool ReadsBackAs(const std::string& text, const Plan& plan, const Job& job, const SplitOptions& options) {
    const RunList& list = plan.files[job.file].list;
    try {
        Scanner in(text);
        const RunFileHeader header = ReadRunFileHeader(in, options.ErrorLevel, "job");
        if (header.nRuns != static_cast<int>(job.runs.size())) return false;
        if (header.ErrorLevel.has_value() != list.ErrorLevel.has_value()) return false;
        if (header.ErrorLevel && !SameBits(*header.ErrorLevel, *list.ErrorLevel)) return false;
        RunRecord record;
        for (int R = 0; R < header.nRuns; ++R) {
            if (ReadRunOfFile(in, R, record, "job") != kRecordFields) return false;
            if (!SameRecord(record, plan.files[job.file].runs[job.runs[R]])) return false;
        }
        return true;
    } catch (const Fatal&) {
        // A text the reader rejects is an ordinary "no" here, which makes PlanFile keep the file
        // whole.
        return false;
    }
}

std::string Describe(const Plan& plan, const Job& job) {
    const std::string& file = plan.files[job.file].name;
    if (job.runs.empty()) return Format("job %d (%s, no run)", job.number, file.c_str());
    return Format("job %d (%s run%s %s)", job.number, file.c_str(), job.runs.size() > 1 ? "s" : "",
                  RunRanges(job.runs).c_str());
}

// Looks for files that one job writes while another reads or writes them, and for job outputs that
// are also in own. Sharing within a job is no clash, because its runs go in order. Messages come
// sorted by file key.
std::vector<std::string> FindCollisions(const Plan& plan, const std::vector<std::string>& own) {
    struct Use {
        std::vector<int> writers, readers;  // job indexes, each once
        std::string name;                   // as the first job named it
    };
    std::map<std::string, Use> uses;
    const auto note = [&](std::vector<int> Use::*list, int job, const std::string& name) {
        Use& use = uses[FileKey(name)];
        if (use.name.empty()) use.name = name;
        std::vector<int>& jobs = use.*list;
        // Jobs are noted in ascending order, so comparing with the last entry is enough to keep
        // each job once per list.
        if (jobs.empty() || jobs.back() != job) jobs.push_back(job);
    };
    for (int j = 0; j < static_cast<int>(plan.jobs.size()); ++j) {
        const Job& job = plan.jobs[j];
        // A run file is read by each of its jobs, split or not: no other job may write it.
        note(&Use::readers, j, plan.files[job.file].name);
        for (const std::string& name : job.inputs) note(&Use::readers, j, name);
        for (const std::string& name : job.outputs)
            if (!SharedSafely(FileKey(name))) note(&Use::writers, j, name);
    }
    std::set<std::string> ownKeys;
    for (const std::string& name : own) ownKeys.insert(FileKey(name));

    std::vector<std::string> messages;
    const auto job = [&](int j) { return Describe(plan, plan.jobs[j]); };
    for (const auto& [key, use] : uses) {
        if (use.writers.empty()) continue;
        const char* name = use.name.c_str();
        if (ownKeys.count(key)) messages.push_back(Format("%s would write %s, which bpbatch writes itself", job(use.writers[0]).c_str(), name));
        if (use.writers.size() > 1) {
            messages.push_back(Format("%s and %s would both write %s", job(use.writers[0]).c_str(),
                                      job(use.writers[1]).c_str(), name));
            // Two writers are already a clash, so the readers of the same file are not reported on
            // top.
            continue;
        }
        for (const int reader : use.readers) {
            // A job may read what it writes itself; the first other reader is named and the rest
            // are left out, giving one message per file here.
            if (reader == use.writers[0]) continue;
            messages.push_back(
                Format("%s would write %s, which %s reads", job(use.writers[0]).c_str(), name, job(reader).c_str()));
            break;
        }
    }
    return messages;
}

}  // namespace bp::batch
