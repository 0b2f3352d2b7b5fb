#include "tools/forecast_inputs.h"

#include <cerrno>
#include <cstring>

#include "formats/pattern_file.h"
#include "formats/run_list.h"
#include "formats/text_file.h"
#include "formats/weights_file.h"
#include "tools/cli.h"

namespace bp::forecast {

namespace {

using cli::Failure;

std::string Reason() { return errno != 0 ? std::strerror(errno) : "it is a folder"; }

std::string ReadText(const std::string& name, const std::string& what) {
    errno = 0;
    File file = OpenForReading(name);
    if (!file) throw Failure("can't open " + name + ", " + what + ": " + Reason());
    std::string text;
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) text.append(buffer, got);
    if (std::ferror(file.get())) throw Failure("can't read " + name + ", " + what + ": " + Reason());
    return text;
}

}  // namespace

Inputs ReadInputs(const std::string& runFile, long runNumber, bool raw) {
    errno = 0;
    const RunList list = ReadRunList(runFile, std::nullopt);
    if (!list.opened) throw Failure("can't open " + runFile + ": " + Reason());
    if (runNumber > list.RunCount()) {
        if (list.failure)
            throw Failure(runFile + ":" + std::to_string(list.failureAt.line) + ":" +
                          std::to_string(list.failureAt.column) + ": the trainers stop reading here, before run " +
                          std::to_string(runNumber));
        throw Failure(runFile + " has no run " + std::to_string(runNumber) + ": it lists " +
                      std::to_string(list.RunCount()));
    }
    Inputs inputs;
    inputs.record = list.Run(static_cast<int>(runNumber - 1)).record;
    const RunRecord& r = inputs.record;
    const std::string run = "run " + std::to_string(runNumber);
    try {
        inputs.net = std::make_unique<Network>(Dimensions{r.nPatterns, r.nInputNodes, r.nHiddenNodes, r.nOutputNodes});
    } catch (const StorageError&) {
        throw Failure("the sizes of " + run + " are beyond the trainers' limits");
    }
    Network& net = *inputs.net;
    {
        // Weights for other sizes would be read in file order, and too few leave the rest 0: either
        // way a forecast of some other network, so the count must be the run's.
        const std::string text = ReadText(r.szWeightsOut, "the learnt weights of " + run);
        const long needed = long{r.nHiddenNodes} * (r.nInputNodes + 1) + long{r.nOutputNodes} * (r.nHiddenNodes + 1);
        Scanner count{std::string_view(text)};
        long held = 0;
        for (float value = 0; held <= needed && count.ReadFloat(value);) ++held;
        if (held != needed)
            throw Failure(r.szWeightsOut + " holds " + (held > needed ? "more than " + std::to_string(needed) : std::to_string(held)) +
                          (held == 1 ? " number" : " numbers") + " where " + run + " needs nHiddenNodes " +
                          std::to_string(r.nHiddenNodes) + " * (nInputNodes " + std::to_string(r.nInputNodes) +
                          " + 1) + nOutputNodes " + std::to_string(r.nOutputNodes) + " * (nHiddenNodes " +
                          std::to_string(r.nHiddenNodes) + " + 1) = " + std::to_string(needed) +
                          ": they are not its learnt weights");
        Scanner in{std::string_view(text)};
        ScanWeights(in, net);
    }
    {
        errno = 0;
        File patterns = OpenForReading(r.szPattern);
        if (!patterns) throw Failure("can't open " + r.szPattern + ", the pattern file of " + run + ": " + Reason());
        Scanner in(patterns.get());
        inputs.A = ScanPatterns(in, net);
    }
    if (inputs.A == 0) throw Failure("the amplitude is 0 in " + r.szPattern + ": the run cannot have been trained");
    if (!raw) {
        std::string problem;
        inputs.map = ReadPatternMap(r.szPattern, problem);
        if (!problem.empty()) throw Failure(problem);
    }
    return inputs;
}

}  // namespace bp::forecast
