#pragma once

// What would silently go wrong in the runs of a run file: the file read exactly as the trainers
// read it, and every input file the runs would read, each finding pointing at the word it is
// about. Nothing is written.
#include <optional>
#include <string>
#include <vector>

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

// "FILE:LINE:COLUMN: error: text", as compilers write it, so that editors can jump to the place.
std::string FormatFinding(const Finding& finding);

}  // namespace bp::check
