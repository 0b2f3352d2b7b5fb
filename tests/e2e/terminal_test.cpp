// The trainer on a real terminal: keys typed at a pseudo-terminal reach it without echo, and the
// terminal is left exactly as it was found, whether the run ends by Esc or by Ctrl-C.
#include <gtest/gtest.h>

#include <pty.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace bp::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A run long enough that it is still training when the keys arrive.
void WriteLongRun(const fs::path& dir) {
    std::ofstream(dir / "run") << "1 0\nres err pat wts out 31 32767 1 1000 1 0.001 0\n";
    std::ofstream pat(dir / "pat");
    for (int p = 0; p < 31; ++p) pat << (p == 0 ? 1.0 : 0.5) << ' ' << p << '\n';
    std::ofstream(dir / "wts") << "";
}

bool SameModes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("bp_terminal_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        WriteLongRun(dir_);
        termios modes{};
        cfmakeraw(&modes);  // a canonical, echoing terminal, but with an unusual erase key to notice
        modes.c_iflag = ICRNL | IXON;
        modes.c_oflag = OPOST | ONLCR;
        modes.c_cflag |= CREAD;  // a pseudo-terminal always reads
        modes.c_lflag = ISIG | ICANON | ECHO | ECHOE | IEXTEN;
        modes.c_cc[VERASE] = 0x08;
        modes.c_cc[VINTR] = 0x03;
        modes.c_cc[VMIN] = 1;
        modes.c_cc[VTIME] = 0;
        found_ = modes;
        pid_ = forkpty(&master_, nullptr, &found_, nullptr);
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(126);
            execl(BPTRAIN_A, "bptrain_a", "run", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    void TearDown() override {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        fs::remove_all(dir_);
    }

    // Reads the terminal's output until `text` has appeared `times` times or the time is up.
    bool AwaitOutput(const std::string& text, int times) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            int seen = 0;
            for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++seen;
            if (seen >= times) return true;
            if (Clock::now() > deadline || !ReadSome(100)) return false;
        }
    }
    bool ReadSome(int ms) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, ms) < 0) return false;
        if ((p.revents & POLLIN) == 0) return (p.revents & (POLLHUP | POLLERR)) == 0;
        char chunk[4096];
        const ssize_t got = read(master_, chunk, sizeof chunk);
        if (got <= 0) return false;
        output_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    termios Modes() const {
        termios now{};
        tcgetattr(master_, &now);
        return now;
    }
    // Waits for the trainer to end, draining its output so that it never blocks on a full terminal.
    int Reap() {
        int status = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) return -1;
            ReadSome(20);
        }
        reaped_ = true;
        return status;
    }
    void Type(const char* keys) { ASSERT_EQ(write(master_, keys, std::strlen(keys)), ssize_t(std::strlen(keys))); }

    fs::path dir_;
    termios found_{};
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string output_;
};

TEST_F(TerminalTest, TypedKeysActWithoutEchoAndTheTerminalIsRestored) {
    ASSERT_TRUE(AwaitOutput("\r", 1)) << output_;  // epoch 0 reported: the trainer is running
    const termios during = Modes();
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(during.c_lflag & ISIG, 0u);

    Type("E");
    ASSERT_TRUE(AwaitOutput("\r", 2)) << output_;  // E gives one report at once
    Type("\033");
    const int status = Reap();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    while (ReadSome(20)) {
    }
    // Every E on the terminal belongs to an "Error"; an echoed key would stand alone.
    int letters = 0, words = 0;
    for (char c : output_) letters += c == 'E';
    for (auto at = output_.find("Error"); at != std::string::npos; at = output_.find("Error", at + 1)) ++words;
    EXPECT_EQ(letters, words) << "a key was echoed: " << output_;
    EXPECT_NE(output_.find("/32767 Error "), std::string::npos);
    EXPECT_TRUE(SameModes(Modes(), found_));
    EXPECT_TRUE(fs::exists(dir_ / "res"));  // Esc still writes the run's outputs
}

TEST_F(TerminalTest, CtrlCEndsTheProgramAsTheSignalDoesAndRestoresTheTerminal) {
    ASSERT_TRUE(AwaitOutput("\r", 1)) << output_;
    Type("\003");
    const int status = Reap();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_TRUE(SameModes(Modes(), found_));
}

}  // namespace
}  // namespace bp::e2e
