#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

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

// The run's error log, and the console lines that go with it.
class ErrorLog {
public:
    // Creates the log (fatal when it cannot be), shows the banner on the console, writes the header.
    ErrorLog(const std::string& szError, const LogHeader& header, std::FILE* console, const char* programe);
    // For tests and tools: a log written to an open stream that the caller owns.
    ErrorLog(std::FILE* stream, const LogHeader& header, std::FILE* console);

    void ProgressLine(int Q, int nIterations, float Error);
    void FinalConsoleLine(int Q, int nIterations, float Error);
    // The report line and the final log line share one layout.
    void ReportLine(int Q, float Error, int nPatterns, int nOutputNodes);
    // Closes the log; false when any of its writes failed.
    bool Close();

private:
    void Begin(const LogHeader& header);

    File file_;
    std::FILE* stream_;
    std::FILE* console_;
};

}  // namespace bp
