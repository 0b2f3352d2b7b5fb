// Run files into jobs: which runs may go apart, what each job's run file says, and which
// batches are refused before anything runs.
#include "batch/jobs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace bp::batch {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

// Each test in a folder of its own, since file names are taken from the current folder.
class SplitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side apart. In a parameterized test
        // name() holds a slash, as in GroupsRuns/OneRun, so the path can be two levels deep and
        // needs create_directories, not create_directory.
        dir_ = fs::temp_directory_path() / ("bp_split_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        // Leave the folder before deleting it: the next SetUp asks for the current folder, which
        // fails if that no longer exists.
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    // Writes the files into the test's folder and splits them together. The map hands them over
    // sorted by name, so a.run comes before b.run however a case lists them, and the job numbers
    // in the expected messages rely on that.
    SplitResult Split(const Files& files, std::optional<float> threshold = std::nullopt) {
        Strings names;
        for (const auto& [name, text] : files) {
            // The stream is a temporary, closed at the end of the statement, so the text is on
            // disk before SplitRunFiles opens the file.
            std::ofstream(name, std::ios::binary) << text;
            names.push_back(name);
        }
        return SplitRunFiles(names, {threshold});
    }
    // "a.run:1,2" for each job, "+whole" when the run file runs as it stands.
    static Strings Jobs(const Plan& plan) {
        Strings jobs;
        for (const Job& job : plan.jobs) {
            std::string text = plan.files[job.file].name + ":";
            // Runs are counted from 0 in the plan and from 1 in the text. A job without runs
            // leaves just "a.run:", as the NoRun case expects.
            for (std::size_t i = 0; i < job.runs.size(); ++i) text.append(i ? "," : "").append(std::to_string(job.runs[i] + 1));
            jobs.push_back(text + (job.whole ? "+whole" : ""));
        }
        return jobs;
    }

private:
    fs::path dir_, old_;
};

// One run file, always written as a.run, and the jobs expected from it in the form Jobs() gives.
struct SplitCase {
    const char* name;
    const char* runFile;
    Strings jobs;
    const char* whyWhole = "";  // part of the reason given for a whole file
};

// The first line holds the run count and perhaps the threshold. A record names results, log,
// patterns, weights read and weights written, then the sizes and perhaps Eta and Alpha. Runs stay
// together when one writes a file another reads or writes: in ChainKeptInOrderOthersApart run 3
// reads the o1 of run 1, giving "1,3" and "2". Order counts both ways: in
// LaterRunOverwritesAnEarlierInput run 2 replaces the w.wts that run 1 must read first. With 5
// runs and 2 records, runs 3 to 5 repeat record 2 and so write its files again. A file that yields
// a single job runs whole.
const SplitCase kSplitCases[] = {
    {"IndependentRunsApart",
     "3 0.01\nr1 e1 p.pat w.wts o1 5 10 2 2 1 0.1 0.2\nr2 e2 p.pat w.wts o2 5 10 2 3 1\nr3 e3 p.pat w.wts o3 5 10 2 4 1\n",
     {"a.run:1", "a.run:2", "a.run:3"}},
    {"ChainKeptInOrderOthersApart",
     "3 0.01\nr1 e1 p.pat w.wts o1 5 10 2 2 1 0.1 0.2\nr2 e2 p.pat w.wts o2 5 10 2 2 1\nr3 e3 p.pat o1 o3 5 10 2 2 1\n",
     {"a.run:1,3", "a.run:2"}},
    {"LaterRunOverwritesAnEarlierInput",
     "3 0\nr1 e1 p.pat w.wts o1 5 10 2 2 1\nr2 e2 p.pat w.wts w.wts 5 10 2 2 1\nr3 e3 p.pat v.wts o3 5 10 2 2 1\n",
     {"a.run:1,2", "a.run:3"}},
    {"SameLogInTwoRuns",
     "3 0\nr1 log p.pat w.wts o1 5 10 2 2 1\nr2 e2 p.pat w.wts o2 5 10 2 2 1\nr3 log p.pat w.wts o3 5 10 2 2 1\n",
     {"a.run:1,3", "a.run:2"}},
    {"OneFileUnderTwoSpellings",
     "3 0\nr1 e1 p.pat w.wts sub/../o1 5 10 2 2 1\nr2 e2 p.pat ./o1 o2 5 10 2 2 1\nr3 e3 p.pat w.wts o3 5 10 2 2 1\n",
     {"a.run:1,2", "a.run:3"}},
    {"RunsBeyondTheRecordsRepeatTheLast", "5 0\nr1 e1 p.pat w.wts o1 5 10 2 2 1\nr2 e2 p.pat w.wts o2 5 10 2 2 1\n",
     {"a.run:1", "a.run:2,3,4,5"}},
    {"OneRun", "1 0\nr1 e1 p.pat w.wts o1 5 10 2 2 1\n", {"a.run:1+whole"}},
    {"NoRun", "0 0\n", {"a.run:+whole"}},
    {"EveryRunTouchesAnother", "2 0\nr1 e1 p.pat w.wts o1 5 10 2 2 1\nr2 e2 p.pat o1 o2 5 10 2 2 1\n",
     {"a.run:1,2+whole"}, "touches a file"},
    {"RunWritesTheRunFile", "2 0\nr1 e1 p.pat w.wts a.run 5 10 2 2 1\nr2 e2 p.pat w.wts o2 5 10 2 2 1\n",
     {"a.run:1,2+whole"}, "writes the run file itself"},
    {"ReadingEndsTheProgram", "2 0\nr1 e1 p.pat w.wts o1 5 10 2 2 1\nr2 e2 p.pat w.wts o2 5 99999 2 2 1\n",
     {"a.run:1+whole"}, "stop reading it at line 3"},
    // No threshold anywhere: a job whose first results name begins like a number would have
    // it read as the threshold.
    {"NameThatWouldReadAsThreshold", "2\nr1 e1 p.pat w.wts o1 5 10 2 2 1 0.1 0.2\n2.res e2 p.pat w.wts o2 5 10 2 2 1\n",
     {"a.run:1,2+whole"}, "read them back alike"},
};

