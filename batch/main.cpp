// bpbatch: many run files, or the many runs of one, on every core of this machine or on many
// machines, with progress, a summary, and no two jobs writing one file.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "batch/batch_error.h"
#include "batch/batch_files.h"
#include "batch/engines.h"
#include "batch/identity.h"
#include "batch/jobs.h"
#include "batch/lanes_pool.h"
#include "batch/options.h"
#include "batch/progress.h"
#include "batch/report.h"
#include "batch/slurm.h"
#include "batch/trainer_path.h"
#include "batch/work_lock.h"
#include "formats/escaped_text.h"
#include "formats/output_stream.h"

namespace bp::batch {
namespace {

namespace fs = std::filesystem;

// The summary of the tasks of the array written last into the work folder.
int Collect(const Plan& plan, const BatchOptions& o, const BatchFiles& files,
            const std::vector<std::string>& trainerWords) {
    BatchFile batch;
    if (!ReadBatchFile(files.batchFile, batch))
        throw BatchError("bpbatch: " + Escaped(o.workDir) + " holds no batch; --slurm writes one\n");
    // The jobs as they were given their settings then; any other change makes them other jobs.
    const BatchIdentity now = Identify(plan, RunTexts(plan), trainerWords, batch.env, 0);
    const PoolResult collected = Collected(plan, files, batch.id, now.jobDigests);
    if (now.id.substr(0, now.id.find('-')) != batch.id.substr(0, batch.id.find('-')))
        std::fprintf(stderr, "bpbatch: the run files, their inputs or the settings differ from those of batch %s; "
                             "only its jobs that are still the same count\n", Escaped(batch.id).c_str());
    const int status = Report(plan, o, files, collected);
    PrintResubmission(batch, Incomplete(plan, collected));
    return status;
}

int Batch(int argc, char** argv) {
    const BatchOptions o = ParseBatchOptions(argc, argv);
    std::vector<std::string> trainerWords{FindTrainer(o)};
    if (o.period) trainerWords.push_back(*o.period);
    if (o.threshold) trainerWords.push_back(*o.threshold);
    // A job is one core's work: N jobs at a time must not each take a share of threads too. The
    // files are the same for any count.
    if (std::getenv("BPTRAIN_THREADS") == nullptr) setenv("BPTRAIN_THREADS", "1", 1);
    const bool inProcess = InProcessChosen(std::getenv("BPTRAIN_BATCH_LANES"));

    const SplitResult planned = SplitRunFiles(o.runFiles, {o.ErrorLevel});
    for (const std::string& error : planned.errors) std::fprintf(stderr, "%s\n", Escaped(error, true).c_str());
    if (!planned.errors.empty()) return 1;
    const Plan& plan = planned.plan;

    const BatchFiles files = NameFiles(plan, o);
    if (const std::vector<std::string> refusals = Refusals(plan, o, files); !refusals.empty()) {
        for (const std::string& refusal : refusals) std::fprintf(stderr, "bpbatch: %s\n", Escaped(refusal, true).c_str());
        std::fprintf(stderr, "bpbatch: nothing was run\n");
        return 1;
    }
    std::error_code error;
    fs::create_directories(o.workDir, error);
    if (error) throw BatchError("bpbatch: can't make the folder " + Escaped(o.workDir) + ": " + error.message() + "\n");
    const WorkLock lock(o.workDir);
    if (o.collect) return Collect(plan, o, files, trainerWords);

    for (const Job& job : plan.jobs)
        if (job.whole && !job.whyWhole.empty())
            std::fprintf(stderr, "bpbatch: %s runs as one job: %s\n", Escaped(plan.files[job.file].name).c_str(),
                         Escaped(job.whyWhole).c_str());
    const Settings env = TrainerEnvironment();
    const BatchIdentity identity = Identify(plan, RunTexts(plan), trainerWords, env, std::time(nullptr));
    BatchFile batch{identity.id, env, o.slurm.value_or(""), o.slurm ? ArrayPart(MaxArraySize()) : 0, o.throttle};
    WriteFile(files.batchFile, BatchFileText(batch));
    const std::vector<std::string> scripts = WriteJobFiles(plan, o, files, trainerWords, identity);
    if (o.slurm) return WriteArray(o, files, scripts, batch, argc, argv);

    PoolResult ran;
    std::vector<std::size_t> which(plan.jobs.size());
    for (std::size_t j = 0; j < which.size(); ++j) which[j] = j;
    if (o.resume) which = Resume(plan, files, identity, ran);
    Progress progress(stderr, isatty(2) != 0, static_cast<int>(which.size()));
    PoolResult done = o.hosts ? RunElsewhere(plan, o, files, identity, which, progress)
                              : RunHere(plan, o, files, identity, which, trainerWords, inProcess, progress);
    progress.Finish();
    for (std::size_t j = 0; j < ran.jobs.size(); ++j)
        if (ran.jobs[j].resumed) done.jobs[j] = ran.jobs[j];
    return Report(plan, o, files, done);
}

}  // namespace
}  // namespace bp::batch

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Beyond a file-size limit (ulimit -f) a write fails with EFBIG and is reported like a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    // A closed standard error must not become the first file opened, where messages would land.
    bp::KeepStandardStreamsOpen();
    try {
        return bp::batch::Batch(argc, argv);
    } catch (const bp::batch::BatchError& failure) {
        std::fputs(bp::Escaped(failure.what(), true).c_str(), stderr);
        return 1;
    }
}
