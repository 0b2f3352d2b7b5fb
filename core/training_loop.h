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

// Train's bookkeeping between epochs, for a caller that makes the epochs itself (many networks
// trained side by side): after each epoch the poll and the reports, and the final report once.
// MeasureError reads the network's outputs, which must hold the epoch's by then.
class TrainingRound {
public:
    TrainingRound(const TrainingParams& p, TrainingHooks* hooks) : p_(p), out_(hooks != nullptr ? *hooks : none_) {}
    // A copy's hooks would be the original's silent ones.
    TrainingRound(const TrainingRound&) = delete;
    TrainingRound& operator=(const TrainingRound&) = delete;
    // Whether another epoch is to be made.
    bool Going() const { return !stopped_ && Q_ < p_.nIterations; }
    // After an epoch on net: the keyboard's request and the reports due; training stops at the
    // threshold or on request.
    void AfterEpoch(const Network& net) {
        const Request request = out_.Poll();
        if (request == Request::kStop) {
            stopped_ = true;
            return;
        }
        // A requested report is made in the epoch that asked for it, so no request outlives it.
        const bool periodic = Q_ % p_.nReportErrors == 0;
        if (request == Request::kReport || periodic) {
            const float Error = MeasureError(net);
            out_.Progress(Q_, p_.nIterations, Error);
            if (periodic) out_.Periodic(Q_, Error);
            if (p_.ErrorLevel && Error < *p_.ErrorLevel) {
                stopped_ = true;
                return;
            }
        }
        ++Q_;
    }
    // The final report, with the error measured afresh; returns its Q.
    int Finish(const Network& net) {
        out_.Final(Q_, p_.nIterations, MeasureError(net));
        return Q_;
    }

private:
    TrainingParams p_;
    TrainingHooks none_;
    TrainingHooks& out_;
    int Q_ = 0;
    bool stopped_ = false;
};

// Runs at most nIterations epochs, then the final report. Returns the Q of the final report.
// Without hooks a run trains silently until its last epoch or its threshold.
inline int Train(Network& net, Engine& engine, const TrainingParams& p, TrainingHooks* hooks = nullptr) {
    TrainingRound round(p, hooks);
    while (round.Going()) {
        Epoch(engine, {p.Amplitud, p.Eta, p.Alpha});
        round.AfterEpoch(net);
    }
    return round.Finish(net);
}

}  // namespace bp
