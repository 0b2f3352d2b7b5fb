/*
 * Checks how Keyboard splits bytes into keys on pipes and files, then how it handles terminal
 * modes and signals on a pseudo-terminal. For the latter the fixture forks a shell process, which
 * forks a job that polls for keys. Both send fixed-size records up one pipe, and the fixture sorts
 * them into a tick count, a job queue and a shell queue. Keys go down through the pty master,
 * shell commands through a second pipe. Spawn must run before the helpers that wait for records.
 * The test reads the modes through its own slave descriptor, so it can still compare them when the
 * job is gone.
 */
#include "trainer/keyboard.h"
#include "trainer/terminal_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace bp {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Loops because write may take part of the bytes or be interrupted. The pipe tests write their
// whole input before anything reads, so it has to fit in the pipe's buffer or this would block. A
// failed ASSERT leaves this helper but not the calling test.
void WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        ASSERT_GT(wrote, 0) << "write: " << std::strerror(errno);
        done += static_cast<std::size_t>(wrote);
    }
}

std::vector<int> PollTimes(Keyboard& keyboard, std::size_t times) {
    std::vector<int> keys;
    for (std::size_t i = 0; i < times; ++i) keys.push_back(keyboard.Poll());
    return keys;
}

// ---------------------------------------------------------------------------------------------
// Pipes and regular files

struct StreamCase {
    const char* name;
    std::string input;
    std::vector<int> keys;
};

// 1004 bytes: ESC, [, a thousand digits, the final ~ and then E. The sequence has to be swallowed
// as one key, and E shows that decoding resumed at the right byte.
std::string LongCsi() { return "\033[" + std::string(1000, '1') + "~E"; }

// 700 letters cycling through a to z, then an ESC with nothing after it, which has to be
// recognised at the very end of a long input.
std::string ManyKeys() {
    std::string keys;
    for (int i = 0; i < 700; ++i) keys += static_cast<char>('a' + i % 26);
    return keys + "\033";
}

// Mirrors the loop in ManyKeys: key 699 is 'a' + 23, an 'x', and the closing ESC counts as a key
// of its own.
std::vector<int> ManyKeysExpected() {
    std::vector<int> keys;
    for (int i = 0; i < 700; ++i) keys.push_back('a' + i % 26);
    keys.push_back(kEscKey);
    return keys;
}

// Shared by the pipe and the regular file test. An E or x after a sequence shows where the
// sequence ended: ended too early, its tail would turn up as keys; ended too late, the letter
// would be missing. The case with a NUL byte passes its length, since a plain literal would stop
// there.
const std::vector<StreamCase>& StreamCases() {
    static const std::vector<StreamCase> cases = {
        {"plain keys", "xE q", {'x', 'E', ' ', 'q'}},
        {"bytes are unsigned, 0xFF is no kNoKey", std::string("\0\x7f\xff", 3), {0, 0x7f, 0xff}},
        {"lone Esc at the end", "xE\033", {'x', 'E', kEscKey}},
        {"arrow", "\033[A", {kSequenceKey}},
        {"no E inside CSI, SS3 or Alt chords", "\033[E\033OE\033e\033E",
         {kSequenceKey, kSequenceKey, kSequenceKey, kSequenceKey}},
        {"CSI with parameters", "\033[15~E", {kSequenceKey, 'E'}},
        {"CSI with parameters and intermediate", "\033[1;5 qx", {kSequenceKey, 'x'}},
        {"SS3 function key", "\033OPx", {kSequenceKey, 'x'}},
        {"Alt chord then key", "\033xE", {kSequenceKey, 'E'}},
        {"Esc Esc is two Escs", "\033\033", {kEscKey, kEscKey}},
        {"Esc then Alt chord", "\033\033x", {kEscKey, kSequenceKey}},
        {"Alt arrow as ESC ESC [", "\033\033[AE", {kSequenceKey, 'E'}},
        {"CSI cut by the end", "\033[1;", {kSequenceKey}},
        {"SS3 cut by the end", "\033O", {kSequenceKey}},
        {"Alt arrow cut by the end", "\033\033[", {kSequenceKey}},
        {"control byte ends a CSI and is a key", "\033[1\rE", {kSequenceKey, '\r', 'E'}},
        {"ESC ends a CSI and starts the next", "\033[2\033[A", {kSequenceKey, kSequenceKey}},
        {"CSI longer than the read-ahead", LongCsi(), {kSequenceKey, 'E'}},
        {"more keys than the read-ahead", ManyKeys(), ManyKeysExpected()},
    };
    return cases;
}

