#pragma once

// One row per run, in the order the run files and their runs were given: the run's settings,
// its final error and epochs as the trainer reported them, its seconds and exit status, and its
// output files. Written as CSV, and shown as a table.

#include <cstdio>
#include <string>
#include <vector>

#include "batch/jobs.h"
#include "batch/outcome.h"

namespace bp::batch {

struct SummaryRow {
    std::string runFile;
    int run = 0;  // from 1
    int job = 0;
    int file = 0;  // index into the plan's files
    const RunRecord* record = nullptr;  // none for a run the trainer stopped before reading
    std::string finalError, epochs, seconds, status;  // empty when not known
    std::string outputs;
    bool stopped = false;  // the run an interruption stopped
    bool lost = false;     // the job's console log could not be written: what it says is unknown
    std::string outcome;   // "ok", "resumed", "not run", "interrupted", "log lost", or why it did not complete
};

// What the trainer's console lines say about the runs of one job, in order.
struct ConsoleRuns {
    struct Final {
        std::string epochs, error;
    };
    std::vector<Final> finals;        // one per run that reached its final line
    bool failedWritingLast = false;   // an output of the last of them could not be written
};
ConsoleRuns ReadConsole(const std::string& console);

// The last line of an error log: the epoch and error of its final line, when it has one.
bool ReadFinalLogLine(const std::string& log, std::string& epochs, std::string& error);

// The rows of every run of the plan; logs[j] is job j's console log file.
std::vector<SummaryRow> Summarise(const Plan& plan, const std::vector<JobOutcome>& outcomes,
                                  const std::vector<std::string>& logs);

std::string SummaryCsv(const std::vector<SummaryRow>& rows);
void PrintTable(std::FILE* out, const std::vector<SummaryRow>& rows);

}  // namespace bp::batch
