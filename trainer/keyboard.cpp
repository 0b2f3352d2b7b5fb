#include "trainer/keyboard.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace bp {

namespace {

constexpr unsigned char kEsc = 0x1B;

// A terminal delivers the bytes of one key together, far faster than anyone types two keys;
// the wait only has to cover a slow link between the terminal and us.
constexpr int kGraceMs = 30;

// SIGQUIT is here too: Ctrl-\ would otherwise leave the shell without echo.
constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT};
constexpr std::size_t kSignalCount = std::size(kSignals);

sigset_t OurSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kSignals) sigaddset(&set, signal);
    return set;
}

// The handlers change the terminal too; the main line keeps them out while it does.
class SignalBlock {
public:
    SignalBlock() {
        const sigset_t ours = OurSignals();
        sigprocmask(SIG_BLOCK, &ours, &previous_);
    }
    ~SignalBlock() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t previous_;
};

void SetDisposition(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = OurSignals();
    // The trainer's own reads and writes must not fail with EINTR after Ctrl-Z and fg.
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

void SetMask(int how, int signal) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(how, &only, nullptr);
}

}  // namespace

// Everything here is reached from signal handlers: only async-signal-safe calls, and state
// that the main line writes with our signals blocked.
struct Keyboard::Terminal {
    static inline volatile std::sig_atomic_t tty = -1;
    // Whether the terminal is in our mode, so that "found" is what it must go back to.
    static inline volatile std::sig_atomic_t rawNow = 0;
    // Cached: nothing in the trainer moves the process to another group.
    static inline pid_t group = 0;
    static inline termios found{};
    static inline termios changed{};
    static inline struct sigaction previous[kSignalCount]{};
    static inline bool taken[kSignalCount]{};

    static bool InForeground() {
        const pid_t foreground = tcgetpgrp(tty);
        return foreground != -1 && foreground == group;
    }

    static bool Set(const termios& modes) {
        while (tcsetattr(tty, TCSANOW, &modes) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }

    // Callers make sure the process is in the foreground: from the background this would stop
    // it with SIGTTOU, or change a terminal that another job owns.
    static bool Apply() {
        if (rawNow == 0) {
            // Taken afresh each time, so that an stty run while the trainer was stopped sticks.
            termios now;
            if (tcgetattr(tty, &now) != 0) return false;
            found = now;
            changed = now;
            // ISIG stays on: Ctrl-C, Ctrl-\ and Ctrl-Z must keep working.
            changed.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            changed.c_cc[VMIN] = 0;
            changed.c_cc[VTIME] = 0;
        }
        if (!Set(changed)) return false;
        rawNow = 1;
        return true;
    }

    static void Restore() {
        if (rawNow != 0 && Set(found)) rawNow = 0;
    }

    static void OnEnd(int signal) {
        if (InForeground()) Restore();
        SetDisposition(signal, SIG_DFL);
        SetMask(SIG_UNBLOCK, signal);
        raise(signal);
    }

    static void OnStop(int) {
        const int savedErrno = errno;
        if (InForeground()) Restore();
        SetDisposition(SIGTSTP, SIG_DFL);
        SetMask(SIG_UNBLOCK, SIGTSTP);
        raise(SIGTSTP);
        SetMask(SIG_BLOCK, SIGTSTP);
        SetDisposition(SIGTSTP, OnStop);
        errno = savedErrno;
    }

    static void OnContinue(int) {
        const int savedErrno = errno;
        // Also after SIGSTOP, which could not be caught: the shell may have reset the modes.
        if (InForeground()) Apply();
        errno = savedErrno;
    }

    static bool Take(int fd) {
        if (tty != -1) return false;
        SignalBlock block;
        tty = fd;
        group = getpgrp();
        rawNow = 0;
        for (std::size_t i = 0; i < kSignalCount; ++i) {
            const int signal = kSignals[i];
            sigaction(signal, nullptr, &previous[i]);
            // A signal the program ignores (nohup, a background job) or handles is left to it.
            taken[i] = (previous[i].sa_flags & SA_SIGINFO) == 0 && previous[i].sa_handler == SIG_DFL;
            if (!taken[i]) continue;
            SetDisposition(signal, signal == SIGTSTP ? OnStop : signal == SIGCONT ? OnContinue : OnEnd);
        }
        if (InForeground()) Apply();
        return true;
    }

    static void Release() {
        SignalBlock block;
        // A Keyboard that ends in the background has nothing to undo: OnStop already did.
        if (InForeground()) Restore();
        for (std::size_t i = 0; i < kSignalCount; ++i) {
            if (taken[i]) sigaction(kSignals[i], &previous[i], nullptr);
            taken[i] = false;
        }
        tty = -1;
        rawNow = 0;
    }
};

Keyboard::Keyboard(int fd) : fd_(fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) return;
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || (flags & O_ACCMODE) == O_WRONLY) return;
    if (isatty(fd) != 0) {
        if (Terminal::Take(fd)) source_ = Source::kTerminal;
        return;
    }
    source_ = S_ISREG(status.st_mode) ? Source::kFile : Source::kStream;
}

