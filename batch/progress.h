#pragma once

// What a batch shows while it runs: on a terminal one line that rewrites itself (jobs done of
// all, failed, elapsed, estimated time left); elsewhere one plain line per finished job.

#include <chrono>
#include <cstdio>
#include <string>

namespace bp::batch {

std::string Clock(double seconds);  // "0:07", "12:30", "1:02:03"

class Progress {
public:
    Progress(std::FILE* out, bool terminal, int total);

    // A job ended; status as a shell gives it (128 + the signal for a signal); failure: why a
    // job did not complete though its status may say it did.
    void JobDone(const std::string& label, int status, const std::string& failure = "");
    // Jobs counted as ended that will run again.
    void Again(int jobs, int failed);
    // Redraws the terminal's line when it is due; does nothing elsewhere.
    void Tick();
    // Ends the terminal's line, so that later messages stand on lines of their own.
    void Finish();
    // A message between updates, on a line of its own.
    void Say(const std::string& line);

    int Done() const { return done_; }
    int Failed() const { return failed_; }

private:
    std::string Line() const;
    void Draw();

    std::FILE* out_;
    bool terminal_;
    int total_, done_ = 0, failed_ = 0;
    std::chrono::steady_clock::time_point start_, drawn_;
    bool lineOpen_ = false;
};

}  // namespace bp::batch
