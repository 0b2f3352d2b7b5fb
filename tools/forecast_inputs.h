#pragma once

// What bpforecast reads before it steps: run RUN of a run file, read as the trainers read it, its
// learnt weights (the run's output weights file) and its pattern file, and the map beside that.
// Tests and the fuzzer call it directly.
#include <memory>
#include <optional>
#include <string>

#include "formats/pattern_map.h"
#include "formats/run_file.h"
#include "storage/network.h"

namespace bp::forecast {

struct Inputs {
    RunRecord record;
    std::unique_ptr<Network> net;  // sized by the record, W1 and W2 learnt, the targets read
    float A = 0;                   // the amplitude, never 0
    std::optional<PatternMap> map;  // none with raw, or when the pattern file has no map
};

// Throws cli::Failure: a run file that cannot be opened or has no run RUN (from 1), sizes beyond
// the trainers' limits, a weights file that does not hold exactly the run's count of weights, a
// pattern file whose amplitude is 0, a map that cannot be read.
Inputs ReadInputs(const std::string& runFile, long run, bool raw);

}  // namespace bp::forecast