// Owns both descriptors. Copying is deleted because two destructors would close the same numbers.
class Pipe {
public:
    Pipe() {
        int ends[2];
        // ASSERT macros cannot be used in a constructor, so a failure here ends the program.
        if (pipe(ends) != 0) std::abort();
        read_ = ends[0];
        write_ = ends[1];
    }
    ~Pipe() {
        CloseWriter();
        if (read_ >= 0) close(read_);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int reader() const { return read_; }
    int writer() const { return write_; }
    // Gives the reader an end of input instead of an empty pipe that may still fill. The -1 makes
    // a second call, such as the destructor's, do nothing.
    void CloseWriter() {
        if (write_ >= 0) close(write_);
        write_ = -1;
    }

private:
    int read_;
    int write_;
};

TEST(KeyboardStream, PipeGivesOneKeystrokePerPollThenNothing) {
    for (const StreamCase& c : StreamCases()) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        WriteAll(pipe.writer(), c.input);
        pipe.CloseWriter();
        Keyboard keyboard(pipe.reader());
        std::vector<int> expected = c.keys;
        // Three polls past the last key. For "plain keys" that makes seven polls, of which the
        // last three must give kNoKey.
        expected.insert(expected.end(), 3, kNoKey);
        EXPECT_EQ(PollTimes(keyboard, expected.size()), expected);
    }
}

TEST(KeyboardStream, RegularFileGivesOneKeystrokePerPollThenNothing) {
    for (const StreamCase& c : StreamCases()) {
        SCOPED_TRACE(c.name);
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        WriteAll(fileno(file), c.input);
        // Writing left the offset at the end of the file, and the Keyboard would find nothing to
        // read without this.
        ASSERT_EQ(lseek(fileno(file), 0, SEEK_SET), 0);
        {
            // The inner block destroys the Keyboard before fclose closes the descriptor it was
            // given.
            Keyboard keyboard(fileno(file));
            std::vector<int> expected = c.keys;
            expected.insert(expected.end(), 3, kNoKey);
            EXPECT_EQ(PollTimes(keyboard, expected.size()), expected);
        }
        std::fclose(file);
    }
}

// Wherever the read-ahead happens to end, a key's bytes stay together.
TEST(KeyboardStream, KeystrokesStraddlingAnyReadBoundary) {
    // The padding shifts an 11-byte tail along one byte at a time. A read that ended at byte 256,
    // say, would cut the tail at a different place for each padding from 246 to 255.
    for (std::size_t padding = 0; padding < 600; ++padding) {
        SCOPED_TRACE(padding);
        Pipe pipe;
        WriteAll(pipe.writer(), std::string(padding, 'a') + "\033\033[AE\033[15~\033");
        pipe.CloseWriter();
        Keyboard keyboard(pipe.reader());
        std::vector<int> expected(padding, 'a');
        expected.insert(expected.end(), {kSequenceKey, 'E', kSequenceKey, kEscKey, kNoKey});
        // ASSERT stops at the first bad padding instead of reporting hundreds of them.
        ASSERT_EQ(PollTimes(keyboard, expected.size()), expected);
    }
}

