#pragma once

#include <cstdio>

#include "storage/network.h"
#include "core/training_loop.h"
#include "formats/error_log.h"
#include "trainer/key_source.h"

namespace bp {

// "Training...\n" for a run of more than one epoch, "Testing\n" otherwise: a label only.
void ShowBanner(std::FILE* console, int nIterations);

// A run's training as the trainer's user sees it: progress and final lines on the console,
// report and final lines in the error log, and between epochs one key from the keyboard.
// E (either case) asks for a report, Esc stops the run's training; other keys are dropped.
class TrainingConsole final : public TrainingHooks {
public:
    TrainingConsole(std::FILE* console, ErrorLog& log, const Dimensions& dims, KeySource& keys)
        : console_(console), log_(log), dims_(dims), keys_(keys) {}

    Request Poll() override;
    void Progress(int Q, int nIterations, float Error) override;
    void Periodic(int Q, float Error) override;
    void Final(int Q, int nIterations, float Error) override;

private:
    std::FILE* console_;
    ErrorLog& log_;
    Dimensions dims_;
    KeySource& keys_;
};

}  // namespace bp
