#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/text_file.h"

namespace bp {

struct LogHeader {
    std::int16_t nIterations;
    float Eta;
    float Alpha;
    std::int16_t nHiddenNodes;
    std::int16_t nPatterns;
    std::int16_t nInputNodes;
};

// A run's error log: the header, then report lines and the final line.
class ErrorLog {
public:
    // Creates the log and writes its header; fatal when it cannot be created.
    ErrorLog(const std::string& szError, const LogHeader& header);
    // For tests and tools: a log written to an open stream that the caller owns.
    ErrorLog(std::FILE* stream, const LogHeader& header);

    // The report line and the final log line share one layout.
    void ReportLine(int Q, float Error, int nPatterns, int nOutputNodes);
    // Closes the log; false when any of its writes failed.
    bool Close();

private:
    void Begin(const LogHeader& header);

    File file_;
    std::FILE* stream_;
};

// One report or final line, "Iteration %5d : \t%.8f\t%.8f\t%.8f": the epoch, then the error
// measure, then the measure over nPatterns and over nOutputNodes, formed in double precision.
void PrintLogLine(std::FILE* out, int Q, float Error, int nPatterns, int nOutputNodes);

// What a log line gives back: the epoch and the error measure of its first column.
struct LogLine {
    long Q;
    double Error;
};
// A line without its line end; nothing for a header line or one that is not a log line. nan and
// inf, which a diverging run writes, are read as such.
std::optional<LogLine> ScanLogLine(std::string_view line);
// Every complete log line of a log's text, in file order.
std::vector<LogLine> ScanLogLines(std::string_view text);
// Whether a text begins as an error log does.
bool IsErrorLog(std::string_view text);

}  // namespace bp
