/*
 * Fits a network with one hidden layer to a series, using Eigen's Levenberg-Marquardt solver.
 * FitNetwork wraps shape and series in a OneStep problem, which the solver calls for residuals and
 * for their Jacobian; both run the same forward pass. Weights travel as one flat vector, hidden
 * rows first and the output row last, and the residuals, the Jacobian, the decay and RandomStart
 * all depend on that layout.
 */
#include "fit/network_fit.h"

#include <cmath>
#include <random>

#include <Eigen/Dense>
#include <unsupported/Eigen/NonLinearOptimization>

namespace bp::fit {

namespace {

// The trainers' activation in double: G / (1 + e^-s) - b, and its slope through the output.
struct Curve {
    double G = 0, b = 0, A = 0;
    Curve(char shape, float amplitude) : A(amplitude) {
        // The output lies between -b and G - b, which is A for both shapes. With A = 1, 'a' gives
        // G 1.25 and b 0.25, so -0.25 to 1; the other gives -1 to 1.
        G = shape == 'a' ? A + A / 4 : 2 * A;
        b = shape == 'a' ? A / 4 : A;
    }
    double f(double s) const { return G / (1 + std::exp(-s)) - b; }
    // Takes the output, not the sum, which saves a second exponential. For the symmetric shape
    // with A = 1, output 0 gives 1 * 1 / 2 = 0.5.
    double slope(double o) const { return (o + b) * (A - o) / G; }
};

// Residuals: one per target (output minus target), then sqrt(lambda) * w for every decayed weight.
class OneStep {
public:
    using Scalar = double;
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };
    using InputType = Eigen::VectorXd;
    using ValueType = Eigen::VectorXd;
    using JacobianType = Eigen::MatrixXd;

    // Keeps a view of the series and a reference to keepGoing, so both must outlive this object.
    OneStep(const NetworkShape& net, std::span<const double> series, double decay, const std::function<bool()>& keepGoing)
        : net_(net), curve_(net.shape, net.A), series_(series), keepGoing_(keepGoing) {
        targets_ = static_cast<int>(series.size()) - net.window;
        // The root is taken because the solver squares each residual: decay 0.04 with 100 targets
        // gives 0.2, which adds 0.04 * w * w to the sum.
        lambda_ = std::sqrt(decay * targets_ * 0.01);
        // Leaves out each row's last place, the bias. With window 2 and hidden 2 the decayed
        // indexes are 0, 1, 3, 4 and then 6, 7.
        for (int H = 0; H < net.hidden; ++H) {
            for (int I = 0; I < net.window; ++I) decayed_.push_back(H * (net.window + 1) + I);
        }
        const int second = net.hidden * (net.window + 1);
        for (int H = 0; H < net.hidden; ++H) decayed_.push_back(second + H);
    }
    int inputs() const { return static_cast<int>(net_.WeightCount()); }
    // The solver refuses fewer residuals than weights. Decay covers all but the hidden + 1 biases,
    // so at least that many targets are needed.
    int values() const { return targets_ + static_cast<int>(decayed_.size()); }
    bool stopped() const { return stopped_; }

    // A negative return ends the solver, which leaves w at the last step it accepted. An empty
    // keepGoing never stops the fit.
    int operator()(const Eigen::VectorXd& w, Eigen::VectorXd& r) const {
        if (keepGoing_ && !keepGoing_()) {
            stopped_ = true;
            return -1;
        }
        Eigen::VectorXd hiddenOut(net_.hidden);
        for (int t = 0; t < targets_; ++t) r[t] = Output(w, t, hiddenOut) - Target(t);
        AddDecay(w, r);
        return 0;
    }

