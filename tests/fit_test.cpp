// The fitting library: the least-squares fit, the choice on held-out data, the baselines, the
// ensemble's median and bounds, and its files continued by the built bpforecast.
#include "fit/fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

#include "fit/baselines.h"
#include "fit/network_fit.h"
#include "support/support.h"

namespace bp::fit {
namespace {

// The one-step output of a network in the weights file's order, in double: what the fit fits.
double NetworkOutput(const NetworkShape& net, const std::vector<double>& w, const std::vector<double>& window) {
    const double A = net.A, G = net.shape == 'a' ? A + A / 4 : 2 * A, b = net.shape == 'a' ? A / 4 : A;
    const auto f = [&](double s) { return G / (1 + std::exp(-s)) - b; };
    const int nI = net.window, nH = net.hidden, second = nH * (nI + 1);
    double out = w[static_cast<std::size_t>(second + nH)];
    for (int H = 0; H < nH; ++H) {
        double s = w[static_cast<std::size_t>(H * (nI + 1) + nI)];
        for (int I = 0; I < nI; ++I) s += w[static_cast<std::size_t>(H * (nI + 1) + I)] * window[static_cast<std::size_t>(I)];
        out += w[static_cast<std::size_t>(second + H)] * f(s);
    }
    return f(out);
}

TEST(FitNetworkTest, RecoversTheWeightsOfTheNetworkThatMadeTheData) {
    const NetworkShape net{'a', 1, 2, 1};
    const std::vector<double> truth = {-6, 2, 3, 4, -1.5};
    // Each value is the network's output from the two before it plus noise, which keeps the
    // windows spread wide enough for every weight to show.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 0.2);
    std::vector<double> series = {0.1, 0.5};
    while (series.size() < 4000) {
        const std::size_t t = series.size();
        series.push_back(NetworkOutput(net, truth, {series[t - 1], series[t - 2]}) + noise(rng));
    }
    const NetworkFit fit = FitNetwork(net, series, 0, RandomStart(net, 1), 400, {});
    // The same network twice: a hidden unit with every weight negated gives 0.75 A less its output,
    // which the output's weight and bias take back.
    const std::vector<double>& w = fit.weights;
    const std::vector<double> flipped = {-w[0], -w[1], -w[2], -w[3], w[4] + 0.75 * w[3]};
    double direct = 0, other = 0;
    for (std::size_t k = 0; k < truth.size(); ++k) {
        direct = std::max(direct, std::fabs(w[k] - truth[k]));
        other = std::max(other, std::fabs(flipped[k] - truth[k]));
    }
    EXPECT_LT(std::min(direct, other), 0.1) << "as fitted " << direct << ", negated " << other;
}

// A small search, so that each test takes a moment.
FitOptions Small(std::vector<int> windows, int horizon) {
    FitOptions options;
    options.windows = std::move(windows);
    options.hidden = {1};
    options.decays = {0.01};
    options.transforms = {TransformKind::None};
    options.restarts = 2;
    options.members = 2;
    options.horizon = horizon;
    options.jobs = 2;
    return options;
}

const Baseline& Named(const FitResult& result, const std::string& name) {
    const auto found = std::find_if(result.baselines.begin(), result.baselines.end(),
                                    [&](const Baseline& b) { return b.name == name; });
    EXPECT_NE(found, result.baselines.end()) << name;
    return *found;
}

TEST(FitChoiceTest, ValidationFindsTheOrderOfAnAutoregressionAndBeatsPersistence) {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 1);
    std::vector<double> y = {0, 0};
    while (y.size() < 400) y.push_back(1.3 * y[y.size() - 1] - 0.6 * y[y.size() - 2] + noise(rng));
    FitOptions options = Small({1, 2, 3, 6, 10}, 5);
    options.period = 1;
    const FitResult result = Fit(y, options);
    const int window = result.candidates[result.chosen.front()].settings.window;
    EXPECT_GE(window, 2);
    EXPECT_LE(window, 3);
    EXPECT_LT(result.ensembleError, Named(result, "persistence").error);
}

TEST(FitChoiceTest, ANoisySeasonIsDetectedAndTheWindowReachesIt) {
    const double profile[12] = {3, 1, -2, 4, 0, -1, 5, -3, 2, -4, 1, 0};
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 0.5);
    std::vector<double> y;
    for (int t = 0; t < 360; ++t) y.push_back(10 + profile[t % 12] + noise(rng));
    EXPECT_EQ(DetectPeriod(y), 12);
    FitOptions options = Small({2, 4, 6, 12, 13}, 12);
    options.hidden = {2};
    const FitResult result = Fit(y, options);
    EXPECT_EQ(result.period, 12);
    EXPECT_GE(result.candidates[result.chosen.front()].settings.window, 12);
    EXPECT_LT(result.ensembleError, Named(result, "persistence").error);
}

