#include "trainer/terminal_keys.h"

#include <fcntl.h>
#include <unistd.h>

namespace bp {

TerminalKeys::TerminalKeys(int input, const char* controlling) {
    if (isatty(input) != 0) {
        keyboard_.emplace(input);
        return;
    }
    // Fails without a controlling terminal (a daemon, a CI job, setsid), and then there are no keys.
    opened_ = open(controlling, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (opened_ == -1) return;
    if (isatty(opened_) == 0) {
        close(opened_);
        opened_ = -1;
        return;
    }
    keyboard_.emplace(opened_);
}

TerminalKeys::~TerminalKeys() {
    keyboard_.reset();  // hands the terminal back before its descriptor goes
    if (opened_ != -1) close(opened_);
}

}  // namespace bp
