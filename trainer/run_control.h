#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "storage/network.h"
#include "core/engine.h"
#include "formats/error_log.h"
#include "formats/fatal.h"
#include "trainer/key_source.h"
#include "trainer/options.h"
#include "formats/pattern_file.h"
#include "formats/results_file.h"
#include "formats/run_file.h"
#include "formats/text_file.h"
#include "trainer/training_loop.h"
#include "formats/weights_file.h"
#include "core/window.h"

namespace bp {

// What a trainer takes from its surroundings, so that a test can stand in for each.
struct Platform {
    std::FILE* console;                 // every message and progress line goes here
    KeySource& keys;
    std::uint32_t (*seed)();            // the window's random seed, once per run
};

// What lives across the runs of one run file.
struct Session {
    const char* programe;
    std::int16_t nReportErrors;
    std::optional<float> ErrorLevel;
    std::uint8_t MonitorError = 0;
};

// One run, in its fixed order of steps. Returns false when one of its outputs could not be
// written (already reported): the run finishes its other outputs, and no further run is made.
template <class Shape>
bool CarryOutRun(const RunRecord& r, Session& s, const Platform& platform) {
    Network net({r.nPatterns, r.nInputNodes, r.nHiddenNodes, r.nOutputNodes});
    const std::unique_ptr<Engine> engine = MakeEngine<Shape>(net);
    ReadWeights(r.szWeights, net, s.programe);
    const float Amplitud = ReadPatterns(r.szPattern, net, s.programe);

    ErrorLog log(r.szError, {r.nIterations, r.Eta, r.Alpha, r.nHiddenNodes, r.nPatterns, r.nInputNodes},
                 platform.console, s.programe);
    Rng rng(platform.seed());
    SeedWindow<Shape>(net, Amplitud, rng);
    Train(net, *engine, {r.nIterations, r.Eta, r.Alpha, Amplitud, s.nReportErrors, s.ErrorLevel}, platform.keys,
          s.MonitorError, log);

    bool written = log.Close();
    if (!written) std::fprintf(platform.console, " %s:  Can't write file %s \n", s.programe, r.szError.c_str());
    WriteWeights(r.szWeightsOut, net, s.programe);
    written = WriteResults(r.szResults, net, platform.console, s.programe) && written;
    return written;
}

// The trainer's entry: options, the run file's header, then its runs one after the other.
// Returns the exit status.
template <class Shape>
int RunTrainer(int argc, const char* const* argv, const Platform& platform) {
    const char* programe = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    try {
        const Options options = ScanOptions(argc, argv, programe);
        if (!options.runFile) {
            PrintUsage(platform.console, programe);
            return 1;
        }
        if (options.nReportErrors == 0) throw Fatal(Format("%s: Report period must not be 0 \n", programe));
        const std::string& runFile = *options.runFile;
        File fpRun = OpenForReading(runFile);
        if (!fpRun) throw Fatal(Format("%s: Can't open file %s \n", programe, runFile.c_str()));

        Scanner in(fpRun.get());
        const RunFileHeader header = ReadRunFileHeader(in, options.ErrorLevel, programe, runFile);
        Session session{programe, options.nReportErrors, header.ErrorLevel};

        RunRecord record;
        for (int R = 0; R < header.nRuns; ++R) {
            ReadRunOfFile(in, R, record, programe, runFile);
            if (!CarryOutRun<Shape>(record, session, platform)) return 1;
        }
        return 0;
    } catch (const Fatal& failure) {
        std::fputs(failure.what(), platform.console);
        return 1;
    } catch (const StorageError& failure) {
        std::fputs(failure.what(), platform.console);
        return 1;
    }
}

}  // namespace bp
