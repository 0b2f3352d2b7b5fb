// bpforecast: runs a trained network past the end of its data. One run of a run file, read as
// the trainers read it, gives the learnt weights (its output weights file) and the signal (its
// pattern file); the network then continues the signal on its own, each step's first output
// entering the window as in training, with the trainers' own forward pass.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/activation.h"
#include "core/forecast.h"
#include "formats/escaped_text.h"
#include "formats/pattern_map.h"
#include "storage/network.h"
#include "formats/output_stream.h"
#include "tools/cli.h"
#include "tools/forecast_inputs.h"

namespace {

constexpr long kMaxSteps = 100000000;  // pattern numbers keep to nine digits

void PrintUsage(std::FILE* out, const char* programe) {
    bp::cli::PrintUsage(out, programe, "-a|-b [-r RUN] [-n STEPS] [-p] [--raw] RUNFILE",
                        {
                            "continues the signal of a trained run past its data, one line per step",
                            "-a, -b   => the activation of bptrain_a (offset) or bptrain_b (symmetric)",
                            "-r RUN   => run RUN of the run file, from 1 (default 1)",
                            "-n STEPS => this many steps (default: nPatterns - 1)",
                            "-p       => write the steps as a pattern file: outputs, then the pattern number",
                            "--raw    => the network's own values, even where PATTERNFILE.map gives original units",
                        });
}

struct Arguments {
    char shape = 0;
    long run = 1;
    std::optional<long> steps;
    bool patternFormat = false;
    bool raw = false;
    std::string runFile;
};

std::optional<std::string> ParseArguments(int argc, char** argv, Arguments& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-a" || word == "-b") {
            if (auto refusal = bp::cli::TakeShape(word, args.shape)) return refusal;
        } else if (word == "-p") {
            args.patternFormat = true;
        } else if (word == "--raw") {
            args.raw = true;
        } else if (word.rfind("-r", 0) == 0 || word.rfind("-n", 0) == 0) {
            const auto value = bp::cli::OptionValue(argc, argv, i);
            if (!value) return "option " + word.substr(0, 2) + " needs a value";
            if (word[1] == 'r') {
                const auto run = bp::cli::ParseInteger(*value, 1, 32767);
                if (!run) return "RUN must be an integer from 1 to 32767, not " + std::string(*value);
                args.run = *run;
            } else {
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
    if (args.shape == 0) return "give -a or -b: the activation the run was trained with";
    if (args.runFile.empty()) return "no run file named";
    return std::nullopt;
}

using bp::cli::Failure;

// The forecast on standard output, one line per step.
template <class Shape>
void Forecast(const Arguments& args) {
    const bp::forecast::Inputs inputs = bp::forecast::ReadInputs(args.runFile, args.run, args.raw);
    const bp::RunRecord& r = inputs.record;
    const std::optional<bp::PatternMap>& map = inputs.map;
    const float A = inputs.A;
    const bp::Network* const net = inputs.net.get();
    const auto value = [&](float v) { return map ? map->Original(v) : static_cast<double>(v); };

    bp::Forecaster<Shape> forecaster(*net, A);
    const long steps = args.steps.value_or(r.nPatterns - 1);
    // A failed write (a full disk) ends the steps: main reports it.
    for (long k = 0; k < steps && std::ferror(stdout) == 0; ++k) {
        const std::vector<float>& out = forecaster.Step();
        const double pattern = static_cast<double>(r.nPatterns + k);
        if (!args.patternFormat) std::printf("%.9g", pattern);
        for (std::size_t J = 0; J < out.size(); ++J)
            std::printf(args.patternFormat && J == 0 ? "%.9g" : " %.9g", value(out[J]));
        if (args.patternFormat) std::printf(" %.9g", pattern);
        std::putchar('\n');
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
        if (args.shape == 'a') {
            Forecast<bp::OffsetShape>(args);
        } else {
            Forecast<bp::SymmetricShape>(args);
        }
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s: %s\n", programe, bp::Escaped(failure.text()).c_str());
        return 1;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "%s: can't write the forecast: %s\n", programe, std::strerror(errno));
        return 1;
    }
    return 0;
}
