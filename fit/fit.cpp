#include "fit/fit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "fit/baselines.h"
#include "fit/network_fit.h"
#include "platform/usable_cpus.h"

namespace bp::fit {

namespace {

constexpr float kAmplitude = 1;
constexpr double kMargin = 10;  // percent of the range kept free at each end, as bpimport does
// Beyond this many one-step targets, only the latest are fitted: the cost of a solver step grows
// with their number, and a long series' far past says little about its next values.
constexpr std::size_t kMostTargets = 1000;

// splitmix64: the restarts' seeds from the fit's seed, the candidate and the restart.
std::uint64_t Mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A transform fitted on y, scaled into the activation's range as bpimport scales a column.
PatternMap MakeTransform(TransformKind kind, std::span<const double> y, int period, int arOrder, char shape) {
    PatternMap map;
    if (kind == TransformKind::ArResidual) map = FitAr(y, arOrder);
    map.transform = kind;
    if (kind == TransformKind::SeasonalDifference) map.period = period;
    map.activation = shape;
    double lowest = HUGE_VAL, highest = -HUGE_VAL;
    for (std::size_t t = map.HistoryNeeded(); t < y.size(); ++t) {
        const double z = y[t] - map.Base(y, t);
        lowest = std::min(lowest, z), highest = std::max(highest, z);
    }
    const PatternMap scale = ScaleInto(lowest, highest, shape, kAmplitude, kMargin);
    map.scale = scale.scale, map.offset = scale.offset;
    return map;
}

// The pattern values of y[t] for t from the map's lead on, as a pattern file holds them (floats);
// entry t - lead.
std::vector<double> PatternValues(const PatternMap& map, std::span<const double> y) {
    std::vector<double> values;
    for (std::size_t t = map.HistoryNeeded(); t < y.size(); ++t)
        values.push_back(static_cast<float>((y[t] - map.Base(y, t) - map.offset) / map.scale));
    return values;
}

// The weights of a network that puts out the pattern value of the transformed series' 0 whatever
// its window: every weight 0 but the output's bias, the activation's inverse there. None when that
// value lies outside what the activation reaches.
std::optional<std::vector<double>> ZeroNetwork(const PatternMap& map, char shape, int window, int hidden) {
    const double A = kAmplitude, G = shape == 'a' ? A + A / 4 : 2 * A, b = shape == 'a' ? A / 4 : A;
    const double v = static_cast<float>(-map.offset / map.scale);
    const double sigma = (v + b) / G;
    if (!(sigma > 0 && sigma < 1)) return std::nullopt;
    std::vector<double> weights(NetworkShape{shape, kAmplitude, window, hidden}.WeightCount(), 0.0);
    weights.back() = std::log(sigma / (1 - sigma));
    return weights;
}

double MeanAbsoluteError(std::span<const double> forecast, std::span<const double> actual) {
    double sum = 0;
    for (std::size_t k = 0; k < forecast.size(); ++k) sum += std::fabs(forecast[k] - actual[k]);
    const double mae = sum / static_cast<double>(forecast.size());
    return std::isfinite(mae) ? mae : HUGE_VAL;
}

double Mean(std::span<const double> values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// One transform as the search sees it: fitted on the training part, its pattern values over the
// whole series (the windows of later origins read them).
struct Prepared {
    PatternMap map;
    std::vector<double> values;  // entry t - lead, t over the whole series
    std::size_t lead = 0;
};

// A network fitted on the training part and forecast from an origin: the free-running forecast in
// original units, by the code bpforecast runs.
std::vector<double> ForecastFrom(char shape, const Prepared& p, const Settings& s, std::span<const float> weights,
                                 std::span<const double> y, std::size_t origin, int steps) {
    const std::size_t end = origin - p.lead;
    std::vector<float> window;
    for (std::size_t k = end - static_cast<std::size_t>(s.window); k < end; ++k) window.push_back(static_cast<float>(p.values[k]));
    const std::vector<float> raw = ContinueNetwork(shape, s.window, s.hidden, weights, kAmplitude, window, steps);
    std::vector<double> values;
    for (const float v : raw) values.push_back(p.map.Original(v));
    return p.map.Restore(y.first(origin), values);
}

struct Trial {
    std::vector<double> weights;    // as fitted, for a warm start on all the data
    std::vector<float> stored;      // as the weights file keeps them
    double objective = HUGE_VAL;
    std::vector<double> originErrors;
};

struct Plan {
    int horizon = 0, period = 1, arOrder = 1;
    std::size_t trainEnd = 0;
    std::vector<int> origins;
};

Plan MakePlan(std::span<const double> y, const FitOptions& options) {
    const long n = static_cast<long>(y.size());
    Plan plan;
    plan.period = options.period > 0 ? options.period : DetectPeriod(y);
    plan.horizon = options.horizon > 0 ? options.horizon : (plan.period > 1 ? plan.period : 10);
    const long H = plan.horizon;
    if (n < 3 * H + 20)
        throw std::invalid_argument("the series holds " + std::to_string(n) + " values; a horizon of " +
                                    std::to_string(H) + " needs at least " + std::to_string(3 * H + 20));
    long K = std::max(1, options.origins), spacing = std::max(1L, H / 2);
    // At least half the series, and 20 values, stay for the fit.
    while (K > 1 && n - (H + (K - 1) * spacing) < std::max(20L, n / 2)) --K;
    const long tail = H + (K - 1) * spacing;
    plan.trainEnd = static_cast<std::size_t>(n - tail);
    // Every origin of the tail is scored: the more forecasts a choice rests on, the less a lucky
    // stretch of the data decides it.
    for (long origin = n - tail; origin + H <= n; ++origin) plan.origins.push_back(static_cast<int>(origin));
    if (plan.period > static_cast<int>(plan.trainEnd) / 3) plan.period = 1;
    const int maxOrder = std::max(1, std::min(static_cast<int>(plan.trainEnd) / 4 - 1, std::max(8, plan.period + 1)));
    plan.arOrder = ArOrderByAic(y.first(plan.trainEnd), maxOrder);
    return plan;
}

std::vector<Settings> MakeGrid(const FitOptions& options, const Plan& plan) {
    std::vector<int> windows = options.windows;
    if (windows.empty()) {
        windows = {1, 2, 3, 4, 6, 8, 12};
        // Long enough to reach the season.
        if (plan.period > 1) windows.push_back(plan.period), windows.push_back(plan.period + 1);
    }
    std::sort(windows.begin(), windows.end());
    windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
    const std::vector<int> hidden = options.hidden.empty() ? std::vector<int>{1, 2, 4} : options.hidden;
    const std::vector<double> decays = options.decays.empty() ? std::vector<double>{0.001, 0.03, 1} : options.decays;
    std::vector<TransformKind> transforms = options.transforms;
    if (transforms.empty()) {
        transforms = {TransformKind::None, TransformKind::Difference, TransformKind::ArResidual};
        if (plan.period > 1) transforms.insert(transforms.begin() + 2, TransformKind::SeasonalDifference);
    }
    std::vector<Settings> grid;
    for (const TransformKind transform : transforms) {
        if (transform == TransformKind::SeasonalDifference && plan.period <= 1) continue;
        for (const int window : windows) {
            // A window needs several targets per weight of the first layer.
            const long lead = transform == TransformKind::SeasonalDifference ? plan.period : plan.arOrder;
            if (window < 1 || 4L * window > static_cast<long>(plan.trainEnd) - lead) continue;
            for (const int h : hidden) {
                for (const double decay : decays) grid.push_back({window, h, decay, transform});
            }
        }
    }
    // Each transform's linear model alone, judged beside the networks on the same origins.
    for (const TransformKind transform : transforms) {
        if (transform != TransformKind::None && (transform != TransformKind::SeasonalDifference || plan.period > 1))
            grid.push_back({1, 1, 0, transform, true});
    }
    if (grid.empty()) throw std::invalid_argument("no window of the search fits a series this short");
    return grid;
}

// Runs task(i) for i below count on `jobs` threads; the calling thread reports progress meanwhile
// and stops handing out tasks once the callback says so.
template <class Task>
bool RunAll(std::size_t count, int jobs, const Task& task, const std::function<bool(std::size_t)>& report,
            std::atomic<bool>& stop) {
    std::atomic<std::size_t> next{0}, done{0};
    std::mutex mutex;
    std::condition_variable finished;
    const auto work = [&] {
        for (std::size_t i; !stop && (i = next++) < count;) {
            task(i);
            if (++done == count) {
                std::lock_guard lock(mutex);
                finished.notify_all();
            }
        }
    };
    std::vector<std::thread> threads;
    // With more than one job, the calling thread only reports while `jobs` threads fit.
    for (int j = 0; jobs > 1 && j < jobs && static_cast<std::size_t>(j) < count; ++j) threads.emplace_back(work);
    if (!report(0)) stop = true;
    if (threads.empty()) {
        for (std::size_t i = 0; i < count && !stop; ++i) {
            task(i);
            ++done;
            if (!report(done)) stop = true;
        }
    } else {
        std::unique_lock lock(mutex);
        while (done < count && !stop) {
            finished.wait_for(lock, std::chrono::milliseconds(100));
            if (!report(done)) stop = true;
        }
        lock.unlock();
        for (std::thread& thread : threads) thread.join();
    }
    return !stop;
}

}  // namespace

FitResult Fit(const std::vector<double>& series, const FitOptions& options, const ProgressCallback& progress) {
    if (options.shape != 'a' && options.shape != 'b') throw std::invalid_argument("the activation is 'a' or 'b'");
    if (options.members < 1 || options.restarts < 1) throw std::invalid_argument("members and restarts are at least 1");
    for (const double v : series) {
        if (!std::isfinite(v)) throw std::invalid_argument("the series holds a value that is not finite");
    }
    const std::span<const double> y(series);
    const std::size_t n = y.size();
    const Plan plan = MakePlan(y, options);
    const std::vector<Settings> grid = MakeGrid(options, plan);
    const int H = plan.horizon;
    const char shape = options.shape;

    FitResult result;
    result.shape = shape;
    result.horizon = H;
    result.period = plan.period;
    result.origins = plan.origins;

    // Each transform fitted on the training part once.
    const std::span<const double> train = y.first(plan.trainEnd);
    std::vector<TransformKind> kinds;
    for (const Settings& s : grid) {
        if (std::find(kinds.begin(), kinds.end(), s.transform) == kinds.end()) kinds.push_back(s.transform);
    }
    std::vector<Prepared> prepared(4);
    for (const TransformKind kind : kinds) {
        Prepared& p = prepared[static_cast<std::size_t>(kind)];
        p.map = MakeTransform(kind, train, plan.period, plan.arOrder, shape);
        p.values = PatternValues(p.map, y);
        p.lead = p.map.HistoryNeeded();
    }

    const std::size_t restarts = static_cast<std::size_t>(options.restarts);
    std::vector<Trial> trials(grid.size() * restarts);
    std::atomic<bool> stop{false};
    const std::function<bool()> keepGoing = [&] { return !stop.load(std::memory_order_relaxed); };
    const auto fitOne = [&](std::size_t i) {
        const Settings& s = grid[i / restarts];
        const Prepared& p = prepared[static_cast<std::size_t>(s.transform)];
        const NetworkShape net{shape, kAmplitude, s.window, s.hidden};
        std::span<const double> values(p.values.data(), plan.trainEnd - p.lead);
        if (values.size() > kMostTargets + static_cast<std::size_t>(s.window))
            values = values.last(kMostTargets + static_cast<std::size_t>(s.window));
        NetworkFit fit;
        if (s.linear) {
            const auto zero = ZeroNetwork(p.map, shape, s.window, s.hidden);
            if (!zero) {
                trials[i].originErrors.assign(plan.origins.size(), HUGE_VAL);
                return;
            }
            fit.weights = *zero;
        } else {
            fit = FitNetwork(net, values, s.decay, RandomStart(net, Mix(options.seed * 1000003u + i)), options.maxIterations,
                             keepGoing);
        }
        if (fit.stopped) return;
        Trial& trial = trials[i];
        trial.weights = fit.weights;
        trial.stored = StoredWeights(s.window, s.hidden, fit.weights);
        trial.objective = fit.objective;
        for (const int origin : plan.origins) {
            const std::vector<double> forecast =
                ForecastFrom(shape, p, s, trial.stored, y, static_cast<std::size_t>(origin), H);
            trial.originErrors.push_back(MeanAbsoluteError(forecast, y.subspan(static_cast<std::size_t>(origin), forecast.size())));
        }
    };
    std::mutex bestMutex;
    const auto report = [&](std::size_t done) {
        if (!progress) return true;
        double best = HUGE_VAL;
        {
            std::lock_guard lock(bestMutex);
            for (std::size_t c = 0; c < grid.size(); ++c) {
                // A configuration counts once all its restarts are in.
                double sum = 0;
                std::size_t in = 0;
                for (std::size_t r = 0; r < restarts; ++r) {
                    const Trial& t = trials[c * restarts + r];
                    if (t.originErrors.size() == plan.origins.size()) sum += Mean(t.originErrors), ++in;
                }
                if (in == restarts) best = std::min(best, sum / static_cast<double>(restarts));
            }
        }
        return progress(Progress{done, trials.size(), best});
    };
    const int jobs = options.jobs > 0 ? options.jobs : UsableCpus();
    if (!RunAll(trials.size(), jobs, fitOne, report, stop)) {
        result.cancelled = true;
        return result;
    }

    // Every configuration judged over its restarts.
    for (std::size_t c = 0; c < grid.size(); ++c) {
        Candidate candidate;
        candidate.settings = grid[c];
        candidate.originErrors.assign(plan.origins.size(), 0.0);
        for (std::size_t r = 0; r < restarts; ++r) {
            const Trial& t = trials[c * restarts + r];
            candidate.restartErrors.push_back(Mean(t.originErrors));
            for (std::size_t k = 0; k < plan.origins.size(); ++k)
                candidate.originErrors[k] += t.originErrors[k] / static_cast<double>(restarts);
        }
        candidate.error = Mean(candidate.restartErrors);
        if (!std::isfinite(candidate.error)) candidate.error = HUGE_VAL;
        result.candidates.push_back(std::move(candidate));
    }
    std::vector<std::size_t> order(grid.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return result.candidates[a].error < result.candidates[b].error; });
    for (const std::size_t c : order) {
        if (result.chosen.size() < static_cast<std::size_t>(options.members) && result.candidates[c].error < HUGE_VAL)
            result.chosen.push_back(c);
    }
    if (result.chosen.empty()) throw std::runtime_error("every candidate's forecast diverged");

