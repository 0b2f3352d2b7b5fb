// One trainer source for both programs; the build chooses the activation shape.
#include <csignal>
#include <cstdio>

#include "trainer/keyboard.h"
#include "trainer/run_control.h"

#ifndef BP_SHAPE
#error "BP_SHAPE must name the activation shape: OffsetShape or SymmetricShape"
#endif

int main(int argc, char** argv) {
    // A console whose reader has gone must not take the run's files down with it.
    std::signal(SIGPIPE, SIG_IGN);
    bp::Keyboard keys(0);
    return bp::RunTrainer<bp::BP_SHAPE>(argc, argv, {stderr, keys, bp::ClockSeed});
}