    int df(const Eigen::VectorXd& w, Eigen::MatrixXd& J) const {
        const int nI = net_.window, nH = net_.hidden, second = nH * (nI + 1);
        // Each decay row gets a single entry below, so its other places must be zero already.
        J.setZero();
        Eigen::VectorXd hiddenOut(nH);
        for (int t = 0; t < targets_; ++t) {
            const double o = Output(w, t, hiddenOut);
            const double g = curve_.slope(o);
            for (int H = 0; H < nH; ++H) {
                J(t, second + H) = g * hiddenOut[H];
                // The chain rule back through one hidden node; the node's bias takes it unchanged,
                // as its input is 1.
                const double back = g * w[second + H] * curve_.slope(hiddenOut[H]);
                for (int I = 0; I < nI; ++I) J(t, H * (nI + 1) + I) = back * Input(t, I);
                J(t, H * (nI + 1) + nI) = back;
            }
            J(t, second + nH) = g;
        }
        for (std::size_t k = 0; k < decayed_.size(); ++k) J(targets_ + static_cast<int>(k), decayed_[k]) = lambda_;
        return 0;
    }

private:
    // Target t is the value after the window of inputs t: series[window + t].
    double Target(int t) const { return series_[static_cast<std::size_t>(net_.window + t)]; }
    // With window 3, target 0 is series[3] and its inputs are series[2], series[1], series[0].
    double Input(int t, int I) const { return series_[static_cast<std::size_t>(net_.window + t - 1 - I)]; }

    double Output(const Eigen::VectorXd& w, int t, Eigen::VectorXd& hiddenOut) const {
        const int nI = net_.window, nH = net_.hidden, second = nH * (nI + 1);
        for (int H = 0; H < nH; ++H) {
            const int row = H * (nI + 1);
            double s = w[row + nI];
            for (int I = 0; I < nI; ++I) s += w[row + I] * Input(t, I);
            hiddenOut[H] = curve_.f(s);
        }
        double s = w[second + nH];
        for (int H = 0; H < nH; ++H) s += w[second + H] * hiddenOut[H];
        return curve_.f(s);
    }

    void AddDecay(const Eigen::VectorXd& w, Eigen::VectorXd& r) const {
        for (std::size_t k = 0; k < decayed_.size(); ++k) r[targets_ + static_cast<int>(k)] = lambda_ * w[decayed_[k]];
    }

    NetworkShape net_;
    Curve curve_;
    std::span<const double> series_;
    const std::function<bool()>& keepGoing_;
    int targets_ = 0;
    double lambda_ = 0;
    std::vector<int> decayed_;
    // Mutable because the solver's callback is const yet must leave word for FitNetwork.
    mutable bool stopped_ = false;
};

}  // namespace

NetworkFit FitNetwork(const NetworkShape& net, std::span<const double> series, double decay,
                      std::vector<double> start, int maxSteps, const std::function<bool()>& keepGoing) {
    OneStep problem(net, series, decay, keepGoing);
    Eigen::VectorXd w = Eigen::Map<const Eigen::VectorXd>(start.data(), static_cast<Eigen::Index>(start.size()));
    Eigen::LevenbergMarquardt<OneStep, double> solver(problem);
    solver.parameters.maxfev = maxSteps;
    // Far below what a forecast can see, and far above the noise of the sums.
    solver.parameters.ftol = 1e-8;
    solver.parameters.xtol = 1e-8;
    solver.minimize(w);
    NetworkFit fit;
    fit.weights.assign(w.data(), w.data() + w.size());
    Eigen::VectorXd r(problem.values());
    fit.stopped = problem.stopped();
    // After a stop the objective stays 0, so check stopped before comparing objectives.
    if (!fit.stopped) {
        problem(w, r);
        fit.objective = r.squaredNorm();
    }
    // NaN compares false with everything; as HUGE_VAL, a diverged fit loses to any finite one.
    if (!std::isfinite(fit.objective)) fit.objective = HUGE_VAL;
    return fit;
}

std::vector<double> RandomStart(const NetworkShape& net, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    // The bias counts as an input: window 3 gives 1 / sqrt(4) = 0.5.
    const double first = 1 / std::sqrt(net.window + 1.0), second = 1 / std::sqrt(net.hidden + 1.0);
    std::uniform_real_distribution<double> inFirst(-first, first), inSecond(-second, second);
    std::vector<double> weights;
    const std::size_t firstCount = static_cast<std::size_t>(net.hidden) * static_cast<std::size_t>(net.window + 1);
    for (std::size_t k = 0; k < net.WeightCount(); ++k) weights.push_back(k < firstCount ? inFirst(generator) : inSecond(generator));
    return weights;
}

}  // namespace bp::fit