class SplitCases : public SplitTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitCases, GroupsRuns) {
    const SplitCase& c = GetParam();
    const SplitResult split = Split({{"a.run", c.runFile}});
    ASSERT_TRUE(split.errors.empty());
    EXPECT_EQ(Jobs(split.plan), c.jobs);
    // Stops the test here if there are no jobs, since the next line indexes the first one.
    ASSERT_FALSE(split.plan.jobs.empty());
    EXPECT_NE(split.plan.jobs[0].whyWhole.find(c.whyWhole), std::string::npos) << split.plan.jobs[0].whyWhole;
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Split, SplitCases, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SplitTest, JobRunFilesHoldEveryCarriedOverValue) {
    // Run 2 carries Eta and Alpha over from run 1; run 3 stops at Alpha's place, keeping run 2's.
    const SplitResult split = Split({{"a.run",
                                      "3 0.001\nr1 e1 p.pat w.wts o1 31 500 8 4 1 0.03 0.9\n"
                                      "r2 e2 p.pat w.wts o2 31 600 8 5 1\n"
                                      "r3 e3 p.pat w.wts o3 31 700 8 6 1 0.0625 x\n"}});
    ASSERT_EQ(Jobs(split.plan), (Strings{"a.run:1", "a.run:2", "a.run:3"}));
    // Alone in its file, run 2 has no earlier record to take 0.03 and 0.9 from, so they are
    // written out. The run count drops to 1 while the threshold is repeated.
    EXPECT_EQ(JobRunText(split.plan, split.plan.jobs[1]), "1 0.001\nr2 e2 p.pat w.wts o2 31 600 8 5 1 0.03 0.9\n");
    EXPECT_EQ(JobRunText(split.plan, split.plan.jobs[2]), "1 0.001\nr3 e3 p.pat w.wts o3 31 700 8 6 1 0.0625 0.9\n");
}

