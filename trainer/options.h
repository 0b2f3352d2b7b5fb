#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bp {

struct Options {
    std::int16_t nReportErrors = 100;
    std::optional<float> ErrorLevel;
    std::optional<std::string> runFile;  // none: the usage text
};

// Scans option words up to the first word that does not begin with "-", the run file name.
// "-e" takes a report period and "-d" a threshold from the rest of the word; others are ignored.
// A period outside the 16-bit range is fatal.
Options ScanOptions(int argc, const char* const* argv);

}  // namespace bp
