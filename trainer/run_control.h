#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <new>
#include <string>

#include "storage/network.h"
#include "core/engine.h"
#include "core/training_loop.h"
#include "core/window.h"
#include "vector/engine_choice.h"
#include "vector/fast_engine.h"
#include "formats/error_log.h"
#include "formats/fatal.h"
#include "formats/messages.h"
#include "formats/pattern_file.h"
#include "formats/results_file.h"
#include "formats/run_file.h"
#include "formats/text_file.h"
#include "formats/weights_file.h"
#include "trainer/environment.h"
#include "trainer/key_source.h"
#include "trainer/messages.h"
#include "trainer/options.h"
#include "trainer/training_console.h"

namespace bp {

// What a trainer takes from its surroundings, so that a test can stand in for each.
struct Platform {
    std::FILE* console;                 // every message and progress line goes here
    KeySource& keys;
    std::uint32_t (*seed)();            // the window's random seed, once per run
    const EnvironmentSource* environment = &ProcessEnvironment::Instance();
};

// What lives across the runs of one run file.
struct Session {
    const char* programe;
    std::int16_t nReportErrors;
    std::optional<float> ErrorLevel;
    EngineChoice engine;
    int threads;
    FileIdentity runFile;
    std::optional<std::uint16_t> seed;  // every run's window seed; none: the platform's clock
};

// Writing over the run file would feed the run's own output back in as the next records.
inline void RefuseOutputOverRunFile(const RunRecord& r, const FileIdentity& runFile) {
    for (const std::string* name : {&r.szError, &r.szWeightsOut, &r.szResults})
        if (NamesFile(*name, runFile)) throw Fatal(messages::kOutputIsRunFile, *name);
}

// A failure that the run survives, shown at once.
inline void Warn(std::FILE* console, const char* format, const char* programe, const std::string& subject) {
    std::fputs(Message(format, programe, subject).c_str(), console);
}

// The first steps of a run whose network is allocated: its initial weights and its patterns read.
// Returns the amplitude.
inline float LoadRun(const RunRecord& r, Network& net, int threads = 1) {
    ReadWeights(r.szWeights, net, threads);
    return ReadPatterns(r.szPattern, net);
}

// The error log's header for a run: its epochs, rates and sizes.
inline LogHeader LogHeaderOf(const RunRecord& r) {
    return {r.nIterations, r.Eta, r.Alpha, r.nHiddenNodes, r.nPatterns, r.nInputNodes};
}

// A run's training once its network holds its weights and patterns: the window seeded from
// `seed`, then at most r.nIterations epochs, each told to the hooks. The programs and the Python
// module both train through here, so that the two give the same numbers. Returns the final Q.
template <class Shape>
int TrainRun(Network& net, Engine& engine, const RunRecord& r, float Amplitud, std::uint32_t seed,
             std::int16_t nReportErrors, std::optional<float> ErrorLevel, TrainingHooks& hooks) {
    Rng rng(seed);
    SeedWindow<Shape>(net, Amplitud, rng);
    return Train(net, engine, {r.nIterations, r.Eta, r.Alpha, Amplitud, nReportErrors, ErrorLevel}, &hooks);
}

// One run between its files: everything before its training is done on construction, in its
// fixed order of steps; Finish makes its outputs. A failure throws (Fatal, StorageError), and the
// run's files are closed as it unwinds. Made without an engine (withEngine false), the
// caller trains the network by other means, bit for bit as an engine would.
template <class Shape>
class PreparedRun {
public:
    PreparedRun(const RunRecord& r, const Session& s, const Platform& platform, bool withEngine = true)
        : record(r),
          net({r.nPatterns, r.nInputNodes, r.nHiddenNodes, r.nOutputNodes}, Threads(r, s)),
          engine(withEngine ? MakeEngine<Shape>(net, s.engine, s.threads) : nullptr),
          session_(s),
          platform_(platform) {
        RefuseOutputOverRunFile(r, s.runFile);
        Amplitud = LoadRun(r, net, Threads(r, s));
        log_.emplace(r.szError, LogHeaderOf(r));
        ShowBanner(platform.console, r.nIterations);
        Rng rng(s.seed ? *s.seed : platform.seed());
        SeedWindow<Shape>(net, Amplitud, rng);
        console_.emplace(platform.console, *log_, net.dims, platform.keys);
    }
    PreparedRun(const PreparedRun&) = delete;
    PreparedRun& operator=(const PreparedRun&) = delete;

    // A large network's arrays are obtained, and its weights files read and written, on as many
    // threads as its engine takes.
    static int Threads(const RunRecord& r, const Session& s) {
        return s.threads > 0 ? s.threads : DefaultThreads({r.nPatterns, r.nInputNodes, r.nHiddenNodes, r.nOutputNodes});
    }

    TrainingParams Params() const {
        return {record.nIterations, record.Eta, record.Alpha, Amplitud, session_.nReportErrors, session_.ErrorLevel};
    }
    TrainingHooks& Hooks() { return *console_; }

