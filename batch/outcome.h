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
    std::string lost;                 // what of the job's record could not be written, and why
};

}  // namespace bp::batch