TEST(KeyboardStream, KeysArrivingLaterAndEndOfInput) {
    Pipe pipe;
    Keyboard keyboard(pipe.reader());
    // The pipe is empty but still open. Poll must return without blocking and must not take this
    // for the end of input, or the E below would be lost.
    EXPECT_EQ(keyboard.Poll(), kNoKey);

    WriteAll(pipe.writer(), "E");
    EXPECT_EQ(keyboard.Poll(), 'E');
    EXPECT_EQ(keyboard.Poll(), kNoKey);

    // Nothing follows the ESC yet, and the writer is still there: a lone Esc all the same.
    WriteAll(pipe.writer(), "\033");
    EXPECT_EQ(keyboard.Poll(), kEscKey);
    WriteAll(pipe.writer(), "\033[B");
    // Here the whole sequence was in the pipe before the Poll, unlike the ESC above, so it comes
    // back as one key.
    EXPECT_EQ(keyboard.Poll(), kSequenceKey);
    EXPECT_EQ(keyboard.Poll(), kNoKey);

    pipe.CloseWriter();
    // This Poll meets the end of the pipe. The check below depends on it, because the end is
    // remembered from here on.
    EXPECT_EQ(keyboard.Poll(), kNoKey);

    // After the end the descriptor is not looked at again, even if it now has bytes.
    Pipe other;
    WriteAll(other.writer(), "x");
    // Puts the other pipe's read end under the descriptor number the Keyboard holds. Both Pipe
    // destructors still close distinct numbers.
    ASSERT_EQ(dup2(other.reader(), pipe.reader()), pipe.reader());
    EXPECT_EQ(keyboard.Poll(), kNoKey);
}

