#include "batch/report.h"

#include <cstdio>
#include <fstream>

#include "batch/summary.h"

namespace bp::batch {

PoolResult Collected(const BatchFiles& files) {
    PoolResult collected;
    for (const JobFiles& f : files.jobs) {
        JobOutcome outcome;
        std::ifstream in(f.status);
        if (int status = 0; in >> status) outcome = {JobOutcome::kFinished, status, -1, false, {}};
        collected.jobs.push_back(outcome);
    }
    return collected;
}

int Report(const Plan& plan, const BatchOptions& o, const BatchFiles& files, const PoolResult& ran) {
    std::vector<std::string> logs;
    for (const JobFiles& f : files.jobs) logs.push_back(f.log);
    const std::vector<SummaryRow> rows = Summarise(plan, ran.jobs, logs);
    WriteFile(files.summary, SummaryCsv(rows));
    PrintTable(stdout, rows);
    std::fflush(stdout);
    std::fprintf(stderr, "bpbatch: summary in %s\n", files.summary.c_str());

    int failed = 0, notStarted = 0;
    std::string incomplete;
    for (std::size_t j = 0; j < plan.jobs.size(); ++j) {
        const JobOutcome& outcome = ran.jobs[j];
        if (outcome.state == JobOutcome::kNotStarted) ++notStarted;
        else if (outcome.state == JobOutcome::kStopped) incomplete += "\n  " + Describe(plan, plan.jobs[j]);
        else if (outcome.status != 0) ++failed;
    }
    const char* const plural = notStarted == 1 ? "" : "s";
    if (ran.interruptedBy != 0) {
        if (!incomplete.empty()) std::fprintf(stderr, "bpbatch: interrupted; incomplete:%s\n", incomplete.c_str());
        else std::fprintf(stderr, "bpbatch: interrupted\n");
        if (notStarted > 0)
            std::fprintf(stderr, "bpbatch: %d job%s %s\n", notStarted, plural,
                         ran.startsKnown ? "not started" : "did not finish");
        return 128 + ran.interruptedBy;
    }
    if (notStarted > 0) {
        std::fprintf(stderr, "bpbatch: %d job%s %s\n", notStarted, plural, o.collect ? "not finished" : "did not run");
        return 1;
    }
    if (failed > 0) {
        std::fprintf(stderr, "bpbatch: %d of %zu jobs failed; their console lines are in %s\n", failed,
                     plan.jobs.size(), o.workDir.c_str());
        return 1;
    }
    return 0;
}

}  // namespace bp::batch
