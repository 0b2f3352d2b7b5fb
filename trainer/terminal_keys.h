#pragma once

#include <optional>

#include "trainer/key_source.h"
#include "trainer/keyboard.h"

namespace bp {

// The trainers' keys, which come only from a terminal: standard input when it is one, else the
// controlling terminal. Bytes of a pipe or a file are never keys, so a trainer started in a loop
// that reads a list on standard input (while read f; do bptrain_a "$f"; done < list) leaves
// the list alone. Keys are read only while the program is in the terminal's foreground process
// group (the Keyboard sees to that); without a terminal there are none.
class TerminalKeys final : public KeySource {
public:
    explicit TerminalKeys(int input = 0, const char* controlling = "/dev/tty");
    ~TerminalKeys() override;

    TerminalKeys(const TerminalKeys&) = delete;
    TerminalKeys& operator=(const TerminalKeys&) = delete;

    int Poll() override { return keyboard_ ? keyboard_->Poll() : kNoKey; }

private:
    int opened_ = -1;  // the controlling terminal, when it is ours to close
    std::optional<Keyboard> keyboard_;
};

}  // namespace bp
