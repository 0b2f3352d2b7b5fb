// The fit's files: the run file that names every member, each member's pattern file, map and
// weights, the table of candidates and the ensemble's errors by horizon.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "fit/fit.h"
#include "formats/replaced_file.h"
#include "formats/scanner.h"
#include "formats/text_file.h"
#include "formats/weights_file.h"
#include "storage/network.h"

namespace bp::fit {

namespace {

// Writes one file whole or not at all; `write` fills the stream.
template <class Write>
void Replace(const std::string& name, const Write& write) {
    ReplacedFile file(name);
    if (file.stream() == nullptr) throw std::runtime_error("can't write " + name);
    write(file.stream());
    // Throwing here means WriteFit reaches its next file only after this one is in place.
    if (!file.Commit()) throw std::runtime_error("can't write " + name);
}

// Nine significant digits, the default, bring any float back exactly; a double may lose its last
// digits.
std::string Number(double value, const char* format = "%.9g") {
    char text[40];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

// Members count from 0 in the code and from 1 in file names: member 0 of "fit" with ".pat" is
// "fit.1.pat".
std::string MemberFileName(const std::string& name, std::size_t member, const char* extension) {
    return name + "." + std::to_string(member + 1) + extension;
}

SeriesFile ReadSeries(const std::string& patternFile) {
    SeriesFile series;
    std::string problem;
    series.map = ReadPatternMap(patternFile, problem);
    // An empty map with no problem text is accepted: the file's values are then taken as they
    // stand.
    if (!problem.empty()) throw std::runtime_error(problem);
    if (series.map && series.map->transform != Transform::None)
        throw std::runtime_error(MapFileName(patternFile) + " records the transform " + TransformName(series.map->transform) +
                                 ": give the pattern file bpimport made, whose values are the series itself");
    // Cleared so that an old error can't reach the message below; if the open fails and errno is
    // still 0, the message says it was a folder.
    errno = 0;
    File file = OpenForReading(patternFile);
    if (!file) throw std::runtime_error("can't open " + patternFile + ": " + (errno != 0 ? std::strerror(errno) : "a folder"));
    Scanner in(file.get());
    std::vector<float> numbers;
    for (float value = 0; in.ReadFloat(value);) numbers.push_back(value);
    if (!in.AtEnd()) throw std::runtime_error(patternFile + ": a word that is not a number ends the reading");
    if (numbers.size() % 2 != 0)
        throw std::runtime_error(patternFile + " does not hold a value and a number per pattern: a series has one output");
    // Starts at 2 because the first pair isn't a pattern (WriteFit puts the amplitude there), and
    // steps by 2 to leave out each pattern's second number. The numbers 1 0 0.5 1 0.7 2 give the
    // series 0.5, 0.7; a file with only the first pair gives an empty one.
    for (std::size_t k = 2; k < numbers.size(); k += 2)
        series.values.push_back(series.map ? series.map->Original(numbers[k]) : static_cast<double>(numbers[k]));
    return series;
}

void WriteFit(const FitResult& result, const std::string& name, const PatternMap& mapTemplate) {
    std::string records = std::to_string(result.members.size()) + " 0\n";
    for (std::size_t m = 0; m < result.members.size(); ++m) {
        const Member& member = result.members[m];
        const Settings& s = member.settings;
        const std::string pat = MemberFileName(name, m, ".pat"), wts = MemberFileName(name, m, ".wts");
        Replace(pat, [&](std::FILE* out) {
            std::fprintf(out, "%.9g 0\n", static_cast<double>(member.A));
            // The second number only counts the patterns from 1; the series is in the first, where
            // ReadSeries looks for it.
            for (std::size_t k = 0; k < member.series.size(); ++k)
                std::fprintf(out, "%.9g %zu\n", static_cast<double>(member.series[k]), k + 1);
        });
        // A copy, since the result is const: times and gaps come from the template, the rest stays
        // the member's own.
        PatternMap map = member.map;
        map.time = mapTemplate.time;
        map.gaps = mapTemplate.gaps;
        map.gapsFilled = mapTemplate.gapsFilled;
        Replace(MapFileName(pat), [&](std::FILE* out) { std::fputs(PatternMapText(map).c_str(), out); });
        // The casts need window and hidden to be at most 32767.
        Network net(Dimensions{1, static_cast<std::int16_t>(s.window), static_cast<std::int16_t>(s.hidden), 1});
        // k walks the flat vector in FitNetwork's order, so both loops must keep it. With window 2
        // and hidden 1, W1 takes 0 to 2 (2 is the bias) and W2 takes 3 and 4.
        std::size_t k = 0;
        for (int H = 0; H < s.hidden; ++H) {
            for (int I = 0; I <= s.window; ++I) net.W1[H][I] = member.weights[k++];
        }
        for (int H = 0; H <= s.hidden; ++H) net.W2[0][H] = member.weights[k++];
        Replace(wts, [&](std::FILE* out) { PrintWeights(out, net); });
        // The fitted weights are the run's learnt weights. A trainer given this run file starts from
        // them, and its one epoch with Eta and Alpha 0 leaves them as they are (and writes the
        // results); set nIterations and Eta to train on.
        records += MemberFileName(name, m, ".res") + " " + MemberFileName(name, m, ".err") + " " + pat + " " + wts + " " +
                   wts + " " + std::to_string(member.series.size() + 1) + " 1 " + std::to_string(s.window) + " " +
                   std::to_string(s.hidden) + " 1 0 0\n";
    }
    Replace(name + ".fit.csv", [&](std::FILE* out) {
        std::fputs("window,hidden,decay,transform,validation_mae", out);
        // The header takes its restart columns from the first candidate, while each row writes as
        // many as its own candidate has: all need the same number for the columns to line up.
        const std::size_t restarts = result.candidates.empty() ? 0 : result.candidates.front().restartErrors.size();
        for (std::size_t r = 0; r < restarts; ++r) std::fprintf(out, ",restart%zu_mae", r + 1);
        std::fputs(",kind,member\n", out);
        for (std::size_t c = 0; c < result.candidates.size(); ++c) {
            const Candidate& candidate = result.candidates[c];
            const Settings& s = candidate.settings;
            std::fprintf(out, "%d,%d,%s,%s,%s", s.window, s.hidden, Number(s.decay, "%g").c_str(), TransformName(s.transform),
                         Number(candidate.error).c_str());
            for (const double e : candidate.restartErrors) std::fprintf(out, ",%s", Number(e).c_str());
            // Stays empty for a candidate that wasn't chosen. With chosen = {4, 0}, row 0 gets
            // member 2 and row 4 gets member 1.
            std::string member;
            for (std::size_t m = 0; m < result.chosen.size(); ++m) {
                if (result.chosen[m] == c) member = std::to_string(m + 1);
            }
            std::fprintf(out, ",%s,%s\n", s.linear ? "linear" : "network", member.c_str());
        }
    });
    Replace(name + ".run.val", [&](std::FILE* out) { std::fputs(HorizonErrorsText(result.horizonErrors).c_str(), out); });
    // The run file last: it names the others, which are all in place once it is.
    Replace(name + ".run", [&](std::FILE* out) { std::fputs(records.c_str(), out); });
}

}  // namespace bp::fit