TEST(KeyboardStream, UnusableDescriptorsGiveNoKeys) {
    Pipe writeOnly;
    const int closed = dup(writeOnly.reader());
    ASSERT_GE(closed, 0);
    close(closed);
    const int devNull = open("/dev/null", O_RDONLY);
    const int directory = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(devNull, 0);
    ASSERT_GE(directory, 0);

    const struct {
        const char* name;
        int fd;
    } cases[] = {
        {"negative", -1},
        {"closed", closed},
        {"/dev/null", devNull},
        {"directory", directory},
        {"write end of a pipe", writeOnly.writer()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Keyboard keyboard(c.fd);
        // /dev/null is at its end at once, while reading a directory or the write end of a pipe
        // fails. Both must come out as kNoKey, and repeatedly.
        EXPECT_EQ(PollTimes(keyboard, 3), std::vector<int>(3, kNoKey));
    }
    close(devNull);
    close(directory);
}

// ---------------------------------------------------------------------------------------------
// A pseudo-terminal, with a small job-control shell in its own session.
//
// The shell child leads a session whose controlling terminal is the pty slave and runs the
// Keyboard in a job of its own process group, as a login shell would: a group that is the
// session leader's own is orphaned, and the kernel then drops SIGTSTP's stop.

enum Tag : std::int32_t { kReady, kTick, kKey, kDone, kStatus };

// Sent as raw bytes, which works because sender and reader are forks of one program and share the
// layout.
struct Record {
    std::int32_t tag;
    std::int32_t value;
};

// Child processes leave through _exit so that they do not run the test program's exit handlers or
// flush its copied buffers. The codes tell failures apart: 94 for the job's piped input, 95 for
// the shell giving up, 96 for the session setup, 97 for this write, 98 for the job's deadline.
void Send(int fd, Tag tag, int value) {
    const Record record{tag, value};
    // One small write: records from the shell and the job never interleave.
    if (write(fd, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) _exit(97);
}

constexpr int kJobSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGTTIN, SIGTTOU};

// Ignored signals stay ignored across fork, and the shell ignores SIGTTOU. Without this reset the
// job would inherit that, and AllDefault would fail whatever the Keyboard did.
void DefaultDispositions() {
    for (const int signal : kJobSignals) std::signal(signal, SIG_DFL);
}

// Passing no new action makes sigaction a pure query. One handler left behind is enough for false.
bool AllDefault() {
    for (const int signal : kJobSignals) {
        struct sigaction action {};
        sigaction(signal, nullptr, &action);
        if (action.sa_handler != SIG_DFL) return false;
    }
    return true;
}

// Bytes on the job's standard input when it reads its keys as the trainers do.
const std::string kPipedBytes = "Z\033E";

// Reports every key, and a tick for each Poll that had none, until 'q'. With asTrainers, the
// keys come from TerminalKeys while standard input is a pipe, which must keep its bytes.
[[noreturn]] void RunJob(int tty, int report, bool foreground, bool asTrainers) {
    setpgid(0, 0);
    // Must come before DefaultDispositions. The job's new group is in the background at this
    // point, and tcsetpgrp from there raises SIGTTOU, which is still ignored as inherited from the
    // shell.
    if (foreground) tcsetpgrp(tty, getpgrp());
    DefaultDispositions();
    prctl(PR_SET_DUMPABLE, 0);  // no core file from the SIGQUIT case
    const auto deadline = Clock::now() + 10s;
    if (asTrainers) {
        int piped[2];
        if (pipe(piped) != 0 || write(piped[1], kPipedBytes.data(), kPipedBytes.size()) != 3 || dup2(piped[0], 0) != 0)
            _exit(94);
        // With the write end closed, standard input holds three bytes and then ends.
        close(piped[1]);
    }
    {
        // Optionals let the source be chosen at run time while the enclosing block still destroys
        // it. That has to happen before AllDefault and the leftover input are checked.
        std::optional<Keyboard> direct;
        std::optional<TerminalKeys> terminal;
        if (asTrainers) {
            terminal.emplace(0);
        } else {
            direct.emplace(tty);
        }
        KeySource& keyboard = asTrainers ? static_cast<KeySource&>(*terminal) : *direct;
        // Sent after construction, so once the test has this record the Keyboard has already done
        // its setup.
        Send(report, kReady, getpid());
        for (;;) {
            const int key = keyboard.Poll();
            if (key == kNoKey) {
                Send(report, kTick, 0);
                // One millisecond between empty polls keeps the job from spinning and flooding the
                // report pipe with ticks.
                const timespec pause{0, 1'000'000};
                nanosleep(&pause, nullptr);
            } else {
                Send(report, kKey, key);
                if (key == 'q') break;
            }
            if (Clock::now() > deadline) _exit(98);
        }
    }
    bool inputKept = true;
    if (asTrainers) {
        char left[8] = {};
        // The bytes must still be there in full: had one been taken as a key, this would read two.
        inputKept = read(0, left, sizeof left) == 3 && std::string(left, 3) == kPipedBytes;
    }
    Send(report, kDone, AllDefault() && inputKept ? 1 : 0);
    _exit(0);
}

// Commands: 'f' gives the job the terminal and continues it, 'b' continues it in the background.
[[noreturn]] void RunShell(int tty, int report, int commands, bool foreground, bool asTrainers) {
    // setsid needs a caller that leads no process group, which a freshly forked child satisfies.
    // The new session has no terminal until TIOCSCTTY gives it the slave, and tcsetpgrp and the
    // signal keys depend on that.
    if (setsid() < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(96);
    // The shell takes the terminal back while its own group is in the background. That raises
    // SIGTTOU, which would stop the shell if it were not ignored.
    std::signal(SIGTTOU, SIG_IGN);
    const pid_t job = fork();
    if (job == 0) RunJob(tty, report, foreground, asTrainers);
    // The job makes the same call. Whichever process runs first, the group exists before either
    // one uses it.
    setpgid(job, job);
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
        int status = 0;
        // Stops and continues are reported as well as the end, and WNOHANG lets the loop go on to
        // the commands.
        if (waitpid(job, &status, WUNTRACED | WCONTINUED | WNOHANG) == job) {
            Send(report, kStatus, status);
            if (WIFEXITED(status) || WIFSIGNALED(status)) _exit(0);
            // Commands are read further down in the same loop, so the terminal is back with the
            // shell before a 'b' can continue the job.
            if (WIFSTOPPED(status)) tcsetpgrp(tty, getpgrp());
        }
        pollfd request{commands, POLLIN, 0};
        // The 2 ms wait also sets how often the job's status is looked at.
        if (poll(&request, 1, 2) != 1) continue;
        char command = 0;
        // A read of nothing means the test has closed its end or is gone, so the job is killed
        // below.
        if (read(commands, &command, 1) != 1) break;
        // The terminal changes hands before SIGCONT, so the job already finds itself in the
        // foreground when it wakes.
        if (command == 'f') tcsetpgrp(tty, job);
        kill(-job, SIGCONT);
    }
    kill(job, SIGKILL);
    _exit(95);
}

// Modes are compared as text, so a mismatch shows which setting differs. The int casts keep the
// control characters from being printed as raw characters.
std::string Describe(const termios& modes) {
    std::ostringstream out;
    out << std::hex << "iflag " << modes.c_iflag << " oflag " << modes.c_oflag << " cflag "
        << modes.c_cflag << " lflag " << modes.c_lflag << " line " << int{modes.c_line} << " cc";
    for (const cc_t c : modes.c_cc) out << ' ' << int{c};
    out << " speed " << cfgetispeed(&modes) << '/' << cfgetospeed(&modes);
    return out.str();
}

// The modes expected while keys are being read: no line editing, no echo, and reads that return at
// once. ISIG is left alone, so Ctrl-C and its like still raise signals.
termios RawFrom(termios modes) {
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    modes.c_cc[VMIN] = 0;
    modes.c_cc[VTIME] = 0;
    return modes;
}

// Holds the pty and the pipe ends for one test. O_NOCTTY keeps the pty from becoming the test
// program's own controlling terminal, as the shell child has to claim it.
class KeyboardTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);

        // Unusual but cooked modes, so that restoring some default instead of them shows.
        termios modes;
        ASSERT_EQ(tcgetattr(slave_, &modes), 0);
        modes.c_lflag |= ICANON | ECHO | ISIG;
        modes.c_iflag &= ~static_cast<tcflag_t>(IXON);
        modes.c_cc[VINTR] = 0x03;
        modes.c_cc[VQUIT] = 0x1c;
        modes.c_cc[VSUSP] = 0x1a;
        modes.c_cc[VMIN] = 3;
        modes.c_cc[VTIME] = 7;
        cfsetspeed(&modes, B4800);
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &modes), 0);
        // Read back instead of copied from modes, because tcsetattr can succeed after applying
        // just part of a request.
        ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    }

    void TearDown() override {
        if (shell_ > 0) {
            // After its end has been reported the job's pid may belong to another process, so
            // nothing is killed then, and the shell exits by itself. Otherwise both are killed by
            // pid, but just the shell is waited for, since the job is not this process's child.
            if (!jobEnded_) {
                if (jobPid_ > 0) kill(jobPid_, SIGKILL);
                kill(shell_, SIGKILL);
            }
            waitpid(shell_, nullptr, 0);
        }
        for (const int fd : {master_, slave_, report_, commands_}) {
            if (fd >= 0) close(fd);
        }
    }

    void Spawn(bool foreground, bool asTrainers = false) {
        int report[2];
        int commands[2];
        ASSERT_EQ(pipe(report), 0);
        ASSERT_EQ(pipe(commands), 0);
        shell_ = fork();
        ASSERT_GE(shell_, 0);
        if (shell_ == 0) {
            close(master_);
            close(report[0]);
            // If the child kept this write end, its read of the commands would not see the end
            // when the test closes its own.
            close(commands[1]);
            RunShell(slave_, report[1], commands[0], foreground, asTrainers);
        }
        close(report[1]);
        close(commands[0]);
        report_ = report[0];
        commands_ = commands[1];
        const std::optional<Record> ready = NextFromJob();
        ASSERT_TRUE(ready && ready->tag == kReady) << "the job did not get going";
        jobPid_ = ready->value;
    }

    void Type(const std::string& keys) { WriteAll(master_, keys); }
    void Command(char command) { WriteAll(commands_, std::string(1, command)); }

    // Reads one record, sorting it by sender: the shell's and the job's are ordered only among
    // themselves.
    bool ReadRecord(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd request{report_, POLLIN, 0};
        // A deadline already past is clamped to 0, which takes what is there without waiting. A
        // negative timeout would make poll wait without limit.
        if (poll(&request, 1, static_cast<int>(std::max<long long>(0, left.count()))) != 1) return false;
        Record record{};
        // When both children are gone, poll reports the hang-up and read returns 0, so this fails
        // at once instead of waiting out the deadline.
        if (read(report_, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) return false;
        if (record.tag == kTick) {
            ++ticks_;
        } else if (record.tag == kStatus) {
            fromShell_.push_back(record);
        } else {
            fromJob_.push_back(record);
        }
        return true;
    }

    // Records for the other queue are stored there while this one waits. The five seconds cover
    // the whole wait, so a steady stream of ticks does not extend it.
    std::optional<Record> Next(std::deque<Record>& queue) {
        const auto deadline = Clock::now() + 5s;
        while (queue.empty()) {
            if (!ReadRecord(deadline)) return std::nullopt;
        }
        const Record record = queue.front();
        queue.pop_front();
        return record;
    }
    std::optional<Record> NextFromJob() { return Next(fromJob_); }

    // Stops at the first missing record or one that is not a key, so a failure shows the keys
    // received up to there.
    void ExpectKeys(const std::vector<int>& keys) {
        std::vector<int> got;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const std::optional<Record> record = NextFromJob();
            if (!record || record->tag != kKey) break;
            got.push_back(record->value);
        }
        EXPECT_EQ(got, keys);
    }

    int NextStatus() {
        const std::optional<Record> record = Next(fromShell_);
        if (!record) {
            ADD_FAILURE() << "the shell reported no change of the job";
            return -1;
        }
        // Tells TearDown that there is nothing left to kill.
        if (WIFEXITED(record->value) || WIFSIGNALED(record->value)) jobEnded_ = true;
        return record->value;
    }

    // Ticks read from here on are from Polls that began after everything done before the call.
    void WaitForPolls(int polls) {
        // Takes in the ticks already waiting in the pipe, so they do not count towards the target.
        while (ReadRecord(Clock::now())) {
        }
        // The extra one allows for a Poll that was under way during the draining. With 40 ticks so
        // far and 3 polls wanted, the target is 44.
        const long target = ticks_ + polls + 1;
        const auto deadline = Clock::now() + 5s;
        while (ticks_ < target) {
            ASSERT_TRUE(ReadRecord(deadline)) << "the job stopped polling";
        }
    }

    // Means something just after WaitForPolls, when the job has had its chance to read.
    void ExpectNoKeysYet() {
        while (ReadRecord(Clock::now())) {
        }
        EXPECT_TRUE(fromJob_.empty()) << "the job read " << fromJob_.size() << " records";
    }

    // Needs the job in the foreground, where it can read the q. The exit status is awaited before
    // the modes are compared, so the Keyboard is gone by then.
    void ExpectQuitCleanly() {
        Type("q");
        ExpectKeys({'q'});
        const std::optional<Record> done = NextFromJob();
        ASSERT_TRUE(done && done->tag == kDone);
        EXPECT_EQ(done->value, 1) << "signal dispositions not given back";
        const int status = NextStatus();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        ExpectModes(before_, "after destruction");
    }

    void ExpectModes(const termios& want, const char* when) {
        termios now;
        ASSERT_EQ(tcgetattr(slave_, &now), 0);
        EXPECT_EQ(Describe(now), Describe(want)) << when;
    }

    // -1 marks what was not opened or started, so TearDown also works after a SetUp that stopped
    // halfway.
    int master_ = -1;
    int slave_ = -1;
    int report_ = -1;
    int commands_ = -1;
    pid_t shell_ = -1;
    pid_t jobPid_ = -1;
    bool jobEnded_ = false;
    long ticks_ = 0;
    std::deque<Record> fromJob_;
    std::deque<Record> fromShell_;
    // The modes the Keyboard has to put back, as SetUp left them.
    termios before_{};
};

