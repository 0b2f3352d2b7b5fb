// One trainer source for both programs; the build chooses the activation shape.
#include <fcntl.h>

#include <csignal>
#include <cstdio>

#include "trainer/terminal_keys.h"
#include "trainer/run_control.h"

#ifndef BP_SHAPE
#error "BP_SHAPE must name the activation shape: OffsetShape or SymmetricShape"
#endif

int main(int argc, char** argv) {
    // A standard stream left closed would be taken by the next file opened, and the console's
    // lines would go into that file: hold each closed one open on /dev/null instead.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
    // A console whose reader has gone must not take the run's files down with it.
    std::signal(SIGPIPE, SIG_IGN);
    // Beyond a file-size limit (ulimit -f) a write fails with EFBIG and is reported like a full
    // disk, and the run's other files are still written.
    std::signal(SIGXFSZ, SIG_IGN);
    bp::TerminalKeys keys;
    return bp::RunTrainer<bp::BP_SHAPE>(argc, argv, {stderr, keys, bp::ClockSeed});
}
