/*
 * Turns one column of a text table into a pattern file and the map that leads back to the samples'
 * own units. ReadColumn picks the column and collects its samples with the time cells beside them,
 * MapColumn scales the samples into the range of the chosen activation and builds the pattern
 * text, and WriteImport replaces both files together. The steps share no state beyond the values
 * handed on: MapColumn relies on ReadColumn's promise of at least one sample, and WriteImport
 * takes finished texts, so bad input is refused before an output file is touched.
 */
#include "tools/import_column.h"

#include <algorithm>
#include <cctype>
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
    // With a real separator, empty fields are kept so that column numbers stay right: "3;;5" gives
    // "3", "" and "5", and a separator at the end adds one more empty field. Runs of blanks can't
    // show an empty cell.
    std::vector<std::string> fields;
    const auto add = [&](std::string field) {
        // Blanks go first, then one pair of quotes, so blanks inside the quotes stay. A field of
        // blanks alone becomes the empty string, which ReadColumn treats as a gap.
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

// The order decides when a line holds several candidates: "1,5;2" is split at the semicolon,
// leaving "1,5" as one field.
char SeparatorOf(const std::string& line) {
    for (const char c : {'\t', ';', ','}) {
        if (line.find(c) != std::string::npos) return c;
    }
    return ' ';
}

// No sound line of samples is this long; an input without line ends (a binary file, /dev/zero)
// must not fill the memory.
constexpr std::size_t kLongestLine = std::size_t{1} << 20;

// Returns false only when nothing is left, so a last line without a line end still counts. A read
// error also looks like the end here; ReadColumn tells them apart with ferror after its loop.
bool ReadLine(std::FILE* in, std::string& line, const std::string& where) {
    line.clear();
    int c = 0;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
        // Tested before the character is added: a line of exactly 1048576 characters passes, and
        // one more throws.
        if (line.size() == kLongestLine) throw Failure(where + "the line is longer than 1 MiB");
        line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return c != EOF || !line.empty();
}

// A header's name for a column of dates or times.
bool NamesTime(std::string name) {
    // The cast matters because tolower is undefined for negative values, which bytes above 127 can
    // be in a plain char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"date", "time", "year", "month", "week", "day", "period", "t"}) {
        // The whole name must match, in either case: "Date" does, "start date" does not.
        if (name == word) return true;
    }
    return false;
}

// Fills the samples' gaps (none: empty cells) linearly between their neighbours; a gap at either
// end takes the nearest value.
void Interpolate(std::vector<std::optional<double>>& values) {
    // The index of the last sample already passed, empty until one is found. Each known sample,
    // and finally the end of the list, closes the gap that began after it.
    std::optional<std::size_t> before;
    for (std::size_t k = 0; k <= values.size(); ++k) {
        if (k < values.size() && !values[k]) continue;
        for (std::size_t g = before ? *before + 1 : 0; g < k; ++g) {
            if (!before) {
                // With no sample in the whole list the gaps stay empty, and ReadColumn then
                // refuses the input.
                values[g] = k < values.size() ? values[k] : std::nullopt;
            } else if (k == values.size()) {
                values[g] = values[*before];
            } else {
                // The weight is the gap's share of the way between its neighbours: for 2, gap,
                // gap, 8 the weights are 1/3 and 2/3, which give 4 and 6.
                const double w = static_cast<double>(g - *before) / static_cast<double>(k - *before);
                values[g] = *values[*before] + w * (*values[k] - *values[*before]);
            }
        }
        before = k;
    }
}

}  // namespace