TEST_F(KeyboardTerminal, ForegroundReadsKeysUnechoedAndRestoresModes) {
    Spawn(true);
    ExpectModes(RawFrom(before_), "while the Keyboard exists");

    Type("x\033[A\033OE\033[15~E");
    ExpectKeys({'x', kSequenceKey, kSequenceKey, kSequenceKey, 'E'});
    Type("\033");
    // Awaited before ExpectQuitCleanly types its q: ESC and q arriving together would be read as
    // an Alt chord.
    ExpectKeys({kEscKey});
    ExpectQuitCleanly();
}

// The trainers' keys when standard input is a pipe: the controlling terminal's, never the pipe's.
TEST_F(KeyboardTerminal, TrainersTakeKeysFromTheControllingTerminalAndLeaveStandardInput) {
    Spawn(true, true);
    ExpectModes(RawFrom(before_), "while the keys are read");
    // Nothing has been typed, but standard input holds a Z. If the job read from there, it would
    // show up as a key during these polls.
    WaitForPolls(3);
    ExpectNoKeysYet();
    Type("x\033");
    ExpectKeys({'x', kEscKey});
    ExpectQuitCleanly();  // which also checks that the pipe still holds its bytes
}

TEST(TerminalKeys, WithoutATerminalThereAreNoKeysAndStandardInputIsLeftAlone) {
    for (const char* controlling : {"/nonexistent/tty", "/dev/null"}) {
        SCOPED_TRACE(controlling);
        Pipe pipe;
        WriteAll(pipe.writer(), kPipedBytes);
        {
            // The second argument names the terminal to open. One of the two paths cannot be
            // opened, the other opens but is no terminal.
            TerminalKeys keys(pipe.reader(), controlling);
            for (int i = 0; i < 5; ++i) EXPECT_EQ(keys.Poll(), kNoKey);
        }
        // If the keys had drained the pipe, the read below would block with the writer still open.
        pipe.CloseWriter();
        char left[8] = {};
        EXPECT_EQ(read(pipe.reader(), left, sizeof left), 3);
        EXPECT_EQ(std::string(left, 3), kPipedBytes);
    }
}

