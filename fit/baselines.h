#pragma once

// The simple forecasters a fit is compared against, and the linear autoregression that also serves
// as a transform: each is a PatternMap whose transform, undone on a forecast of zeros, is the
// baseline's forecast (persistence: the difference; seasonal naive: the seasonal difference).
#include <span>
#include <vector>

#include "formats/pattern_map.h"

namespace bp::fit {

// Inputs: the series, oldest first; the order p (at least 1, below size / 2). Output: a map whose
// transform is the autoregression intercept + ar[0] y[t-1] + ... + ar[p-1] y[t-p], fitted by least
// squares on every t from p on. Scale and offset are left at 1 and 0.
PatternMap FitAr(std::span<const double> y, int order);

// The order from 1 to maxOrder with the least AIC, n log(RSS / n) + 2 (p + 1), every order fitted
// on the same targets (from maxOrder on), so that their sums compare. Precondition: maxOrder >= 1
// and y.size() > 2 * maxOrder + 2.
int ArOrderByAic(std::span<const double> y, int maxOrder);

// The baseline's forecast from the end of `before` (oldest first, long enough for the map).
std::vector<double> BaselineForecast(const PatternMap& model, std::span<const double> before, int steps);

// The season in steps: the lag from 2 to size / 3 where the autocorrelation of the first
// differences peaks, when that peak is above 0.3; else 1 (no season).
int DetectPeriod(std::span<const double> y);

}  // namespace bp::fit
