#include "formats/error_log.h"

#include "formats/fatal.h"

namespace bp {

ErrorLog::ErrorLog(const std::string& szError, const LogHeader& header, std::FILE* console, const char* programe)
    : file_(OpenForWriting(szError)), stream_(file_.get()), console_(console) {
    if (!file_) throw Fatal(Format(" %s:  Can't open file %s \n", programe, szError.c_str()));
    Begin(header);
}

ErrorLog::ErrorLog(std::FILE* stream, const LogHeader& header, std::FILE* console)
    : stream_(stream), console_(console) {
    Begin(header);
}

void ErrorLog::Begin(const LogHeader& h) {
    std::fputs(h.nIterations > 1 ? "Training...\n" : "Testing\n", console_);
    std::fprintf(stream_, "Learning all parameters:\n  epochs: %d\n  parameters: Eta %f Alpha : %f\n", h.nIterations,
                 h.Eta, h.Alpha);
    std::fprintf(stream_, "  #o-hiden-units: %d\n  #o-parameters: %d\n", h.nHiddenNodes, h.nPatterns);
    std::fprintf(stream_, "  #o-input-units: %d\n  \n\n", h.nInputNodes);
    std::fputs("epoch:\t\t\t\tSSE\t\t\tMSE\t\t\tSSE/o-units\n\n", stream_);
}

void ErrorLog::ProgressLine(int Q, int nIterations, float Error) {
    std::fprintf(console_, "Iteration %5d/%-5d Error %f\r", Q, nIterations, Error);
}

void ErrorLog::FinalConsoleLine(int Q, int nIterations, float Error) {
    std::fprintf(console_, "Iteration %5d/%-5d Error %f\n", Q, nIterations, Error);
}

void ErrorLog::ReportLine(int Q, float Error, int nPatterns, int nOutputNodes) {
    const double e = Error;
    std::fprintf(stream_, "Iteration %5d : \t%.8f\t%.8f\t%.8f\n", Q, e, e / nPatterns, e / nOutputNodes);
}

bool ErrorLog::Close() {
    if (!file_) return std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
    return CloseWritten(std::move(file_));
}

}  // namespace bp
