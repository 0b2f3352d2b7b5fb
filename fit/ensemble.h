#pragma once

// The members of a fitted ensemble and their forecast: each member is a network of the trainers'
// shape continued past its data by the trainers' own forward pass (core/forecast.h), its values
// taken back to the original units through its map; the ensemble's forecast is their median, and
// its bounds come from the ensemble's validation errors at each horizon. Needs no solver: bpforecast
// uses this part with or without the fitting library.
#include <optional>
#include <span>
#include <vector>

#include "formats/pattern_map.h"

namespace bp::fit {

using TransformKind = Transform;

// One configuration of the search.
struct Settings {
    int window = 1;     // nInputNodes: the values the network sees, newest first
    int hidden = 1;     // nHiddenNodes
    double decay = 0;   // the weight decay of the fit
    TransformKind transform = TransformKind::None;
    // The transform's linear model alone (persistence, seasonal naive, the autoregression): a
    // network whose weights are 0 but the output's bias, which puts out the transform's zero.
    bool linear = false;
};

// A member as its files hold it: pattern file (amplitude, then the scaled values of the transformed
// series), the map back to the original units, and the weights file's numbers.
struct Member {
    Settings settings;
    float A = 1;                 // the amplitude, pattern 0
    std::vector<float> series;   // the pattern values from pattern 1 on
    PatternMap map;              // scale, offset, transform and the original values it starts from
    std::vector<float> weights;  // W1 row by row (bias last), then W2: each as "%g" wrote it
};

// Inputs: the activation ('a' or 'b'); the network's sizes; its weights in the weights file's
// order; the amplitude; the pattern values the window starts from (oldest first, at least `window`
// of them). Output: the first output of `steps` forward passes, each entering the window, as
// bpforecast runs them. Precondition: weights.size() == hidden * (window + 1) + hidden + 1.
std::vector<float> ContinueNetwork(char shape, int window, int hidden, std::span<const float> weights, float A,
                                   std::span<const float> patterns, int steps);

// The weights as a weights file keeps them: each rounded to a float, written by the trainers'
// writer and read back by their reader, in the weights file's order.
std::vector<float> StoredWeights(int window, int hidden, std::span<const double> weights);

// A member's forecast in original units: ContinueNetwork from the end of its series, through its
// map and its transform undone from map.history.
std::vector<double> ForecastMember(char shape, const Member& member, int steps);

// The ensemble's validation errors (actual minus the members' median), errors[h - 1] at horizon h.
struct HorizonErrors {
    std::vector<std::vector<double>> errors;
};

// The forecast per step: the median, and the bounds when a level was asked for (else empty).
struct Band {
    std::vector<double> median, low, high;
};

// The p-quantile (0 <= p <= 1) of values, interpolated linearly between order statistics.
// Precondition: values is not empty.
double Quantile(std::vector<double> values, double p);

// Inputs: each member's forecast (the same number of steps each, at least one member); the
// validation errors by horizon; the level in percent, in (0, 100), or none.
// Output: per step the members' median; with a level, the bounds: the median plus the errors'
// (1-level)/2 and (1+level)/2 quantiles at that horizon (the last horizon's for steps beyond it),
// each widened by the members' standard deviation at that step, added in quadrature.
Band Combine(const std::vector<std::vector<double>>& forecasts, const HorizonErrors& errors,
             std::optional<double> level);

// The text of NAME.run.val and back: one line per horizon, the horizon and then its errors.
std::string HorizonErrorsText(const HorizonErrors& errors);
std::optional<HorizonErrors> ParseHorizonErrors(const std::string& text, std::string& problem);

}  // namespace bp::fit
