#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lanes/lane_group.h"
#include "trainer/key_source.h"
#include "trainer/run_control.h"

namespace bp {

// Many run files trained in one process, each exactly as the trainer trains it alone: the same
// console lines, log, weights, results and status. Runs of the lanes' sizes train side by side in
// a LaneGroup; the others, and every run where lanes are off, train alone with their own engine,
// between the group's epochs. The runs of one run file keep their order: a run starts once the one
// before it has written its outputs.

// One run file: the trainer's words (its program name first, the run file last) and its console.
struct RunFileJob {
    std::vector<std::string> argv;
    std::FILE* console;
};

// What the caller hears of the jobs, as it happens.
class JobEvents {
public:
    virtual ~JobEvents() = default;
    // A run of job j has made its final report line.
    virtual void RunEnded(int j) = 0;
    // Job j is through, with the trainer's exit status.
    virtual void JobEnded(int j, int status) = 0;
};

// Trains the jobs: those of runs whose sizes are `lanes` side by side, up to LaneGroup's width at
// once, in the order given; lanes none (or where the processor has no lanes) trains every run alone.
// Keys: none, as under a batch, where no job takes keys from the terminal.
template <class Shape>
void TrainRunFiles(const std::vector<RunFileJob>& jobs, std::optional<Dimensions> lanes, JobEvents& events) {
    constexpr int kLanes = LaneGroup<Shape>::kLanes;
    struct Job {
        std::vector<const char*> argv;
        KeyList keys;
        std::optional<Platform> platform;
        std::optional<TrainerRuns<Shape>> runs;
        std::unique_ptr<PreparedRun<Shape>> run;
        std::optional<TrainingRound> round;
    };
    std::vector<std::unique_ptr<Job>> all;
    for (const RunFileJob& job : jobs) {
        auto j = std::make_unique<Job>();
        for (const std::string& word : job.argv) j->argv.push_back(word.c_str());
        j->argv.push_back(nullptr);
        j->platform.emplace(Platform{job.console, j->keys, ClockSeed});
        all.push_back(std::move(j));
    }
    std::optional<LaneGroup<Shape>> group;
    if (lanes && LanesSupported() && LanesFit(*lanes)) {
        try {
            group.emplace(*lanes);
        } catch (const StorageError&) {
            // Without the group's storage every run trains alone, as it would in a trainer.
        }
    }
    const auto sameSize = [](const Dimensions& a, const RunRecord& r) {
        return a.nPatterns == r.nPatterns && a.nInputNodes == r.nInputNodes && a.nHiddenNodes == r.nHiddenNodes &&
               a.nOutputNodes == r.nOutputNodes;
    };
    const auto inLanes = [&](const RunRecord& r, const Session& s) {
        return group && s.engine == EngineChoice::kFastest && sameSize(*lanes, r);
    };
    int owner[kLanes];
    for (int& o : owner) o = -1;

    // Job j's runs from where it stands: alone at once until one goes into lane k (true), or the
    // job is through (false).
    const auto advance = [&](int j, int k) {
        Job& job = *all[j];
        if (!job.runs) job.runs.emplace(static_cast<int>(job.argv.size()) - 1, job.argv.data(), *job.platform);
        for (;;) {
            if (job.runs->Done()) {
                events.JobEnded(j, job.runs->Status());
                return false;
            }
            job.run = job.runs->Next(inLanes);
            if (!job.run) continue;
            PreparedRun<Shape>& run = *job.run;
            if (run.engine) {
                Train(run.net, *run.engine, run.Params(), &run.Hooks());
                events.RunEnded(j);
                job.runs->Finish(run);
                job.run.reset();
                continue;
            }
            job.round.emplace(run.Params(), &run.Hooks());
            if (!job.round->Going()) {
                job.round->Finish(run.net);
                events.RunEnded(j);
                job.runs->Finish(run);
                job.run.reset();
                continue;
            }
            const TrainingParams p = run.Params();
            group->Attach(k, run.net, p.Amplitud, p.Eta, p.Alpha);
            owner[k] = j;
            return true;
        }
    };

    std::size_t next = 0;
    const auto fill = [&](int k) {
        while (owner[k] < 0 && next < all.size()) advance(static_cast<int>(next++), k);
    };
    // Without a group no run takes a lane, and the first fill trains every job alone.
    for (int k = 0; k < kLanes; ++k) fill(k);
    for (;;) {
        bool busy = false;
        for (int k = 0; k < kLanes; ++k) busy = busy || owner[k] >= 0;
        if (!busy) break;
        group->Epoch();
        for (int k = 0; k < kLanes; ++k) {
            if (owner[k] < 0) continue;
            Job& job = *all[owner[k]];
            job.round->AfterEpoch(job.run->net);
            if (job.round->Going()) continue;
            // The run's outputs at once; the lane goes to the job's next run, or to the next job.
            group->Detach(k);
            job.round->Finish(job.run->net);
            events.RunEnded(owner[k]);
            job.runs->Finish(*job.run);
            job.run.reset();
            job.round.reset();
            const int j = owner[k];
            owner[k] = -1;
            if (!advance(j, k)) fill(k);
        }
    }
}

}  // namespace bp
