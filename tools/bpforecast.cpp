// bpforecast: runs a trained network past the end of its data. One run of a run file, read as
// the trainers read it, gives the learnt weights (its output weights file) and the signal (its
// pattern file); the network then continues the signal on its own, each step's first output
// entering the window as in training, with the trainers' own forward pass. With --ensemble, every
// run of the file is a member of an ensemble made by bpfit, and the forecast is their median,
// with bounds from the ensemble's validation errors.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/activation.h"
#include "core/forecast.h"
#include "fit/ensemble.h"
#include "formats/escaped_text.h"
#include "formats/output_stream.h"
#include "formats/pattern_map.h"
#include "formats/run_list.h"
#include "formats/text_file.h"
#include "storage/network.h"
#include "tools/cli.h"
#include "tools/forecast_inputs.h"
#include "tools/run_check.h"

namespace {

constexpr long kMaxSteps = 100000000;  // pattern numbers keep to nine digits

void PrintUsage(std::FILE* out, const char* programe) {
    const std::string synopsis = "[-a|-b] [-r RUN] [-n STEPS] [-p] [--raw] RUNFILE\n       " + std::string(programe) +
                                 " [-a|-b] [-n STEPS] --ensemble RUNFILE [--interval LEVEL]";
    bp::cli::PrintUsage(out, programe, synopsis.c_str(),
                        {
                            "continues the signal of a trained run past its data, one line per step",
                            "-a, -b   => the activation of bptrain_a (offset) or bptrain_b (symmetric); may be left out",
                            "            where the pattern file's map records it",
                            "-r RUN   => run RUN of the run file, from 1 (default 1)",
                            "-n STEPS => this many steps (default: nPatterns - 1; with --ensemble, its validation horizon)",
                            "-p       => write the steps as a pattern file: outputs, then the pattern number",
                            "--raw    => the network's own values, even where PATTERNFILE.map gives original units",
                            "--ensemble RUNFILE => every run of RUNFILE (from bpfit) a member; their median per step",
                            "--interval LEVEL   => with --ensemble: also the bounds that held LEVEL percent (e.g. 80)",
                        });
}

// steps is optional because its default depends on the mode and 0 is a valid request. run counts
// from 1, as on the command line.
struct Arguments {
    char shape = 0;
    long run = 1;
    std::optional<long> steps;
    bool patternFormat = false;
    bool raw = false;
    bool ensemble = false;
    std::optional<double> interval;
    std::string runFile;
};

std::optional<std::string> ParseArguments(int argc, char** argv, Arguments& args) {
    // run defaults to 1, so an explicit -r 1 could not be told from no -r without this flag, and
    // the check against --ensemble needs to know.
    bool runGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-a" || word == "-b") {
            if (auto refusal = bp::cli::TakeShape(word, args.shape)) return refusal;
        } else if (word == "-p") {
            args.patternFormat = true;
        } else if (word == "--raw") {
            args.raw = true;
        } else if (word == "--ensemble") {
            if (i + 1 >= argc) return "option --ensemble needs a run file";
            // --ensemble names the run file itself and fills the same field as a plain word, so a
            // second file is refused in either order: here for a.run --ensemble b.run, and at the
            // plain word for --ensemble a.run b.run.
            if (!args.runFile.empty()) return "too many arguments";
            args.ensemble = true;
            args.runFile = argv[++i];
        } else if (word == "--interval") {
            if (i + 1 >= argc) return "option --interval needs a value";
            const auto level = bp::ParseDecimal(argv[++i]);
            // The comparisons are negated so that a NaN, for which both are false, would be
            // refused too. 0 and 100 themselves are outside the range.
            if (!level || !(*level > 0) || !(*level < 100))
                return "LEVEL must be a percentage between 0 and 100, not " + std::string(argv[i]);
            args.interval = *level;
        } else if (word.rfind("-r", 0) == 0 || word.rfind("-n", 0) == 0) {
            const auto value = bp::cli::OptionValue(argc, argv, i);
            if (!value) return "option " + word.substr(0, 2) + " needs a value";
            if (word[1] == 'r') {
                const auto run = bp::cli::ParseInteger(*value, 1, 32767);
                if (!run) return "RUN must be an integer from 1 to 32767, not " + std::string(*value);
                args.run = *run;
                runGiven = true;
            } else {
                // The result goes straight into the optional: a value that can't be read leaves it
                // empty, which the next line reports. 0 passes and gives a forecast without lines.
                args.steps = bp::cli::ParseInteger(*value, 0, kMaxSteps);
                if (!args.steps)
                    return "STEPS must be an integer from 0 to " + std::to_string(kMaxSteps) + ", not " +
                           std::string(*value);
            }
        } else if (!word.empty() && word[0] == '-') {
            return "unknown option " + word;
        } else if (!args.runFile.empty()) {
            return "too many arguments";
        } else {
            args.runFile = word;
        }
    }
    if (args.runFile.empty()) return "no run file named";
    // Combinations are judged after the loop, since the options may stand in any order.
    if (args.ensemble && (runGiven || args.patternFormat || args.raw))
        return "--ensemble forecasts every run of its run file in original units: -r, -p and --raw do not go with it";
    if (args.interval && !args.ensemble) return "--interval goes with --ensemble: the bounds come from the ensemble's validation";
    return std::nullopt;
}

