#include "batch/summary.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "batch/file_text.h"
#include "formats/escaped_text.h"
#include "formats/fatal.h"
#include "formats/messages.h"

namespace bp::batch {
namespace {

// More than any console log or error log holds: a name that reaches a device (/dev/zero) must
// not fill the memory.
constexpr std::size_t kLargestRead = std::size_t{64} << 20;

// The text after the last carriage return of each line: what a terminal would show.
std::vector<std::string> ShownLines(const std::string& console) {
    // For a line such as "10%\r20%\rdone" only "done" is kept; a line without a carriage return is
    // kept whole.
    std::vector<std::string> lines;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) {
        const std::size_t cr = line.rfind('\r');
        lines.push_back(cr == std::string::npos ? line : line.substr(cr + 1));
    }
    return lines;
}

// The words of the trainers' message for an output that could not be written, without the
// program's name and the file's.
std::string_view CantWriteWords() {
    // Cut out of the message's format, so the search follows its wording: a format like "name:
    // cannot write %s" would leave "cannot write". Without a colon, npos + 1 wraps to 0 and
    // nothing is cut from the front.
    std::string_view text = messages::kCantWrite;
    text.remove_prefix(text.find(':') + 1);
    text.remove_prefix(text.find_first_not_of(' '));
    return text.substr(0, text.find(" %s"));
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside it.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string StatusWord(const SummaryRow& row) {
    if (row.stopped) return "interrupted";
    if (row.lost) return "log lost";
    if (row.status.empty()) return "not run";
    if (row.status == "0") return "ok";
    return "status " + row.status;
}

// A job's failure stands on the run where its trainer stopped, or on every run it ended when its
// files are in doubt; a resumed job's runs say so.
std::string Outcome(const SummaryRow& row, const JobOutcome& job, bool failedHere) {
    const std::string word = StatusWord(row);
    if (word == "ok" && job.resumed) return "resumed";
    const bool inDoubt = job.failure == "host lost" || job.failure == "outputs missing";
    if (!job.failure.empty() && (failedHere || (inDoubt && !row.stopped))) return job.failure;
    return word;
}

}  // namespace

ConsoleRuns ReadConsole(const std::string& console) {
    ConsoleRuns runs;
    for (const std::string& line : ShownLines(console)) {
        int Q = 0, nIterations = 0;
        char error[64] = "";
        // All three parts must match, so other console lines are passed over. "Iteration 120/500
        // Error 0.031" adds epochs 120 and error 0.031. The width 63 leaves room for the
        // terminating null.
        if (std::sscanf(line.c_str(), "Iteration %d/%d Error %63s", &Q, &nIterations, error) == 3) {
            runs.finals.push_back({std::to_string(Q), error});
            // The flag speaks only of the latest run that ended, so a new final line clears it.
            runs.failedWritingLast = false;
        } else if (!runs.finals.empty() && line.find(CantWriteWords()) != std::string::npos) {
            runs.failedWritingLast = true;
        }
    }
    return runs;
}

bool ReadFinalLogLine(const std::string& log, std::string& epochs, std::string& error) {
    const std::vector<std::string> lines = ShownLines(log);
    if (lines.empty()) return false;
    int Q = 0;
    char sse[64] = "";
    // Only the very last line counts. On failure epochs and error are left as they were.
    if (std::sscanf(lines.back().c_str(), "Iteration %d : %63s", &Q, sse) != 2) return false;
    epochs = std::to_string(Q);
    error = sse;
    return true;
}

std::vector<SummaryRow> Summarise(const Plan& plan, const std::vector<JobOutcome>& outcomes,
                                  const std::vector<std::string>& logs) {
    std::vector<SummaryRow> rows;
    for (std::size_t j = 0; j < plan.jobs.size(); ++j) {
        const Job& job = plan.jobs[j];
        const JobOutcome& outcome = outcomes[j];
        const PlannedFile& file = plan.files[job.file];
        const ConsoleRuns console = outcome.state == JobOutcome::kNotStarted ? ConsoleRuns{} : ReadConsole(FileText(logs[j], kLargestRead));
        const int ended = static_cast<int>(console.finals.size());
        // The run where a failing job stopped: the last one that ended, when writing its outputs
        // failed; else the first one that did not end.
        const bool ran = outcome.state != JobOutcome::kNotStarted;
        int failedAt = !ran || outcome.status == 0 ? -1 : console.failedWritingLast ? ended - 1 : ended;

        std::vector<int> runs = job.runs;
        // A run file that the trainer stops reading fails at the run whose record it could not read.
        if (failedAt >= static_cast<int>(runs.size()) && job.whole && file.list.failure)
            runs.push_back(runs.empty() ? 0 : runs.back() + 1);
        failedAt = std::min(failedAt, static_cast<int>(runs.size()) - 1);
        const int lastRan = !ran ? -1
                            : outcome.status == 0 ? static_cast<int>(runs.size()) - 1
                                                : std::min(failedAt, static_cast<int>(runs.size()) - 1);
        for (int p = 0; p < static_cast<int>(runs.size()); ++p) {
            SummaryRow row;
            row.runFile = file.name;
            row.run = runs[p] + 1;
            row.job = job.number;
            row.file = job.file;
            if (runs[p] < static_cast<int>(file.runs.size())) {
                row.record = &file.runs[runs[p]];
                row.outputs = row.record->szResults + " " + row.record->szError + " " + row.record->szWeightsOut;
            }
            // A console with more final lines than the runs read (another --trainer) claims no record.
            if (p < ended && row.record != nullptr) {
                row.epochs = console.finals[p].epochs;
                row.finalError = console.finals[p].error;
                // The log's final line has more digits, unless a later run of the job wrote the same log.
                const std::string logKey = FileKey(row.record->szError);
                const bool rewritten = std::any_of(runs.begin() + p + 1, runs.end(), [&](int R) {
                    return R < static_cast<int>(file.runs.size()) && FileKey(file.runs[R].szError) == logKey;
                });
                std::string epochs, error;
                if (!rewritten && ReadFinalLogLine(FileText(row.record->szError, kLargestRead), epochs, error) && epochs == row.epochs)
                    row.finalError = error;
                row.status = "0";
            }
            if (p == failedAt) row.status = std::to_string(outcome.status);
            // A run's seconds run from the end of the one before to its own end; the last run that
            // ran takes the job's rest. Without timed run ends, the job's seconds stand on that run.
            if (outcome.state != JobOutcome::kNotStarted && outcome.seconds >= 0 && p <= lastRan) {
                const bool timed = outcome.timedRuns && p < static_cast<int>(outcome.runSeconds.size()) + 1;
                const double begin = timed && p > 0 ? outcome.runSeconds[p - 1] : 0;
                if (p == lastRan)
                    row.seconds = Format("%.3f", outcome.seconds - begin);
                else if (timed && p < static_cast<int>(outcome.runSeconds.size()))
                    row.seconds = Format("%.3f", outcome.runSeconds[p] - begin);
            }
            row.stopped = outcome.state == JobOutcome::kStopped && p == failedAt;
            row.lost = outcome.failure == "log lost" && row.status.empty();
            row.outcome = Outcome(row, outcome, p == failedAt);
            rows.push_back(std::move(row));
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const SummaryRow& a, const SummaryRow& b) {
        return a.file != b.file ? a.file < b.file : a.run < b.run;
    });
    return rows;
}

std::string SummaryCsv(const std::vector<SummaryRow>& rows) {
    std::string csv = "run file,run,job";
    for (int f = 5; f < kRecordFields; ++f) csv += std::string(",") + kRecordFieldNames[f];
    csv += ",final error,epochs,seconds,exit status,output files,outcome\n";
    for (const SummaryRow& row : rows) {
        csv += CsvField(row.runFile) + "," + std::to_string(row.run) + "," + std::to_string(row.job);
        for (int f = 5; f < kRecordFields; ++f) csv += "," + (row.record ? FieldText(*row.record, f) : std::string());
        csv += "," + row.finalError + "," + row.epochs + "," + row.seconds + "," + row.status + "," +
               CsvField(row.outputs) + "," + row.outcome + "\n";
    }
    return csv;
}

void PrintTable(std::FILE* out, const std::vector<SummaryRow>& rows) {
    std::vector<std::vector<std::string>> cells{{"run file", "run", "hidden", "inputs", "final error", "epochs", "seconds", "status"}};
    for (const SummaryRow& row : rows)
        cells.push_back({Escaped(row.runFile), std::to_string(row.run), row.record ? FieldText(*row.record, 8) : "",
                         row.record ? FieldText(*row.record, 7) : "", row.finalError, row.epochs, row.seconds,
                         row.outcome});
    std::vector<std::size_t> width(cells[0].size(), 0);
    for (const auto& line : cells)
        for (std::size_t c = 0; c < line.size(); ++c) width[c] = std::max(width[c], line[c].size());
    for (const auto& line : cells) {
        std::string text;
        for (std::size_t c = 0; c < line.size(); ++c) {
            const std::size_t pad = width[c] - line[c].size();
            // Names to the left, numbers to the right.
            text += c == 0 || c == line.size() - 1 ? line[c] + std::string(pad, ' ') : std::string(pad, ' ') + line[c];
            if (c + 1 < line.size()) text += "  ";
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::fprintf(out, "%s\n", text.c_str());
    }
}

}  // namespace bp::batch
