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
    const std::size_t n = y.size();
    if (n < 8) return 1;
    // Without its trend (a least-squares quadratic), the series' autocorrelation peaks at the season.
    Eigen::MatrixXd X(static_cast<Eigen::Index>(n), 3);
    Eigen::VectorXd v(static_cast<Eigen::Index>(n));
    for (std::size_t t = 0; t < n; ++t) {
        const double u = static_cast<double>(t) / static_cast<double>(n) - 0.5;
        X.row(static_cast<Eigen::Index>(t)) << 1, u, u * u;
        v[static_cast<Eigen::Index>(t)] = y[t];
    }
    const Eigen::VectorXd rest = v - X * X.colPivHouseholderQr().solve(v);
    const double variance = rest.squaredNorm();
    if (!(variance > 0)) return 1;
    const std::size_t longest = n / 3;
    std::vector<double> acf(longest + 2, 0.0);
    for (std::size_t lag = 1; lag <= longest + 1; ++lag) {
        double sum = 0;
        for (std::size_t t = lag; t < n; ++t) sum += rest[static_cast<Eigen::Index>(t)] * rest[static_cast<Eigen::Index>(t - lag)];
        acf[lag] = sum / variance;
    }
    // A peak counts by how far it rises above the trough before it; of the peaks that rise nearly
    // as far as the highest, the shortest lag, so that a season's multiples do not win by noise.
    std::vector<std::pair<std::size_t, double>> peaks;
    double trough = acf[1], highest = 0;
    for (std::size_t lag = 2; lag <= longest; ++lag) {
        trough = std::min(trough, acf[lag]);
        if (acf[lag] > 0.2 && acf[lag] >= acf[lag - 1] && acf[lag] > acf[lag + 1] && acf[lag] - trough > 0.3) {
            peaks.emplace_back(lag, acf[lag] - trough);
            highest = std::max(highest, acf[lag] - trough);
        }
    }
    for (const auto& [lag, rise] : peaks) {
        if (rise >= 0.85 * highest) return static_cast<int>(lag);
    }
    return 1;
}

}  // namespace bp::fit
