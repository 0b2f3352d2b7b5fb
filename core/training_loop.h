#pragma once

#include <cstdint>
#include <optional>

#include "storage/network.h"
#include "core/engine.h"
#include "core/epoch.h"
#include "core/error_measure.h"

namespace bp {

// Where a run's reports go; by default nowhere. The trainer shows them on the console and writes
// them into the error log.
class ReportSink {
public:
    virtual ~ReportSink() = default;
    // Every report epoch: the periodic ones and those asked for between epochs.
    virtual void Progress(int /*Q*/, int /*nIterations*/, float /*Error*/) {}
    // Report epochs whose Q is a multiple of the report period.
    virtual void Periodic(int /*Q*/, float /*Error*/) {}
    // Once, after the last epoch, with the error measured afresh.
    virtual void Final(int /*Q*/, int /*nIterations*/, float /*Error*/) {}
};

enum class Request { kNone, kReport, kStop };

// What the surroundings ask of a run, once after every epoch: the trainer's keyboard.
class Steering {
public:
    virtual ~Steering() = default;
    virtual Request Poll() = 0;
};

struct TrainingParams {
    std::int16_t nIterations;
    float Eta;
    float Alpha;
    float Amplitud;
    std::int16_t nReportErrors;          // never 0
    std::optional<float> ErrorLevel;     // none: training never stops at a threshold
};

// Runs at most nIterations epochs, then the final report. Returns the Q of the final report.
// Without reports or steering a run trains silently until its last epoch or its threshold.
inline int Train(Network& net, Engine& engine, const TrainingParams& p, ReportSink* reports = nullptr,
                 Steering* steering = nullptr) {
    ReportSink silent;
    ReportSink& out = reports != nullptr ? *reports : silent;
    int Q = 0;
    while (Q < p.nIterations) {
        Epoch(engine, {p.Amplitud, p.Eta, p.Alpha});
        const Request request = steering != nullptr ? steering->Poll() : Request::kNone;
        if (request == Request::kStop) break;
        // A requested report is made in the epoch that asked for it, so no request outlives it.
        const bool periodic = Q % p.nReportErrors == 0;
        if (request == Request::kReport || periodic) {
            const float Error = MeasureError(net);
            out.Progress(Q, p.nIterations, Error);
            if (periodic) out.Periodic(Q, Error);
            if (p.ErrorLevel && Error < *p.ErrorLevel) break;
        }
        ++Q;
    }
    out.Final(Q, p.nIterations, MeasureError(net));
    return Q;
}

}  // namespace bp
