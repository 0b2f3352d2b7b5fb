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
inline float LoadRun(const RunRecord& r, Network& net) {
    ReadWeights(r.szWeights, net);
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

// One run, in its fixed order of steps. Returns false when one of its outputs could not be
// written (already reported): the run finishes its other outputs, and no further run is made.
template <class Shape>
bool CarryOutRun(const RunRecord& r, const Session& s, const Platform& platform) {
    Network net({r.nPatterns, r.nInputNodes, r.nHiddenNodes, r.nOutputNodes});
    const std::unique_ptr<Engine> engine = MakeEngine<Shape>(net, s.engine, s.threads);
    RefuseOutputOverRunFile(r, s.runFile);
    const float Amplitud = LoadRun(r, net);

    ErrorLog log(r.szError, LogHeaderOf(r));
    ShowBanner(platform.console, r.nIterations);
    const std::uint32_t seed = s.seed ? *s.seed : platform.seed();
    TrainingConsole console(platform.console, log, net.dims, platform.keys);
    TrainRun<Shape>(net, *engine, r, Amplitud, seed, s.nReportErrors, s.ErrorLevel, console);

    const bool logWritten = log.Close();
    if (!logWritten) Warn(platform.console, messages::kCantWrite, s.programe, r.szError);
    WriteWeights(r.szWeightsOut, net);
    const ResultsWritten results = WriteResults(r.szResults, net);
    bool resultsKept = results == ResultsWritten::kYes;
    if (results == ResultsWritten::kNotCreated) {
        // Results that found no file are shown on the console instead, and the runs go on; when the
        // console fails too they are lost, which is no success. Only this fallback's own writes count.
        std::clearerr(platform.console);
        Warn(platform.console, messages::kCantWrite, s.programe, r.szResults);
        PrintResults(platform.console, net);
        resultsKept = std::fflush(platform.console) == 0 && std::ferror(platform.console) == 0;
    } else if (results == ResultsWritten::kNotWritten) {
        Warn(platform.console, messages::kCantWrite, s.programe, r.szResults);
    }
    return logWritten && resultsKept;
}

// The trainer's entry: options, the run file's header, then its runs one after the other.
// Returns the exit status.
template <class Shape>
int RunTrainer(int argc, const char* const* argv, const Platform& platform) {
    const char* programe = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    try {
        const Options options = ScanOptions(argc, argv);
        if (!options.runFile) {
            std::fprintf(platform.console, messages::kUsage, programe);
            return 1;
        }
        if (options.nReportErrors == 0) throw Fatal(messages::kReportPeriodZero);
        const Environment environment = ReadEnvironment(*platform.environment);
        const std::string& runFile = *options.runFile;
        File fpRun = OpenForReading(runFile);
        if (!fpRun) throw Fatal(messages::kCantOpenRunFile, runFile);

        Scanner in(fpRun.get());
        const RunFileHeader header = ReadRunFileHeader(in, options.ErrorLevel, runFile);
        const Session session{programe, options.nReportErrors, header.ErrorLevel, environment.engine,
                              environment.threads, IdentityOf(fpRun.get()), environment.seed};

        RunRecord record;
        for (int R = 0; R < header.nRuns; ++R) {
            ReadRunOfFile(in, R, record, runFile);
            if (!CarryOutRun<Shape>(record, session, platform)) return 1;
        }
        return 0;
    } catch (const Fatal& failure) {
        // Formatted straight onto the console: the message must not need memory that may be gone.
        std::fprintf(platform.console, failure.format(), programe, failure.subject().c_str());
        return 1;
    } catch (const StorageError&) {
        std::fputs(messages::kNoMemory, platform.console);
        return 1;
    } catch (const std::bad_alloc&) {
        // Whatever else runs out of memory (a buffer, a name) ends the program as the arrays do.
        std::fputs(messages::kNoMemory, platform.console);
        return 1;
    }
}

}  // namespace bp
