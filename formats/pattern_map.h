#pragma once

#include <optional>
#include <string>

namespace bp {

// How a pattern file's values go back to the units of the signal they came from: original =
// scale * value + offset. It stands beside the pattern file, in NAME.map, as one line that
// begins with the two numbers and then says the same in words.
struct PatternMap {
    double scale = 1;
    double offset = 0;

    double Original(double value) const { return scale * value + offset; }
};

std::string MapFileName(const std::string& patternFile);
std::string PatternMapLine(const PatternMap& map);

// Writes the map beside patternFile; false when it cannot be created or written. Replaced whole or
// not at all.
bool WritePatternMap(const std::string& patternFile, const PatternMap& map);

// The map beside patternFile: none when there is no such file; when there is one but it does
// not begin with two decimal numbers, none and the reason in `problem`.
std::optional<PatternMap> ReadPatternMap(const std::string& patternFile, std::string& problem);

}  // namespace bp
