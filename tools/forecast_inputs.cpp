/*
 * Gathers from files what a forecast needs before it starts: the run's record, a network holding
 * the learnt weights and the targets, the amplitude and the optional map. The record comes first,
 * since it gives the network's sizes and the names of the weights and pattern files, and the
 * network must exist before either file is scanned into it. Refusals are thrown as Failure, so no
 * half-filled Inputs is returned. The activation is settled in a separate pass over runs already
 * read, because their maps must agree.
 */
#include "tools/forecast_inputs.h"

#include <cerrno>
#include <cstring>

#include "formats/pattern_file.h"
#include "formats/text_file.h"
#include "formats/weights_file.h"
#include "tools/cli.h"
#include "tools/run_check.h"

namespace bp::forecast {

namespace {

using cli::Failure;

// Reads errno as the last open or read left it, so callers set it to 0 before the attempt; a
// failure that leaves it 0 is reported as a folder.
std::string Reason() { return errno != 0 ? std::strerror(errno) : "it is a folder"; }

std::string ReadText(const std::string& name, const std::string& what) {
    errno = 0;
    File file = OpenForReading(name);
    if (!file) throw Failure("can't open " + name + ", " + what + ": " + Reason());
    std::string text;
    char buffer[65536];
    // fread returns 0 both at the end of the file and on an error, so ferror below tells a whole
    // text from a cut one.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) text.append(buffer, got);
    if (std::ferror(file.get())) throw Failure("can't read " + name + ", " + what + ": " + Reason());
    return text;
}

}  // namespace

// Only the upper bound of runNumber is tested here, so callers must pass 1 or more: run 1 is
// list.Run(0).
Inputs ReadInputs(const RunList& list, const std::string& runFile, long runNumber, bool raw) {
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
        // Read before the check below, so a file that can't be opened is reported with the
        // system's reason.
        const std::string text = ReadText(r.szWeightsOut, "the learnt weights of " + run);
        // Weights for other sizes would be read in file order, and too few leave the rest 0: either
        // way a forecast of some other network. Refused as bpcheck finds them.
        if (const auto problem = check::CheckWeightsFile(r.szWeightsOut, "szWeightsOut", r, run)) {
            if (problem->inFile)
                throw Failure(r.szWeightsOut + ":" + std::to_string(problem->inFile->line) + ":" +
                              std::to_string(problem->inFile->column) + ": " + problem->text);
            throw Failure(problem->text);
        }
        // The scanner gets only a view, so text must stay alive until ScanWeights returns.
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
    std::string problem;
    const auto map = ReadPatternMap(r.szPattern, problem);
    if (!problem.empty()) throw Failure(problem);
    // With raw the map is still read and checked, and only kept out of the result.
    if (!raw) inputs.map = map;
    if (map && map->transform != Transform::None && r.nOutputNodes != 1)
        throw Failure(MapFileName(r.szPattern) + " records a transform, which serves a run of one output; " + run + " has " +
                      std::to_string(r.nOutputNodes));
    return inputs;
}

Inputs ReadInputs(const std::string& runFile, long runNumber, bool raw) {
    errno = 0;
    const RunList list = ReadRunList(runFile, std::nullopt);
    if (!list.opened) throw Failure("can't open " + runFile + ": " + Reason());
    return ReadInputs(list, runFile, runNumber, raw);
}

// The flag or the first recorded activation sets the shape, and later maps must match it: without
// a flag, maps recording 'a', nothing and 'b' fail at the third. The maps are read again because
// run->map is empty for runs read with raw.
char ActivationOf(char flag, const std::vector<const Inputs*>& runs) {
    char shape = flag;
    for (const Inputs* run : runs) {
        std::string problem;
        const auto map = ReadPatternMap(run->record.szPattern, problem);
        if (!map || map->activation == 0) continue;
        if (shape != 0 && shape != map->activation)
            throw Failure(MapFileName(run->record.szPattern) + " records the activation of bptrain_" + map->activation +
                          (flag != 0 ? ", not -" + std::string(1, flag) : ", unlike the other members"));
        shape = map->activation;
    }
    if (shape == 0) throw Failure("give -a or -b: the activation the run was trained with (no map records it)");
    return shape;
}

}  // namespace bp::forecast
