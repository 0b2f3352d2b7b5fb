// What a job's status file and its engine's word say about it, and the job array's submissions
// when the cluster's largest array is smaller than the batch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "batch/job_status.h"
#include "batch/scripts.h"

namespace bp::batch {
namespace {

namespace fs = std::filesystem;

class VerdictTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("bp_status_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        old_ = fs::current_path();
        fs::current_path(dir_);
        // The sizes matter: 6 and 5 bytes are what the status in the first test records for these
        // files.
        std::ofstream("job.log") << "lines\n";
        std::ofstream("r.res") << "12345";
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    fs::path dir_, old_;
};

TEST_F(VerdictTest, EachWayAJobFailsToComplete) {
    // /dev/null is expected but never recorded in the status, and the "done" case still has to
    // pass.
    const std::vector<std::string> expected{"job.log", "r.res", "/dev/null"};
    const JobStatus done{"B", "J", 0, 1, 2, {{6, "job.log"}, {5, "r.res"}}};
    const JobStatus other{"A", "J", 0, 1, 2, done.outputs};  // another batch's
    JobStatus failed = done, shorter = done, lacking = done;
    failed.status = 1;
    shorter.outputs[1].first = 9;  // bigger where it ran: not all of it came back
    lacking.outputs.pop_back();
    // An empty verdict means the job completed. ssh itself exits with 255 when it cannot connect,
    // so a remote 255 without a status means a lost host, while a local 255 is the trainer's own.
    // An engine status of 0 proves nothing by itself: without a status file from this batch the
    // outputs count as missing.
    const struct {
        const char* name;
        int engine;
        bool remote;
        std::optional<JobStatus> status;
        const char* verdict;
    } cases[] = {
        {"done", 0, true, done, ""},
        {"ssh could not reach it", 255, true, std::nullopt, "host lost"},
        {"a trainer's own 255 here", 255, false, std::nullopt, "trainer failed 255"},
        {"no status came back", 0, true, std::nullopt, "outputs missing"},
        {"an earlier batch's status", 0, true, other, "outputs missing"},
        {"its trainer failed", 1, true, failed, "trainer failed 1"},
        {"the engine's status when none came back", 3, true, std::nullopt, "trainer failed 3"},
        {"a file cut short", 0, true, shorter, "outputs missing"},
        {"a file not recorded", 0, true, lacking, "outputs missing"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Verdict(c.engine, c.remote, c.status, "B", "J", expected), c.verdict) << c.name;
    // Must come after the loop, whose "done" case needs the file. The same arguments passed there,
    // so only the missing file can change the verdict.
    fs::remove("r.res");
    EXPECT_EQ(Verdict(0, true, done, "B", "J", expected), "outputs missing") << "a file not here";
}

TEST_F(VerdictTest, StatusFileReadsBackAndACutOneTellsNothing) {
    // The quarter and half seconds are exact in binary, so the difference is exactly 3.25. Six
    // significant digits, the default of a stream, would write both times as 1.799e+09 and lose
    // it. The space in the file name checks that names are read back whole.
    const JobStatus s{"B-20270101T000000Z", "0123456789abcdef", 143, 1799000000.25, 1799000003.5, {{6, "a dir/job.log"}}};
    const std::string text = JobStatusText(s);
    std::ofstream("s") << text;
    const std::optional<JobStatus> back = ReadJobStatus("s");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->batch, s.batch);
    EXPECT_EQ(back->status, 143);
    EXPECT_DOUBLE_EQ(back->end - back->start, 3.25);
    EXPECT_EQ(back->outputs, s.outputs);
    // Keeps only what precedes the first "status". If the word were absent, substr would keep the
    // whole text and the check below would fail.
    std::ofstream("cut") << text.substr(0, text.find("status"));
    EXPECT_FALSE(ReadJobStatus("cut"));
}

TEST(ArrayTest, SubmissionsFitTheLargestArray) {
    using Words = std::vector<std::vector<std::string>>;
    // Four tasks a submission (a largest array of 5): job 7 is task 3 of the one from 4.
    EXPECT_EQ(SubmitWords("a.sh", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 4, 0),
              (Words{{"sbatch", "--array=1-4", "a.sh"}, {"sbatch", "--array=1-4", "a.sh", "4"},
                     {"sbatch", "--array=1-2", "a.sh", "8"}}));
    // Jobs are grouped by number, not by count: 3, 17 and 18 fall in the first thousand, and 1200
    // becomes task 200 with 1000 passed to the script to add back. The %2 lets two tasks run at
    // once. The script name is one word of its own and needs no quotes.
    EXPECT_EQ(SubmitWords("a b.sh", {3, 17, 18, 1200}, 1000, 2),
              (Words{{"sbatch", "--array=3,17-18%2", "a b.sh"}, {"sbatch", "--array=200%2", "a b.sh", "1000"}}));

    const std::vector<std::string> scripts{"j1.sh", "j2.sh", "j3.sh"};
    ArraySettings settings{"/w/a b", "/w/a b/out/slurm-%A_%a.out", "t", {"--time=10", "--partition=p q"}, 1000, 0};
    const std::string whole = ArrayScript(scripts, settings);
    EXPECT_NE(whole.find("\n#SBATCH --array=1-3\n"), std::string::npos) << whole;
    EXPECT_NE(whole.find("\n#SBATCH --output=\"/w/a b/out/slurm-%A_%a.out\"\n"), std::string::npos) << whole;
    // The options must stand before cd, because sbatch stops looking for #SBATCH lines at the
    // first command.
    EXPECT_NE(whole.find("\n#SBATCH --time=10\n#SBATCH --partition=p q\ncd '/w/a b' || exit 1\n"), std::string::npos)
        << whole;
    // Three scripts no longer fit in one part of 2.
    settings.part = 2;  // split: the submissions name their tasks
    EXPECT_EQ(ArrayScript(scripts, settings).find("--array"), std::string::npos);
}

}  // namespace
}  // namespace bp::batch
