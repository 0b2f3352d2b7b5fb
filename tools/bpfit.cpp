// bpfit: fits networks of the trainers' shape to predict a series' next value, chooses among them
// by their forecasts on the series' held-out tail, and writes the best as an ensemble that
// bpforecast continues. The arithmetic is the fitting library's (fit/fit.h); this is its command line.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <unistd.h>

#include "fit/fit.h"
#include "platform/usable_cpus.h"
#include "tools/cli.h"

namespace {

void PrintUsage(std::FILE* out, const char* programe) {
    bp::cli::PrintUsage(out, programe, "[-a|-b] [-n HORIZON] [-j JOBS] [-k MEMBERS] [--period P] [-o NAME] PATTERNFILE",
                        {
                            "fits networks to predict the next value and keeps those whose forecasts did best on held-out data",
                            "-a, -b      => bptrain_a's activation (offset) or bptrain_b's (symmetric); may be left out where",
                            "               PATTERNFILE.map records it",
                            "-n HORIZON  => the steps each validation forecast is scored over (default: the period, else 10)",
                            "-j JOBS     => fits at a time (default: the CPUs this process may use)",
                            "-k MEMBERS  => the best configurations kept as the ensemble (default 5)",
                            "--period P  => the season in steps, 1 for none (default: detected)",
                            "-o NAME     => write NAME.run, NAME.K.pat/.map/.wts, NAME.fit.csv, NAME.run.val",
                            "               (default: PATTERNFILE without .pat)",
                        });
}

// shape stays 0 until -a or -b is given, and main may still fill it from the map. name stays empty
// unless -o is given, which tells ParseArguments to derive it from the pattern file. Options that
// are not named keep the defaults of FitOptions.
struct Arguments {
    char shape = 0;
    bp::fit::FitOptions options;
    std::string name;
    std::string patternFile;
};

// Fills args while walking the words and returns the refusal's text, or nothing when the line is
// usable. After a refusal args may be half filled, so it must not be used. Options and the pattern
// file may come in any order, because the checks on what is missing wait until after the loop.
std::optional<std::string> ParseArguments(int argc, char** argv, Arguments& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-a" || word == "-b") {
            if (auto refusal = bp::cli::TakeShape(word, args.shape)) return refusal;
        } else if (word == "--period") {
            // The test comes before ++i, so a closing --period never reads past the last word. The
            // value must be a separate word: --period=12 falls through to the unknown options.
            if (i + 1 >= argc) return "option --period needs a value";
            const auto period = bp::cli::ParseInteger(argv[++i], 1, 16382);
            if (!period) return "P must be an integer from 1 to 16382, not " + std::string(argv[i]);
            args.options.period = static_cast<int>(*period);
        } else if (word.size() >= 2 && word[0] == '-' && (word[1] == 'n' || word[1] == 'j' || word[1] == 'k' || word[1] == 'o')) {
            // The value may be the word after the option, and this loop does not step over it, so
            // i is handed to OptionValue.
            const auto value = bp::cli::OptionValue(argc, argv, i);
            // An empty value is refused as well. For -o it would otherwise look the same as no
            // name given, and the default would silently take its place.
            if (!value || value->empty()) return "option " + word.substr(0, 2) + " needs a value";
            // -o is the one option here that takes text, so it leaves before the integer parsing
            // that the other three share.
            if (word[1] == 'o') {
                args.name = std::string(*value);
                continue;
            }
            // Each letter has its own upper bound: 5000 for -n, 1024 for -j and 100 for -k. All of
            // them fit an int, so the cast further down loses nothing.
            const long most = word[1] == 'n' ? 5000 : word[1] == 'j' ? 1024 : 100;
            const auto number = bp::cli::ParseInteger(*value, 1, most);
            const char* what = word[1] == 'n' ? "HORIZON" : word[1] == 'j' ? "JOBS" : "MEMBERS";
            if (!number)
                return std::string(what) + " must be an integer from 1 to " + std::to_string(most) + ", not " + std::string(*value);
            (word[1] == 'n' ? args.options.horizon : word[1] == 'j' ? args.options.jobs : args.options.members) =
                static_cast<int>(*number);
        } else if (word.size() > 1 && word[0] == '-') {
            // Only words longer than one character count as options here, so a lone - is taken as
            // a pattern file name.
            return "unknown option " + word;
        } else if (!args.patternFile.empty()) {
            return "too many arguments";
        } else {
            args.patternFile = word;
        }
    }
    if (args.patternFile.empty()) return "no pattern file named";
    // Without -o the outputs go beside the input: data/x.pat gives data/x, and a name without the
    // ending is kept whole. The length must exceed 4 so that a file called just .pat keeps its
    // name instead of leaving an empty one.
    if (args.name.empty()) {
        args.name = args.patternFile;
        if (args.name.size() > 4 && args.name.compare(args.name.size() - 4, 4, ".pat") == 0) args.name.resize(args.name.size() - 4);
    }
    return std::nullopt;
}

