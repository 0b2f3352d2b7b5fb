// bpbatch as its user sees it: many jobs give the bytes the runs give alone, failures and
// collisions are reported, an interrupt stops what runs, and a job array runs task by task.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/support.h"

namespace bp::support {
namespace {

using namespace std::chrono_literals;

constinit const Program kBpbatch{"bpbatch", BP_PROGRAM_BPBATCH};

// Every run's window seeded alike, so that a run gives the same bytes wherever it runs.
const std::map<std::string, std::optional<std::string>> kSeed{{"BPTRAIN_SEED", "11"}};

// A wave of 12 samples, amplitude 1; weights from zero, so every weight is learnt.
const Entry kWave{"wave.pat",
                  "1 0\n0.5 1\n0.75 2\n0.93 3\n1 4\n0.93 5\n0.75 6\n0.5 7\n0.25 8\n0.07 9\n0 10\n0.07 11\n"};
const Entry kZero{"zero.wts", ""};

// A sweep over window widths and hidden units, some outputs in a folder; then a chain whose
// second run starts from the first one's weights, between two runs of its own.
std::string Sweep() {
    std::string records;
    int n = 0;
    for (const int width : {1, 3, 6})
        for (const int hidden : {2, 5}) {
            const std::string k = "w" + std::to_string(width) + "h" + std::to_string(hidden);
            records += (n % 3 == 2 ? "out/" : "") + k + ".res " + k + ".err wave.pat zero.wts " + k + ".wts 12 150 " +
                       std::to_string(width) + " " + std::to_string(hidden) + " 1" + (n == 0 ? " 0.3 0.5" : "") + "\n";
            ++n;
        }
    return std::to_string(n) + " 0.0001\n" + records;
}
const std::string kChain =
    "3 0.0001\nc1.res c1.err wave.pat zero.wts c1.wts 12 100 4 3 1 0.2 0.6\n"
    "x.res x.err wave.pat zero.wts x.wts 12 80 2 2 1\n"
    "c2.res c2.err wave.pat c1.wts c2.wts 12 100 4 3 1 0.1 0.3\n";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

// The runs' own files: everything but bpbatch's folder.
std::map<std::string, std::string> RunFiles(const Sandbox& box) {
    std::map<std::string, std::string> files = box.List().files;
    std::erase_if(files, [](const auto& f) { return f.first.rfind("bpbatch.d/", 0) == 0; });
    return files;
}

class BatchTest : public ::testing::Test {
protected:
    void Prepare(const Sandbox& box) const {
        box.Add({kWave, kZero, {"sweep.run", Sweep()}, {"chain.run", kChain}, Dir("out")});
    }
    // Each run file trained alone, one after the other.
    void TrainAlone(const Program& trainer) {
        Prepare(alone_);
        for (const char* run : {"sweep.run", "chain.run"}) {
            Launch launch = Start(trainer, {run});
            launch.env = kSeed;
            const Result r = alone_.Run(launch);
            ASSERT_EQ(r.status, 0) << run << ": " << r.err;
        }
    }
    Result Batch(std::vector<std::string> args, std::chrono::milliseconds limit = 60s) const {
        Launch launch = Start(kBpbatch, std::move(args));
        launch.env = env_;
        return box_.Run(launch, limit);
    }
    // In-process with lanes, or a trainer process per job.
    void Lanes(bool on) { env_["BPTRAIN_BATCH_LANES"] = on ? "1" : "0"; }
    Sandbox alone_, box_;
    std::map<std::string, std::optional<std::string>> env_ = kSeed;
};

// Each trainer, in-process with lanes and with a process per job.
class BatchShapes : public BatchTest, public ::testing::WithParamInterface<std::tuple<const Program*, bool>> {
protected:
    void SetUp() override { Lanes(std::get<1>(GetParam())); }
    const Program& Trainer() const { return *std::get<0>(GetParam()); }
    std::string ShapeWord() const { return Trainer().name == std::string("bptrain_b") ? "-b" : "-a"; }
};

TEST_P(BatchShapes, ManyJobsGiveTheBytesOfEachRunFileAlone) {
    const Program& trainer = Trainer();
    TrainAlone(trainer);
    Prepare(box_);
    const Result r = Batch({ShapeWord(), "-j", "4", "sweep.run", "chain.run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RunFiles(box_), RunFiles(alone_));

    // Six jobs of the sweep, and the chain's two runs kept together apart from its third.
    EXPECT_EQ(Count(r.err, "ended with status 0\n"), 8u) << r.err;
    EXPECT_NE(r.err.find("job 7 (chain.run runs 1, 3)"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("run file   run  hidden  inputs  final error  epochs  seconds  status"), std::string::npos)
        << r.out;

    // One row per run in the order given, its final error and epochs those of its log's last line.
    const std::vector<std::string> rows = Lines(box_.Read("bpbatch.d/summary.csv").value_or(""));
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0],
              "run file,run,job,nPatterns,nIterations,nInputNodes,nHiddenNodes,nOutputNodes,Eta,Alpha,final error,"
              "epochs,seconds,exit status,output files,outcome");
    const std::pair<std::string, int> order[] = {{"sweep.run", 1}, {"sweep.run", 2}, {"sweep.run", 3}, {"sweep.run", 4},
                                                 {"sweep.run", 5}, {"sweep.run", 6}, {"chain.run", 1}, {"chain.run", 2},
                                                 {"chain.run", 3}};
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string> f = Fields(rows[i]);
        ASSERT_EQ(f.size(), 16u) << rows[i];
        EXPECT_EQ(f[0], order[i - 1].first);
        EXPECT_EQ(f[1], std::to_string(order[i - 1].second));
        EXPECT_EQ(f[13], "0") << rows[i];
        EXPECT_EQ(f[15], "ok") << rows[i];
        const std::string log = Fields(rows[i])[14].substr(f[14].find(' ') + 1, f[14].rfind(' ') - f[14].find(' ') - 1);
        const std::vector<std::string> logLines = Lines(box_.Read(log).value_or(""));
        ASSERT_FALSE(logLines.empty()) << log;
        EXPECT_EQ(logLines.back().substr(0, logLines.back().find('\t', 22)),
                  "Iteration " + std::string(5 - f[11].size(), ' ') + f[11] + " : \t" + f[10]);
        EXPECT_EQ(f[11], f[4]);  // no threshold met in so few epochs
        EXPECT_FALSE(f[12].empty());
    }
    EXPECT_EQ(Fields(rows[1])[8], "0.3");
    EXPECT_EQ(Fields(rows[2])[8], "0.3");  // carried over
}

// Nine runs of one size, their own Eta, Alpha and epochs, some stopped at the threshold, and the
// chain's runs of that size too: they share lanes, the chain's second run starting from its first
// one's weights once those are written. One run's weights are missing: that job alone fails.
TEST_P(BatchShapes, RunsOfOneSizeInLanesGiveTheBytesOfEachAlone) {
    std::vector<Record> records;
    for (int k = 1; k <= 9; ++k) {
        Record r = Record::Named(k, "12 " + std::to_string(60 + 23 * k) + " 4 3 1");
        r.pat = "wave.pat", r.wts = k == 5 ? "none.wts" : "zero.wts";
        r.rates = std::to_string(0.05 * k) + " " + std::to_string(0.1 * (k % 4));
        records.push_back(r);
    }
    const std::string lanes = RunFile(records, "0.02");
    for (Sandbox* box : {&alone_, &box_}) box->Add({kWave, kZero, {"lanes.run", lanes}, {"chain.run", kChain}});
    for (const char* run : {"lanes.run", "chain.run"}) {
        Launch launch = Start(Trainer(), {run});
        launch.env = kSeed;
        alone_.Run(launch);
    }
    // The trainer stops the run file at run 5; bpbatch runs each run as a job of its own.
    for (int k = 6; k <= 9; ++k) {
        Launch launch = Start(Trainer(), {"one.run"});
        launch.env = kSeed;
        alone_.Add({Entry{"one.run", RunFile({records[k - 1]}, "0.02")}});
        alone_.Run(launch);
    }
    std::filesystem::remove(alone_.Path("one.run"));
    const Result r = Batch({ShapeWord(), "-j", "2", "lanes.run", "chain.run"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("bpbatch: 1 of 11 jobs failed"), std::string::npos) << r.err;
    EXPECT_EQ(RunFiles(box_), RunFiles(alone_));
    const std::vector<std::string> rows = Lines(box_.Read("bpbatch.d/summary.csv").value_or(""));
    ASSERT_EQ(rows.size(), 13u);
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(Fields(rows[i])[13], i == 5 ? "1" : "0") << rows[i];
    EXPECT_NE(box_.Read("bpbatch.d/job-0005.log").value_or("").find("none.wts"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Trainers, BatchShapes,
                         ::testing::Combine(::testing::Values(&kTrainerA, &kTrainerB), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)->name) +
                                    (std::get<1>(info.param) ? "_lanes" : "_processes");
                         });

class BothWays : public BatchTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { Lanes(GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(Pools, BothWays, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Lanes" : "Processes"); });

TEST_P(BothWays, FailedRunsAreMarkedAndTheRestRuns) {
    const auto run = [](int k, const char* pattern) {
        Record r = Record::Named(k, "12 50 2 2 1");
        r.pat = pattern, r.wts = "zero.wts";
        return r;
    };
    box_.Add({kWave, kZero, {"r.run", RunFile({run(1, "wave.pat"), run(2, "none.pat"), run(3, "wave.pat")})}});
    const Result r = Batch({"-j", "1", "r.run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bpbatch: 1 of 3 jobs failed"), std::string::npos) << r.err;
    const std::vector<std::string> rows = Lines(box_.Read("bpbatch.d/summary.csv").value_or(""));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(Fields(rows[1])[13], "0");
    EXPECT_EQ(Fields(rows[2])[13], "1");
    EXPECT_EQ(Fields(rows[2])[10], "");  // no final error for a run that never trained
    EXPECT_EQ(Fields(rows[3])[13], "0");
    EXPECT_NE(box_.Read("bpbatch.d/job-0002.log").value_or("").find("none.pat"), std::string::npos);
}

TEST_F(BatchTest, CollidingJobsAreRefusedBeforeAnythingRuns) {
    box_.Add({kWave, kZero, {"a.run", RunFile({Record{.pat = "wave.pat", .wts = "zero.wts", .counts = "12 50 2 2 1"}})},
              {"b.run", RunFile({Record{.err = "b.err", .pat = "wave.pat", .wts = "zero.wts", .out = "b.out",
                                        .counts = "12 50 2 2 1"}})}});
    const Result r = Batch({"a.run", "b.run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "bpbatch: job 1 (a.run run 1) and job 2 (b.run run 1) would both write r.res\n"
              "bpbatch: nothing was run\n");
    EXPECT_EQ(box_.List().files.size(), 4u);  // the inputs alone
    EXPECT_FALSE(std::filesystem::exists(box_.Path("bpbatch.d")));
}

TEST_F(BatchTest, UsageErrors) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, "bpbatch: no run file named\n"},
        {{"-j", "0", "a.run"}, "bpbatch: -j must be from 1 to 4096\n"},
        {{"-e0", "a.run"}, "bpbatch: -e must be from 1 to 32767\n"},
        {{"-d0,5", "a.run"}, "bpbatch: -d must have a number attached: -d0,5\n"},
        {{"--hosts", "h", "--slurm", "s", "a.run"}, "bpbatch: --hosts and --slurm exclude each other\n"},
        {{"--retries", "1", "a.run"}, "bpbatch: --retries and --filter-hosts go with --hosts\n"},
        {{"--submit", "a.run"}, "bpbatch: --submit, --slurm-opt and --throttle go with --slurm\n"},
        {{"--slurm", "s", "--resume", "a.run"},
         "bpbatch: --resume goes with a batch that runs; for a job array, --collect names what to submit again\n"},
        {{"a.run"}, "bpbatch: Can't open run file a.run\n"},
    };
    for (const auto& [args, message] : cases) {
        const Result r = Batch(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.substr(0, r.err.find("Usage:")), message);
    }
    env_["BPTRAIN_BATCH_LANES"] = "yes";
    const Result r = Batch({"a.run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "bpbatch: BPTRAIN_BATCH_LANES must be 0 or 1, not \"yes\"\n");
}

// In-process, the four jobs run two to a worker side by side in lanes, all four at once; with a
// process per job two run and two wait.
class InterruptTest : public BatchTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { Lanes(GetParam()); }
    std::size_t Running() const { return GetParam() ? 4 : 2; }
    // Four runs long enough to be stopped (the longest epoch count on a wide network, or in lanes
    // on many patterns of a size that lanes take), two at a time.
    std::unique_ptr<Process> StartLongJobs(std::optional<termios> terminal = std::nullopt) {
        std::string samples;
        for (int P = 0; P < 300; ++P) samples += std::to_string((P % 7 + 1) * 0.125) + " " + std::to_string(P) + "\n";
        std::vector<Record> runs;
        for (int k = 1; k <= 4; ++k) {
            Record r = Record::Named(k, GetParam() ? "300 32767 16 4 1" : "12 32767 40 40 1");
            r.pat = GetParam() ? "long.pat" : "wave.pat", r.wts = "zero.wts";
            runs.push_back(r);
        }
        box_.Add({kWave, kZero, {"long.pat", samples}, {"long.run", RunFile(runs)}});
        Launch launch = Start(kBpbatch, {"-j", "2", "long.run"});
        launch.dir = box_.dir();
        launch.env = env_;
        launch.terminal = terminal;
        auto batch = std::make_unique<Process>(launch);
        // Both workers have started once their logs exist.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!std::filesystem::exists(box_.Path("bpbatch.d/job-0002.log")) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(100ms);
        return batch;
    }
};

TEST_P(InterruptTest, InterruptStopsTheRunningJobsAndStartsNoMore) {
    const auto batch = StartLongJobs();
    batch->Signal(SIGINT);
    const Result r = batch->Wait(30s);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_NE(r.err.find("bpbatch: Interrupt: starting no more jobs, stopping " + std::to_string(Running()) + " running\n"),
              std::string::npos)
        << r.err;
    const std::string stopped = GetParam() ? "bpbatch: interrupted; incomplete:\n  job 1 (long.run run 1)\n  job 2 (long.run run 2)\n"
                                             "  job 3 (long.run run 3)\n  job 4 (long.run run 4)\n"
                                           : "bpbatch: interrupted; incomplete:\n  job 1 (long.run run 1)\n  job 2 (long.run run 2)\n"
                                             "bpbatch: 2 jobs not started\n";
    EXPECT_NE(r.err.find(stopped), std::string::npos) << r.err;
    const std::vector<std::string> rows = Lines(box_.Read("bpbatch.d/summary.csv").value_or(""));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(Fields(rows[1])[13], std::to_string(128 + SIGTERM));
    EXPECT_EQ(Fields(rows[3])[13], GetParam() ? std::to_string(128 + SIGTERM) : "");
    if (!GetParam()) {
        EXPECT_FALSE(box_.Read("r3.err"));
    }
    EXPECT_EQ(Count(r.out, " interrupted\n"), Running()) << r.out;
    EXPECT_EQ(Count(r.out, " not run\n"), 4 - Running()) << r.out;
}

// On a terminal the trainers stand in process groups of their own: a typed Ctrl-C reaches
// bpbatch alone, which stops them; keys never reach them; progress rewrites one line.
TEST_P(InterruptTest, CtrlCOnTheTerminalReachesTheBatch) {
    termios modes{};
    cfmakeraw(&modes);
    modes.c_oflag = OPOST | ONLCR;
    modes.c_cflag |= CREAD;
    modes.c_lflag = ISIG | ICANON | ECHO;
    modes.c_cc[VINTR] = 0x03;
    modes.c_cc[VMIN] = 1;
    const auto batch = StartLongJobs(modes);
    ASSERT_TRUE(batch->ReadUntil("\r\033[Kbpbatch: 0/4 done, 0 failed, ", 10s)) << batch->console();
    batch->Type("\x03");
    const Result r = batch->Wait(30s);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_NE(r.err.find("bpbatch: interrupted; incomplete:"), std::string::npos) << r.err;
    // Stopped by bpbatch, not by the terminal's interrupt.
    const std::vector<std::string> rows = Lines(box_.Read("bpbatch.d/summary.csv").value_or(""));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(Fields(rows[1])[13], std::to_string(128 + SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Pools, InterruptTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Lanes" : "Processes"); });

TEST_F(BatchTest, JobArrayRunsEachJobByItsTaskNumber) {
    TrainAlone(kTrainerA);
    Prepare(box_);
    const Result r = Batch({"--slurm", "array.sh", "sweep.run", "chain.run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("bpbatch: wrote array.sh, an array of 8 jobs; submit it with: sbatch array.sh"), std::string::npos)
        << r.err;
    const std::string script = box_.Read("array.sh").value_or("");
    EXPECT_NE(script.find("\n#SBATCH --array=1-8\n"), std::string::npos) << script;
    EXPECT_FALSE(box_.Read("w1h2.res"));  // nothing ran yet
    // The settings go with the jobs; a job is one core's work.
    const std::string job = box_.Read("bpbatch.d/job-0001.sh").value_or("");
    EXPECT_NE(job.find("\nexport BPTRAIN_SEED=11\n"), std::string::npos) << job;
    EXPECT_NE(job.find("\nexport BPTRAIN_THREADS=1\n"), std::string::npos) << job;

    // The tasks in an order of their own, as a scheduler may start them; BPTRAIN_SEED comes
    // from the job scripts, not from the tasks' environment.
    const auto task = [&](int i) {
        return box_.Run({.path = "/bin/sh", .args = {"array.sh"}, .env = {{"SLURM_ARRAY_TASK_ID", std::to_string(i)}}});
    };
    for (const int i : {8, 3, 1, 6, 2, 7, 5}) {
        const Result t = task(i);
        ASSERT_EQ(t.status, 0) << "task " << i << ": " << t.err;
    }
    // The summary of the tasks so far: one has not finished.
    const Result partial = Batch({"--collect", "sweep.run", "chain.run"});
    EXPECT_EQ(partial.status, 1);
    EXPECT_NE(partial.err.find("bpbatch: 1 job not finished:\n  job 4 (sweep.run run 4)\n"), std::string::npos)
        << partial.err;
    EXPECT_NE(partial.err.find("bpbatch: tasks that did not complete: 4; to submit only them again: sbatch --array=4 "
                               "array.sh\n"),
              std::string::npos)
        << partial.err;
    const Result last = task(4);
    ASSERT_EQ(last.status, 0) << last.err;
    const Result collected = Batch({"--collect", "sweep.run", "chain.run"});
    EXPECT_EQ(collected.status, 0) << collected.err;
    const std::vector<std::string> rows = Lines(box_.Read("bpbatch.d/summary.csv").value_or(""));
    ASSERT_EQ(rows.size(), 10u);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(Fields(rows[i])[13], "0") << rows[i];
        EXPECT_EQ(Fields(rows[i])[11], Fields(rows[i])[4]) << rows[i];  // epochs, from the logs
    }
    EXPECT_EQ(RunFiles(box_), [&] {
        auto files = RunFiles(alone_);
        files["array.sh"] = script;
        return files;
    }());
    const Result beyond = box_.Run({.path = "/bin/sh", .args = {"array.sh"}, .env = {{"SLURM_ARRAY_TASK_ID", "9"}}});
    EXPECT_EQ(beyond.status, 1);
    EXPECT_EQ(beyond.err, "no job 9 in this array\n");
}

// A trainer that ends with status 0 and writes nothing: its job did not complete.
TEST_F(BatchTest, AJobWhoseOutputsAreMissingFails) {
    box_.Add({kWave, kZero, {"r.run", RunFile({Record{.pat = "wave.pat", .wts = "zero.wts", .counts = "12 50 2 2 1"}})}});
    const Result r = Batch({"--trainer", "/bin/true", "r.run"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("bpbatch: 1 of 1 jobs failed; their console lines are in bpbatch.d:\n"
                         "  job 1 (r.run run 1): outputs missing\n"),
              std::string::npos)
        << r.err;
    const std::vector<std::string> rows = Lines(box_.Read("bpbatch.d/summary.csv").value_or(""));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Fields(rows[1])[15], "outputs missing");
}

// Status files of an earlier array, or of none, never count for this one.
TEST_F(BatchTest, CollectCountsOnlyTheTasksOfThisBatch) {
    Prepare(box_);
    ASSERT_EQ(Batch({"--slurm", "array.sh", "sweep.run"}).status, 0);
    for (int i = 1; i <= 6; ++i)
        ASSERT_EQ(box_.Run({.path = "/bin/sh", .args = {"array.sh"}, .env = {{"SLURM_ARRAY_TASK_ID", std::to_string(i)}}})
                      .status,
                  0);
    const Result first = Batch({"--collect", "sweep.run"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::vector<std::string> done = Lines(box_.Read("bpbatch.d/summary.csv").value_or(""));
    ASSERT_EQ(done.size(), 7u);
    EXPECT_FALSE(Fields(done[1])[12].empty());  // each task's seconds, from its status file

    // The run files changed and the array written again: nothing of it ran yet.
    std::string changed = Sweep();
    changed.replace(changed.find(" 150 "), 5, " 140 ");
    box_.Write("sweep.run", changed);
    ASSERT_EQ(Batch({"--slurm", "array.sh", "sweep.run"}).status, 0);
    const Result stale = Batch({"--collect", "sweep.run"});
    EXPECT_EQ(stale.status, 1);
    EXPECT_NE(stale.err.find("bpbatch: 6 jobs not finished:\n  job 1 (sweep.run run 1)\n"), std::string::npos)
        << stale.err;
    EXPECT_NE(stale.err.find("to submit only them again: sbatch --array=1-6 array.sh\n"), std::string::npos) << stale.err;
    for (const std::string& row : Lines(box_.Read("bpbatch.d/summary.csv").value_or("")))
        if (row.rfind("sweep.run", 0) == 0) {
            EXPECT_EQ(Fields(row)[15], "not run") << row;
        }

    // A task whose results found no folder (the trainer shows them and ends with 0), one that
    // ran, the rest not (as if cancelled before they started).
    std::filesystem::remove_all(box_.Path("out"));
    for (const char* task : {"3", "4"}) box_.Run({.path = "/bin/sh", .args = {"array.sh"}, .env = {{"SLURM_ARRAY_TASK_ID", task}}});
    const Result failed = Batch({"--collect", "sweep.run"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("bpbatch: 1 of 6 jobs failed; their console lines are in bpbatch.d:\n"
                              "  job 3 (sweep.run run 3): outputs missing\n"),
              std::string::npos)
        << failed.err;
    EXPECT_NE(failed.err.find("bpbatch: 4 jobs not finished:"), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("to submit only them again: sbatch --array=1-3,5-6 array.sh\n"), std::string::npos)
        << failed.err;
}

// A second run with --resume trains only what is not done, or no longer the same job.
TEST_F(BatchTest, ResumeTrainsOnlyWhatIsNotDone) {
    TrainAlone(kTrainerA);
    Prepare(box_);
    ASSERT_EQ(Batch({"sweep.run", "chain.run"}).status, 0);
    std::filesystem::remove(box_.Path("w3h5.res"));
    const auto chain = box_.Read("c2.wts");
    {  // a truncated output is not done either
        std::ofstream cut(box_.Path("c2.wts"), std::ios::binary | std::ios::trunc);
        cut << chain.value_or("").substr(0, 10);
    }
    const Result r = Batch({"--resume", "sweep.run", "chain.run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("bpbatch: 6 jobs done before, not run again\n"), std::string::npos) << r.err;
    EXPECT_EQ(Count(r.err, "ended with status 0"), 2u) << r.err;
    EXPECT_EQ(RunFiles(box_), RunFiles(alone_));
    const std::vector<std::string> rows = Lines(box_.Read("bpbatch.d/summary.csv").value_or(""));
    ASSERT_EQ(rows.size(), 10u);  // every run still listed
    int resumed = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) resumed += Fields(rows[i])[15] == "resumed";
    EXPECT_EQ(resumed, 6);

    // Other settings make other jobs: all of them run again.
    Launch again = Start(kBpbatch, {"--resume", "sweep.run", "chain.run"});
    again.env = {{"BPTRAIN_SEED", "12"}};
    const Result other = box_.Run(again);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(Count(other.err, "ended with status 0"), 8u) << other.err;
}

TEST_F(BatchTest, PlotOfTheFinalErrorsAgainstAColumn) {
    if (!FindOnPath("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox)";
    Prepare(box_);
    ASSERT_EQ(Batch({"sweep.run"}).status, 0);
    const Result plot = box_.Run(Start(kBpplot, {"--summary", "bpbatch.d/summary.csv", "--against", "nHiddenNodes", "-s", "60x20"}));
    EXPECT_EQ(plot.status, 0) << plot.err;
    EXPECT_NE(plot.out.find("final error against nHiddenNodes"), std::string::npos) << plot.out;
    const Result bars = box_.Run(Start(kBpplot, {"--summary", "bpbatch.d/summary.csv", "--bars", "-o", "bars.png"}));
    EXPECT_EQ(bars.status, 0) << bars.err;
    EXPECT_EQ(box_.Read("bars.png").value_or("").substr(1, 3), "PNG");
    const Result unknown = box_.Run(Start(kBpplot, {"--summary", "bpbatch.d/summary.csv", "--against", "width"}));
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("the summary has no column width; its columns: run file, run, job, nPatterns"),
              std::string::npos)
        << unknown.err;
}

// -j's default counts the CPUs this process may use: under taskset -c 0 one job at a time. A
// trainer stand-in notes how many of it run at once.
TEST(BatchWorkers, OneAtATimeOnOneAllowedCpu) {
    if (!FindOnPath("taskset")) GTEST_SKIP() << "taskset is not installed (Debian: util-linux)";
    Sandbox box;
    box.Add({kWave, kZero,
             {"three.run", "3 0\na.res a.err wave.pat zero.wts a.wts 12 5 1 2 1 0.1 0.1\n"
                           "b.res b.err wave.pat zero.wts b.wts 12 5 1 2 1\nc.res c.err wave.pat zero.wts c.wts 12 5 1 2 1\n"},
             {"count.sh", "#!/bin/sh\ntouch running.$$\nls | grep -c '^running' >> seen\nsleep 0.3\nrm running.$$\n"}});
    ASSERT_EQ(chmod(box.Path("count.sh").c_str(), 0755), 0);
    const Result result = box.Run(
        {.path = "/usr/bin/taskset", .args = {"-c", "0", kBpbatch.path, "--trainer", "./count.sh", "three.run"}, .dir = box.dir()});
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(box.Read("seen"), "1\n1\n1\n") << result.err;
}

}  // namespace
}  // namespace bp::support
