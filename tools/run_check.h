#pragma once

// What would silently go wrong in the runs of a run file: the file read exactly as the trainers
// read it, and every input file the runs would read, each finding pointing at the word it is
// about. Nothing is written.
#include <optional>
#include <string>
#include <vector>

#include "formats/run_file.h"
#include "formats/scanner.h"

namespace bp::check {

struct Finding {
    std::string file;
    std::optional<Scanner::Position> at;  // none: the file as a whole
    bool error = true;                    // else a warning
    std::string text;
};

struct CheckOptions {
    char shape = 0;                    // 'a' or 'b': also check the targets against that activation's range
    std::optional<float> ErrorLevel;   // the trainers' -d, when it will be given
    std::string ErrorLevelText;        // as written there
};

std::vector<Finding> CheckRunFile(const std::string& runFile, const CheckOptions& options);

// A weights file for a run's sizes, read as the trainers' reader reads it. Inputs: its name, the
// record field that names it ("szWeights", "szWeightsOut"), the run's record and its name for the
// text ("run 2"). Output: none when it holds exactly the numbers the sizes need; else why not, and
// where in the weights file when a word that is not a number stops the reading.
struct WeightsProblem {
    std::string text;
    std::optional<Scanner::Position> inFile;
};
std::optional<WeightsProblem> CheckWeightsFile(const std::string& name, const std::string& field, const RunRecord& r,
                                               const std::string& runName);

// A trained run's results file read for outputs pinned at the activation's limit or all equal.
// Inputs: the results file, the run's amplitude A, the activation ('a', 'b', or 0 when unknown:
// then either lower limit counts). Output: the warning's text, or none when the outputs look
// sound or the file is missing or not a results file.
std::optional<std::string> SaturatedResults(const std::string& resultsFile, float A, char shape);

// "FILE:LINE:COLUMN: error: text", as compilers write it, so that editors can jump to the place.
std::string FormatFinding(const Finding& finding);

}  // namespace bp::check
