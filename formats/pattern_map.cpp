#include "formats/pattern_map.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/stat.h>

#include "formats/decimal.h"
#include "formats/replaced_file.h"
#include "formats/scanner.h"
#include "formats/text_file.h"

namespace bp {

namespace {

// The shortest text that reads back as the same double.
std::string Shortest(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

}  // namespace

std::string MapFileName(const std::string& patternFile) { return patternFile + ".map"; }

std::string PatternMapLine(const PatternMap& map) {
    const std::string scale = Shortest(map.scale), offset = Shortest(map.offset);
    const std::string sum = map.offset < 0 ? " - " + Shortest(-map.offset) : " + " + offset;
    return scale + " " + offset + "  (original units = " + scale + " * value" + sum + ")\n";
}

bool WritePatternMap(const std::string& patternFile, const PatternMap& map) {
    ReplacedFile file(MapFileName(patternFile));
    if (file.stream() == nullptr) return false;
    std::fputs(PatternMapLine(map).c_str(), file.stream());
    return file.Commit();
}

std::optional<PatternMap> ReadPatternMap(const std::string& patternFile, std::string& problem) {
    problem.clear();
    const std::string name = MapFileName(patternFile);
    struct stat info {};
    if (stat(name.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
    File file = OpenForReading(name);
    if (!file) {
        problem = "can't open " + name + ": " + (errno != 0 ? std::strerror(errno) : "a folder");
        return std::nullopt;
    }
    Scanner in(file.get());
    std::string words[2];
    std::optional<double> numbers[2];
    for (int i = 0; i < 2; ++i) {
        if (in.ReadWord(words[i])) numbers[i] = ParseDecimal(words[i]);
    }
    if (!numbers[0] || !numbers[1]) {
        problem = name + " does not begin with two numbers (scale and offset)";
        return std::nullopt;
    }
    return PatternMap{*numbers[0], *numbers[1]};
}

}  // namespace bp