Keyboard::~Keyboard() {
    if (source_ == Source::kTerminal) Terminal::Release();
}

int Keyboard::Poll() {
    if (!Have(1, false)) return kNoKey;
    const unsigned char byte = buffer_[head_++];
    if (byte != kEsc) return byte;
    return SkipEscapeSequence();
}

// Called with the ESC consumed. A sequence is judged on the bytes that are there: a writer
// sends one key in one write, so a missing continuation means a lone Esc or a cut sequence.
int Keyboard::SkipEscapeSequence() {
    if (!Have(1, true)) return kEscKey;
    unsigned char introducer = buffer_[head_];
    if (introducer == kEsc) {
        // ESC ESC is a lone Esc followed by another key, so that Esc pressed twice still ends
        // training; only ESC ESC [ and ESC ESC O are one key, Alt with an arrow or function key.
        if (!Have(2, true)) return kEscKey;
        const unsigned char after = buffer_[head_ + 1];
        if (after != '[' && after != 'O') return kEscKey;
        introducer = after;
        ++head_;
    }
    ++head_;
    if (introducer == '[') {
        while (Have(1, true)) {
            const unsigned char byte = buffer_[head_];
            // A control byte, DEL or a high byte cannot be part of it: it is the next key.
            if (byte < 0x20 || byte > 0x7E) break;
            ++head_;
            if (byte >= 0x40) break;
        }
    } else if (introducer == 'O') {
        if (Have(1, true) && buffer_[head_] != kEsc) ++head_;
    }
    return kSequenceKey;
}

bool Keyboard::Have(std::size_t count, bool continuation) {
    const int waitMs = continuation && source_ == Source::kTerminal ? kGraceMs : 0;
    while (tail_ - head_ < count) {
        if (!Fill(waitMs)) return false;
    }
    return true;
}

bool Keyboard::Fill(int waitMs) {
    if (ended_ || source_ == Source::kNone) return false;
    if (head_ == tail_) {
        head_ = tail_ = 0;
    } else if (tail_ == sizeof buffer_) {
        std::memmove(buffer_, buffer_ + head_, tail_ - head_);
        tail_ -= head_;
        head_ = 0;
    }
    if (tail_ == sizeof buffer_) return false;
    const std::size_t room = sizeof buffer_ - tail_;

    if (source_ == Source::kFile) {
        const ssize_t got = read(fd_, buffer_ + tail_, room);
        if (got > 0) {
            tail_ += static_cast<std::size_t>(got);
            return true;
        }
        if (got == 0 || errno != EINTR) ended_ = true;
        return false;
    }

    if (source_ == Source::kTerminal && !TerminalReady()) return false;
    pollfd request{fd_, POLLIN, 0};
    const int ready = poll(&request, 1, waitMs);
    if (ready == 0) return false;
    if (ready < 0) {
        if (errno != EINTR && errno != EAGAIN) ended_ = true;
        return false;
    }
    if ((request.revents & POLLNVAL) != 0) {
        ended_ = true;
        return false;
    }

    if (source_ == Source::kStream) {
        const ssize_t got = read(fd_, buffer_ + tail_, room);
        if (got > 0) {
            tail_ += static_cast<std::size_t>(got);
            return true;
        }
        // EAGAIN: someone sharing the descriptor took the bytes, or made it non-blocking.
        if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) ended_ = true;
        return false;
    }

    ssize_t got = -1;
    {
        // Ctrl-Z and bg between the poll and here would make this a read from the background.
        SignalBlock block;
        if (TerminalReady()) got = read(fd_, buffer_ + tail_, room);
    }
    if (got > 0) {
        tail_ += static_cast<std::size_t>(got);
        return true;
    }
    // With VMIN 0 an empty read is no end; only a hangup is.
    if ((request.revents & (POLLHUP | POLLERR)) != 0) ended_ = true;
    return false;
}

bool Keyboard::TerminalReady() {
    if (!Terminal::InForeground()) return false;
    if (Terminal::rawNow != 0) return true;
    SignalBlock block;
    return Terminal::InForeground() && Terminal::Apply();
}

}  // namespace bp
