// bpbatch's command line and its reading and splitting of run files, driven by one input:
//   line 1: the option words, separated by blanks (a word naming a run file must be r1, r2 or
//           r3; without one, every run file given is named), and optionally a fault word
//           ("!w3": the 3rd write of a job's run file fails; without one, half of the inputs fail
//           a call chosen by their hash);
//   then the run files r1, r2, r3, separated by lines holding "%%", and a job's console lines.
// Run files of more than 64 runs are skipped, so that each input runs in milliseconds.
// Refusals must be BatchError; every job's run file must read back, through the trainers'
// readers, as exactly its runs; collisions and the summary of jobs that ran with those console
// lines must be made without fault; and the job files, written in a private folder under the
// faults, must each be whole or absent.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_error.h"
#include "batch/batch_files.h"
#include "batch/jobs.h"
#include "batch/options.h"
#include "batch/summary.h"
#include "formats/fatal.h"
#include "formats/output_stream.h"
#include "formats/replaced_file.h"
#include "formats/run_list.h"
#include "fuzz/fault_layer.h"
#include "fuzz/fuzz_support.h"

namespace {

using bp::fuzz::Require;

constexpr std::size_t kMaxWords = 8;
constexpr int kMaxRuns = 64;

std::string g_work;
int g_home = -1;

void Clear() {
    for (int n = 0; n <= 64; ++n) unlink((g_work + bp::Format("/job-%04d.run", n)).c_str());
    for (const char* name : {"r1", "r2", "r3", "console"}) unlink((g_work + "/" + name).c_str());
}

void RemoveWork() {
    Clear();
    rmdir(g_work.c_str());
}



}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_work = bp::fuzz::MakeFuzzFolder("/tmp/bp-fuzz-batch.XXXXXX", g_home, RemoveWork);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view input = bp::fuzz::AsText(data, size);
    const std::string_view optionLine = bp::fuzz::TakeLine(input);
    const std::vector<std::string_view> parts = bp::fuzz::SplitParts(input, 4);
    const std::size_t runFiles = std::min<std::size_t>(parts.size(), 3);

    std::vector<std::string> words{"bpbatch"};
    std::string faultWord;
    bool namesRunFile = false;
    for (std::size_t from = 0; from < optionLine.size() && words.size() <= kMaxWords;) {
        const std::size_t end = std::min(optionLine.find(' ', from), optionLine.size());
        std::string word(optionLine.substr(from, std::min<std::size_t>(end - from, 32)));
        word = word.c_str();  // the system sees a word up to a NUL
        from = end + 1;
        if (!word.empty() && word[0] == '!') {
            faultWord = word;
            continue;
        }
        // A word that is not an option names a run file: only the input's own.
        const bool runFileWord = word.empty() || word[0] != '-' || (words.back() == "--");
        if (runFileWord && word != "r1" && word != "r2" && word != "r3") continue;
        namesRunFile = namesRunFile || runFileWord;
        words.push_back(word);
    }
    if (!namesRunFile)
        for (std::size_t k = 0; k < runFiles; ++k) words.push_back("r" + std::to_string(k + 1));
    if (faultWord.empty()) faultWord = bp::fuzz::HashedFault(bp::fuzz::AsText(data, size));
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());

    bp::batch::BatchOptions options;
    try {
        options = bp::batch::ParseBatchOptions(static_cast<int>(argv.size()), argv.data());
    } catch (const bp::batch::BatchError&) {
        return 0;
    }

    Require(chdir(g_work.c_str()) == 0, "enter the fuzz folder");
    Clear();
    for (std::size_t k = 0; k < runFiles; ++k) bp::fuzz::WriteFile("r" + std::to_string(k + 1), parts[k]);
    const std::string console(parts.size() > 3 ? parts[3] : std::string_view());
    bp::fuzz::WriteFile("console", console);

    // Thousands of runs take seconds to plan under the sanitizers: a few show every path.
    for (const std::string& name : options.runFiles) {
        if (bp::ReadRunList(name, options.ErrorLevel).RunCount() > kMaxRuns) {
            Require(fchdir(g_home) == 0, "leave the fuzz folder");
            return 0;
        }
    }
    const bp::batch::SplitResult split = bp::batch::SplitRunFiles(options.runFiles, {options.ErrorLevel});
    if (split.errors.empty()) {
        const bp::batch::Plan& plan = split.plan;
        Require(plan.jobs.size() <= static_cast<std::size_t>(kMaxRuns) * 3 + 3, "no more jobs than runs");
        bp::fuzz::FaultLayer layer(faultWord);
        for (std::size_t k = 0; k < runFiles; ++k) {
            const std::string name = "r" + std::to_string(k + 1);
            layer.Expect(name, {bp::fuzz::Expected::kExactly, std::string(parts[k])});
        }
        layer.Expect("console", {bp::fuzz::Expected::kExactly, console});
        std::vector<bp::batch::JobOutcome> outcomes;
        std::vector<std::string> logs;
        bp::SetOutputHook(&layer);
        for (const bp::batch::Job& job : plan.jobs) {
            Require(!bp::batch::Describe(plan, job).empty(), "every job is described");
            bp::batch::JobOutcome outcome;
            outcome.state = bp::batch::JobOutcome::kFinished;
            outcome.status = static_cast<int>(job.number % 3);
            outcome.seconds = 1.5;
            // Every verdict the summary shows: a failed trainer, files in doubt, a lost log.
            if (outcome.status != 0) {
                outcome.failure = "trainer failed " + std::to_string(outcome.status);
            } else if (job.number % 5 == 0) {
                outcome.failure = "outputs missing";
            } else if (job.number % 7 == 0) {
                outcome.lost = "can't write console: No space left on device";
                outcome.failure = "log lost";
            }
            outcomes.push_back(outcome);
            logs.emplace_back("console");
            if (job.whole) continue;
            const std::string text = bp::batch::JobRunText(plan, job);
            Require(bp::batch::ReadsBackAs(text, plan, job, {options.ErrorLevel}),
                    "a job's run file reads back as exactly its runs");
            if (job.number <= 64) bp::batch::WriteFailure(bp::Format("job-%04d.run", job.number), text);
        }
        bp::SetOutputHook(nullptr);
        bp::fuzz::CheckFolder(layer);
        bp::batch::FindCollisions(plan, {"summary.csv"});
        // The summary reads each run's error log: only names inside the folder.
        for (const bp::batch::PlannedFile& file : plan.files)
            for (const bp::RunRecord& r : file.runs)
                if (r.szError.c_str() != r.szError || r.szError.find('/') != std::string::npos) {
                    Require(fchdir(g_home) == 0, "leave the fuzz folder");
                    return 0;
                }
        const std::vector<bp::batch::SummaryRow> rows = bp::batch::Summarise(plan, outcomes, logs);
        bp::batch::SummaryCsv(rows);
        if (std::FILE* null = std::fopen("/dev/null", "w")) {
            bp::batch::PrintTable(null, rows);
            std::fclose(null);
        }
    }
    Require(fchdir(g_home) == 0, "leave the fuzz folder");
    return 0;
}
