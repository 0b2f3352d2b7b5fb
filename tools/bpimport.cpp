// bpimport: a column of samples (CSV, TSV or whitespace-separated, any scale) into a pattern file
// for one output. The samples are mapped linearly into the output range of the chosen trainer's
// activation, a margin inside each end, and the first pattern holds the amplitude. Beside the
// pattern file a map file holds the two numbers that take values back to the original units.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/decimal.h"
#include "formats/pattern_file.h"
#include "formats/pattern_map.h"
#include "formats/text_file.h"
#include "storage/matrix.h"
#include "tools/cli.h"

namespace {

// Pattern 0 holds the amplitude, and nPatterns rows must fit one storage block with one to spare
// (the window has nPatterns+1 rows).
constexpr long kMaxSamples = bp::kMaxBlockElements - 2;

void PrintUsage(std::FILE* out, const char* programe) {
    bp::cli::PrintUsage(out, programe, "-a|-b [-c COLUMN] [-m MARGIN] [-A AMPLITUDE] [--gaps interpolate|drop] [-o NAME.pat] [FILE]",
                        {
                            "makes a pattern file for one output from a column of numbers (CSV, TSV or spaces)",
                            "-a, -b       => fit the samples to bptrain_a's range (-A/4 to A) or bptrain_b's (-A to A)",
                            "-c COLUMN    => the column by number, from 1, or by its name in the header (default: the",
                            "                only column of numbers)",
                            "-m MARGIN    => keep MARGIN percent of the range free at each end, below 50 (default 10)",
                            "-A AMPLITUDE => the amplitude, the first value of the pattern file, above 0 (default 1)",
                            "--gaps HOW   => empty cells: interpolate (linearly between the neighbours) or drop their rows",
                            "-o NAME.pat  => write NAME.pat and NAME.pat.map (default: the patterns to standard output)",
                            "FILE         => the samples (default: standard input)",
                        });
}

struct Arguments {
    char shape = 0;
    std::optional<std::string> column;  // none: the only column of numbers
    std::string gaps;                   // "", "interpolate" or "drop"
    double margin = 10;
    double amplitude = 1;
    std::string output;  // empty: standard output
    std::string input;   // empty: standard input
};

std::optional<std::string> ParseArguments(int argc, char** argv, Arguments& args) {
    bool haveInput = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-a" || word == "-b") {
            if (auto refusal = bp::cli::TakeShape(word, args.shape)) return refusal;
        } else if (word == "--gaps") {
            if (i + 1 >= argc) return "option --gaps needs a value";
            args.gaps = argv[++i];
            if (args.gaps != "interpolate" && args.gaps != "drop")
                return "--gaps takes interpolate or drop, not " + args.gaps;
        } else if (word.size() >= 2 && word[0] == '-' && std::strchr("cmAo", word[1]) != nullptr) {
            const auto value = bp::cli::OptionValue(argc, argv, i);
            if (!value || value->empty()) return "option " + word.substr(0, 2) + " needs a value";
            std::string_view text = *value;
            if (word[1] == 'c') {
                args.column = std::string(text);
            } else if (word[1] == 'm') {
                if (text.size() > 1 && text.back() == '%') text.remove_suffix(1);
                const auto margin = bp::ParseDecimal(text);
                if (!margin || *margin < 0 || *margin >= 50)
                    return "MARGIN must be a percentage from 0 to below 50, not " + std::string(*value);
                args.margin = *margin;
            } else if (word[1] == 'A') {
                const auto amplitude = bp::ParseDecimal(text);
                if (!amplitude || !(*amplitude > 0) || *amplitude > FLT_MAX)
                    return "AMPLITUDE must be a number above 0, not " + std::string(text);
                args.amplitude = *amplitude;
            } else {
                args.output = std::string(text);
            }
        } else if (word.size() > 1 && word[0] == '-') {
            return "unknown option " + word;
        } else if (haveInput) {
            return "too many arguments";
        } else {
            haveInput = true;
            if (word != "-") args.input = word;
        }
    }
    if (args.shape == 0) return "give -a or -b: the trainer whose activation the samples must fit";
    return std::nullopt;
}