// The signal comes either from a typed control character or from kill; an empty string or 0 means
// that way is not used. The last member is the signal the job must die of.
struct EndCase {
    const char* name;
    std::string typed;
    int sent;
    int signal;
};

class KeyboardTerminalEnd : public KeyboardTerminal, public ::testing::WithParamInterface<EndCase> {};

TEST_P(KeyboardTerminalEnd, RestoresModesAndDiesOfTheSignal) {
    const EndCase& c = GetParam();
    Spawn(true);
    ExpectModes(RawFrom(before_), "while the Keyboard exists");

    // The terminal turns these characters into a signal for the foreground group. The shell is in
    // a group of its own and survives to report.
    if (!c.typed.empty()) Type(c.typed);
    if (c.sent != 0) {
        ASSERT_EQ(kill(jobPid_, c.sent), 0);
    }
    const int status = NextStatus();
    // The job has to die of the signal itself. A handler that restored the modes and then called
    // exit would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
    ExpectModes(before_, "after the signal");
}

INSTANTIATE_TEST_SUITE_P(Signals, KeyboardTerminalEnd,
                         ::testing::Values(EndCase{"CtrlC", "\x03", 0, SIGINT},
                                           EndCase{"CtrlBackslash", "\x1c", 0, SIGQUIT},
                                           EndCase{"Term", "", SIGTERM, SIGTERM},
                                           EndCase{"Hangup", "", SIGHUP, SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyboardTerminal, CtrlZRestoresModesBackgroundLeavesThemForegroundTakesThemAgain) {
    Spawn(true);
    Type("\x1a");
    int status = NextStatus();
    EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTSTP) << "status " << status;
    // The modes must be back before the stop takes effect, since a stopped job can no longer
    // restore them.
    ExpectModes(before_, "while stopped");

    Command('b');
    EXPECT_TRUE(WIFCONTINUED(NextStatus()));
    // A complete line: a background job that read it would stop with SIGTTIN.
    Type("E\n");
    WaitForPolls(3);
    ExpectNoKeysYet();
    ExpectModes(before_, "while running in the background");

    // Running already, so no WIFCONTINUED: only the SIGCONT that fg sends.
    Command('f');
    // The line was typed before the modes changed. Discarding pending input on taking the terminal
    // would lose both keys.
    ExpectKeys({'E', '\n'});
    ExpectModes(RawFrom(before_), "back in the foreground");
    ExpectQuitCleanly();
}

TEST_F(KeyboardTerminal, StartedInTheBackgroundWaitsForTheForeground) {
    // Typed before the job exists, so the line is already waiting when the Keyboard is made in the
    // background.
    Type("x\n");
    Spawn(false);
    WaitForPolls(3);
    ExpectNoKeysYet();
    ExpectModes(before_, "in the background");

    Command('f');
    ExpectKeys({'x', '\n'});
    ExpectModes(RawFrom(before_), "in the foreground");
    ExpectQuitCleanly();
}

}  // namespace
}  // namespace bp
