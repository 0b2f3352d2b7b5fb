// bpfit's default search on a 300-value series: on one thread and on every CPU this process may
// use, beside the linear autoregression it is compared with, and how much of the search is the
// solver's (the same search with one solver step a fit leaves the forecasts and the rest).
#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <random>
#include <vector>

#include "fit/baselines.h"
#include "fit/fit.h"
#include "platform/usable_cpus.h"

namespace {

double Seconds(const std::function<void()>& work, int repeats) {
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    std::mt19937 rng(300);
    std::normal_distribution<double> noise(0, 1);
    std::vector<double> y = {0, 0};
    while (y.size() < 300) y.push_back(1.3 * y[y.size() - 1] - 0.6 * y[y.size() - 2] + noise(rng));
    bp::fit::FitOptions options;
    options.horizon = 10;
    const int cpus = bp::UsableCpus();
    std::size_t fits = 0;
    const auto search = [&](int jobs, int steps) {
        bp::fit::FitOptions o = options;
        o.jobs = jobs;
        o.maxIterations = steps;
        return [o, &y, &fits] { fits = bp::fit::Fit(y, o).candidates.size() * static_cast<std::size_t>(o.restarts); };
    };
    const double one = Seconds(search(1, options.maxIterations), 3);
    const double all = Seconds(search(cpus, options.maxIterations), 3);
    const double noSolver = Seconds(search(1, 1), 3);
    const double ar = Seconds([&] { bp::fit::FitAr(y, bp::fit::ArOrderByAic(y, 12)); }, 101);
    std::printf("bpfit's default search, 300 values, horizon 10: %zu fits\n", fits);
    std::printf("  one thread            %8.3f s\n", one);
    std::printf("  %3d threads           %8.3f s   (%.1fx)\n", cpus, all, one / all);
    std::printf("  one solver step a fit %8.3f s   (the rest of the search: %.0f%% of one thread's time)\n", noSolver,
                100 * noSolver / one);
    std::printf("  AR(AIC), orders 1-12  %8.6f s   (the search costs %.0fx)\n", ar, one / ar);
    return 0;
}