using bp::cli::Failure;

// Reads errno, so a caller must set it to 0 before opening; otherwise the leftover of an earlier
// call would be given as the reason.
std::string Reason() { return errno != 0 ? std::strerror(errno) : "it is a folder"; }

using LoadedRun = bp::forecast::Inputs;

// The warning when the run's own results show a training that went wrong.
void WarnIfSaturated(const char* programe, const LoadedRun& run, char shape) {
    // The warning goes to stderr, apart from the forecast's lines, and the forecast continues.
    if (const auto text = bp::check::SaturatedResults(run.record.szResults, run.A, shape))
        std::fprintf(stderr, "%s: warning: %s\n", programe, bp::Escaped(*text).c_str());
}

// The label of forecast step k (from 0): the next date or year where the map has a time axis,
// else the pattern number.
std::string Label(const LoadedRun& run, long k) {
    // k counts from 0, but the time axis is asked for the step after the data, so k = 0 asks for
    // Next(1). An empty label falls back to the pattern number.
    if (run.map && run.map->time) {
        const std::string label = run.map->time->Next(k + 1);
        if (!label.empty()) return label;
    }
    char text[32];
    // A transform's first values have no pattern of their own: the numbers go on from the series'.
    const std::size_t lead = run.map ? run.map->HistoryNeeded() : 0;
    // Patterns are numbered 1 to nPatterns - 1, so nPatterns is the first number past them. With
    // nPatterns 101 and 12 values of history, step 0 is labelled 113. %.9g writes whole numbers of
    // up to nine digits in full and would turn to an exponent beyond that.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(run.record.nPatterns + static_cast<long>(lead) + k));
    return text;
}

// Works in two passes: all steps are computed and brought back to original units, then printed.
// Undoing a transform takes the whole first column at once, so no line can be written while the
// network is still stepping.
template <class Shape>
void ForecastOne(const LoadedRun& loaded, const Arguments& args) {
    const bp::RunRecord& r = loaded.record;
    const auto& map = loaded.map;
    // Without a map the network's own value passes through, merely widened to double.
    const auto value = [&](float v) { return map ? map->Original(v) : static_cast<double>(v); };
    bp::Forecaster<Shape> forecaster(*loaded.net, loaded.A);
    // nPatterns - 1 is the number of patterns, so by default the forecast is as long as the data:
    // 100 steps for nPatterns 101.
    const long steps = args.steps.value_or(r.nPatterns - 1);
    std::vector<std::vector<double>> outputs;
    for (long k = 0; k < steps; ++k) {
        std::vector<double> line;
        for (const float v : forecaster.Step()) line.push_back(value(v));
        outputs.push_back(std::move(line));
    }
    // Scaling is undone first, by value above, and the transform second, from the history kept in
    // the map. Only the first output is restored; further outputs keep their scaled-back values.
    // Restore has to return one value per step, as the loop reads that many.
    if (map && map->transform != bp::Transform::None) {
        std::vector<double> first;
        for (const auto& line : outputs) first.push_back(line[0]);
        const std::vector<double> restored = map->Restore(map->history, first);
        for (std::size_t k = 0; k < outputs.size(); ++k) outputs[k][0] = restored[k];
    }
    // A failed write (a full disk) ends the steps: main reports it.
    for (long k = 0; k < steps && std::ferror(stdout) == 0; ++k) {
        const std::vector<double>& out = outputs[static_cast<std::size_t>(k)];
        const std::string label = Label(loaded, k);
        // With -p the number continues the pattern file's own count, so the history's length is
        // not added as it is in Label.
        const double pattern = static_cast<double>(r.nPatterns + k);
        if (!args.patternFormat) std::fputs(label.c_str(), stdout);
        // The label comes first in plain output, so each value brings its leading space. With -p
        // the first value opens the line and goes without: 101 0.5 0.25 becomes 0.5 0.25 101.
        for (std::size_t J = 0; J < out.size(); ++J) std::printf(args.patternFormat && J == 0 ? "%.9g" : " %.9g", out[J]);
        if (args.patternFormat) std::printf(" %.9g", pattern);
        std::putchar('\n');
    }
}