TEST(FitChoiceTest, ItSaysSoWhereABaselineWinsAndOnlyThere) {
    std::mt19937 rng(17);
    std::normal_distribution<double> noise(0, 1);
    // A linear series, and networks too large for it: they learn its noise.
    std::vector<double> linear = {0};
    while (linear.size() < 150) linear.push_back(0.5 * linear.back() + noise(rng));
    FitOptions options = Small({8}, 5);
    options.hidden = {4};
    options.decays = {0.0001};
    options.period = 1;
    EXPECT_EQ(Fit(linear, options).beatenBy, "AR(AIC)");
    // A noisy logistic map: its curve is what a network learns and a linear model cannot.
    std::vector<double> map = {0.3};
    std::uniform_real_distribution<double> wobble(-0.01, 0.01);
    while (map.size() < 200) map.push_back(std::clamp(3.8 * map.back() * (1 - map.back()) + wobble(rng), 0.001, 0.999));
    options.windows = {1, 2};
    options.hidden = {2};
    options.decays = {0.01};
    EXPECT_EQ(Fit(map, options).beatenBy, "");
}

TEST(BaselinesTest, MatchTheirFiguresByHand) {
    const std::vector<double> before = {1, 3, 2, 5, 4, 6};
    PatternMap persistence, seasonal;
    persistence.transform = TransformKind::Difference;
    seasonal.transform = TransformKind::SeasonalDifference;
    seasonal.period = 2;
    EXPECT_EQ(BaselineForecast(persistence, before, 3), (std::vector<double>{6, 6, 6}));
    EXPECT_EQ(BaselineForecast(seasonal, before, 3), (std::vector<double>{4, 6, 4}));
    // y[t] = 1 + 2 y[t-1] exactly: least squares finds it, and it continues so.
    const std::vector<double> doubling = {1, 3, 7, 15, 31, 63};
    const PatternMap ar = FitAr(doubling, 1);
    EXPECT_NEAR(ar.intercept, 1, 1e-9);
    ASSERT_EQ(ar.ar.size(), 1u);
    EXPECT_NEAR(ar.ar[0], 2, 1e-9);
    const std::vector<double> next = BaselineForecast(ar, doubling, 2);
    EXPECT_NEAR(next[0], 127, 1e-6);
    EXPECT_NEAR(next[1], 255, 1e-6);

    // Fit scores persistence on its own origins: the mean absolute error of the last value repeated.
    std::vector<double> y;
    for (int t = 0; t < 60; ++t) y.push_back(std::sin(t * 0.7) * 3 + t * 0.1);
    const FitResult result = Fit(y, Small({1, 2}, 4));
    double sum = 0;
    for (const int origin : result.origins) {
        for (int h = 0; h < 4; ++h) sum += std::fabs(y[static_cast<std::size_t>(origin + h)] - y[static_cast<std::size_t>(origin - 1)]);
    }
    EXPECT_NEAR(Named(result, "persistence").error, sum / (4.0 * static_cast<double>(result.origins.size())), 1e-12);
}

TEST(EnsembleTest, MedianAndBoundsOfASmallCase) {
    const std::vector<std::vector<double>> forecasts = {{1, 2}, {3, 4}, {2, 9}};
    HorizonErrors errors;
    errors.errors = {{-2, -1, 0, 1, 2}, {-4, 0, 4}};
    const Band plain = Combine(forecasts, errors, std::nullopt);
    EXPECT_EQ(plain.median, (std::vector<double>{2, 4}));
    EXPECT_TRUE(plain.low.empty());
    const Band band = Combine(forecasts, errors, 50);
    // Step 1: the errors' quartiles -1 and 1, widened by the members' standard deviation 1.
    EXPECT_NEAR(band.low[0], 2 - std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(band.high[0], 2 + std::sqrt(2.0), 1e-12);
    // Step 2: quartiles -2 and 2; the members 2, 4 and 9 spread by sqrt(13).
    EXPECT_NEAR(band.low[1], 4 - std::sqrt(4.0 + 13), 1e-12);
    EXPECT_NEAR(band.high[1], 4 + std::sqrt(4.0 + 13), 1e-12);
    EXPECT_DOUBLE_EQ(Quantile({4, 1, 3, 2}, 0.5), 2.5);
}

TEST(EnsembleTest, TheEightyPercentBoundsHoldForMostHeldOutSteps) {
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 1);
    std::vector<double> y = {0};
    while (y.size() < 1400) y.push_back(0.7 * y.back() + noise(rng));
    FitOptions options = Small({1, 2}, 5);
    options.origins = 20;
    options.restarts = 1;
    options.period = 1;
    int inside = 0, steps = 0;
    for (std::size_t end = 800; end + 5 <= y.size(); end += 20) {
        const FitResult result = Fit(std::vector<double>(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(end)), options);
        const Band band = ForecastFit(result, 5, 80);
        for (std::size_t h = 0; h < 5; ++h, ++steps) inside += band.low[h] <= y[end + h] && y[end + h] <= band.high[h];
    }
    const double coverage = static_cast<double>(inside) / steps;
    EXPECT_GE(coverage, 0.7) << inside << " of " << steps;
    EXPECT_LE(coverage, 0.9) << inside << " of " << steps;
}

