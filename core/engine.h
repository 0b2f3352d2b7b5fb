#pragma once

namespace bp {

// The three steps of an epoch on the run's Network, whose arrays stay the authoritative state
// after each call. Epoch() makes them in their order.
class Engine {
public:
    virtual ~Engine() = default;
    // Patterns 1 to nPatterns-1 forward and backward, each first output fed into the next window.
    virtual void Pass(float Amplitud) = 0;
    // The batch update of W2, then W1, with momentum.
    virtual void Update(float Eta, float Alpha) = 0;
    // The window's row 1 for the next epoch.
    virtual void Wrap(float Amplitud) = 0;
};

}  // namespace bp