    // Of each chosen configuration, the restart that fitted the training part best.
    std::vector<std::size_t> picked;
    for (const std::size_t c : result.chosen) {
        std::size_t best = c * restarts;
        for (std::size_t r = 1; r < restarts; ++r) {
            if (trials[c * restarts + r].objective < trials[best].objective) best = c * restarts + r;
        }
        picked.push_back(best);
    }

    // How often the best configuration's rank held across the origins.
    const Candidate& top = result.candidates[result.chosen.front()];
    for (std::size_t k = 0; k < plan.origins.size(); ++k) {
        std::size_t better = 0;
        for (const Candidate& other : result.candidates) better += other.originErrors[k] < top.originErrors[k];
        result.rankHeld += better < static_cast<std::size_t>(options.members);
    }

    // The ensemble from every origin of the tail: its errors by horizon, and its score on the origins.
    result.horizonErrors.errors.assign(static_cast<std::size_t>(H), {});
    std::vector<double> ensembleOrigins;
    for (std::size_t origin = plan.trainEnd; origin < n; ++origin) {
        const int steps = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(H), n - origin));
        std::vector<std::vector<double>> forecasts;
        for (std::size_t m = 0; m < picked.size(); ++m) {
            const Settings& s = grid[result.chosen[m]];
            forecasts.push_back(ForecastFrom(shape, prepared[static_cast<std::size_t>(s.transform)], s,
                                             trials[picked[m]].stored, y, origin, steps));
        }
        const std::vector<double> median = Combine(forecasts, {}, std::nullopt).median;
        for (int h = 0; h < steps; ++h)
            result.horizonErrors.errors[static_cast<std::size_t>(h)].push_back(y[origin + static_cast<std::size_t>(h)] -
                                                                                median[static_cast<std::size_t>(h)]);
        if (std::find(plan.origins.begin(), plan.origins.end(), static_cast<int>(origin)) != plan.origins.end())
            ensembleOrigins.push_back(MeanAbsoluteError(median, y.subspan(origin, median.size())));
    }
    result.ensembleError = Mean(ensembleOrigins);

    // The baselines on the same origins, fitted on the same training part.
    PatternMap persistence;
    persistence.transform = TransformKind::Difference;
    PatternMap seasonal;
    seasonal.transform = TransformKind::SeasonalDifference;
    seasonal.period = plan.period;
    const PatternMap ar = FitAr(train, plan.arOrder);
    // Each baseline's error from every origin, for the table and for the check below.
    const std::size_t K = plan.origins.size();
    std::vector<std::vector<double>> baselineErrors;
    const auto score = [&](const std::string& name, int parameter, const PatternMap& model) {
        std::vector<double> errors;
        for (const int origin : plan.origins) {
            const std::vector<double> f = BaselineForecast(model, y.first(static_cast<std::size_t>(origin)), H);
            errors.push_back(MeanAbsoluteError(f, y.subspan(static_cast<std::size_t>(origin), f.size())));
        }
        result.baselines.push_back({name, parameter, Mean(errors)});
        baselineErrors.push_back(std::move(errors));
    };
    score("persistence", 1, persistence);
    if (plan.period > 1) score("seasonal naive", plan.period, seasonal);
    score("AR(AIC)", plan.arOrder, ar);

    // Whether the search beats the baselines, judged where its choice was not made: the winner of
    // many candidates looks better on the origins it was chosen on than it is, the three baselines
    // do not. So the configurations are chosen again on the earlier half of the origins, and their
    // ensemble is compared with the baselines on the later half.
    const std::size_t half = K / 2;
    std::vector<std::size_t> laterOrigins;
    for (std::size_t k = K >= 4 ? half : 0; k < K; ++k) laterOrigins.push_back(k);
    std::vector<std::size_t> early(grid.size());
    std::iota(early.begin(), early.end(), 0);
    const auto earlyError = [&](std::size_t c) {
        double sum = 0;
        for (std::size_t r = 0; r < restarts; ++r) {
            const Trial& t = trials[c * restarts + r];
            for (std::size_t k = 0; k < (K >= 4 ? half : K); ++k) sum += t.originErrors[k];
        }
        return std::isfinite(sum) ? sum : HUGE_VAL;
    };
    std::stable_sort(early.begin(), early.end(), [&](std::size_t a, std::size_t b) { return earlyError(a) < earlyError(b); });
    early.resize(std::min<std::size_t>(early.size(), static_cast<std::size_t>(options.members)));
    double ensembleLater = 0;
    for (const std::size_t k : laterOrigins) {
        const std::size_t origin = static_cast<std::size_t>(plan.origins[k]);
        std::vector<std::vector<double>> forecasts;
        for (const std::size_t c : early) {
            std::size_t best = c * restarts;
            for (std::size_t r = 1; r < restarts; ++r) {
                if (trials[c * restarts + r].objective < trials[best].objective) best = c * restarts + r;
            }
            forecasts.push_back(ForecastFrom(shape, prepared[static_cast<std::size_t>(grid[c].transform)], grid[c],
                                             trials[best].stored, y, origin, H));
        }
        const std::vector<double> median = Combine(forecasts, {}, std::nullopt).median;
        ensembleLater += MeanAbsoluteError(median, y.subspan(origin, median.size()));
    }
    std::size_t bestBaseline = 0;
    double bestLater = HUGE_VAL;
    for (std::size_t b = 0; b < baselineErrors.size(); ++b) {
        double sum = 0;
        for (const std::size_t k : laterOrigins) sum += baselineErrors[b][k];
        if (sum < bestLater) bestLater = sum, bestBaseline = b;
    }
    if (!(ensembleLater < bestLater)) result.beatenBy = result.baselines[bestBaseline].name;

    // The members refitted on all the data, each from its validated weights.
    for (std::size_t m = 0; m < result.chosen.size(); ++m) {
        const Settings& s = grid[result.chosen[m]];
        Member member;
        member.settings = s;
        member.A = kAmplitude;
        member.map = MakeTransform(s.transform, y, plan.period, plan.arOrder, shape);
        const std::vector<double> values = PatternValues(member.map, y);
        std::span<const double> fitted(values);
        if (fitted.size() > kMostTargets + static_cast<std::size_t>(s.window))
            fitted = fitted.last(kMostTargets + static_cast<std::size_t>(s.window));
        std::vector<double> weights;
        if (s.linear) {
            // Chosen, so its zero was reachable on the fit's part; on all the data it is the same or nearly.
            weights = ZeroNetwork(member.map, shape, s.window, s.hidden).value_or(trials[picked[m]].weights);
        } else {
            weights = FitNetwork(NetworkShape{shape, kAmplitude, s.window, s.hidden}, fitted, s.decay,
                                 trials[picked[m]].weights, options.maxIterations, {})
                          .weights;
        }
        member.weights = StoredWeights(s.window, s.hidden, weights);
        for (const double v : values) member.series.push_back(static_cast<float>(v));
        member.map.history.assign(y.end() - static_cast<std::ptrdiff_t>(member.map.HistoryNeeded()), y.end());
        result.members.push_back(std::move(member));
    }
    return result;
}

Band ForecastFit(const FitResult& result, int steps, std::optional<double> level) {
    std::vector<std::vector<double>> forecasts;
    for (const Member& member : result.members) forecasts.push_back(ForecastMember(result.shape, member, steps));
    return Combine(forecasts, result.horizonErrors, level);
}

}  // namespace bp::fit
