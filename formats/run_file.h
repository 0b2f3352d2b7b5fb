#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// Reads the run count; fatal when the text does not begin with an integer or it is out of range.
std::int16_t ReadRunCount(Scanner& in, const char* programe, const std::string& runFile);

// Reads fields in record order until one cannot be converted; returns how many were. A count
// outside the 16-bit range is fatal.
int ReadRunRecord(Scanner& in, RunRecord& record, const char* programe);

// The value of a 16-bit count, or the fatal "Number out of range" for one that does not fit.
std::optional<std::int16_t> CheckedCount(const Scanner::IntRead& read, const char* programe);

}  // namespace bp
