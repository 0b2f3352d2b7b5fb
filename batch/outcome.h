#pragma once

#include <string>
#include <vector>

namespace bp::batch {

// How one job went, whichever engine ran it.
struct JobOutcome {
    enum State { kNotStarted, kFinished, kStopped } state = kNotStarted;
    int status = -1;                  // as a shell gives it: 128 + the signal for a signal
    double seconds = 0;               // the whole job; below 0 when not known
    bool timedRuns = false;           // whether runSeconds was kept (only when the job ran here)
    std::vector<double> runSeconds;   // seconds from the job's start to each run's final line
    std::string failure;  // why a job that ended did not complete: "host lost", "outputs missing",
                          // "trainer failed N", "log lost"; empty when it did
    bool resumed = false;  // done by an earlier batch of the same identity, not run again
    std::string host;      // where it ran, when another machine
    std::string lost;      // what of the job's record (console log, status file) could not be written, and why
};

// A job whose trainer could not be started: as a shell says of a command it cannot run.
inline JobOutcome NotStartable() {
    JobOutcome outcome;
    outcome.state = JobOutcome::kFinished;
    outcome.status = 127;
    outcome.seconds = 0;
    return outcome;
}

}  // namespace bp::batch
