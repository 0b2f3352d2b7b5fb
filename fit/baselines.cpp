#include "fit/baselines.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

namespace bp::fit {

namespace {

// The least-squares AR of `order` on targets from `first` on; the residuals' sum of squares.
PatternMap Regress(std::span<const double> y, int order, int first, double* rss) {
    const Eigen::Index rows = static_cast<Eigen::Index>(y.size()) - first;
    Eigen::MatrixXd X(rows, order + 1);
    Eigen::VectorXd target(rows);
    for (Eigen::Index k = 0; k < rows; ++k) {
        const std::size_t t = static_cast<std::size_t>(first + k);
        X(k, 0) = 1;
        for (int i = 0; i < order; ++i) X(k, i + 1) = y[t - 1 - static_cast<std::size_t>(i)];
        target[k] = y[t];
    }
    const Eigen::VectorXd beta = X.colPivHouseholderQr().solve(target);
    if (rss) *rss = (X * beta - target).squaredNorm();
    PatternMap model;
    model.transform = Transform::ArResidual;
    model.intercept = beta[0];
    for (int i = 0; i < order; ++i) model.ar.push_back(beta[i + 1]);
    return model;
}

}  // namespace

PatternMap FitAr(std::span<const double> y, int order) { return Regress(y, order, order, nullptr); }

int ArOrderByAic(std::span<const double> y, int maxOrder) {
    const double n = static_cast<double>(y.size()) - maxOrder;
    int best = 1;
    double bestAic = HUGE_VAL;
    for (int p = 1; p <= maxOrder; ++p) {
        double rss = 0;
        Regress(y, p, maxOrder, &rss);
        // A perfect fit would give log(0); a floor keeps the orders comparable.
        const double aic = n * std::log(std::max(rss / n, 1e-300)) + 2 * (p + 1);
        if (aic < bestAic) bestAic = aic, best = p;
    }
    return best;
}

std::vector<double> BaselineForecast(const PatternMap& model, std::span<const double> before, int steps) {
    const std::vector<double> zeros(static_cast<std::size_t>(steps), 0.0);
    return model.Restore(before, zeros);
}

int DetectPeriod(std::span<const double> y) {
    if (y.size() < 8) return 1;
    std::vector<double> d;
    for (std::size_t t = 1; t < y.size(); ++t) d.push_back(y[t] - y[t - 1]);
    double mean = 0;
    for (const double v : d) mean += v;
    mean /= static_cast<double>(d.size());
    double variance = 0;
    for (double& v : d) v -= mean, variance += v * v;
    if (!(variance > 0)) return 1;
    const std::size_t longest = y.size() / 3;
    std::vector<double> acf(longest + 2, 0.0);
    for (std::size_t lag = 1; lag <= longest + 1 && lag < d.size(); ++lag) {
        double sum = 0;
        for (std::size_t t = lag; t < d.size(); ++t) sum += d[t] * d[t - lag];
        acf[lag] = sum / variance;
    }
    // The highest peak above 0.3, and of the peaks near it the shortest lag, so that a season's
    // multiples, which peak almost as high, do not win by noise.
    std::vector<std::size_t> peaks;
    double highest = 0.3;
    for (std::size_t lag = 2; lag <= longest; ++lag) {
        if (acf[lag] > 0.3 && acf[lag] >= acf[lag - 1] && acf[lag] >= acf[lag + 1]) {
            peaks.push_back(lag);
            highest = std::max(highest, acf[lag]);
        }
    }
    for (const std::size_t lag : peaks) {
        if (acf[lag] >= 0.85 * highest) return static_cast<int>(lag);
    }
    return 1;
}

}  // namespace bp::fit