// Works in one pass, with the separator fixed by the first line that isn't blank. The column is
// settled from wanted or from the first lines, and each later cell becomes a sample, a gap or a
// failure. On return samples and times have the same length.
Column ReadColumn(std::FILE* in, const std::string& source, const std::optional<std::string>& wanted,
                  const std::string& gaps) {
    // A whole number from 1 to 1000000 is taken as a column number, "3" giving index 2; other text
    // is looked up as a name in the header.
    const auto number = wanted ? cli::ParseInteger(*wanted, 1, 1000000) : std::nullopt;
    Column column;
    column.gaps = gaps;
    std::size_t index = number ? static_cast<std::size_t>(*number - 1) : 0;
    char separator = 0;
    std::vector<std::string> header;
    std::vector<std::optional<double>> values;
    std::string line;
    for (long lineNumber = 1; ReadLine(in, line, source + ":" + std::to_string(lineNumber) + ": "); ++lineNumber) {
        // Spreadsheets on some systems begin the file with a UTF-8 byte-order mark.
        if (lineNumber == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        // A blank line is skipped and doesn't count as a gap, though it still counts in the line
        // numbers of messages.
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        // The separator stays 0 until a line with content has been seen, so it also marks whether
        // this is the first one.
        const bool first = separator == 0;
        if (first) separator = SeparatorOf(line);
        const std::vector<std::string> fields = Fields(line, separator);
        const std::string where = source + ":" + std::to_string(lineNumber) + ": ";
        if (first && wanted && !number) {
            std::size_t i = 0;
            while (i < fields.size() && fields[i] != *wanted) ++i;
            if (i == fields.size()) throw Failure(where + "the header has no column named \"" + *wanted + "\"");
            index = i;
            column.title = *wanted;
            header = fields;
            continue;
        }
        if (first && !wanted) {
            // No column named: the line's numbers, or the header's names, tell which.
            const bool isHeader = std::any_of(fields.begin(), fields.end(),
                                              [](const std::string& f) { return !f.empty() && !ParseDecimal(f); });
            if (isHeader) {
                header = fields;
                continue;
            }
        }
        // Repeated until a value is stored, since leading lines may be dropped as gaps. Under a
        // header "year,sales" the line "2020,5" holds two numbers and is refused, with both
        // columns listed for the user.
        if (!wanted && values.empty()) {
            std::vector<std::size_t> numeric;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (ParseDecimal(fields[i])) numeric.push_back(i);
            }
            if (numeric.size() > 1) {
                std::string names;
                for (const std::size_t i : numeric)
                    names += (names.empty() ? "" : ", ") + std::to_string(i + 1) +
                             (i < header.size() && !header[i].empty() ? " (" + header[i] + ")" : "");
                throw Failure(where + "several columns hold numbers: " + names + "; give -c COLUMN to choose the signal");
            }
            if (!numeric.empty()) index = numeric.front();
            if (index < header.size()) column.title = header[index];
        }
        if (index >= fields.size())
            throw Failure(where + "no column " + std::to_string(index + 1) + ": the line has " +
                          std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields"));
        if (values.empty() && !column.timeIndex) {
            // The time column: one named so, else the first when the signal is another.
            for (std::size_t i = 0; i < fields.size() && i < header.size(); ++i) {
                if (i != index && NamesTime(header[i])) {
                    column.timeIndex = i;
                    break;
                }
            }
            if (!column.timeIndex && index != 0) column.timeIndex = 0;
        }
        const std::string& cell = fields[index];
        const auto value = ParseDecimal(cell);
        if (!value && !cell.empty()) {
            // Reached when the column was given by number: text in its first cell is then a
            // header, whereas text further down is an error.
            if (first) {
                column.title = cell;
                header = fields;
                continue;
            }
            throw Failure(where + "\"" + cell + "\" in column " + std::to_string(index + 1) + " is not a number");
        }
        if (!value && gaps.empty())
            throw Failure(where + "column " + std::to_string(index + 1) +
                          " is empty here: give --gaps interpolate or --gaps drop to fill or leave out empty cells");
        // Counts dropped cells as well as those to be filled.
        if (!value) ++column.gapsFilled;
        if (!value && gaps == "drop") continue;
        // A gap to be filled is stored empty to hold its place, so Interpolate sees the true
        // distances between samples.
        values.push_back(value);
        // Added together with the value, so the two lists stay in step; a line too short to reach
        // the time column gives an empty string.
        column.times.push_back(column.timeIndex && *column.timeIndex < fields.size() ? fields[*column.timeIndex] : "");
        if (static_cast<long>(values.size()) > kMaxSamples)
            throw Failure(source + " holds more than " + std::to_string(kMaxSamples) +
                          " samples; a pattern file holds at most that many (nPatterns at most " +
                          std::to_string(kMaxSamples + 1) + ")");
    }
    column.index = index;
    if (std::ferror(in)) throw Failure("can't read " + source + ": " + std::strerror(errno));
    // Must follow the loop, because a gap needs the sample after it. Once filled, no value is
    // empty unless all are, so the copy below loses no sample on its own.
    Interpolate(values);
    for (const auto& value : values) {
        if (value) column.samples.push_back(*value);
    }
    if (column.samples.empty()) throw Failure(source + " holds no samples");
    return column;
}

Mapped MapColumn(const Column& column, char shape, double margin, double amplitude) {
    Mapped m;
    // Needs at least one sample, which ReadColumn guarantees.
    m.lowest = m.highest = column.samples[0];
    for (const double x : column.samples) m.lowest = std::min(m.lowest, x), m.highest = std::max(m.highest, x);
    // A span beyond the largest double would map every sample to nan.
    if (!std::isfinite(m.highest - m.lowest))
        throw Failure(Format("the samples span from %g to %g, more than a double holds: scale them down first", m.lowest,
                             m.highest));

    // The same range as ScaleInto's, for the targets themselves.
    const double A = m.A = static_cast<float>(amplitude);
    const double bottom = shape == 'a' ? -A / 4 : -A;
    // The margin is a percentage of the full range, left free at each end. With amplitude 1 and
    // margin 10, shape 'a' runs from -0.25 to 1, so 0.125 is kept free and samples land between
    // -0.125 and 0.875; for 'b' the limits are -0.8 and 0.8.
    const double free = (A - bottom) * margin / 100;
    const double lo = bottom + free, hi = A - free;
    m.map = ScaleInto(m.lowest, m.highest, shape, A, margin);
    if (column.timeIndex) m.map.time = TimeAxisOf(column.times);
    if (column.gapsFilled > 0) m.map.gaps = column.gaps, m.map.gapsFilled = column.gapsFilled;
    // Reads m.map.scale when called, so it may be used only after ScaleInto has set the map. Equal
    // samples have no span to scale and go to the middle of the range, 0.375 in the example above.
    const auto mapped = [&](double x) {
        return m.highest > m.lowest ? lo + (x - m.lowest) / m.map.scale : (lo + hi) / 2;
    };
    // The amplitude leads the text, followed by one line for each sample with its number from 1.
    // Nine significant digits are enough to read a float back unchanged.
    m.patterns = Format("%.9g 0\n", A);
    for (std::size_t k = 0; k < column.samples.size(); ++k)
        m.patterns += Format("%.9g %zu\n", static_cast<float>(mapped(column.samples[k])), k + 1);
    m.lowestMapped = mapped(m.lowest);
    m.highestMapped = mapped(m.highest);
    return m;
}

void WriteImport(const std::string& output, std::string_view patterns, std::string_view mapText) {
    const std::string mapName = MapFileName(output);
    ReplacedFile patternFile(output), mapFile(mapName);
    // Both streams are checked before anything is written, so a file that can't be opened stops
    // the import early.
    for (auto* file : {&patternFile, &mapFile}) {
        if (file->stream() == nullptr)
            throw Failure("can't write " + (file == &patternFile ? output : mapName) + ": " + std::strerror(file->error()));
    }
    std::fwrite(patterns.data(), 1, patterns.size(), patternFile.stream());
    std::fwrite(mapText.data(), 1, mapText.size(), mapFile.stream());
    // Both whole before either replaces its old file, and the two renames back to back: a
    // pattern file never stands beside another one's map unless the program is killed between
    // those two calls.
    if (!CommitTogether(patternFile, mapFile)) {
        // One of the two files failed; the pattern file's own error decides which name and reason
        // are reported.
        const bool patternFailed = patternFile.error() != 0;
        throw Failure("can't write " + (patternFailed ? output : mapName) + ": " +
                      std::strerror(patternFailed ? patternFile.error() : mapFile.error()));
    }
}

}  // namespace bp::import