TEST_F(SplitTest, ThresholdFromTheOptionAndStartUpRatesWrittenOut) {
    const SplitResult split = Split(
        {{"a.run", "2\nr1 e1 p.pat w.wts o1 5 10 2 2 1\nr2 e2 p.pat w.wts o2 5 10 2 2 1 0.5 0.25\n"}}, 0.5f);
    ASSERT_EQ(split.plan.jobs.size(), 2u);
    // The run file gives no threshold, so the option's 0.5 is written into the first line. Run 1
    // gives no rates and follows no record, so it gets the start-up values 0.15 and 0.075; the 0.5
    // and 0.25 of run 2 do not reach back to it.
    EXPECT_EQ(JobRunText(split.plan, split.plan.jobs[0]), "1 0.5\nr1 e1 p.pat w.wts o1 5 10 2 2 1 0.15 0.075\n");
}

TEST_F(SplitTest, ValuesWrittenOutReadBackToTheBit) {
    // Values at the edges of float: the smallest normal number, one next to the largest, the
    // smallest denormal, and -0, which compares equal to 0 though its bits differ. Too few digits
    // or a lost sign would change what the job computes with.
    const SplitResult split = Split({{"a.run",
                                      "2 1.17549435e-38\nr1 e1 p.pat w.wts o1 5 10 2 2 1 0.1 3.4028234e38\n"
                                      "r2 e2 p.pat w.wts o2 5 10 2 2 1 1.40129846e-45 -0\n"}});
    ASSERT_EQ(Jobs(split.plan), (Strings{"a.run:1", "a.run:2"}));
    for (const Job& job : split.plan.jobs) EXPECT_TRUE(ReadsBackAs(JobRunText(split.plan, job), split.plan, job, {}));
}

TEST_F(SplitTest, MissingRunFileIsAnError) {
    // Calls SplitRunFiles directly, because Split would create the file. The failure comes back as
    // a message in errors, not as an exception.
    const SplitResult split = SplitRunFiles({"none.run"}, {});
    EXPECT_EQ(split.errors, Strings{"bpbatch: Can't open run file none.run"});
}

TEST_F(SplitTest, JobsKnowWhatToCopyThereAndBack) {
    const SplitResult split = Split(
        {{"a.run", "3 0\nr1 e1 p.pat w.wts o1 5 10 2 2 1\nr2 e2 p.pat o1 o2 5 10 2 2 1\nr3 e3 q.pat w.wts o3 5 10 2 2 1\n"}});
    ASSERT_EQ(Jobs(split.plan), (Strings{"a.run:1,2", "a.run:3"}));
    // Run 2 reads the o1 of run 1, so both share this job. The q.pat of run 3 belongs to the other
    // job and must not show up here.
    const Job& chain = split.plan.jobs[0];
    EXPECT_EQ(chain.inputs, (Strings{"p.pat", "w.wts"}));  // o1 is made by the job itself
    // Outputs follow run order, each run giving results, log and weights. The o1 stays listed
    // although run 2 also reads it, since it still has to be copied back.
    EXPECT_EQ(chain.outputs, (Strings{"r1", "e1", "o1", "r2", "e2", "o2"}));
}

// A set of run files and the full list of messages expected for them; own holds the names bpbatch
// writes itself, which no job may write.
struct CollisionCase {
    const char* name;
    Files files;
    Strings messages;
    Strings own = {};
};

const char* const kRecord1 = "1 0\nr.res e1 p.pat w.wts o1 5 10 2 2 1\n";