// BPTRAIN_FIT_SEARCH narrows the search, for a quick look or a test: "KEY=V1,V2;KEY=..." with
// the keys windows, hidden, decays, transforms and restarts. Nothing when it is unset or empty; the
// reason when it cannot be read.
std::optional<std::string> ReadSearch(bp::fit::FitOptions& options) {
    const char* text = std::getenv("BPTRAIN_FIT_SEARCH");
    if (text == nullptr || *text == 0) return std::nullopt;
    const std::string all = text;
    const std::string refusal = "BPTRAIN_FIT_SEARCH must read KEY=V1,V2;... with the keys windows, hidden, decays, "
                                "transforms and restarts, not \"" + all + "\"";
    // The loop cuts the text at semicolons. min turns "not found" into the text's length, so the
    // last part ends there and at moves one past the end, which stops the loop; npos + 1 would
    // wrap to 0 and start over. With hidden=4;decays=0 (17 characters) the parts end at 8 and 17,
    // and at becomes 9, then 18.
    std::size_t at = 0;
    while (at <= all.size()) {
        const std::size_t end = std::min(all.find(';', at), all.size());
        const std::string part = all.substr(at, end - at);
        at = end + 1;
        // Doubled or trailing semicolons are harmless: the empty parts between them are skipped.
        if (part.empty()) continue;
        const std::size_t equals = part.find('=');
        if (equals == std::string::npos) return refusal;
        const std::string key = part.substr(0, equals);
        std::vector<std::string> values;
        // Commas are cut the same way. Because v may equal the length, KEY= gives one empty value
        // rather than none, so the loop below still runs and an unknown key is refused even with
        // nothing after its equals sign.
        for (std::size_t v = equals + 1; v <= part.size();) {
            const std::size_t comma = std::min(part.find(',', v), part.size());
            values.push_back(part.substr(v, comma - v));
            v = comma + 1;
        }
        for (const std::string& value : values) {
            if (key == "windows" || key == "hidden" || key == "restarts") {
                const auto n = bp::cli::ParseInteger(value, 1, key == "restarts" ? 100 : 1000);
                if (!n) return refusal;
                // Lists grow with each value, also across repeated keys: windows=4,8;windows=12
                // appends 4, 8 and 12. restarts is a single number, so the last value given wins.
                if (key == "windows") options.windows.push_back(static_cast<int>(*n));
                if (key == "hidden") options.hidden.push_back(static_cast<int>(*n));
                if (key == "restarts") options.restarts = static_cast<int>(*n);
            } else if (key == "decays") {
                const auto d = bp::ParseDecimal(value);
                // A decay of 0 is allowed; only negative ones are refused.
                if (!d || *d < 0) return refusal;
                options.decays.push_back(*d);
            } else if (key == "transforms") {
                bool known = false;
                for (const auto t : {bp::Transform::None, bp::Transform::Difference, bp::Transform::SeasonalDifference,
                                     bp::Transform::ArResidual}) {
                    // The names are compared with TransformName, so the spellings accepted here
                    // are the ones the table prints. A new transform must be added to the list
                    // above before it can be searched for by name.
                    if (value == bp::TransformName(t)) options.transforms.push_back(t), known = true;
                }
                if (!known) return refusal;
            } else {
                return refusal;
            }
        }
    }
    return std::nullopt;
}

