// bpbatch: many run files, or the many runs of one, on every core of this machine or on many
// machines, with progress, a summary, and no two jobs writing one file.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "batch/batch_error.h"
#include "batch/batch_files.h"
#include "batch/engines.h"
#include "batch/jobs.h"
#include "batch/options.h"
#include "batch/progress.h"
#include "batch/report.h"
#include "batch/scripts.h"
#include "batch/trainer_path.h"
#include "formats/fatal.h"

namespace bp::batch {
namespace {

namespace fs = std::filesystem;

int Batch(int argc, char** argv) {
    const BatchOptions o = ParseBatchOptions(argc, argv);
    std::vector<std::string> trainerWords{FindTrainer(o)};
    if (o.period) trainerWords.push_back(*o.period);
    if (o.threshold) trainerWords.push_back(*o.threshold);
    // A job is one core's work: N jobs at a time must not each take a share of threads too. The
    // files are the same for any count.
    if (std::getenv("BPTRAIN_THREADS") == nullptr) setenv("BPTRAIN_THREADS", "1", 1);

    const SplitResult planned = SplitRunFiles(o.runFiles, {o.ErrorLevel});
    for (const std::string& error : planned.errors) std::fprintf(stderr, "%s\n", error.c_str());
    if (!planned.errors.empty()) return 1;
    const Plan& plan = planned.plan;

    const BatchFiles files = NameFiles(plan, o);
    if (const std::vector<std::string> refusals = Refusals(plan, o, files); !refusals.empty()) {
        for (const std::string& refusal : refusals) std::fprintf(stderr, "bpbatch: %s\n", refusal.c_str());
        std::fprintf(stderr, "bpbatch: nothing was run\n");
        return 1;
    }
    if (o.collect) return Report(plan, o, files, Collected(files));

    std::error_code error;
    fs::create_directories(o.workDir, error);
    if (error) throw BatchError("bpbatch: can't make the folder " + o.workDir + ": " + error.message() + "\n");
    for (const Job& job : plan.jobs)
        if (job.whole && !job.whyWhole.empty())
            std::fprintf(stderr, "bpbatch: %s runs as one job: %s\n", plan.files[job.file].name.c_str(),
                         job.whyWhole.c_str());
    const std::vector<std::string> scripts = WriteJobFiles(plan, o, files, trainerWords);

    if (o.slurm) {
        const std::string output = (fs::absolute(o.workDir) / "slurm-%A_%a.out").lexically_normal().string();
        WriteFile(*o.slurm, ArrayScript(scripts, fs::current_path().string(), output,
                                        Format("bpbatch: %zu jobs", plan.jobs.size())));
        std::fprintf(stderr, "bpbatch: wrote %s, an array of %zu jobs; submit it with: sbatch %s\n", o.slurm->c_str(),
                     plan.jobs.size(), o.slurm->c_str());
        return 0;
    }
    Progress progress(stderr, isatty(2) != 0, static_cast<int>(plan.jobs.size()));
    const PoolResult ran =
        o.hosts ? RunElsewhere(plan, o, files, progress) : RunHere(plan, o, files, trainerWords, progress);
    progress.Finish();
    return Report(plan, o, files, ran);
}

}  // namespace
}  // namespace bp::batch

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return bp::batch::Batch(argc, argv);
    } catch (const bp::batch::BatchError& failure) {
        std::fputs(failure.what(), stderr);
        return 1;
    }
}
