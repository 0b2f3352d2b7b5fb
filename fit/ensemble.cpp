/*
 * Turns trained networks, held as flat weight lists, into forecasts and joins these into a median
 * with an optional band. ForecastMember runs one network on past its series through
 * ContinueNetwork and brings the outputs back to the series' own terms; Combine then takes the
 * members' forecasts step by step, widening the band with past errors by horizon. Those errors
 * travel as text through HorizonErrorsText and ParseHorizonErrors. The flat weight order is the
 * same throughout: each hidden unit's input weights followed by its bias, then the output unit's
 * hidden weights and its bias.
 */
#include "fit/ensemble.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/activation.h"
#include "core/forecast.h"
#include "formats/decimal.h"
#include "formats/scanner.h"
#include "formats/weights_file.h"
#include "storage/network.h"

namespace bp::fit {

namespace {

template <class Shape>
std::vector<float> Continue(int window, int hidden, std::span<const float> weights, float A,
                            std::span<const float> patterns, int steps) {
    // The window of the first step is what ForecastWindow makes of the last `window` values: a
    // network of window + 1 patterns holds exactly those.
    Network net(Dimensions{static_cast<std::int16_t>(window + 1), static_cast<std::int16_t>(window),
                           static_cast<std::int16_t>(hidden), 1});
    net.target[0][0] = A;
    // With window 3 and 10 patterns, from is 7: targets 1 to 3 take patterns[7] to patterns[9],
    // and the first window reads them newest first, as 9, 8, 7.
    const std::size_t from = patterns.size() - static_cast<std::size_t>(window);
    for (int P = 1; P <= window; ++P) net.target[P][0] = patterns[from + static_cast<std::size_t>(P - 1)];
    std::size_t k = 0;
    for (int H = 0; H < hidden; ++H) {
        for (int I = 0; I <= window; ++I) net.W1[H][I] = weights[k++];
    }
    for (int H = 0; H <= hidden; ++H) net.W2[0][H] = weights[k++];
    Forecaster<Shape> forecaster(net, A);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(steps));
    for (int s = 0; s < steps; ++s) out.push_back(forecaster.Step()[0]);
    return out;
}

}  // namespace

// Checks the sizes before anything is indexed. Each hidden unit brings window + 1 weights of its
// own and one in the output unit, whose bias adds the last: window 3 and hidden 2 need 2 * 5 + 1 =
// 11. Any shape other than 'a' runs as the symmetric one.
std::vector<float> ContinueNetwork(char shape, int window, int hidden, std::span<const float> weights, float A,
                                   std::span<const float> patterns, int steps) {
    if (weights.size() != static_cast<std::size_t>(hidden) * static_cast<std::size_t>(window + 1 + 1) + 1 ||
        patterns.size() < static_cast<std::size_t>(window))
        throw std::invalid_argument("the weights or the patterns do not fit the network's sizes");
    return shape == 'a' ? Continue<OffsetShape>(window, hidden, weights, A, patterns, steps)
                        : Continue<SymmetricShape>(window, hidden, weights, A, patterns, steps);
}

// Returns the weights as they come back from the weights file's text form, by printing them to
// memory and scanning them again, so that a forecast can use the very values a reader of the file
// would get. The caller must pass hidden * (window + 2) + 1 weights, since the count is not
// checked here.
std::vector<float> StoredWeights(int window, int hidden, std::span<const double> weights) {
    const Dimensions dims{1, static_cast<std::int16_t>(window), static_cast<std::int16_t>(hidden), 1};
    Network net(dims);
    std::size_t k = 0;
    for (int H = 0; H < hidden; ++H) {
        for (int I = 0; I <= window; ++I) net.W1[H][I] = static_cast<float>(weights[k++]);
    }
    for (int H = 0; H <= hidden; ++H) net.W2[0][H] = static_cast<float>(weights[k++]);
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    if (out == nullptr) throw std::bad_alloc();
    PrintWeights(out, net);
    // Closing the stream brings text and size up to date; neither may be read before this. The
    // buffer is then ours to free.
    std::fclose(out);
    {
        // The scanner works on a view of the buffer, so its scope ends before the buffer is freed.
        Scanner scanner(std::string_view(text, size));
        ScanWeights(scanner, net);
    }
    std::free(text);
    std::vector<float> stored;
    for (int H = 0; H < hidden; ++H) {
        for (int I = 0; I <= window; ++I) stored.push_back(net.W1[H][I]);
    }
    for (int H = 0; H <= hidden; ++H) stored.push_back(net.W2[0][H]);
    return stored;
}

