#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "formats/scanner.h"

namespace bp {

// One run's record. Fields a read does not supply keep their values from the record before.
struct RunRecord {
    std::string szResults, szError, szPattern, szWeights, szWeightsOut;
    std::int16_t nPatterns = 0, nIterations = 0, nInputNodes = 0, nHiddenNodes = 0, nOutputNodes = 0;
    float Eta = 0.15f;
    float Alpha = 0.075f;
};

inline constexpr int kRecordFields = 12;
inline constexpr int kRecordSizeFields = 10;  // the five names and five counts, through nOutputNodes

// Where one field's word stands: its first byte and the byte after the part that was read.
struct FieldPlace {
    Scanner::Position begin, end;
};
using RecordPlaces = FieldPlace[kRecordFields];

// Reads the run count; fatal when the text does not begin with an integer or it is out of range.
std::int16_t ReadRunCount(Scanner& in, const std::string& runFile);

// Reads fields in record order until one cannot be converted; returns how many were. A count
// outside the 16-bit range is fatal. With places, each field read is marked there; where the
// reading stopped is then the scanner's LastStart().
int ReadRunRecord(Scanner& in, RunRecord& record, RecordPlaces* places = nullptr);

struct RunFileHeader {
    std::int16_t nRuns = 0;
    std::optional<float> ErrorLevel;  // the header's threshold, else the one given before
    bool thresholdInHeader = false;
};

// The header: the run count (as ReadRunCount), then the threshold, which replaces `ErrorLevel`
// when the second word reads as a number. With places, [0] and [1] mark the two words read.
RunFileHeader ReadRunFileHeader(Scanner& in, std::optional<float> ErrorLevel, const std::string& runFile,
                                FieldPlace* places = nullptr);

// The record of run R (from 0), as ReadRunRecord; a first record that stops before its five
// counts is fatal, since its run would have no sizes.
int ReadRunOfFile(Scanner& in, int R, RunRecord& record, const std::string& runFile,
                  RecordPlaces* places = nullptr);

// Why a run file with these values could not be read back as written, or nothing: a file name that
// is empty or holds a blank, and a header without threshold whose first name would read as one.
std::optional<std::string> UnwritableRun(std::optional<float> ErrorLevel, const std::vector<RunRecord>& records);
// The run count, the threshold when there is one, then one line per record; every float as the
// shortest text that reads back as the same float. Precondition: UnwritableRun gives nothing.
void PrintRunFile(std::FILE* out, std::optional<float> ErrorLevel, const std::vector<RunRecord>& records);
// Writes a run file; fatal when it cannot be created or written. Replaced whole or not at all.
void WriteRunFile(const std::string& runFile, std::optional<float> ErrorLevel, const std::vector<RunRecord>& records);

// The value of a 16-bit count, or the fatal "Number out of range" for one that does not fit.
std::optional<std::int16_t> CheckedCount(const Scanner::IntRead& read);

}  // namespace bp
