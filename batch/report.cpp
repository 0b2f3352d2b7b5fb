#include "batch/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "batch/job_status.h"
#include "batch/summary.h"
#include "formats/escaped_text.h"

namespace bp::batch {
namespace {

// Jobs named one a line, the first few of many.
std::string Named(const Plan& plan, const std::vector<std::size_t>& jobs, const std::vector<std::string>& why) {
    constexpr std::size_t kShown = 20;
    std::string text;
    for (std::size_t i = 0; i < jobs.size() && i < kShown; ++i)
        text += "\n  " + Escaped(Describe(plan, plan.jobs[jobs[i]])) + (why.empty() || why[i].empty() ? "" : ": " + why[i]);
    if (jobs.size() > kShown) text += "\n  and " + std::to_string(jobs.size() - kShown) + " more";
    return text;
}

}  // namespace

PoolResult Collected(const Plan& plan, const BatchFiles& files, const std::string& batch,
                     const std::vector<std::string>& jobDigests) {
    PoolResult collected;
    for (std::size_t j = 0; j < files.jobs.size(); ++j) {
        JobOutcome outcome;
        const std::optional<JobStatus> status = ReadJobStatus(files.jobs[j].status);
        if (status && status->batch == batch && status->job == jobDigests[j]) {
            outcome.state = JobOutcome::kFinished;
            outcome.status = status->status;
            outcome.seconds = status->start >= 0 && status->end >= status->start ? status->end - status->start : -1;
            outcome.failure = Verdict(0, false, status, batch, jobDigests[j], Expected(plan.jobs[j], files.jobs[j]));
        }
        collected.jobs.push_back(outcome);
    }
    return collected;
}

std::vector<int> Incomplete(const Plan& plan, const PoolResult& ran) {
    std::vector<int> jobs;
    for (std::size_t j = 0; j < plan.jobs.size(); ++j)
        if (ran.jobs[j].state != JobOutcome::kFinished || !ran.jobs[j].failure.empty())
            jobs.push_back(plan.jobs[j].number);
    return jobs;
}

int Report(const Plan& plan, const BatchOptions& o, const BatchFiles& files, const PoolResult& ran) {
    std::vector<std::string> logs;
    for (const JobFiles& f : files.jobs) logs.push_back(f.log);
    const std::vector<SummaryRow> rows = Summarise(plan, ran.jobs, logs);
    // A record that could not be written fails the batch; the table still shows what is known.
    const std::string summaryFailure = WriteFailure(files.summary, SummaryCsv(rows));
    PrintTable(stdout, rows);
    const bool tableWritten = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    const int tableError = errno;
    if (summaryFailure.empty()) std::fprintf(stderr, "bpbatch: summary in %s\n", Escaped(files.summary).c_str());
    else std::fputs(summaryFailure.c_str(), stderr);
    if (!tableWritten) std::fprintf(stderr, "bpbatch: can't write the table: %s\n", std::strerror(tableError));
    const bool recorded = summaryFailure.empty() && tableWritten;

    std::vector<std::size_t> failed, notStarted;
    std::vector<std::string> why;
    std::string incomplete;
    int resumed = 0;
    for (std::size_t j = 0; j < plan.jobs.size(); ++j) {
        const JobOutcome& outcome = ran.jobs[j];
        if (outcome.resumed) ++resumed;
        if (outcome.state == JobOutcome::kNotStarted) {
            notStarted.push_back(j);
        } else if (outcome.state == JobOutcome::kStopped) {
            incomplete += "\n  " + Escaped(Describe(plan, plan.jobs[j]));
        } else if (!outcome.failure.empty() || !outcome.lost.empty()) {
            // A job whose record could not be written fails, whatever its trainer did.
            failed.push_back(j);
            why.push_back(Escaped(outcome.failure.empty() ? outcome.lost : outcome.failure));
        }
        if (!outcome.lost.empty())
            std::fprintf(stderr, "bpbatch: %s: %s\n", Escaped(Describe(plan, plan.jobs[j])).c_str(),
                         Escaped(outcome.lost).c_str());
    }
    if (resumed > 0)
        std::fprintf(stderr, "bpbatch: %d job%s done before, not run again\n", resumed, resumed == 1 ? "" : "s");
    const char* const plural = notStarted.size() == 1 ? "" : "s";
    if (ran.interruptedBy != 0) {
        if (!incomplete.empty()) std::fprintf(stderr, "bpbatch: interrupted; incomplete:%s\n", incomplete.c_str());
        else std::fprintf(stderr, "bpbatch: interrupted\n");
        if (!notStarted.empty())
            std::fprintf(stderr, "bpbatch: %zu job%s %s\n", notStarted.size(), plural,
                         ran.startsKnown ? "not started" : "did not finish");
        return 128 + ran.interruptedBy;
    }
    if (!failed.empty())
        std::fprintf(stderr, "bpbatch: %zu of %zu jobs failed; their console lines are in %s:%s\n", failed.size(),
                     plan.jobs.size(), Escaped(o.workDir).c_str(), Named(plan, failed, why).c_str());
    if (!notStarted.empty())
        std::fprintf(stderr, "bpbatch: %zu job%s %s:%s\n", notStarted.size(), plural,
                     o.collect ? "not finished" : "did not run", Named(plan, notStarted, {}).c_str());
    return failed.empty() && notStarted.empty() && recorded ? 0 : 1;
}

}  // namespace bp::batch
