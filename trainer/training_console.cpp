/*
 * Turns the training loop's hook calls into console and error-log lines, and each polled key into
 * a request for the loop to act on.
 */
#include "trainer/training_console.h"

#include <cctype>

#include "trainer/messages.h"

namespace bp {

void ShowBanner(std::FILE* console, int nIterations) {
    std::fputs(nIterations > 1 ? messages::kTraining : messages::kTesting, console);
}

void TrainingConsole::Progress(int Q, int nIterations, float Error) {
    std::fprintf(console_, messages::kProgressLine, Q, nIterations, Error);
}

void TrainingConsole::Periodic(int Q, float Error) {
    log_.ReportLine(Q, Error, dims_.nPatterns, dims_.nOutputNodes);
}

void TrainingConsole::Final(int Q, int nIterations, float Error) {
    std::fprintf(console_, messages::kFinalLine, Q, nIterations, Error);
    log_.ReportLine(Q, Error, dims_.nPatterns, dims_.nOutputNodes);
}

Request TrainingConsole::Poll() {
    int c = keys_.Poll();
    // toupper is defined only for EOF and unsigned char values, so any other key code must bypass
    // it; 'e' becomes 'E' here.
    if (c >= 0 && c <= 255) c = std::toupper(c);
    if (c == 'E') return Request::kReport;
    if (c == kEscKey) return Request::kStop;
    return Request::kNone;
}

}  // namespace bp