// Jobs are numbered from 1 across the whole batch: in SplitJobsOfTwoFiles a.run gives jobs 1 and 2
// and b.run jobs 3 and 4, so run 2 of b.run is job 4. A job also counts as reading its own run
// file, which is why writing b.run from a.run is refused. Sharing inputs is no collision, nor is
// writing /dev/null from two jobs.
const CollisionCase kCollisionCases[] = {
    {"TwoFilesWriteOneResults",
     {{"a.run", kRecord1}, {"b.run", "1 0\nr.res e2 p.pat w.wts o2 5 10 2 2 1\n"}},
     {"job 1 (a.run run 1) and job 2 (b.run run 1) would both write r.res"}},
    {"OneWritesWhatAnotherReads",
     {{"a.run", kRecord1}, {"b.run", "1 0\nr2 e2 p.pat o1 o2 5 10 2 2 1\n"}},
     {"job 1 (a.run run 1) would write o1, which job 2 (b.run run 1) reads"}},
    {"OneWritesAnotherRunFile",
     {{"a.run", "1 0\nb.run e1 p.pat w.wts o1 5 10 2 2 1\n"}, {"b.run", "1 0\nr2 e2 p.pat w.wts o2 5 10 2 2 1\n"}},
     {"job 1 (a.run run 1) would write b.run, which job 2 (b.run run 1) reads"}},
    {"SplitJobsOfTwoFiles",
     {{"a.run", "2 0\nr1 e1 p.pat w.wts o1 5 10 2 2 1\nr2 e2 p.pat w.wts o2 5 10 2 2 1\n"},
      {"b.run", "2 0\nr3 e3 p.pat w.wts o3 5 10 2 2 1\nr4 e4 p.pat w.wts o2 5 10 2 2 1\n"}},
     {"job 2 (a.run run 2) and job 4 (b.run run 2) would both write o2"}},
    {"OwnFile", {{"a.run", "1 0\nr1 bpbatch.d/job-0001.log p.pat w.wts o1 5 10 2 2 1\n"}},
     {"job 1 (a.run run 1) would write bpbatch.d/job-0001.log, which bpbatch writes itself"},
     {"bpbatch.d/job-0001.log"}},
    {"NullDeviceShared",
     {{"a.run", "1 0\nr1 /dev/null p.pat w.wts o1 5 10 2 2 1\n"}, {"b.run", "1 0\nr2 /dev/null p.pat w.wts o2 5 10 2 2 1\n"}},
     {}},
    {"SharedInputsOnly",
     {{"a.run", "1 0\nr1 e1 p.pat w.wts o1 5 10 2 2 1\n"}, {"b.run", "1 0\nr2 e2 p.pat w.wts o2 5 10 2 2 1\n"}},
     {}},
};

class CollisionCases : public SplitTest, public ::testing::WithParamInterface<CollisionCase> {};

TEST_P(CollisionCases, NamesBothJobs) {
    const CollisionCase& c = GetParam();
    const SplitResult split = Split(c.files);
    ASSERT_TRUE(split.errors.empty());
    // Compares the whole list, so a surplus message fails the case as much as a lacking one.
    EXPECT_EQ(FindCollisions(split.plan, c.own), c.messages);
}

INSTANTIATE_TEST_SUITE_P(Collisions, CollisionCases, ::testing::ValuesIn(kCollisionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SplitTest, SameRunFileTwiceCollides) {
    std::ofstream("a.run") << kRecord1;
    // Two spellings of one file make two jobs with the same outputs, and the messages keep each
    // spelling as given. The first is about e1, which sorts before o1 and r.res although r.res
    // comes first in the record.
    const SplitResult twice = SplitRunFiles({"a.run", "./a.run"}, {});
    const Strings messages = FindCollisions(twice.plan, {});
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "job 1 (a.run run 1) and job 2 (./a.run run 1) would both write e1");
}

}  // namespace
}  // namespace bp::batch

namespace bp::batch {
namespace {

// A plain name, the same name spelt through its folder, a link to it and a file yet to be made
// all name one file, or each its own, as the system resolves them.
TEST_F(SplitTest, FileKeysFollowTheSystem) {
    std::ofstream("x") << "";
    // This folder has to exist, or the system could not resolve d/../x.
    fs::create_directory("d");
    fs::create_symlink("x", "link");
    fs::create_directory_symlink("d", "dlink");
    EXPECT_EQ(FileKey("x"), FileKey("./x"));
    EXPECT_EQ(FileKey("x"), FileKey("d/../x"));
    EXPECT_EQ(FileKey("link"), FileKey("x"));
    // The file does not exist yet, but its folder does, so the link in the path is still followed.
    // Outputs not yet written can thus be matched under different names.
    EXPECT_EQ(FileKey("dlink/new"), FileKey("d/new"));
    EXPECT_EQ(FileKey("new"), (fs::current_path() / "new").string());
    EXPECT_NE(FileKey("new"), FileKey("x"));
    EXPECT_EQ(FileKey("x"), fs::canonical("x").string());
}

}  // namespace
}  // namespace bp::batch
