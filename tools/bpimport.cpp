// bpimport: a column of samples (CSV, TSV or whitespace-separated, any scale) into a pattern file
// for one output. The samples are mapped linearly into the output range of the chosen trainer's
// activation, a margin inside each end, and the first pattern holds the amplitude. Beside the
// pattern file a map file holds the two numbers that take values back to the original units.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/decimal.h"
#include "formats/escaped_text.h"
#include "formats/fatal.h"
#include "formats/pattern_map.h"
#include "formats/text_file.h"
#include "formats/output_stream.h"
#include "tools/cli.h"
#include "tools/import_column.h"

namespace {

// ReadCommandLine in main takes this and ParseArguments as its two callbacks. The limits and
// defaults quoted in the text are kept elsewhere: the limits in ParseArguments, the defaults in
// the initialisers of Arguments. A change to one needs the other.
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
    // 0 until -a or -b is met, which ParseArguments checks once all words are read. Later it is
    // printed as the last letter of the trainer's name.
    char shape = 0;
    std::optional<std::string> column;  // none: the only column of numbers
    std::string gaps;                   // "", "interpolate" or "drop"
    // Percent of the range, from 0 to below 50. With -b and amplitude 1 the range is -1 to 1, so
    // 10 keeps 0.2 free at each end and leaves -0.8 to 0.8.
    double margin = 10;
    double amplitude = 1;
    std::string output;  // empty: standard output
    std::string input;   // empty: standard input
};

// Returns the text of the first refusal, or nothing when args is complete. Options and FILE may
// come in any order, and a later -c, -m, -A, -o or --gaps overwrites an earlier one.
std::optional<std::string> ParseArguments(int argc, char** argv, Arguments& args) {
    bool haveInput = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-a" || word == "-b") {
            if (auto refusal = bp::cli::TakeShape(word, args.shape)) return refusal;
        } else if (word == "--gaps") {
            // The value has to be the next word: --gaps=drop matches no branch that takes a value
            // and ends as an unknown option.
            if (i + 1 >= argc) return "option --gaps needs a value";
            args.gaps = argv[++i];
            if (args.gaps != "interpolate" && args.gaps != "drop")
                return "--gaps takes interpolate or drop, not " + args.gaps;
        } else if (word.size() >= 2 && word[0] == '-' && std::strchr("cmAo", word[1]) != nullptr) {
            const auto value = bp::cli::OptionValue(argc, argv, i);
            // An empty value is refused as well, because an empty output would later mean standard
            // output. The message names just the first two characters, leaving out a value
            // attached to the option.
            if (!value || value->empty()) return "option " + word.substr(0, 2) + " needs a value";
            std::string_view text = *value;
            if (word[1] == 'c') {
                args.column = std::string(text);
            } else if (word[1] == 'm') {
                // "12%" is read as 12. A lone "%" keeps its sign, so it reaches the parser as it
                // is and not as an empty text. The message below quotes value, which still has the
                // sign.
                if (text.size() > 1 && text.back() == '%') text.remove_suffix(1);
                const auto margin = bp::ParseDecimal(text);
                // At 50 the two margins would meet and leave no range to map into.
                if (!margin || *margin < 0 || *margin >= 50)
                    return "MARGIN must be a percentage from 0 to below 50, not " + std::string(*value);
                args.margin = *margin;
            } else if (word[1] == 'A') {
                const auto amplitude = bp::ParseDecimal(text);
                // Written as !(x > 0) so that a nan, for which every comparison is false, would be
                // refused too. The upper bound is there because pattern files are read back as
                // floats.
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
            // A flag of its own, since "-" leaves args.input empty: without it "- data.csv" would
            // pass as a single input.
            haveInput = true;
            if (word != "-") args.input = word;
        }
    }
    if (args.shape == 0) return "give -a or -b: the trainer whose activation the samples must fit";
    return std::nullopt;
}

using bp::cli::Failure;
using bp::import::Column;
using bp::import::kMaxSamples;

// An output that is one of the inputs would destroy it: the samples, read from a file or from
// standard input redirected from one.
void RefuseInputAsOutput(const Arguments& args) {
    if (args.output.empty()) return;
    // Device and inode identify the file itself, so another spelling of the path or a link to it
    // is still recognised.
    std::optional<bp::FileIdentity> input;
    struct stat info {};
    // An input that stat can't find is let through here; opening it in main then gives the
    // message.
    if (!args.input.empty() && stat(args.input.c_str(), &info) == 0) {
        input = bp::FileIdentity{static_cast<unsigned long>(info.st_dev), static_cast<unsigned long>(info.st_ino)};
    } else if (args.input.empty() && fstat(0, &info) == 0 && S_ISREG(info.st_mode)) {
        // Just a regular file on standard input can be overwritten by name; a pipe or a terminal
        // leaves input unset.
        input = bp::IdentityOf(stdin);
    }
    if (!input) return;
    const std::string source = args.input.empty() ? "standard input" : args.input;
    if (bp::NamesFile(args.output, *input))
        throw Failure("the pattern file " + args.output + " would replace " + source + ", which it is made from");
    // The map's name is derived, not given, so it needs its own test: -o x.pat with x.pat.map as
    // the samples would otherwise pass the check above.
    if (const std::string map = bp::MapFileName(args.output); bp::NamesFile(map, *input))
        throw Failure("the map " + map + " would replace " + source + ", which the pattern file is made from");
}

