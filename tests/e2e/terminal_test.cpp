// The trainer on a real terminal: keys typed at a pseudo-terminal reach it without echo, and the
// terminal is left exactly as it was found, whether the run ends by Esc or by Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/support.h"

namespace bp::e2e {
namespace {

using namespace bp::support;
using std::chrono::seconds;

bool SameModes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A run long enough that it is still training when the keys arrive.
        std::string pattern;
        for (int p = 0; p < 31; ++p) pattern += (p == 0 ? "1 " : "0.5 ") + std::to_string(p) + "\n";
        box_.Add({{"run", "1 0\nres err pat wts out 31 32767 1 1000 1 0.001 0\n"}, {"pat", pattern}, {"wts", ""}});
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
        Launch launch = Start(kTrainerA, {"run"});
        launch.dir = box_.dir();
        launch.terminal = found_;
        trainer_ = std::make_unique<Process>(launch);
    }

    Sandbox box_;
    termios found_{};
    std::unique_ptr<Process> trainer_;
};

TEST_F(TerminalTest, TypedKeysActWithoutEchoAndTheTerminalIsRestored) {
    // Epoch 0 reported: the trainer is running.
    ASSERT_TRUE(trainer_->ReadUntil("\r", seconds(20))) << trainer_->console();
    const termios during = trainer_->TerminalModes();
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(during.c_lflag & ISIG, 0u);

    trainer_->Type("E");
    ASSERT_TRUE(trainer_->ReadUntil("\r", seconds(20), 2)) << trainer_->console();  // E gives one report at once
    trainer_->Type("\033");
    const Result r = trainer_->Wait(seconds(20));
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0);
    // Every E on the terminal belongs to an "Error"; an echoed key would stand alone.
    EXPECT_EQ(Count(r.err, "E"), Count(r.err, "Error")) << "a key was echoed: " << r.err;
    EXPECT_NE(r.err.find("/32767 Error "), std::string::npos);
    EXPECT_TRUE(SameModes(trainer_->TerminalModes(), found_));
    EXPECT_TRUE(box_.Read("res"));  // Esc still writes the run's outputs
}

TEST_F(TerminalTest, CtrlCEndsTheProgramAsTheSignalDoesAndRestoresTheTerminal) {
    ASSERT_TRUE(trainer_->ReadUntil("\r", seconds(20))) << trainer_->console();
    trainer_->Type("\003");
    const Result r = trainer_->Wait(seconds(20));
    ASSERT_FALSE(r.exited) << "exit status " << r.status;
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_TRUE(SameModes(trainer_->TerminalModes(), found_));
}

}  // namespace
}  // namespace bp::e2e
