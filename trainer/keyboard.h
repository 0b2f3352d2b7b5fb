#pragma once

#include <cstddef>

#include "trainer/key_source.h"

namespace bp {

// Keystrokes from a file descriptor, never waiting for one.
//
// A terminal in the foreground is switched to unbuffered, unechoed input for the Keyboard's
// lifetime and handed back exactly as found: on destruction, and before the process dies of
// SIGINT, SIGQUIT, SIGTERM or SIGHUP or stops on SIGTSTP (it is switched back on SIGCONT).
// A signal that the program already ignores or handles itself is left alone.
// Only one Keyboard at a time owns the terminal; a second one on a terminal yields no keys.
// While the process is in the background it leaves the terminal alone and yields no keys.
//
// A pipe, socket or regular file gives its bytes as keys until its end; the trainers never build
// one on those (TerminalKeys), and the tests use them to feed the decoder. Anything else
// (closed, write-only, failing) yields no keys.
class Keyboard final : public KeySource {
public:
    explicit Keyboard(int fd = 0);
    ~Keyboard() override;

    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    int Poll() override;

private:
    enum class Source : unsigned char { kNone, kTerminal, kStream, kFile };

    // Terminal state that the signal handlers must reach without an object.
    struct Terminal;

    int SkipEscapeSequence();
    bool Have(std::size_t count, bool continuation);
    bool Fill(int waitMs);
    static bool TerminalReady();

    int fd_;
    Source source_ = Source::kNone;
    bool ended_ = false;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    unsigned char buffer_[256] = {};
};

}  // namespace bp