using bp::cli::Failure;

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

struct Column {
    std::vector<double> samples;
    std::string title;  // the header's name for the column, if there is a header
    std::size_t index = 0;
    std::vector<std::string> times;  // the time column's label of every sample, when there is one
    std::optional<std::size_t> timeIndex;
    long gapsFilled = 0;
};

// A header's name for a column of dates or times.
bool NamesTime(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"date", "time", "year", "month", "week", "day", "period", "t"}) {
        if (name == word) return true;
    }
    return false;
}

// Fills the samples' gaps (none: empty cells) linearly between their neighbours; a gap at either
// end takes the nearest value.
void Interpolate(std::vector<std::optional<double>>& values) {
    std::optional<std::size_t> before;
    for (std::size_t k = 0; k <= values.size(); ++k) {
        if (k < values.size() && !values[k]) continue;
        for (std::size_t g = before ? *before + 1 : 0; g < k; ++g) {
            if (!before) {
                values[g] = k < values.size() ? values[k] : std::nullopt;
            } else if (k == values.size()) {
                values[g] = values[*before];
            } else {
                const double w = static_cast<double>(g - *before) / static_cast<double>(k - *before);
                values[g] = *values[*before] + w * (*values[k] - *values[*before]);
            }
        }
        before = k;
    }
}

