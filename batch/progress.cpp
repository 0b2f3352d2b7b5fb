#include "batch/progress.h"

#include <cmath>

#include "formats/escaped_text.h"
#include "formats/fatal.h"

namespace bp::batch {

// Rounds to whole seconds before splitting, so 59.6 gives "1:00" and not "0:60". Negative times
// count as 0.
std::string Clock(double seconds) {
    const long s = std::lround(std::max(0.0, seconds));
    if (s >= 3600) return Format("%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return Format("%ld:%02ld", s / 60, s % 60);
}

Progress::Progress(std::FILE* out, bool terminal, int total)
    : out_(out), terminal_(terminal), total_(total), start_(std::chrono::steady_clock::now()) {}

std::string Progress::Line() const {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string left = "unknown";
    // Average time per finished job times the jobs left: 4 of 10 done after 60 s gives 15 * 6 = 90
    // s, "1:30". With nothing done there is no average to divide out.
    if (done_ > 0) left = Clock(elapsed / done_ * (total_ - done_));
    return Format("bpbatch: %d/%d done, %d failed, %s elapsed, %s left", done_, total_, failed_,
                  Clock(elapsed).c_str(), done_ == total_ ? "0:00" : left.c_str());
}

void Progress::Draw() {
    // Returns to the first column and clears to the end of the line, so a shorter text leaves no
    // tail of a longer one. With no newline written, the flush is what makes it appear.
    std::fprintf(out_, "\r\033[K%s", Line().c_str());
    std::fflush(out_);
    lineOpen_ = true;
    drawn_ = std::chrono::steady_clock::now();
}

void Progress::JobDone(const std::string& label, int status, const std::string& failure) {
    ++done_;
    if (status != 0 || !failure.empty()) ++failed_;
    const std::string why = failure.empty() ? "" : ": " + failure;
    if (terminal_) {
        if (status != 0 || !failure.empty())
            Say(Format("bpbatch: %s failed with status %d%s", label.c_str(), status, why.c_str()));
        Draw();
    } else {
        std::fprintf(out_, "%s; %s ended with status %d%s\n", Line().c_str(), Escaped(label).c_str(), status,
                     Escaped(why).c_str());
        std::fflush(out_);
    }
}

void Progress::Again(int jobs, int failed) {
    done_ -= jobs;
    failed_ -= failed;
}

void Progress::Tick() {
    // Draw sets drawn_, so a redraw from JobDone or Say also puts off the next one here.
    if (terminal_ && std::chrono::steady_clock::now() - drawn_ >= std::chrono::milliseconds(250)) Draw();
}

void Progress::Finish() {
    if (!lineOpen_) return;
    std::fputc('\n', out_);
    std::fflush(out_);
    lineOpen_ = false;
}

void Progress::Say(const std::string& line) {
    if (lineOpen_) std::fputs("\r\033[K", out_);
    // Labels and names come from run files and the command line: no byte of theirs drives the terminal.
    std::fprintf(out_, "%s\n", Escaped(line).c_str());
    lineOpen_ = false;
    if (terminal_) Draw();
}

}  // namespace bp::batch
