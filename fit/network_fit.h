#pragma once

// The least-squares fit of one network of the trainers' shape to one-step targets: the window
// holds the true past values, newest first, and the network's first output is fitted to the value
// that follows, with weight decay on every weight but the biases.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace bp::fit {

struct NetworkShape {
    char shape = 'b';  // the trainers' activation: 'a' offset, 'b' symmetric
    float A = 1;       // the amplitude that scales it
    int window = 1;
    int hidden = 1;
    std::size_t WeightCount() const {
        return static_cast<std::size_t>(hidden) * static_cast<std::size_t>(window + 1) + static_cast<std::size_t>(hidden) + 1;
    }
};

struct NetworkFit {
    std::vector<double> weights;  // in the weights file's order: W1 row by row, bias last, then W2
    double objective = 0;         // the sum of squared one-step errors plus the decay's term
    bool stopped = false;         // keepGoing said stop
};

// Inputs: the network's shape; the scaled series, oldest first (more values than the window);
// the decay (per weight, relative to the number of targets); the starting weights (the weights
// file's order); the most solver steps; keepGoing, asked at every evaluation (false: stop).
// Output: the fitted weights in double, by Levenberg-Marquardt with the analytic Jacobian.
NetworkFit FitNetwork(const NetworkShape& net, std::span<const double> series, double decay,
                      std::vector<double> start, int maxSteps, const std::function<bool()>& keepGoing);

// Random starting weights, uniform within 1/sqrt(fan-in) of 0; the same seed, the same weights.
std::vector<double> RandomStart(const NetworkShape& net, std::uint64_t seed);

}  // namespace bp::fit