// Six significant digits, shared by the table and the progress line so that errors read alike in
// both: 0.0123456789 becomes 0.0123457.
std::string Figure(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Needs at least one origin, since it reads the first. Origins count from 0 and are printed from
// 1, so a first origin of 100 shows as value 101.
void PrintTable(const bp::fit::FitResult& result, std::size_t values) {
    std::printf("%zu values, period %d, horizon %d, %zu origins from value %d, %zu configurations\n", values,
                result.period, result.horizon, result.origins.size(), result.origins.front() + 1, result.candidates.size());
    std::printf("%-8s %6s %6s %7s  %-20s %s\n", "member", "window", "hidden", "decay", "transform", "validation MAE");
    for (std::size_t m = 0; m < result.chosen.size(); ++m) {
        // chosen holds positions in candidates, not the candidates themselves.
        const bp::fit::Candidate& c = result.candidates[result.chosen[m]];
        // A linear candidate has no window, hidden nodes or decay to show, so these columns get
        // dashes. Its transform alone decides the name, and one that is neither kind of difference
        // is shown as AR(AIC).
        if (c.settings.linear) {
            const char* name = c.settings.transform == bp::Transform::Difference           ? "persistence"
                               : c.settings.transform == bp::Transform::SeasonalDifference ? "seasonal naive"
                                                                                            : "AR(AIC)";
            std::printf("%-8zu %6s %6s %7s  %-20s %s\n", m + 1, "-", "-", "-", name, Figure(c.error).c_str());
            continue;
        }
        std::printf("%-8zu %6d %6d %7g  %-20s %s\n", m + 1, c.settings.window, c.settings.hidden, c.settings.decay,
                    bp::TransformName(c.settings.transform), Figure(c.error).c_str());
    }
    // The width 52 is that of the table's columns up to the error: 8+1+6+1+6+1+7+2+20. Changing a
    // column above means changing it here and for the baselines, or the errors no longer line up.
    std::printf("%-52s %s\n", ("ensemble, the median of " + std::to_string(result.members.size())).c_str(),
                Figure(result.ensembleError).c_str());
    for (const bp::fit::Baseline& b : result.baselines) {
        // parameter means a season for the seasonal naive baseline and an order for the others;
        // persistence is printed without it.
        const std::string name = b.name == "persistence" ? b.name
                                 : b.name == "seasonal naive" ? b.name + " (period " + std::to_string(b.parameter) + ")"
                                                              : b.name + " (order " + std::to_string(b.parameter) + ")";
        std::printf("%-52s %s\n", ("baseline: " + name).c_str(), Figure(b.error).c_str());
    }
    std::printf("the best configuration ranked among the best %zu at %d of %zu origins\n", result.chosen.size(),
                result.rankHeld, result.origins.size());
    if (!result.beatenBy.empty())
        std::printf("the ensemble does not beat %s where its choice was not made: that baseline may forecast these data "
                    "better\n",
                    result.beatenBy.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const char* programe = argc > 0 && argv[0] != nullptr ? argv[0] : "bpfit";
    Arguments args;
    if (const auto status = bp::cli::ReadCommandLine(argc, argv, programe, args, PrintUsage, ParseArguments))
        return *status;
    try {
        // The refusal is thrown so that it leaves through the same catch, with the same message
        // form and exit status, as a series that can't be read.
        if (const auto refusal = ReadSearch(args.options)) throw std::runtime_error(*refusal);
        const bp::fit::SeriesFile series = bp::fit::ReadSeries(args.patternFile);
        // 0 stands for both no map and a map without a recorded activation. With a recorded,
        // giving nothing or -a yields a, while -b is refused; with 0, the option decides, and
        // having neither is an error.
        const char recorded = series.map ? series.map->activation : 0;
        if (recorded != 0 && args.shape != 0 && recorded != args.shape)
            throw std::runtime_error(bp::MapFileName(args.patternFile) + " records the activation of bptrain_" + recorded +
                                     ", not -" + args.shape);
        args.options.shape = args.shape != 0 ? args.shape : recorded;
        if (args.options.shape == 0)
            throw std::runtime_error("give -a or -b: " + args.patternFile + " has no map that records the activation");
        // Progress is drawn only on a terminal, so a log that stderr is redirected to is not
        // filled with rewritten lines.
        const bool terminal = isatty(STDERR_FILENO) != 0;
        const auto progress = [&](const bp::fit::Progress& p) {
            if (terminal) {
                // \r returns to the start of the line and the next text overwrites this one; the
                // closing spaces cover the remains of a slightly longer predecessor. Until some
                // fit has a finite error, a dash stands in for the best.
                std::fprintf(stderr, "\r%s: %zu of %zu fits, best so far %s   ", programe, p.done, p.total,
                             std::isfinite(p.bestError) ? Figure(p.bestError).c_str() : "-");
            }
            return true;
        };
        const bp::fit::FitResult result = bp::fit::Fit(series.values, args.options, progress);
        // Erases the last progress text, which has no newline of its own, so the table does not
        // start in the middle of it.
        if (terminal) std::fprintf(stderr, "\r\033[K");
        // The files are written before anything is printed, so an exception here leaves no table
        // and no claim of written files. A series without a map passes an empty one.
        bp::fit::WriteFit(result, args.name, series.map.value_or(bp::PatternMap{}));
        PrintTable(result, series.values.size());
        std::printf("wrote %s.run, its members' files %s.1.* to %s.%zu.*, %s.fit.csv and %s.run.val\n", args.name.c_str(),
                    args.name.c_str(), args.name.c_str(), result.members.size(), args.name.c_str(), args.name.c_str());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s: %s\n", programe, failure.what());
        return 1;
    }
    // stdout may be buffered, so a failed write can show up as late as this flush; ferror catches
    // one that failed earlier. The fitted files already exist by then, but the status is still 1.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "%s: can't write the table\n", programe);
        return 1;
    }
    return 0;
}