// Original is applied value by value, but Restore needs the whole run together with the history
// before it, because undoing a transform such as the autoregression builds each value on earlier
// ones.
std::vector<double> ForecastMember(char shape, const Member& member, int steps) {
    const std::vector<float> raw =
        ContinueNetwork(shape, member.settings.window, member.settings.hidden, member.weights, member.A, member.series, steps);
    std::vector<double> values;
    values.reserve(raw.size());
    for (const float v : raw) values.push_back(member.map.Original(v));
    return member.map.Restore(member.map.history, values);
}

// Interpolates linearly between the two nearest sorted values: for 1, 2, 4, 8 and p = 0.5, at is
// 1.5 and the result 2 + 0.5 * 2 = 3. It sorts its own copy, so the caller's order survives.
// values must not be empty and p must lie from 0 to 1.
double Quantile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const double at = p * static_cast<double>(values.size() - 1);
    const std::size_t below = static_cast<std::size_t>(std::floor(at));
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (at - static_cast<double>(below)) * (values[above] - values[below]);
}

// Needs at least one forecast, and none shorter than the first. Without a level only the median is
// filled; low and high stay empty.
Band Combine(const std::vector<std::vector<double>>& forecasts, const HorizonErrors& errors,
             std::optional<double> level) {
    Band band;
    const std::size_t steps = forecasts.front().size();
    for (std::size_t s = 0; s < steps; ++s) {
        std::vector<double> at;
        for (const auto& forecast : forecasts) at.push_back(forecast[s]);
        const double median = Quantile(at, 0.5);
        band.median.push_back(median);
        if (!level) continue;
        double mean = 0, spread = 0;
        for (const double v : at) mean += v;
        mean /= static_cast<double>(at.size());
        for (const double v : at) spread += (v - mean) * (v - mean);
        // The sample deviation divides by n - 1, so a lone forecast is given a spread of 0.
        spread = at.size() > 1 ? std::sqrt(spread / static_cast<double>(at.size() - 1)) : 0;
        // A level of 90 leaves 0.05 in each tail, hence the quantiles at 0.05 and 0.95.
        const double tail = (1 - *level / 100) / 2;
        double below = 0, above = 0;
        if (!errors.errors.empty()) {
            // Steps beyond the last measured horizon reuse that horizon's errors.
            const auto& e = errors.errors[std::min(s, errors.errors.size() - 1)];
            if (!e.empty()) below = Quantile(e, tail), above = Quantile(e, 1 - tail);
        }
        // Clamping at zero keeps the median inside the band even when all errors share one sign,
        // which hypot would otherwise drop. With median 10, below -3 and spread 4, low is 10 - 5 =
        // 5.
        band.low.push_back(median - std::hypot(std::min(below, 0.0), spread));
        band.high.push_back(median + std::hypot(std::max(above, 0.0), spread));
    }
    return band;
}

// A horizon without errors still gets its line, holding just its number, because the parser
// expects the numbers to run on from 1 without a gap. Nine significant digits are kept, so a
// double may come back slightly rounded.
std::string HorizonErrorsText(const HorizonErrors& errors) {
    std::string text;
    char number[40];
    for (std::size_t h = 0; h < errors.errors.size(); ++h) {
        text += std::to_string(h + 1);
        for (const double e : errors.errors[h]) {
            std::snprintf(number, sizeof number, " %.9g", e);
            text += number;
        }
        text += "\n";
    }
    return text;
}

// Sets problem only when it returns nullopt. Empty text is no failure: it gives a result with no
// horizons.
std::optional<HorizonErrors> ParseHorizonErrors(const std::string& text, std::string& problem) {
    HorizonErrors errors;
    std::istringstream lines(text);
    std::string line;
    for (long lineNumber = 1; std::getline(lines, line); ++lineNumber) {
        std::istringstream in(line);
        std::string word;
        // A blank line is skipped but still counted, so the line numbers in messages match the
        // text.
        if (!(in >> word)) continue;
        const auto horizon = ParseDecimal(word);
        if (!horizon || *horizon != static_cast<double>(errors.errors.size() + 1)) {
            problem = "line " + std::to_string(lineNumber) + " does not begin with horizon " +
                      std::to_string(errors.errors.size() + 1);
            return std::nullopt;
        }
        std::vector<double> values;
        while (in >> word) {
            const auto value = ParseDecimal(word);
            if (!value) {
                problem = "line " + std::to_string(lineNumber) + ": \"" + word + "\" is not a number";
                return std::nullopt;
            }
            values.push_back(*value);
        }
        errors.errors.push_back(std::move(values));
    }
    return errors;
}

}  // namespace bp::fit