// For messages only: %g keeps six significant digits, so 0.123456789 shows as 0.123457.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const char* programe = argc > 0 && argv[0] != nullptr ? argv[0] : "bpimport";
    // Beyond a file-size limit (ulimit -f) a write fails with EFBIG and is reported like a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    // A closed standard stream must not become the first file opened, where messages would land.
    bp::KeepStandardStreamsOpen();
    Arguments args;
    // A status here means the program is to end at once with it; without one, args is filled and
    // the work goes on.
    if (const auto status = bp::cli::ReadCommandLine(argc, argv, programe, args, PrintUsage, ParseArguments))
        return *status;
    try {
        // Has to come before WriteImport, while the samples are still there to be kept.
        RefuseInputAsOutput(args);
        Column column;
        const std::string source = args.input.empty() ? "standard input" : args.input;
        if (args.input.empty()) {
            column = bp::import::ReadColumn(stdin, source, args.column, args.gaps);
        } else {
            // Cleared so that a value left by an earlier call is not taken for the reason. If
            // opening fails and errno is still 0, the message says "a folder".
            errno = 0;
            bp::File in = bp::OpenForReading(args.input);
            if (!in) throw Failure("can't open " + args.input + ": " + (errno != 0 ? std::strerror(errno) : "a folder"));
            column = bp::import::ReadColumn(in.get(), source, args.column, args.gaps);
        }
        const bp::import::Mapped mapped = bp::import::MapColumn(column, args.shape, args.margin, args.amplitude);
        const std::string& patterns = mapped.patterns;
        const std::string mapLine = bp::PatternMapLine(mapped.map);
        const double lowest = mapped.lowest, highest = mapped.highest, A = mapped.A;
        // The patterns are complete in memory by now, so samples that can't be read or mapped fail
        // before any output is begun. On standard output the flush is tested too, because buffered
        // data may fail to be written only then.
        if (!args.output.empty()) {
            bp::import::WriteImport(args.output, patterns, bp::PatternMapText(mapped.map));
        } else if (std::fwrite(patterns.data(), 1, patterns.size(), stdout) != patterns.size() ||
                   std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            throw Failure(std::string("can't write the patterns: ") + std::strerror(errno));
        }

        const std::string name = args.output.empty() ? "the pattern file" : args.output;
        const std::string title = column.title.empty() ? "" : " (" + column.title + ")";
        // This and the other reports go to standard error, so that patterns on standard output can
        // be piped on unmixed. The index counts from 0 and is printed from 1, as -c takes it.
        std::fprintf(stderr, "%s: %zu samples in column %zu%s of %s, from %s to %s\n", programe,
                     column.samples.size(), column.index + 1, bp::Escaped(title).c_str(), bp::Escaped(source).c_str(),
                     Number(lowest).c_str(), Number(highest).c_str());
        std::fprintf(stderr, "%s: mapped to %s to %s for bptrain_%c, amplitude %s\n", programe,
                     Number(mapped.lowestMapped).c_str(), Number(mapped.highestMapped).c_str(), args.shape, Number(A).c_str());
        // Despite its name the count also covers cells whose rows were dropped; args.gaps decides
        // the wording.
        if (column.gapsFilled > 0)
            std::fprintf(stderr, "%s: %ld empty cells %s\n", programe, column.gapsFilled,
                         args.gaps == "drop" ? "left out with their rows" : "filled linearly from their neighbours");
        // Without -o no map file is written, so this message is where the user gets the way back
        // to the original units.
        if (args.output.empty()) {
            std::fprintf(stderr, "%s: back to the original units: %s", programe, mapLine.c_str());
        }
        // One more than the samples, for the amplitude in the first pattern: 100 samples need
        // nPatterns 101.
        std::fprintf(stderr, "%s: a run record for %s needs nPatterns %zu and nOutputNodes 1\n", programe,
                     bp::Escaped(name).c_str(), column.samples.size() + 1);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s: %s\n", programe, bp::Escaped(failure.text()).c_str());
        return 1;
    }
    return 0;
}
