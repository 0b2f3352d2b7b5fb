#pragma once

#include <cstdint>
#include <optional>

#include "storage/network.h"
#include "core/engine.h"
#include "core/epoch.h"
#include "core/error_measure.h"

namespace bp {

enum class Request { kNone, kReport, kStop };

// What a run's training tells its surroundings, and asks them between epochs; by default nothing.
// The trainer shows the reports on the console and in the error log, and asks its keyboard.
class TrainingHooks {
public:
    virtual ~TrainingHooks() = default;
    // Once after every epoch: whether to report in this epoch, or to stop.
    virtual Request Poll() { return Request::kNone; }
    // Every report epoch: the periodic ones and those asked for.
    virtual void Progress(int /*Q*/, int /*nIterations*/, float /*Error*/) {}
    // Report epochs whose Q is a multiple of the report period.
    virtual void Periodic(int /*Q*/, float /*Error*/) {}
    // Once, after the last epoch, with the error measured afresh.
    virtual void Final(int /*Q*/, int /*nIterations*/, float /*Error*/) {}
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
// Without hooks a run trains silently until its last epoch or its threshold.
inline int Train(Network& net, Engine& engine, const TrainingParams& p, TrainingHooks* hooks = nullptr) {
    TrainingHooks none;
    TrainingHooks& out = hooks != nullptr ? *hooks : none;
    int Q = 0;
    while (Q < p.nIterations) {
        Epoch(engine, {p.Amplitud, p.Eta, p.Alpha});
        const Request request = out.Poll();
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
