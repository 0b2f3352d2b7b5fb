#pragma once

#include <cctype>
#include <cstdint>
#include <optional>

#include "storage/network.h"
#include "core/engine.h"
#include "formats/error_log.h"
#include "core/error_measure.h"
#include "trainer/key_source.h"
#include "core/window.h"

namespace bp {

struct TrainingParams {
    std::int16_t nIterations;
    float Eta;
    float Alpha;
    float Amplitud;
    std::int16_t nReportErrors;          // never 0
    std::optional<float> ErrorLevel;     // none: training never stops at a threshold
};

// Runs at most nIterations epochs, then the final report. Returns the Q of the final lines.
// MonitorError is the E key's report request, which lives across runs.
inline int Train(Network& net, Engine& engine, const TrainingParams& p, KeySource& keys, std::uint8_t& MonitorError,
                 ErrorLog& log) {
    const int nPatterns = net.dims.nPatterns, nOutputNodes = net.dims.nOutputNodes;
    int Q = 0;
    while (Q < p.nIterations) {
        engine.Pass(p.Amplitud);
        engine.Update(p.Eta, p.Alpha);
        WrapWindow(net, p.Amplitud);

        int c = keys.Poll();
        if (c != kNoKey) {
            if (c >= 0 && c <= 255) c = std::toupper(c);
            if (c == 'E') {
                ++MonitorError;
            } else if (c == kEscKey) {
                break;
            }
        }
        const bool periodic = Q % p.nReportErrors == 0;
        if (MonitorError != 0 || periodic) {
            const float Error = MeasureError(net);
            log.ProgressLine(Q, p.nIterations, Error);
            MonitorError = 0;
            if (periodic) log.ReportLine(Q, Error, nPatterns, nOutputNodes);
            if (p.ErrorLevel && Error < *p.ErrorLevel) break;
        }
        ++Q;
    }
    const float Error = MeasureError(net);
    log.FinalConsoleLine(Q, p.nIterations, Error);
    log.ReportLine(Q, Error, nPatterns, nOutputNodes);
    return Q;
}

}  // namespace bp