TEST(FitTest, ACallbackStopsTheSearch) {
    std::vector<double> y;
    for (int t = 0; t < 80; ++t) y.push_back(std::cos(t * 0.5));
    int calls = 0;
    const FitResult result = Fit(y, Small({1, 2, 3}, 4), [&](const Progress&) { return ++calls < 1; });
    EXPECT_TRUE(result.cancelled);
    EXPECT_TRUE(result.members.empty());
}

// The files bpfit writes, continued by the built bpforecast, give the library's own forecast.
class FitFilesTest : public support::SandboxTest {};

TEST_F(FitFilesTest, BpforecastContinuesTheWrittenEnsembleAsTheLibraryDoes) {
    std::vector<double> y;
    for (int t = 0; t < 120; ++t) y.push_back(50 + 10 * std::sin(t * 0.4) + 0.2 * t);
    FitOptions options = Small({2, 4}, 6);
    options.transforms = {TransformKind::Difference, TransformKind::ArResidual};
    const FitResult result = Fit(y, options);
    WriteFit(result, Path("s"), PatternMap{});
    const support::Result run = Run(support::kBpforecast, {"-b", "-n", "8", "--ensemble", "s.run", "--interval", "80"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Band band = ForecastFit(result, 8, 80);
    std::string expected;
    char line[160];
    for (std::size_t k = 0; k < 8; ++k) {
        std::snprintf(line, sizeof line, "%zu %.9g %.9g %.9g\n", y.size() + 1 + k, band.median[k], band.low[k], band.high[k]);
        expected += line;
    }
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
}

// The road as a user takes it, with bpfit's defaults: a CSV with a year column, imported, fitted and
// continued with bounds; the table names the baselines, and a flag against the map is refused.
TEST_F(FitFilesTest, TheRoadFromACsvToAForecastWithBounds) {
    std::string csv = "year,flow\n";
    std::mt19937 rng(2);
    std::normal_distribution<double> noise(0, 1);
    double level = 20;
    for (int t = 0; t < 80; ++t) {
        level = 20 + 0.6 * (level - 20) + noise(rng);
        csv += std::to_string(1901 + t) + "," + std::to_string(level) + "\n";
    }
    Write("flow.csv", csv);
    ASSERT_EQ(Run(support::kBpimport, {"-b", "-c", "flow", "-o", "s.pat", "flow.csv"}).status, 0);
    const support::Program bpfit{"bpfit", BP_PROGRAM_BPFIT};
    // A narrow search, so that the test takes a moment in a sanitizer's debug build too.
    const auto launch = [&](std::vector<std::string> args, const char* search) {
        support::Launch l = support::Start(bpfit, std::move(args));
        l.dir = dir();
        l.env = {{"BPTRAIN_FIT_SEARCH", search}};
        return Run(l);
    };
    const char* narrow = "windows=1,2,3;hidden=1,2;decays=0.01;restarts=2";
    const support::Result fit = launch({"-n", "4", "-j", "2", "-k", "3", "-o", "s", "s.pat"}, narrow);
    ASSERT_EQ(fit.status, 0) << fit.err;
    EXPECT_NE(fit.out.find("baseline: persistence"), std::string::npos) << fit.out;
    EXPECT_NE(fit.out.find("baseline: AR(AIC)"), std::string::npos) << fit.out;
    EXPECT_EQ(fit.err, "");
    for (const char* file : {"s.run", "s.run.val", "s.fit.csv", "s.1.pat", "s.1.pat.map", "s.3.wts"})
        EXPECT_TRUE(Read(file)) << file;
    const support::Result forecast = Run(support::kBpforecast, {"--ensemble", "s.run", "--interval", "80"});
    ASSERT_EQ(forecast.status, 0) << forecast.err;
    // Four steps, labelled with the years after the data, each low <= median <= high.
    std::istringstream lines(forecast.out);
    int steps = 0;
    for (std::string label; lines >> label; ++steps) {
        double median = 0, low = 0, high = 0;
        lines >> median >> low >> high;
        EXPECT_EQ(label, std::to_string(1981 + steps));
        EXPECT_LE(low, median);
        EXPECT_LE(median, high);
    }
    EXPECT_EQ(steps, 4);
    const support::Result refused = launch({"-a", "s.pat"}, narrow);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "bpfit: s.pat.map records the activation of bptrain_b, not -a\n");
    const support::Result badSearch = launch({"s.pat"}, "hidden=0");
    EXPECT_EQ(badSearch.status, 1);
    EXPECT_NE(badSearch.err.find("BPTRAIN_FIT_SEARCH must read"), std::string::npos) << badSearch.err;
}

}  // namespace
}  // namespace bp::fit