// The ensemble's validation errors by horizon, beside its run file.
bp::fit::HorizonErrors ReadHorizonErrors(const std::string& runFile) {
    const std::string name = runFile + ".val";
    // Cleared for Reason, which reads it if the file doesn't open.
    errno = 0;
    bp::File file = bp::OpenForReading(name);
    if (!file) throw Failure("can't open " + name + ", the ensemble's validation errors: " + Reason());
    std::string text;
    // Reading stops at 64 MiB, so an endless file can't use up the memory; anything longer is
    // parsed cut off at that size. c is an int so that EOF stays distinct from a byte of 255.
    for (int c = 0; (c = std::fgetc(file.get())) != EOF && text.size() < (std::size_t{64} << 20);) text.push_back(static_cast<char>(c));
    std::string problem;
    const auto errors = bp::fit::ParseHorizonErrors(text, problem);
    if (!errors) throw Failure(name + ": " + problem);
    return *errors;
}

// Rebuilds every run as a Member of the fitting library, lets each forecast by itself, and
// combines the results step by step. Everything is checked and computed before the first line is
// printed, so a bad member leaves no partial forecast.
void ForecastEnsemble(const char* programe, const bp::RunList& list, const Arguments& args) {
    // Sized once, before all takes pointers to its elements; growing it later would leave those
    // pointers dangling.
    std::vector<LoadedRun> runs(static_cast<std::size_t>(list.RunCount()));
    std::vector<const LoadedRun*> all;
    for (std::size_t m = 0; m < runs.size(); ++m) {
        // Runs are numbered from 1 in the run file. The false is the raw setting, which
        // ParseArguments refuses together with --ensemble.
        runs[m] = bp::forecast::ReadInputs(list, args.runFile, static_cast<long>(m + 1), false);
        const bp::RunRecord& r = runs[m].record;
        // The code below takes just output 0 of the targets and of the output weights, so a run
        // with more would be silently misread.
        if (r.nOutputNodes != 1) throw Failure("run " + std::to_string(m + 1) + " has " + std::to_string(r.nOutputNodes) +
                                               " outputs: the members of an ensemble forecast one");
        all.push_back(&runs[m]);
    }
    if (runs.empty()) throw Failure(args.runFile + " lists no run");
    const char shape = bp::forecast::ActivationOf(args.shape, all);
    for (const LoadedRun& run : runs) WarnIfSaturated(programe, run, shape);
    // The validation errors are needed for the bounds, and for the default number of steps.
    std::optional<bp::fit::HorizonErrors> errors;
    // With -n and no --interval the validation file is not opened, so such a forecast works
    // without it.
    if (args.interval || !args.steps) errors = ReadHorizonErrors(args.runFile);
    // errors is filled whenever steps is missing, so it can be read here. The default is one step
    // for each horizon it holds.
    const long steps = args.steps ? *args.steps : static_cast<long>(errors->errors.size());
    std::vector<std::vector<double>> forecasts;
    for (const LoadedRun& run : runs) {
        const bp::RunRecord& r = run.record;
        bp::fit::Member member;
        member.settings.window = r.nInputNodes;
        member.settings.hidden = r.nHiddenNodes;
        member.A = run.A;
        // Pattern numbers start at 1, so nPatterns 101 gives a series of 100 values.
        for (int P = 1; P < r.nPatterns; ++P) member.series.push_back(run.net->target[P][0]);
        // A forecast needs one full window to start from: a window of 12 with nPatterns 12 leaves
        // 11 values and is refused. The run's number comes from its place in the vector, which
        // works because run is a reference into it.
        if (member.series.size() < static_cast<std::size_t>(r.nInputNodes))
            throw Failure("run " + std::to_string(&run - runs.data() + 1) + " has fewer patterns than its window");
        if (run.map) member.map = *run.map;
        for (int H = 0; H < r.nHiddenNodes; ++H) {
            // The weights are flattened hidden node by hidden node, each with one more than there
            // are inputs, followed by the output's, one more than there are hidden nodes. A window
            // of 3 with 2 hidden nodes gives 2*4 + 3 = 11. ForecastMember gets them in this order
            // without any markers, so the order must not change.
            for (int I = 0; I <= r.nInputNodes; ++I) member.weights.push_back(run.net->W1[H][I]);
        }
        for (int H = 0; H <= r.nHiddenNodes; ++H) member.weights.push_back(run.net->W2[0][H]);
        forecasts.push_back(bp::fit::ForecastMember(shape, member, static_cast<int>(steps)));
    }
    // An empty set of errors is passed only when no interval was asked for, since asking for one
    // makes the file be read above.
    const bp::fit::Band band = bp::fit::Combine(forecasts, errors.value_or(bp::fit::HorizonErrors{}), args.interval);
    for (std::size_t k = 0; k < band.median.size() && std::ferror(stdout) == 0; ++k) {
        // All members share one line per step, labelled from the first run alone.
        std::fputs(Label(runs.front(), static_cast<long>(k)).c_str(), stdout);
        std::printf(" %.9g", band.median[k]);
        // The bounds are read only when a level was given.
        if (args.interval) std::printf(" %.9g %.9g", band.low[k], band.high[k]);
        std::putchar('\n');
    }
}