Column ReadColumn(std::FILE* in, const std::string& source, const Arguments& args) {
    const std::optional<std::string>& wanted = args.column;
    const auto number = wanted ? bp::cli::ParseInteger(*wanted, 1, 1000000) : std::nullopt;
    Column column;
    std::size_t index = number ? static_cast<std::size_t>(*number - 1) : 0;
    char separator = 0;
    std::vector<std::string> header;
    std::vector<std::optional<double>> values;
    std::string line;
    for (long lineNumber = 1; ReadLine(in, line, source + ":" + std::to_string(lineNumber) + ": "); ++lineNumber) {
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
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
                                              [](const std::string& f) { return !f.empty() && !bp::ParseDecimal(f); });
            if (isHeader) {
                header = fields;
                continue;
            }
        }
        if (!wanted && values.empty()) {
            std::vector<std::size_t> numeric;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (bp::ParseDecimal(fields[i])) numeric.push_back(i);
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
        const auto value = bp::ParseDecimal(cell);
        if (!value && !cell.empty()) {
            if (first) {
                column.title = cell;
                header = fields;
                continue;
            }
            throw Failure(where + "\"" + cell + "\" in column " + std::to_string(index + 1) + " is not a number");
        }
        if (!value && args.gaps.empty())
            throw Failure(where + "column " + std::to_string(index + 1) +
                          " is empty here: give --gaps interpolate or --gaps drop to fill or leave out empty cells");
        if (!value) ++column.gapsFilled;
        if (!value && args.gaps == "drop") continue;
        values.push_back(value);
        column.times.push_back(column.timeIndex && *column.timeIndex < fields.size() ? fields[*column.timeIndex] : "");
        if (static_cast<long>(values.size()) > kMaxSamples)
            throw Failure(source + " holds more than " + std::to_string(kMaxSamples) +
                          " samples; a pattern file holds at most that many (nPatterns at most " +
                          std::to_string(kMaxSamples + 1) + ")");
    }
    column.index = index;
    if (std::ferror(in)) throw Failure("can't read " + source + ": " + std::strerror(errno));
    Interpolate(values);
    for (const auto& value : values) {
        if (value) column.samples.push_back(*value);
    }
    if (column.samples.empty()) throw Failure(source + " holds no samples");
    return column;
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const char* programe = argc > 0 && argv[0] != nullptr ? argv[0] : "bpimport";
    Arguments args;
    if (const auto status = bp::cli::ReadCommandLine(argc, argv, programe, args, PrintUsage, ParseArguments))
        return *status;
    try {
        Column column;
        const std::string source = args.input.empty() ? "standard input" : args.input;
        if (args.input.empty()) {
            column = ReadColumn(stdin, source, args);
        } else {
            errno = 0;
            bp::File in = bp::OpenForReading(args.input);
            if (!in) throw Failure("can't open " + args.input + ": " + (errno != 0 ? std::strerror(errno) : "a folder"));
            column = ReadColumn(in.get(), source, args);
        }
        double lowest = column.samples[0], highest = column.samples[0];
        for (const double x : column.samples) lowest = std::min(lowest, x), highest = std::max(highest, x);

        const double A = static_cast<float>(args.amplitude);
        const double bottom = args.shape == 'a' ? -A / 4 : -A;
        const double free = (A - bottom) * args.margin / 100;
        const double lo = bottom + free, hi = A - free;
        bp::PatternMap map = bp::ScaleInto(lowest, highest, args.shape, A, args.margin);
        if (column.timeIndex) map.time = bp::TimeAxisOf(column.times);
        if (column.gapsFilled > 0) map.gaps = args.gaps, map.gapsFilled = column.gapsFilled;
        const auto mapped = [&](double x) {
            return highest > lowest ? lo + (x - lowest) / map.scale : (lo + hi) / 2;
        };

        bp::File file;
        std::FILE* out = stdout;
        if (!args.output.empty()) {
            file = bp::OpenForWriting(args.output);
            if (!file) throw Failure("can't write " + args.output + ": " + std::strerror(errno));
            out = file.get();
        }
        const float amplitude = static_cast<float>(A);
        bp::PrintPattern(out, &amplitude, 1, 0);
        for (std::size_t k = 0; k < column.samples.size(); ++k) {
            const float sample = static_cast<float>(mapped(column.samples[k]));
            bp::PrintPattern(out, &sample, 1, static_cast<float>(k + 1));
        }
        const std::string mapLine = bp::PatternMapText(map);
        if (file) {
            if (!bp::CloseWritten(std::move(file))) throw Failure("can't write " + args.output + ": " + std::strerror(errno));
            const std::string mapName = bp::MapFileName(args.output);
            bp::File mapFile = bp::OpenForWriting(mapName);
            if (!mapFile) throw Failure("can't write " + mapName + ": " + std::strerror(errno));
            std::fputs(mapLine.c_str(), mapFile.get());
            if (!bp::CloseWritten(std::move(mapFile))) throw Failure("can't write " + mapName + ": " + std::strerror(errno));
        } else if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            throw Failure(std::string("can't write the patterns: ") + std::strerror(errno));
        }

        const std::string name = args.output.empty() ? "the pattern file" : args.output;
        const std::string title = column.title.empty() ? "" : " (" + column.title + ")";
        std::fprintf(stderr, "%s: %zu samples in column %zu%s of %s, from %s to %s\n", programe,
                     column.samples.size(), column.index + 1, title.c_str(), source.c_str(), Number(lowest).c_str(),
                     Number(highest).c_str());
        std::fprintf(stderr, "%s: mapped to %s to %s for bptrain_%c, amplitude %s\n", programe,
                     Number(mapped(lowest)).c_str(), Number(mapped(highest)).c_str(), args.shape, Number(A).c_str());
        if (column.gapsFilled > 0)
            std::fprintf(stderr, "%s: %ld empty cells %s\n", programe, column.gapsFilled,
                         args.gaps == "drop" ? "left out with their rows" : "filled linearly from their neighbours");
        if (args.output.empty()) {
            std::fprintf(stderr, "%s: back to the original units: %s", programe, bp::PatternMapLine(map).c_str());
        }
        std::fprintf(stderr, "%s: a run record for %s needs nPatterns %zu and nOutputNodes 1\n", programe, name.c_str(),
                     column.samples.size() + 1);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s: %s\n", programe, failure.text().c_str());
        return 1;
    }
    return 0;
}