    // After the training: the log closed, the weights and the results written. Returns false when
    // one of its outputs could not be written (already reported): no further run is made.
    bool Finish() {
        const RunRecord& r = record;
        const bool logWritten = log_->Close();
        if (!logWritten) Warn(platform_.console, messages::kCantWrite, session_.programe, r.szError);
        WriteWeights(r.szWeightsOut, net, Threads(r, session_));
        const ResultsWritten results = WriteResults(r.szResults, net);
        bool resultsKept = results == ResultsWritten::kYes;
        if (results == ResultsWritten::kNotCreated) {
            // Results that found no file are shown on the console instead, and the runs go on; when the
            // console fails too they are lost, which is no success. Only this fallback's own writes count.
            std::clearerr(platform_.console);
            Warn(platform_.console, messages::kCantWrite, session_.programe, r.szResults);
            PrintResults(platform_.console, net);
            resultsKept = std::fflush(platform_.console) == 0 && std::ferror(platform_.console) == 0;
        } else if (results == ResultsWritten::kNotWritten) {
            Warn(platform_.console, messages::kCantWrite, session_.programe, r.szResults);
        }
        return logWritten && resultsKept;
    }

    const RunRecord record;
    Network net;
    const std::unique_ptr<Engine> engine;  // null when made without one
    float Amplitud = 0;

private:
    const Session& session_;
    const Platform& platform_;
    std::optional<ErrorLog> log_;
    std::optional<TrainingConsole> console_;
};

// One run, in its fixed order of steps. Returns false when one of its outputs could not be
// written (already reported): the run finishes its other outputs, and no further run is made.
template <class Shape>
bool CarryOutRun(const RunRecord& r, const Session& s, const Platform& platform) {
    PreparedRun<Shape> run(r, s, platform);
    Train(run.net, *run.engine, run.Params(), &run.Hooks());
    return run.Finish();
}

// A trainer's run file as steps: options, the run file's header, then each run prepared in turn
// for a caller to train and finish. Every failure is shown on the console as the trainer shows it,
// once the failing step has unwound, and ends the run file with status 1.
template <class Shape>
class TrainerRuns {
public:
    TrainerRuns(int argc, const char* const* argv, const Platform& platform)
        : programe_(argc > 0 && argv[0] != nullptr ? argv[0] : ""), platform_(platform) {
        Guard([&] { Open(argc, argv); });
    }

    // The next run, its files read and its log begun; null when there is none or a step failed.
    // It gets an engine of its own unless elsewhere(record, session) says that it trains by other means.
    template <class Elsewhere = bool (*)(const RunRecord&, const Session&)>
    std::unique_ptr<PreparedRun<Shape>> Next(Elsewhere elsewhere = [](const RunRecord&, const Session&) { return false; }) {
        std::unique_ptr<PreparedRun<Shape>> run;
        if (done_) return run;
        if (R_ >= header_.nRuns) {
            done_ = true;
            return run;
        }
        Guard([&] {
            ReadRunOfFile(*in_, R_++, record_, runFile_);
            run = std::make_unique<PreparedRun<Shape>>(record_, *session_, platform_, !elsewhere(record_, *session_));
        });
        return run;
    }
    // A run trained: its outputs. Ends the run file where the run says so or a step failed.
    void Finish(PreparedRun<Shape>& run) {
        Guard([&] {
            if (!run.Finish()) done_ = true, status_ = 1;
        });
    }
    // Whether the run file is through: no run is left, or one failed.
    bool Done() const { return done_; }
    // The trainer's exit status once Done().
    int Status() const { return status_; }
    const Session* CurrentSession() const { return session_ ? &*session_ : nullptr; }

private:
    void Open(int argc, const char* const* argv) {
        const Options options = ScanOptions(argc, argv);
        if (!options.runFile) {
            std::fprintf(platform_.console, messages::kUsage, programe_);
            done_ = true, status_ = 1;
            return;
        }
        if (options.nReportErrors == 0) throw Fatal(messages::kReportPeriodZero);
        const Environment environment = ReadEnvironment(*platform_.environment);
        runFile_ = *options.runFile;
        fpRun_ = OpenForReading(runFile_);
        if (!fpRun_) throw Fatal(messages::kCantOpenRunFile, runFile_);
        in_.emplace(fpRun_.get());
        header_ = ReadRunFileHeader(*in_, options.ErrorLevel, runFile_);
        session_.emplace(Session{programe_, options.nReportErrors, header_.ErrorLevel, environment.engine,
                                 environment.threads, IdentityOf(fpRun_.get()), environment.seed});
    }

    template <class Step>
    void Guard(Step step) {
        try {
            step();
            return;
        } catch (const Fatal& failure) {
            // Formatted straight onto the console: the message must not need memory that may be gone.
            std::fprintf(platform_.console, failure.format(), programe_, failure.subject().c_str());
        } catch (const StorageError&) {
            std::fputs(messages::kNoMemory, platform_.console);
        } catch (const std::bad_alloc&) {
            // Whatever else runs out of memory (a buffer, a name) ends the program as the arrays do.
            std::fputs(messages::kNoMemory, platform_.console);
        }
        done_ = true, status_ = 1;
    }

    const char* programe_;
    const Platform& platform_;
    std::string runFile_;
    File fpRun_;
    std::optional<Scanner> in_;
    RunFileHeader header_{};
    std::optional<Session> session_;
    RunRecord record_;
    int R_ = 0;
    bool done_ = false;
    int status_ = 0;
};

// The trainer's entry: options, the run file's header, then its runs one after the other.
// Returns the exit status.
template <class Shape>
int RunTrainer(int argc, const char* const* argv, const Platform& platform) {
    TrainerRuns<Shape> runs(argc, argv, platform);
    while (std::unique_ptr<PreparedRun<Shape>> run = runs.Next()) {
        Train(run->net, *run->engine, run->Params(), &run->Hooks());
        runs.Finish(*run);
    }
    return runs.Status();
}

}  // namespace bp
