#include "formats/error_log.h"

#include <charconv>

#include "formats/fatal.h"
#include "formats/number_text.h"
#include "formats/messages.h"
#include "formats/output_stream.h"

namespace bp {

namespace {

// The header's first line, by which a log is known; a literal, so its data() ends with a NUL.
constexpr std::string_view kFirstHeaderLine = "Learning all parameters:";

}  // namespace

ErrorLog::ErrorLog(const std::string& szError, const LogHeader& header)
    : file_(OpenForWriting(szError)), stream_(file_.get()) {
    if (!file_) throw Fatal(messages::kCantOpenLog, szError);
    Begin(header);
}

ErrorLog::ErrorLog(std::FILE* stream, const LogHeader& header) : stream_(stream) { Begin(header); }

void ErrorLog::Begin(const LogHeader& h) {
    std::fprintf(stream_, "%s\n  epochs: %d\n  parameters: Eta %f Alpha : %f\n", kFirstHeaderLine.data(),
                 h.nIterations, h.Eta, h.Alpha);
    std::fprintf(stream_, "  #o-hiden-units: %d\n  #o-parameters: %d\n", h.nHiddenNodes, h.nPatterns);
    std::fprintf(stream_, "  #o-input-units: %d\n  \n\n", h.nInputNodes);
    std::fputs("epoch:\t\t\t\tSSE\t\t\tMSE\t\t\tSSE/o-units\n\n", stream_);
    FlushOutput(stream_);
}

// Each line goes to the file as it is made: `tail -f` follows the run, and a run that is killed
// leaves whole lines up to its last report. A failure shows when the log is closed.
void ErrorLog::ReportLine(int Q, float Error, int nPatterns, int nOutputNodes) {
    PrintLogLine(stream_, Q, Error, nPatterns, nOutputNodes);
    FlushOutput(stream_);
}

bool ErrorLog::Close() {
    if (!file_) return std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
    return CloseWritten(std::move(file_));
}

void PrintLogLine(std::FILE* out, int Q, float Error, int nPatterns, int nOutputNodes) {
    const double e = Error;
    TextBuffer text(out);  // "Iteration %5d : \t%.8f\t%.8f\t%.8f\n"
    text.Text("Iteration "), text.D(Q, 5), text.Text(" : \t");
    text.F(e, 8), text.Char('\t'), text.F(e / nPatterns, 8), text.Char('\t'), text.F(e / nOutputNodes, 8), text.Char('\n');
}

std::optional<LogLine> ScanLogLine(std::string_view line) {
    const std::vector<std::string_view> w = LineWords(line);
    if (w.size() < 4 || w[0] != "Iteration" || w[2] != ":") return std::nullopt;
    long Q = 0;
    const auto [end, error] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), Q);
    const auto Error = PrintedNumber(w[3]);
    if (error != std::errc() || end != w[1].data() + w[1].size() || !Error) return std::nullopt;
    return LogLine{Q, *Error};
}

std::vector<LogLine> ScanLogLines(std::string_view text) {
    std::vector<LogLine> lines;
    for (const std::string_view line : CompleteLines(text)) {
        if (const auto scanned = ScanLogLine(line)) lines.push_back(*scanned);
    }
    return lines;
}

bool IsErrorLog(std::string_view text) {
    const std::size_t n = kFirstHeaderLine.size();
    return text.substr(0, n) == kFirstHeaderLine && (text.size() == n || text[n] == '\n' || text[n] == '\r');
}

}  // namespace bp
