#pragma once

// A whole run file, read exactly as the trainers read it, into the list of runs they would carry
// out. The header and every record go through the trainers' own readers (formats/run_file.h), with
// the same carry-over: a field that a record does not supply keeps the value of the record before
// (Eta and Alpha start at 0.15 and 0.075), and runs beyond the last record repeat it. Beside every
// value it keeps where the word that supplied it stands, so that a tool can point at it, and it
// says where and why the reading ended early. It opens only the run file.
//
// For tools that check a run file, split it into jobs, or run one of its runs again: whatever
// they do, they see the runs the trainers would see.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/fatal.h"
#include "formats/run_file.h"
#include "formats/scanner.h"

namespace bp {

// The record's fields in their order, by the names the trainers use.
inline constexpr const char* kRecordFieldNames[kRecordFields] = {
    "szResults",   "szError",     "szPattern",    "szWeights",    "szWeightsOut", "nPatterns",
    "nIterations", "nInputNodes", "nHiddenNodes", "nOutputNodes", "Eta",          "Alpha"};

// A field's value as a person reads it: a name as written, a count, a real with "%g".
std::string FieldText(const RunRecord& record, int field);

// Where a run's value of one field came from.
struct FieldSource {
    int fromRun = -1;                  // the run whose record held the word; -1: no record did
    std::optional<FieldPlace> place;   // that word; none for a start-up value
};

struct ListedRun {
    RunRecord record;     // every value the run uses
    int fieldsRead = 0;   // how many fields its own record supplied, in record order (0 to 12)
    std::array<FieldSource, kRecordFields> sources;
    // When fieldsRead is below 12: where the reading of the record stopped, and whether the
    // file's text ended there (else a word that is not a number stands there).
    Scanner::Position stoppedAt;
    bool stoppedAtEnd = false;
};

struct RunList {
    std::string name;    // the run file's name, as given
    bool opened = false;

    std::int16_t nRuns = 0;
    FieldPlace nRunsPlace;
    // The threshold every run uses: the header's when its second word reads as a number, else
    // the one handed in (the trainers' -d). thresholdPlace is set only for the header's.
    std::optional<float> ErrorLevel;
    std::optional<FieldPlace> thresholdPlace;

    // The runs the trainers would carry out, in order, as far as the reading went. When the file
    // ends before nRuns records, the first run without one is listed and the runs after it, which
    // repeat it, are only counted.
    std::vector<ListedRun> runs;
    int repeatsAtEnd = 0;
    int RunCount() const { return static_cast<int>(runs.size()) + repeatsAtEnd; }
    // Run R of RunCount(), from 0.
    const ListedRun& Run(int R) const { return runs[std::min<std::size_t>(static_cast<std::size_t>(R), runs.size() - 1)]; }

    // When the reading ends the trainers' program (the file cannot be opened, has no run count,
    // a count is out of range, or the first record stops before its counts): their failure, and
    // where in the file. The runs before it are still listed.
    std::optional<Fatal> failure;
    Scanner::Position failureAt;
    // The record that was being read when a failure came, as far as it went: never carried out.
    std::optional<ListedRun> cutShort;

    // The first word after the last record the trainers read, when there is one: never read.
    std::optional<Scanner::Position> unread;
};

// Reads runFile whole. ErrorLevel is the threshold given before the file (the trainers' -d).
RunList ReadRunList(const std::string& runFile, std::optional<float> ErrorLevel);

}  // namespace bp
