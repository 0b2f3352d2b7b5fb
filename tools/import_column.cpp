#include "tools/import_column.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "formats/decimal.h"
#include "formats/fatal.h"
#include "formats/replaced_file.h"
#include "formats/text_file.h"
#include "tools/cli.h"

namespace bp::import {

using cli::Failure;

namespace {

// One line's fields: split at the separator the first line uses (tab, then semicolon, then
// comma), else at runs of blanks; each field without blanks or double quotes around it.
std::vector<std::string> Fields(const std::string& line, char separator) {
    std::vector<std::string> fields;
    const auto add = [&](std::string field) {
        const auto first = field.find_first_not_of(" \t"), last = field.find_last_not_of(" \t");
        field = first == std::string::npos ? "" : field.substr(first, last - first + 1);
        if (field.size() >= 2 && field.front() == '"' && field.back() == '"') field = field.substr(1, field.size() - 2);
        fields.push_back(field);
    };
    if (separator == ' ') {
        std::size_t at = 0;
        while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
            const std::size_t end = line.find_first_of(" \t", at);
            add(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end;
        }
        return fields;
    }
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = line.find(separator, at);
        add(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return fields;
        at = end + 1;
    }
}

char SeparatorOf(const std::string& line) {
    for (const char c : {'\t', ';', ','}) {
        if (line.find(c) != std::string::npos) return c;
    }
    return ' ';
}

// No sound line of samples is this long; an input without line ends (a binary file, /dev/zero)
// must not fill the memory.
constexpr std::size_t kLongestLine = std::size_t{1} << 20;

bool ReadLine(std::FILE* in, std::string& line, const std::string& where) {
    line.clear();
    int c = 0;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
        if (line.size() == kLongestLine) throw Failure(where + "the line is longer than 1 MiB");
        line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return c != EOF || !line.empty();
}

}  // namespace

Column ReadColumn(std::FILE* in, const std::string& source, const std::string& wanted) {
    const auto number = cli::ParseInteger(wanted, 1, 1000000);
    Column column;
    std::size_t index = number ? static_cast<std::size_t>(*number - 1) : 0;
    char separator = 0;
    std::string line;
    for (long lineNumber = 1; ReadLine(in, line, source + ":" + std::to_string(lineNumber) + ": "); ++lineNumber) {
        // Spreadsheets on some systems begin the file with a UTF-8 byte-order mark.
        if (lineNumber == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        const bool first = separator == 0;
        if (first) separator = SeparatorOf(line);
        const std::vector<std::string> fields = Fields(line, separator);
        const std::string where = source + ":" + std::to_string(lineNumber) + ": ";
        if (first && !number) {
            std::size_t i = 0;
            while (i < fields.size() && fields[i] != wanted) ++i;
            if (i == fields.size()) throw Failure(where + "the header has no column named \"" + wanted + "\"");
            index = i;
            column.title = wanted;
            continue;
        }
        if (index >= fields.size())
            throw Failure(where + "no column " + std::to_string(index + 1) + ": the line has " +
                          std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields"));
        const auto value = ParseDecimal(fields[index]);
        if (!value) {
            if (first) {
                column.title = fields[index];
                continue;
            }
            throw Failure(where + "\"" + fields[index] + "\" in column " + std::to_string(index + 1) +
                          " is not a number");
        }
        column.samples.push_back(*value);
        if (static_cast<long>(column.samples.size()) > kMaxSamples)
            throw Failure(source + " holds more than " + std::to_string(kMaxSamples) +
                          " samples; a pattern file holds at most that many (nPatterns at most " +
                          std::to_string(kMaxSamples + 1) + ")");
    }
    column.index = index;
    if (std::ferror(in)) throw Failure("can't read " + source + ": " + std::strerror(errno));
    if (column.samples.empty()) throw Failure(source + " holds no samples");
    return column;
}

Mapped MapColumn(const Column& column, char shape, double margin, double amplitude) {
    Mapped m;
    m.lowest = m.highest = column.samples[0];
    for (const double x : column.samples) m.lowest = std::min(m.lowest, x), m.highest = std::max(m.highest, x);
    // A span beyond the largest double would map every sample to nan.
    if (!std::isfinite(m.highest - m.lowest))
        throw Failure(Format("the samples span from %g to %g, more than a double holds: scale them down first", m.lowest,
                             m.highest));

    // The activation reaches its ends only for infinite sums: the margin keeps the samples inside.
    const double A = m.A = static_cast<float>(amplitude);
    const double bottom = shape == 'a' ? -A / 4 : -A;
    const double free = (A - bottom) * margin / 100;
    const double lo = bottom + free, hi = A - free;
    if (m.highest > m.lowest) {
        m.map.scale = (m.highest - m.lowest) / (hi - lo);
        m.map.offset = m.lowest - lo * m.map.scale;
    } else {
        m.map.offset = m.lowest - (lo + hi) / 2;
    }
    const auto mapped = [&](double x) {
        return m.highest > m.lowest ? lo + (x - m.lowest) / m.map.scale : (lo + hi) / 2;
    };
    m.patterns = Format("%.9g 0\n", A);
    for (std::size_t k = 0; k < column.samples.size(); ++k)
        m.patterns += Format("%.9g %zu\n", static_cast<float>(mapped(column.samples[k])), k + 1);
    m.lowestMapped = mapped(m.lowest);
    m.highestMapped = mapped(m.highest);
    return m;
}

void WriteImport(const std::string& output, std::string_view patterns, std::string_view mapLine) {
    const std::string mapName = MapFileName(output);
    ReplacedFile patternFile(output), mapFile(mapName);
    for (auto* file : {&patternFile, &mapFile}) {
        if (file->stream() == nullptr)
            throw Failure("can't write " + (file == &patternFile ? output : mapName) + ": " + std::strerror(file->error()));
    }
    std::fwrite(patterns.data(), 1, patterns.size(), patternFile.stream());
    std::fwrite(mapLine.data(), 1, mapLine.size(), mapFile.stream());
    // Both whole before either replaces its old file, and the two renames back to back: a
    // pattern file never stands beside another one's map unless the program is killed between
    // those two calls.
    if (!CommitTogether(patternFile, mapFile)) {
        const bool patternFailed = patternFile.error() != 0;
        throw Failure("can't write " + (patternFailed ? output : mapName) + ": " +
                      std::strerror(patternFailed ? patternFile.error() : mapFile.error()));
    }
}

}  // namespace bp::import
