#pragma once

// What bpforecast reads before it steps: run RUN of a run file, read as the trainers read it, its
// learnt weights (the run's output weights file) and its pattern file, and the map beside that.
// Tests and the fuzzer call it directly.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/pattern_map.h"
#include "formats/run_file.h"
#include "formats/run_list.h"
#include "storage/network.h"

namespace bp::forecast {

struct Inputs {
    RunRecord record;
    std::unique_ptr<Network> net;  // sized by the record, W1 and W2 learnt, the targets read
    float A = 0;                   // the amplitude, never 0
    std::optional<PatternMap> map;  // none with raw, or when the pattern file has no map
};

// Run `run` (from 1) of `list`, the run file `runFile` as the trainers read it. Throws
// cli::Failure: no run RUN, sizes beyond the trainers' limits, a weights file that cannot be read
// or does not hold exactly the run's count of weights (bpcheck's reader and texts), a pattern
// file whose amplitude is 0, a map that cannot be read, a map with a transform for a run of more
// than one output (checked with raw too).
Inputs ReadInputs(const RunList& list, const std::string& runFile, long run, bool raw);
// The same from the run file itself; also throws when it cannot be opened.
Inputs ReadInputs(const std::string& runFile, long run, bool raw);

// The activation ('a' or 'b') the runs were trained with: `flag` (0 when not given), else what
// their maps record. Throws cli::Failure when a map records another one than the flag or than
// another run's map, and when neither gives one.
char ActivationOf(char flag, const std::vector<const Inputs*>& runs);

}  // namespace bp::forecast