void Forecast(const char* programe, const Arguments& args) {
    // Cleared so that Reason reports this opening and not an earlier failure.
    errno = 0;
    const bp::RunList list = bp::ReadRunList(args.runFile, std::nullopt);
    if (!list.opened) throw Failure("can't open " + args.runFile + ": " + Reason());
    if (args.ensemble) return ForecastEnsemble(programe, list, args);
    const LoadedRun loaded = bp::forecast::ReadInputs(list, args.runFile, args.run, args.raw);
    // The activation is settled before any step is computed, from the option and what the run's
    // map records. Anything other than a then runs as the symmetric shape.
    const char shape = bp::forecast::ActivationOf(args.shape, {&loaded});
    WarnIfSaturated(programe, loaded, shape);
    if (shape == 'a') {
        ForecastOne<bp::OffsetShape>(loaded, args);
    } else {
        ForecastOne<bp::SymmetricShape>(loaded, args);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* programe = argc > 0 && argv[0] != nullptr ? argv[0] : "bpforecast";
    // Beyond a file-size limit (ulimit -f) a write fails with EFBIG and is reported like a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    // A closed standard stream must not become the first file opened, where messages would land.
    bp::KeepStandardStreamsOpen();
    Arguments args;
    if (const auto status = bp::cli::ReadCommandLine(argc, argv, programe, args, PrintUsage, ParseArguments))
        return *status;
    try {
        Forecast(programe, args);
    } catch (const Failure& failure) {
        // Failure hands out its message through text() rather than what(), so it has a handler of
        // its own before the general one.
        std::fprintf(stderr, "%s: %s\n", programe, bp::Escaped(failure.text()).c_str());
        return 1;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s: %s\n", programe, bp::Escaped(failure.what()).c_str());
        return 1;
    }
    // The printing loops stop quietly at a write error and leave the report to this test. The
    // flush brings out errors still waiting in the buffer, and ferror remembers earlier ones.
    // Lines already written remain, so the status is what tells a caller that the forecast is
    // incomplete.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "%s: can't write the forecast: %s\n", programe, std::strerror(errno));
        return 1;
    }
    return 0;
}
